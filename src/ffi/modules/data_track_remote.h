// The objects of the remote data-track exports: each wraps the feature's own.
#pragma once

#include <memory>
#include <utility>

#include "datatrack/remote/manager.h"
#include "datatrack/stream.h"

namespace zv::ffi {

// Sole owner of the manager: the unique_ptr member makes this wrapper movable but not copyable.
// core() dereferences without a check, so construct it from a non-null pointer.
class RemoteDataTrackManager {
 public:
  explicit RemoteDataTrackManager(std::unique_ptr<datatrack::RemoteDataTrackManager> m) : core_(std::move(m)) {}
  datatrack::RemoteDataTrackManager& core() { return *core_; }

 private:
  std::unique_ptr<datatrack::RemoteDataTrackManager> core_;
};

class RemoteDataTrack {
 public:
  explicit RemoteDataTrack(std::shared_ptr<datatrack::RemoteDataTrack> t) : core_(std::move(t)) {}
  datatrack::RemoteDataTrack& core() { return *core_; }
  // Gives access to the owning pointer, so a caller can copy it and keep the track alive after
  // this wrapper is gone; a reference from core() cannot do that.
  const std::shared_ptr<datatrack::RemoteDataTrack>& shared() const { return core_; }

 private:
  std::shared_ptr<datatrack::RemoteDataTrack> core_;
};

class DataTrackStream {
 public:
  explicit DataTrackStream(std::shared_ptr<datatrack::DataTrackStream> s) : core_(std::move(s)) {}
  datatrack::DataTrackStream& core() { return *core_; }

 private:
  std::shared_ptr<datatrack::DataTrackStream> core_;
};

}  // namespace zv::ffi
