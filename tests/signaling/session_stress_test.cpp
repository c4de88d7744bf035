// Bounded races of the session's waits: sends, restarts, set_reconnected,
// next_event and close from several threads at once, and the release of the
// session object against all of them.
#include <gtest/gtest.h>

#include <thread>

#include "session_fixture.h"

namespace zv::signaling {
namespace {

using namespace test;

// Starts sends, restarts and an event reader on the core runtime, then closes or destroys the
// session while they run. A round passes when the tasks can be joined, the queue yields nothing
// more and the server counts no open session; the connections are checked after the last round.
// The send task takes its shared pointer by value, so what it uses outlives a session object that
// is reset meanwhile.
boost::asio::awaitable<void> send_many(std::shared_ptr<SignalSessionInner> inner, int n) {
  for (int i = 0; i < n; ++i) {
    // A named request: g++ 12 mishandles a conditional temporary passed to a coroutine.
    proto::SignalRequest request = i % 2 ? add_track(std::to_string(i)) : trickle(std::to_string(i));
    co_await inner->send(std::move(request));
  }
}

// A failed restart skips set_reconnected, which is the path to expect once the close has won.
boost::asio::awaitable<void> restart_twice(std::shared_ptr<SessionCore> core, async::CancellationToken token) {
  for (int i = 0; i < 2; ++i) {
    auto r = co_await run_restart_task(core, token, 0);
    if (r) co_await core->inner()->set_reconnected();
  }
}

// Holds the queue by reference, so the task must be joined before the HeldSession goes away.
boost::asio::awaitable<void> drain(SignalEventQueue& queue) {
  for (;;) {
    std::optional<SessionEvent> event = co_await queue.next_event();
    if (!event) co_return;
  }
}

TEST_F(SessionTest, SendRestartAndCloseRace) {
  for (int round = 0; round < 4; ++round) {
    SCOPED_TRACE(round);
    auto s = connect();
    auto& rt = async::core_runtime();
    auto drained = async::spawn(rt, drain(*s.events));
    auto sends = async::spawn(rt, send_many(s.inner(), 20));
    auto restarts = async::spawn(rt, restart_twice(s.session->core(), s.session->token()));
    // Even rounds close at once; rounds 1 and 3 wait 20 ms and 60 ms, which lets the tasks get
    // further first.
    if (round % 2) std::this_thread::sleep_for(std::chrono::milliseconds(20 * round));
    s.close();
    (void)run(restarts.join());
    (void)run(sends.join());
    (void)run(drained.join());
    EXPECT_FALSE(s.next(1s));
    EXPECT_TRUE(server.wait_for([&] { return server.sessions_open() == 0; }));
  }
  EXPECT_TRUE(connections_released());
}

TEST_F(SessionTest, ReleasingTheSessionWhileItWorks) {
  for (int round = 0; round < 4; ++round) {
    SCOPED_TRACE(round);
    auto s = connect();
    auto& rt = async::core_runtime();
    auto sends = async::spawn(rt, send_many(s.inner(), 20));
    // core() and token() are read on this thread before the release thread starts, because reset()
    // empties the optional they are reached through.
    auto restart = async::spawn(rt, run_restart_task(s.session->core(), s.session->token(), 0));
    std::thread release([&] { s.session.reset(); });
    release.join();
    (void)run(restart.join());
    (void)run(sends.join());
    EXPECT_FALSE(s.next(1s));
    EXPECT_TRUE(server.wait_for([&] { return server.sessions_open() == 0; }));
  }
  EXPECT_TRUE(connections_released());
}

}  // namespace
}  // namespace zv::signaling
