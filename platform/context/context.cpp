/*
 * Keeps cancellation as a chain of nodes, each child owning its parent: cancelling sets one flag,
 * and readers find it by walking up towards the root.
 */
#include "platform/context/context.h"

#include <atomic>

namespace vmledger::platform {

struct Context::State {
  std::shared_ptr<State> parent;  // null for the background context
  std::atomic<bool> canceled{false};
};

Context Context::Background() {
  // One shared, never-cancelled root; immutable after creation.
  static const std::shared_ptr<State> root = std::make_shared<State>();
  return Context(root);
}

std::pair<Context, std::function<void()>> Context::WithCancel(const Context& parent) {
  auto state = std::make_shared<State>();
  state->parent = parent.state_;
  // Held weakly, so a stored cancel function does not keep the node alive; once no context or
  // descendant holds it, the call does nothing.
  std::weak_ptr<State> weak = state;
  auto cancel = [weak] {
    if (auto s = weak.lock()) s->canceled.store(true, std::memory_order_release);
  };
  return {Context(std::move(state)), std::move(cancel)};
}

bool Context::Done() const {
  // Raw pointers suffice: state_ keeps the first node alive, and each node its parent.
  for (const State* s = state_.get(); s != nullptr; s = s->parent.get()) {
    if (s->canceled.load(std::memory_order_acquire)) return true;
  }
  return false;
}

const Error& Context::Canceled() {
  static const Error kCanceled = Error::New("context canceled");
  return kCanceled;
}

Error Context::Err() const { return Done() ? Canceled() : Error(); }

}  // namespace vmledger::platform
