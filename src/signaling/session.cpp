/*
 * Guards the changeable state of a session. The token text and the keep-alive handle sit behind
 * short mutexes, the lifecycle machine behind an async lock. Closing the link takes two lifecycle
 * steps, with the stream's own close between them.
 */
#include "signaling/session.h"

namespace zv::signaling {

SignalSessionInner::SignalSessionInner(proto::JoinResponse join_response, std::string url, SignalOptions options,
                                       std::string token, SignalLifecycleState lifecycle, bool single_pc_mode,
                                       std::shared_ptr<const SignalEnv> env)
    : join_response_(std::move(join_response)),
      url_(std::move(url)),
      options_(std::move(options)),
      token_(std::move(token)),
      lifecycle_(std::move(lifecycle)),
      single_pc_mode_(single_pc_mode),
      env_(std::move(env)) {}

std::string SignalSessionInner::token() const {
  std::lock_guard lock(token_mu_);
  return token_;
}

void SignalSessionInner::set_token(std::string token) {
  std::lock_guard lock(token_mu_);
  token_ = std::move(token);
}

boost::asio::awaitable<void> SignalSessionInner::close_transport() {
  using Input = SignalLifecycleInput;
  std::optional<SignalStream> stream;
  {
    auto state = co_await lifecycle_.write();
    auto step = state->step(Input::plain(Input::Kind::Close));
    // A rejected Close also skips CloseComplete, so the machine gets that input only from a caller
    // whose Close was accepted.
    if (!step.accepted) co_return;
    stream = std::move(step.stream);
  }
  // This can take up to SignalStream::kCloseBudget, so holding the write lock here would stall
  // is_connected for that long.
  if (stream) co_await SignalStream::close(std::move(*stream));
  auto state = co_await lifecycle_.write();
  (void)state->step(Input::plain(Input::Kind::CloseComplete));
}

boost::asio::awaitable<bool> SignalSessionInner::is_connected() {
  auto state = co_await lifecycle_.read();
  co_return state->is_connected();
}

void SessionCore::set_keepalive(async::JoinHandle<void> h) {
  std::lock_guard lock(keepalive_mu_);
  keepalive_ = std::move(h);
}

// Moves the handle out, so a second take finds no task to wait for.
async::JoinHandle<void> SessionCore::take_keepalive() {
  std::lock_guard lock(keepalive_mu_);
  return std::move(keepalive_);
}

}  // namespace zv::signaling
