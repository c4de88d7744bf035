#include "datatrack/actor.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <vector>

#include "async/block_on.h"
#include "async/runtime.h"
#include "base/log_capture.h"

namespace zv::datatrack::actor {
namespace {

// Whatever a delivery throws, the forwarder logs it and delivers the outputs after it.
TEST(ForwardOutputsTest, GoesOnAfterAnyFailedDelivery) {
  auto& logs = test::LogCapture::instance();
  logs.take();
  auto [tx, rx] = async::mpsc::channel<int>(8);
  for (int i = 1; i <= 4; ++i) ASSERT_TRUE(tx.try_send(i).ok());
  tx = {};
  std::vector<int> delivered;
  auto deliver = [&](int v) {
    delivered.push_back(v);
    if (v == 1) throw std::runtime_error("host fault");
    if (v == 2) throw 42;  // not a std::exception
  };
  async::CancellationToken token;
  test::block_on(async::core_runtime(),
                 forward_outputs(std::move(rx), deliver, token, "zorvane_datatrack::test"));
  EXPECT_EQ(delivered, (std::vector<int>{1, 2, 3, 4}));
  std::vector<std::string> warnings;
  for (auto& e : logs.take())
    if (e.target == "zorvane_datatrack::test") warnings.push_back(e.message);
  EXPECT_EQ(warnings, (std::vector<std::string>{"Delegate call failed: host fault",
                                                "Delegate call failed: unknown failure"}));
}

}  // namespace
}  // namespace zv::datatrack::actor
