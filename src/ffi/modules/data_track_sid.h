// DataTrackSid on the boundary: a string that must name a data track.
#pragma once

#include <string>

#include "datatrack/track.h"
#include "ffi/value.h"

namespace zv::ffi {

using DataTrackSid = ::zv::datatrack::DataTrackSid;

// A host string without the prefix fails with the boundary's text for a custom
// type that its transported type cannot become.
inline DataTrackSid data_track_sid_from(std::string text) {
  auto sid = DataTrackSid::try_from(std::move(text));
  if (!sid)
    lift_fail(fmt::format("Lifting custom type `DataTrackSid` from FFI type `String` failed at {}:{}",
                          "src/ffi/modules/data_track_sid.h", __LINE__));
  return std::move(*sid);
}

template <>
struct Conv<DataTrackSid> {
  static void write(const DataTrackSid& v, ByteVec& out) { Conv<std::string>::write(v.str(), out); }
  static DataTrackSid read(Reader& r) { return data_track_sid_from(Conv<std::string>::read(r)); }
};

// The SID a track holds behind its lock travels as the SID it holds now.
template <>
struct WireForm<::zv::datatrack::SharedSid> {
  using type = DataTrackSid;
};
template <>
struct Conv<::zv::datatrack::SharedSid> {
  static void write(const ::zv::datatrack::SharedSid& v, ByteVec& out) { Conv<DataTrackSid>::write(v.get(), out); }
};

// Top level, a custom type passes as the string it is built on.
template <>
inline DataTrackSid lift<DataTrackSid>(ArgBuf& arg) {
  return data_track_sid_from(lift<std::string>(arg));
}
template <>
inline ValueBuffer lower<DataTrackSid>(const DataTrackSid& v) {
  return string_buffer(v.str());
}

}  // namespace zv::ffi
