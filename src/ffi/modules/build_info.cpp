#include "ffi/types_gen.h"

namespace zv::ffi::impl {

std::string build_version() { return "0.13.4"; }

}  // namespace zv::ffi::impl
