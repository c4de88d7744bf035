// The objects of the local data-track exports: each wraps the feature's own.
#pragma once

#include <memory>
#include <utility>

#include "datatrack/local/manager.h"

namespace zv::ffi {

class LocalDataTrackManager {
 public:
  explicit LocalDataTrackManager(std::unique_ptr<datatrack::LocalDataTrackManager> m) : core_(std::move(m)) {}
  datatrack::LocalDataTrackManager& core() { return *core_; }

 private:
  std::unique_ptr<datatrack::LocalDataTrackManager> core_;
};

class LocalDataTrack {
 public:
  explicit LocalDataTrack(std::shared_ptr<datatrack::LocalDataTrack> t) : core_(std::move(t)) {}
  datatrack::LocalDataTrack& core() { return *core_; }

 private:
  std::shared_ptr<datatrack::LocalDataTrack> core_;
};

}  // namespace zv::ffi
