#pragma once
// Cancellation contexts. A Context is a cheap, copyable handle to shared state; copies see the
// same cancellation. Background() is never cancelled. WithCancel() derives a child that is
// cancelled by its cancel function or when its parent is. Thread-safe: Err()/Done() may be
// polled from any thread while another cancels.

#include <functional>
#include <memory>
#include <utility>

#include "platform/error/error.h"

namespace vmledger::platform {

class Context final {
 public:
  // The empty context: no deadline, never cancelled.
  static Context Background();

  // A child of `parent` and the function that cancels it (idempotent, callable from any thread).
  static std::pair<Context, std::function<void()>> WithCancel(const Context& parent);

  // True once this context or one of its ancestors is cancelled.
  bool Done() const;

  // None while not cancelled; afterwards Canceled() ("context canceled").
  Error Err() const;

  // The error a cancelled context reports.
  static const Error& Canceled();

 private:
  struct State;
  explicit Context(std::shared_ptr<State> state) : state_(std::move(state)) {}

  std::shared_ptr<State> state_;
};

}  // namespace vmledger::platform
