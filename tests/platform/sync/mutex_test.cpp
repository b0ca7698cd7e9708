#include "platform/sync/mutex.h"

#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace vmledger::platform::sync {
namespace {

class Counter final {
 public:
  void Add() EXCLUDES(mutex_) {
    MutexLock lock(mutex_);
    // A read-modify-write in two steps, so that a lock that does not exclude loses updates.
    const long seen = value_;
    std::this_thread::yield();
    value_ = seen + 1;
  }
  long Get() EXCLUDES(mutex_) {
    MutexLock lock(mutex_);
    return value_;
  }

 private:
  Mutex mutex_;
  long value_ GUARDED_BY(mutex_) = 0;
};

TEST(MutexTest, LockExcludesOtherThreads) {
  Counter counter;
  constexpr int kThreads = 8;
  constexpr int kAdds = 2000;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < kAdds; ++i) counter.Add();
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(counter.Get(), kThreads * kAdds);
}

}  // namespace
}  // namespace vmledger::platform::sync
