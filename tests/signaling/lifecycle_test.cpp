// The lifecycle machine as a table of (state, input) -> (state, accepted), the
// debug texts, and closing the transport through the session state.
#include "signaling/lifecycle.h"

#include <thread>

#include <gtest/gtest.h>

#include "link_fixture.h"

namespace zv::signaling {
namespace {

using namespace test;
using S = SignalLifecycleState::Kind;
using I = SignalLifecycleInput::Kind;
using Input = SignalLifecycleInput;

// A connection that accepts every frame and whose recv waits until dropped.
class IdleConnection final : public net::WsConnection {
 public:
  net::Awaitable<Status<net::TransportError>> send(Bytes) override { co_return Unit{}; }
  net::Awaitable<Result<std::optional<Bytes>, net::TransportError>> recv() override {
    co_await never_.cancelled();
    co_return std::optional<Bytes>();
  }
  net::Awaitable<void> close() override {
    // Set before the optional wait, while closes is raised after it. A test can thus tell a close
    // that has begun from one that has finished.
    close_started = true;
    if (hold_close) co_await release_close.cancelled();
    ++closes;
  }
  // Atomic because close may run on a runtime thread while the test thread polls these values.
  std::atomic<int> closes{0};
  std::atomic<bool> close_started{false};
  // A plain bool, so it has to be set before a close is started.
  bool hold_close = false;  // close waits for release_close
  async::CancellationToken release_close;

 private:
  async::CancellationToken never_;
};

class LifecycleTest : public ::testing::Test {
 protected:
  // The body runs before the members are destroyed, so the connection and the list still exist
  // while each stream is closed and waited for.
  ~LifecycleTest() override {
    for (auto& s : opened_) run(SignalStream::close(std::move(s)));
  }
  // Each call starts a new stream over the same connection, so closes adds up over all streams of
  // a test.
  SignalStream stream() { return SignalStream::start(connection, Duration::from_secs(5)).stream; }
  // Streams handed back by steps; closed at the end.
  void keep(std::optional<SignalStream> s) {
    if (s) opened_.push_back(std::move(*s));
  }
  // ConnectComplete and ReconnectComplete are the two inputs that bring a stream with them; the
  // others are bare kinds.
  Input input(I k) {
    if (k == I::ConnectComplete) return Input::connect_complete(stream());
    if (k == I::ReconnectComplete) return Input::reconnect_complete(stream());
    return Input::plain(k);
  }
  SignalLifecycleState::Step step(SignalLifecycleState& m, I k) { return m.step(input(k)); }

  // The seven states reachable from a fresh machine.
  enum class From { Connecting, Connected, ReconnectingNone, ReconnectingSome, Offline, Disconnecting, Closed };
  // Reaches a state by replaying inputs on a fresh machine, so the result is one that real
  // transitions can produce. ReconnectingNone and ReconnectingSome share the kind Reconnecting and
  // differ only in whether the new stream has arrived.
  SignalLifecycleState make(From f) {
    SignalLifecycleState m;
    std::vector<I> path;
    switch (f) {
      case From::Connecting: break;
      case From::Connected: path = {I::ConnectComplete}; break;
      case From::ReconnectingNone: path = {I::ConnectComplete, I::Reconnect}; break;
      case From::ReconnectingSome: path = {I::ConnectComplete, I::Reconnect, I::ReconnectComplete}; break;
      case From::Offline: path = {I::ConnectComplete, I::TransportFailed}; break;
      case From::Disconnecting: path = {I::ConnectComplete, I::Close}; break;
      // One step is enough here; Closed can also be reached from Connected through Close and
      // CloseComplete.
      case From::Closed: path = {I::ConnectFailed}; break;
    }
    for (const I k : path) {
      auto r = step(m, k);
      EXPECT_TRUE(r.accepted);
      // Reconnect, TransportFailed and Close push the held stream out of the machine. It is kept
      // so that teardown can close it.
      keep(std::move(r.stream));
    }
    return m;
  }

  std::shared_ptr<IdleConnection> connection = std::make_shared<IdleConnection>();

 private:
  std::vector<SignalStream> opened_;
};

TEST_F(LifecycleTest, TransitionTable) {
  // One row for each accepted pair. to_holds_stream says whether the new state owns a stream,
  // hands_back_stream whether the step returned the old one to the caller.
  struct Accepted {
    From from;
    I input;
    S to;
    bool to_holds_stream;
    bool hands_back_stream;
  };
  // No row has both flags set: a stream either stays in the machine or goes to the caller.
  // Connected with Reconnect gives it back (false, true), ReconnectingSome with Reconnected keeps
  // it (true, false), and Offline with Close has none to move (false, false). Pairs that are not
  // listed must be rejected.
  const Accepted accepted[] = {
      {From::Connecting, I::ConnectComplete, S::Connected, true, false},
      {From::Connecting, I::ConnectFailed, S::Closed, false, false},
      {From::Connected, I::Reconnect, S::Reconnecting, false, true},
      {From::Connected, I::TransportFailed, S::Offline, false, true},
      {From::Connected, I::Close, S::Disconnecting, false, true},
      {From::ReconnectingNone, I::ReconnectComplete, S::Reconnecting, true, false},
      {From::ReconnectingNone, I::ReconnectFailed, S::Offline, false, false},
      {From::ReconnectingNone, I::Close, S::Disconnecting, false, false},
      {From::ReconnectingSome, I::ReconnectFailed, S::Offline, false, true},
      {From::ReconnectingSome, I::Reconnected, S::Connected, true, false},
      {From::ReconnectingSome, I::TransportFailed, S::Offline, false, true},
      {From::ReconnectingSome, I::Close, S::Disconnecting, false, true},
      {From::Offline, I::Reconnect, S::Reconnecting, false, false},
      {From::Offline, I::Close, S::Disconnecting, false, false},
      {From::Disconnecting, I::CloseComplete, S::Closed, false, false},
      {From::Closed, I::Reconnect, S::Reconnecting, false, false},
  };
  const From froms[] = {From::Connecting, From::Connected, From::ReconnectingNone, From::ReconnectingSome,
                        From::Offline, From::Disconnecting, From::Closed};
  const I inputs[] = {I::ConnectComplete, I::ConnectFailed, I::Reconnect, I::ReconnectComplete, I::ReconnectFailed,
                      I::Reconnected, I::TransportFailed, I::Close, I::CloseComplete};
  // The loops try 7 states with 9 inputs, 63 pairs in all, of which 16 are accepted and 47
  // rejected.
  size_t accepted_seen = 0;
  for (const From from : froms) {
    for (const I in : inputs) {
      // Built anew for each pair, because an accepted step changes the machine.
      SignalLifecycleState m = make(from);
      // The kind and the stream flag are read before the step, so the rejected branch can check
      // that neither changed.
      const S before = m.kind();
      const bool before_holds = m.stream() != nullptr;
      const bool carries = in == I::ConnectComplete || in == I::ReconnectComplete;
      auto r = step(m, in);
      const std::string where = std::string(kind_name(before)) + (before_holds ? "(stream)" : "") + " + " +
                                std::string(kind_name(in));
      const Accepted* row = nullptr;
      for (const auto& a : accepted)
        if (a.from == from && a.input == in) row = &a;
      // An ASSERT, since the branches below expect differently shaped results: an accepted step
      // consumes its input, a rejected one returns it.
      ASSERT_EQ(r.accepted, row != nullptr) << where;
      if (row) {
        ++accepted_seen;
        EXPECT_EQ(m.kind(), row->to) << where;
        EXPECT_EQ(m.stream() != nullptr, row->to_holds_stream) << where;
        EXPECT_EQ(r.stream.has_value(), row->hands_back_stream) << where;
        EXPECT_FALSE(r.input) << where;
      } else {
        EXPECT_EQ(m.kind(), before) << where;
        EXPECT_EQ(m.stream() != nullptr, before_holds) << where;
        EXPECT_FALSE(r.stream) << where;
        ASSERT_TRUE(r.input) << where;
        EXPECT_EQ(r.input->kind(), in) << where;
        // A rejected input's stream goes back to the caller.
        auto back = r.input->take_stream();
        EXPECT_EQ(back.has_value(), carries) << where;
        // Rejected streams are kept as well; dropping them here would leave them without the close
        // that teardown performs.
        keep(std::move(back));
      }
      keep(std::move(r.stream));
    }
  }
  // Catches a row whose state or input is not in the two lists, which the loops would otherwise
  // never visit.
  EXPECT_EQ(accepted_seen, std::size(accepted));
}

TEST_F(LifecycleTest, DebugTextsAndTheRejectionLog) {
  LogCapture::instance().take();
  SignalLifecycleState m = make(From::ReconnectingSome);
  EXPECT_EQ(m.debug(), "Reconnecting(Some(SignalStream))");
  EXPECT_EQ(make(From::ReconnectingNone).debug(), "Reconnecting(None)");
  EXPECT_EQ(make(From::Connected).debug(), "Connected(SignalStream)");
  EXPECT_EQ(make(From::Disconnecting).debug(), "Disconnecting");
  // Drained again, so the entries read later begin with the rejected step and not with the steps
  // taken by make.
  LogCapture::instance().take();

  // A second ReconnectComplete is refused because the machine already holds the resumed stream.
  auto r = step(m, I::ReconnectComplete);
  EXPECT_FALSE(r.accepted);
  // Read before take_stream below empties the input, as the text names the stream it carries.
  EXPECT_EQ(r.input->debug(), "ReconnectComplete(SignalStream)");
  keep(r.input->take_stream());
  EXPECT_EQ(Input::plain(I::Close).debug(), "Close");
  const auto entries = LogCapture::instance().take();
  EXPECT_TRUE(has_log(entries, log::Level::Debug, "zorvane_signaling",
                      "ignoring signal lifecycle input ReconnectComplete(SignalStream) in state "
                      "Reconnecting(Some(SignalStream))"));
}

TEST_F(LifecycleTest, CloseTransportClosesTheStreamOnceAndEndsClosed) {
  SignalLifecycleState m = make(From::Connected);
  // The session takes over the prepared machine, so from here its state is reached through
  // inner->lifecycle().
  auto inner = std::make_shared<SignalSessionInner>(proto::JoinResponse{}, "ws://h", SignalOptions{}, "tok",
                                                    std::move(m), false, std::make_shared<const SignalEnv>());
  EXPECT_TRUE(run(inner->is_connected()));
  run(inner->close_transport());
  EXPECT_EQ(connection->closes.load(), 1);
  EXPECT_FALSE(run(inner->is_connected()));
  {
    // The block drops the read guard before close_transport is called again, since that call has
    // to step the machine.
    auto state = run(inner->lifecycle().read());
    EXPECT_EQ(state->kind(), S::Closed);
  }
  run(inner->close_transport());  // rejected: nothing to close
  EXPECT_EQ(connection->closes.load(), 1);
}

// The stream is closed with the lock released, in Disconnecting; CloseComplete
// follows once it has closed.
TEST_F(LifecycleTest, CloseTransportClosesTheStreamOutsideTheLock) {
  connection->hold_close = true;
  auto inner = std::make_shared<SignalSessionInner>(proto::JoinResponse{}, "ws://h", SignalOptions{}, "tok",
                                                    make(From::Connected), false,
                                                    std::make_shared<const SignalEnv>());
  // Spawned instead of run, because the test thread must go on and inspect the state while the
  // close is held.
  auto closing = async::spawn(async::core_runtime(), inner->close_transport());
  // The wait is bounded, so a close that never starts fails the test after ten seconds and does
  // not hang it.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!connection->close_started && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  ASSERT_TRUE(connection->close_started);
  {
    // try_write returns at once and would come back empty if close_transport still held the lock.
    // The guard must be gone before the close is released, because CloseComplete needs the lock
    // too.
    auto state = inner->lifecycle().try_write();
    ASSERT_TRUE(state) << "the write lock is free while the stream closes";
    EXPECT_EQ((*state)->kind(), S::Disconnecting);
  }
  connection->release_close.cancel();
  // Joining waits for the whole of close_transport, including the CloseComplete step, so Closed
  // can be expected right after.
  EXPECT_TRUE(run(closing.join()));
  EXPECT_EQ(connection->closes.load(), 1);
  auto state = inner->lifecycle().try_read();
  ASSERT_TRUE(state);
  EXPECT_EQ((*state)->kind(), S::Closed);
}

// The kind alone does not decide: Reconnecting counts as connected once it holds the new stream,
// and not before.
TEST_F(LifecycleTest, IsConnectedOnceTheResumeWasAnswered) {
  const std::pair<From, bool> cases[] = {
      {From::Connecting, false},      {From::Connected, true}, {From::ReconnectingNone, false},
      {From::ReconnectingSome, true}, {From::Offline, false},  {From::Disconnecting, false},
      {From::Closed, false},
  };
  for (const auto& [from, connected] : cases) EXPECT_EQ(make(from).is_connected(), connected);
}

}  // namespace
}  // namespace zv::signaling
