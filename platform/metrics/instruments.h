#pragma once
// The three kinds of series value: Counter, Gauge and Histogram.
//
// Each is lock-free: counting is one or two relaxed atomic operations, and reading for a scrape
// never blocks a thread that counts. A Counter is exact under any number of concurrent
// increments. A Histogram's count is the sum of its buckets as read, so a scrape always shows the
// "+Inf" bucket equal to the count; its sum may lag an observation that is in flight. All three
// are thread-safe, neither copyable nor movable; they live in the Registry that made them (or on
// their own, unexported, where a caller wants the counting without a registry).

#include <atomic>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

namespace vmledger::platform::metrics {

class Counter final {
 public:
  Counter() = default;
  Counter(const Counter&) = delete;
  Counter& operator=(const Counter&) = delete;

  void Inc(std::uint64_t n = 1) { value_.fetch_add(n, std::memory_order_relaxed); }
  std::uint64_t Value() const { return value_.load(std::memory_order_relaxed); }

 private:
  std::atomic<std::uint64_t> value_{0};
};

class Gauge final {
 public:
  Gauge() = default;
  Gauge(const Gauge&) = delete;
  Gauge& operator=(const Gauge&) = delete;

  void Set(double v) { value_.store(v, std::memory_order_relaxed); }
  void Add(double v) { value_.fetch_add(v, std::memory_order_relaxed); }
  double Value() const { return value_.load(std::memory_order_relaxed); }

 private:
  std::atomic<double> value_{0};
};

class Histogram final {
 public:
  // `upper_bounds` strictly increasing and finite (the Registry checks); the "+Inf" bucket is
  // implicit.
  explicit Histogram(std::span<const double> upper_bounds);
  Histogram(const Histogram&) = delete;
  Histogram& operator=(const Histogram&) = delete;

  // Counts `v` in the first bucket whose upper bound is at least `v` ("+Inf" when none).
  void Observe(double v);

  struct Snapshot {
    std::vector<std::uint64_t> cumulative;  // one per upper bound, then "+Inf" (== count)
    std::uint64_t count = 0;
    double sum = 0;
  };
  Snapshot Read() const;

  std::span<const double> upper_bounds() const { return bounds_; }

 private:
  const std::vector<double> bounds_;
  // Per-bucket (not cumulative) counts, the last for "+Inf"; cumulated when read.
  const std::unique_ptr<std::atomic<std::uint64_t>[]> buckets_;
  std::atomic<double> sum_{0};
};

}  // namespace vmledger::platform::metrics
