/*
 * Validates track SIDs by prefix and turns track info errors into text.
 */
#include "datatrack/track.h"

namespace zv::datatrack {

Result<DataTrackSid, DataTrackSidError> DataTrackSid::try_from(std::string sid) {
  // The match is case-sensitive and ignores what follows, so "DTR_a" passes and "dtr_a" fails.
  if (!sid.starts_with("DTR_")) return Err(DataTrackSidError{});
  return DataTrackSid(std::move(sid));
}

std::string TrackInfoError::display() const {
  switch (kind) {
    case Kind::InvalidHandle: return handle.display();
    case Kind::UnsupportedE2ee: return "Unsupported E2EE type: " + e2ee_type;
    case Kind::InvalidSid: return DataTrackSidError{}.display();
  }
  return {};
}

}  // namespace zv::datatrack
