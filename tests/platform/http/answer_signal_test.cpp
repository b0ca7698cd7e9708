#include "platform/http/answer_signal.h"

#include <atomic>
#include <chrono>
#include <cstddef>
#include <memory>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

namespace vmledger::platform::http::internal {
namespace {

namespace net = boost::asio;

// Starts one coroutine per signal that waits for it and then counts itself woken.
std::vector<std::shared_ptr<AnswerSignal>> Waiters(net::io_context& io, std::size_t n, std::atomic<std::size_t>& woken) {
  std::vector<std::shared_ptr<AnswerSignal>> signals;
  for (std::size_t i = 0; i < n; ++i) {
    auto signal = std::make_shared<AnswerSignal>(io.get_executor());
    net::co_spawn(
        io,
        [signal, &woken]() -> net::awaitable<void> {
          co_await signal->Wait();
          ++woken;
        },
        net::detached);
    signals.push_back(std::move(signal));
  }
  return signals;
}

TEST(AnswerSignalTest, CompletedBeforeTheWaitReturnsAtOnce) {
  net::io_context io;
  auto signal = std::make_shared<AnswerSignal>(io.get_executor());
  signal->Complete();
  bool woken = false;
  net::co_spawn(
      io,
      [&]() -> net::awaitable<void> {
        co_await signal->Wait();
        woken = true;
      },
      net::detached);
  // Only what is ready runs: a wait that did not see the completion stays pending here.
  io.poll();
  EXPECT_TRUE(woken);
}

TEST(AnswerSignalTest, ABurstOfCompletionsWakesItsLoopOnce) {
  net::io_context io;
  std::atomic<std::size_t> woken = 0;
  constexpr std::size_t kWaiters = 16;
  auto signals = Waiters(io, kWaiters, woken);
  // Every coroutine has begun its wait and nothing else is pending.
  io.poll();
  ASSERT_EQ(woken, 0u);
  ASSERT_EQ(io.poll(), 0u);

  std::thread writer([&] {
    for (auto& s : signals) s->Complete();
  });
  writer.join();
  // One wake-up for the whole burst; then each cancelled wait resumes its coroutine, one
  // handler each, with no further wake-up between them.
  EXPECT_EQ(io.poll_one(), 1u);
  EXPECT_EQ(woken, 0u);
  std::size_t handlers = 0;
  while (woken < kWaiters && io.poll_one() == 1) ++handlers;
  EXPECT_EQ(woken, kWaiters);
  EXPECT_EQ(handlers, kWaiters);
  io.poll();

  // The inbox is empty again: the next burst posts its own wake-up. (The loop ran out of work,
  // which stops it until restarted.)
  io.restart();
  auto more = Waiters(io, 2, woken);
  io.poll();
  for (auto& s : more) s->Complete();
  EXPECT_EQ(io.poll_one(), 1u);
  io.poll();
  EXPECT_EQ(woken, kWaiters + 2);
}

TEST(AnswerSignalTest, CompletionsFromManyThreadsWakeEveryWaiter) {
  net::io_context io;
  std::atomic<std::size_t> woken = 0;
  constexpr std::size_t kPerThread = 200;
  constexpr std::size_t kThreads = 4;
  auto signals = Waiters(io, kPerThread * kThreads, woken);
  auto work = net::make_work_guard(io);
  std::thread loop([&] { io.run(); });
  std::vector<std::thread> completing;
  for (std::size_t t = 0; t < kThreads; ++t) {
    completing.emplace_back([&, t] {
      for (std::size_t i = t; i < signals.size(); i += kThreads) signals[i]->Complete();
    });
  }
  for (auto& t : completing) t.join();
  // Some completions come before their coroutine waits, some after: each is woken either way.
  // The bound only keeps a lost wake-up from hanging the test.
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (woken < signals.size() && std::chrono::steady_clock::now() < give_up) std::this_thread::yield();
  EXPECT_EQ(woken, signals.size());
  work.reset();
  io.stop();
  loop.join();
}

TEST(AnswerSignalTest, ALoopDestroyedWithWakeUpsQueuedLetsGoOfThem) {
  std::weak_ptr<AnswerSignal> left;
  {
    net::io_context io;
    std::atomic<std::size_t> woken = 0;
    auto signals = Waiters(io, 1, woken);
    io.poll();
    signals[0]->Complete();
    left = signals[0];
    signals.clear();
  }
  EXPECT_TRUE(left.expired());
}

}  // namespace
}  // namespace vmledger::platform::http::internal
