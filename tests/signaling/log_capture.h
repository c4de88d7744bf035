// The shared test log sink, under the names the signalling tests use.
#pragma once

#include "base/log_capture.h"

namespace zv::signaling::test {

using ::zv::test_support::LogCapture;
using ::zv::test_support::LogEntry;

}  // namespace zv::signaling::test
