#include "ffi/types_gen.h"

namespace zv::ffi::impl {

std::string build_version() { return ZV_VERSION; }  // project(VERSION) of the build

}  // namespace zv::ffi::impl
