/*
 * Tokens are handles to a shared node that holds a one-way flag, the coroutines parked on it and
 * weak links to child nodes. Cancelling sets the flag, wakes the waiters and then walks down the
 * children; nothing travels upward. The node's mutex orders cancellation against adding a child,
 * while plain flag reads go without it.
 */
#include "async/cancel.h"

namespace zv::async {
namespace detail {

class TokenNode final : public WaitOwner {
 public:
  std::mutex& wait_mutex() override { return mu; }

  // Children are swapped out under the lock and cancelled after it is released, so the recursion
  // never holds a parent's mutex while taking a child's. A repeated call returns at the flag
  // check.
  void cancel() {
    std::vector<std::weak_ptr<TokenNode>> children;
    {
      WakeBatch wake;
      std::lock_guard lock(mu);
      if (cancelled.load(std::memory_order_relaxed)) return;
      cancelled.store(true, std::memory_order_release);
      children.swap(this->children);
      wake.add_all(waiters);
    }
    for (auto& c : children)
      if (auto n = c.lock()) n->cancel();
  }

  void add_child(const std::shared_ptr<TokenNode>& child) {
    std::lock_guard lock(mu);
    // Checked under mu, so a child is either listed before cancel() takes the list or marked here.
    // Setting only the flag suffices because child_token passes a new node without waiters or
    // children.
    if (cancelled.load(std::memory_order_relaxed)) {
      child->cancelled.store(true, std::memory_order_release);
      return;
    }
    // Children that are gone are pruned whenever the list has doubled since the
    // last pruning, so a long-lived parent with short-lived children stays small.
    if (children.size() >= prune_at) {
      std::erase_if(children, [](const auto& w) { return w.expired(); });
      // With 10 of 16 entries alive the next pruning comes at 20; with 3 alive it stays at 16.
      prune_at = std::max<size_t>(16, children.size() * 2);
    }
    children.push_back(child);
  }

  std::mutex mu;
  std::atomic<bool> cancelled{false};
  std::vector<std::weak_ptr<TokenNode>> children;
  size_t prune_at = 16;
  WaitList waiters;
};

namespace {
awaitable<void> wait_cancelled(std::shared_ptr<TokenNode> n) {
  if (n->cancelled.load(std::memory_order_acquire)) co_return;
  co_await async_park(*n, n, [&](Waiter* w) {
    // A cancel() since the first check has already emptied the waiter list, so a waiter added now
    // would never be woken.
    if (n->cancelled.load(std::memory_order_relaxed)) return false;
    n->waiters.push_back(w);
    return true;
  });
}
}  // namespace

}  // namespace detail

CancellationToken::CancellationToken() : node_(std::make_shared<detail::TokenNode>()) {}

void CancellationToken::cancel() const { node_->cancel(); }

bool CancellationToken::is_cancelled() const {
  return node_->cancelled.load(std::memory_order_acquire);
}

CancellationToken CancellationToken::child_token() const {
  auto child = std::make_shared<detail::TokenNode>();
  node_->add_child(child);
  return CancellationToken(std::move(child));
}

awaitable<void> CancellationToken::cancelled() const { return detail::wait_cancelled(node_); }

DropGuard CancellationToken::drop_guard() const { return DropGuard(*this); }

}  // namespace zv::async
