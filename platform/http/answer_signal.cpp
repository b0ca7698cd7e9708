/*
 * Carries an answer's completion from the thread that settles it to the coroutine waiting on the
 * connection's loop. Flags under the signal's mutex settle which side came first; only a coroutine
 * already waiting needs the inbox. The timer serves as an event: it is set never to expire, and
 * cancelling it ends the wait.
 */
#include "platform/http/answer_signal.h"

#include <chrono>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace vmledger::platform::http::internal {

namespace net = boost::asio;

AnswerInbox::AnswerInbox(net::execution_context& context) : net::execution_context::service(context) {}

void AnswerInbox::Deliver(const net::any_io_executor& loop, std::shared_ptr<AnswerSignal> signal) {
  bool first = false;
  {
    std::lock_guard lock(mu_);
    first = queued_.empty();
    queued_.push_back(std::move(signal));
  }
  if (first) net::post(loop, [this] { WakeQueued(); });
}

void AnswerInbox::WakeQueued() {
  std::vector<std::shared_ptr<AnswerSignal>> woken;
  {
    std::lock_guard lock(mu_);
    // Emptying the queue under the lock makes the next Deliver post again, and the signals are
    // then woken with the lock released.
    woken.swap(queued_);
  }
  for (const auto& signal : woken) signal->Wake();
}

// The context is going away: nothing will run the wake-ups any more.
void AnswerInbox::shutdown() {
  std::vector<std::shared_ptr<AnswerSignal>> dropped;
  std::lock_guard lock(mu_);
  dropped.swap(queued_);
}

AnswerSignal::AnswerSignal(const net::any_io_executor& loop)
    : loop_(loop),
      inbox_(net::use_service<AnswerInbox>(net::query(loop, net::execution::context))),
      timer_(loop, std::chrono::steady_clock::time_point::max()) {}

void AnswerSignal::Settle(bool abandoned, Done::Steps steps) {
  {
    std::lock_guard lock(mu_);
    steps_ = std::move(steps);
    completed_ = true;
    abandoned_ = abandoned;
    // Wait will find completed_ set and return without suspending, so no wake-up is due.
    if (!waiting_) return;
  }
  inbox_.Deliver(loop_, shared_from_this());
}

net::awaitable<void> AnswerSignal::Wait() {
  {
    std::lock_guard lock(mu_);
    if (completed_) co_return;
    waiting_ = true;
  }
  // The wake-up that Complete queues runs on this loop, so not before this wait has begun.
  co_await timer_.async_wait(net::as_tuple(net::use_awaitable));
}

}  // namespace vmledger::platform::http::internal
