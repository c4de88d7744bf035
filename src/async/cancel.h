// CancellationToken: a shared flag that fires once, with child tokens and an
// awaitable `cancelled()`.
//
// Copies of a token share one state. Cancelling a token cancels every child made
// from it (and their children); cancelling a child leaves its parent alone. A child
// made from a cancelled token starts cancelled.
// Cancellation: a cancelled cancelled() wait ends with operation_aborted and
// changes nothing about the token.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <vector>

#include "async/wait.h"

namespace zv::async {

namespace detail {
class TokenNode;
}

class DropGuard;

class CancellationToken {
 public:
  CancellationToken();

  void cancel() const;
  bool is_cancelled() const;
  CancellationToken child_token() const;
  // Completes once the token is cancelled (at once when it already is). The
  // awaiting keeps the token's state alive, so a temporary token may be awaited.
  awaitable<void> cancelled() const;
  // A guard that cancels this token when it is destroyed.
  DropGuard drop_guard() const;

  friend bool operator==(const CancellationToken& a, const CancellationToken& b) {
    return a.node_ == b.node_;
  }

 private:
  explicit CancellationToken(std::shared_ptr<detail::TokenNode> n) : node_(std::move(n)) {}
  std::shared_ptr<detail::TokenNode> node_;
};

// Cancels its token when destroyed, unless disarmed first.
class DropGuard {
 public:
  explicit DropGuard(CancellationToken token) : token_(std::move(token)), armed_(true) {}
  DropGuard(DropGuard&& o) noexcept : token_(o.token_), armed_(std::exchange(o.armed_, false)) {}
  DropGuard& operator=(DropGuard&& o) noexcept {
    if (this != &o) {
      if (armed_) token_.cancel();
      token_ = o.token_;
      armed_ = std::exchange(o.armed_, false);
    }
    return *this;
  }
  DropGuard(const DropGuard&) = delete;
  DropGuard& operator=(const DropGuard&) = delete;
  ~DropGuard() {
    if (armed_) token_.cancel();
  }

  // Gives the token back without cancelling it.
  CancellationToken disarm() {
    armed_ = false;
    return token_;
  }

 private:
  CancellationToken token_;
  bool armed_;
};

}  // namespace zv::async
