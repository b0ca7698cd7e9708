#pragma once
// How a handler that answers later tells its connection's coroutine that the answer is ready.
// Internal to platform/http.
//
// Complete (or Abandon) may be called from any thread, before or after the coroutine starts
// waiting. The steps Complete hands over (the answer's finish, the middlewares' steps) are the
// coroutine's to run once it is woken, on its own loop. The wake-up runs on the connection's event
// loop, which alone touches the signal's timer, and goes through that loop's AnswerInbox: the
// signals completed in one burst (a database writer answering a committed group) wake each loop
// with one post, not one post per answer.

#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/execution_context.hpp>
#include <boost/asio/steady_timer.hpp>

#include "platform/http/http.h"

namespace vmledger::platform::http::internal {

class AnswerSignal;

// The signals of one execution context that are complete but whose coroutines are not woken yet.
// An Asio service: one per context, made on first use, gone with the context. Thread-safe.
class AnswerInbox final : public boost::asio::execution_context::service {
 public:
  using key_type = AnswerInbox;
  static inline boost::asio::execution_context::id id;

  explicit AnswerInbox(boost::asio::execution_context& context);
  AnswerInbox(const AnswerInbox&) = delete;
  AnswerInbox& operator=(const AnswerInbox&) = delete;

  // Queues `signal` to be woken on `loop` (an executor of this inbox's context); posts the
  // wake-up only when nothing was queued, since a post already on its way takes this one too.
  void Deliver(const boost::asio::any_io_executor& loop, std::shared_ptr<AnswerSignal> signal);

 private:
  void shutdown() override;
  void WakeQueued();

  std::mutex mu_;
  std::vector<std::shared_ptr<AnswerSignal>> queued_;  // guarded by mu_
};

class AnswerSignal final : public std::enable_shared_from_this<AnswerSignal> {
 public:
  explicit AnswerSignal(const boost::asio::any_io_executor& loop);

  void Complete(Done::Steps steps = {}) { Settle(false, std::move(steps)); }
  // The answer will never be completed: its handler (or a completion it handed `done` to) failed
  // half-way and dropped `done`.
  void Abandon() { Settle(true, {}); }

  // After Wait: whether the answer was given up rather than completed.
  bool abandoned() {
    std::lock_guard lock(mu_);
    return abandoned_;
  }

  // Returns once Complete or Abandon has been called.
  boost::asio::awaitable<void> Wait();

  // After Wait: what Complete handed over, taken out.
  Done::Steps TakeSteps() {
    std::lock_guard lock(mu_);
    return std::move(steps_);
  }

 private:
  friend class AnswerInbox;
  void Wake() { timer_.cancel(); }
  void Settle(bool abandoned, Done::Steps steps);

  boost::asio::any_io_executor loop_;
  AnswerInbox& inbox_;
  std::mutex mu_;
  bool completed_ = false;  // guarded by mu_
  bool abandoned_ = false;  // guarded by mu_
  bool waiting_ = false;    // guarded by mu_
  Done::Steps steps_;       // guarded by mu_
  boost::asio::steady_timer timer_;
};

}  // namespace vmledger::platform::http::internal
