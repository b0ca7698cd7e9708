/*
 * Exercises a metrics registry from registration to rendered text. Registering hands back a
 * pointer to a counter, gauge or histogram, which is then updated directly, while callbacks supply
 * their values when the page is rendered. Most tests compare the complete page, so the order of
 * families, their headers and the escaping are all fixed here. The others cover refused
 * registrations and rendering while several threads update.
 */
#include "platform/metrics/registry.h"

#include <cmath>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace vmledger::platform::metrics {
namespace {

TEST(Registry, RendersFamiliesInOrderWithHelpAndType) {
  Registry r;
  Counter* stored = *r.AddCounter("events_total", "Events by outcome.", {{"outcome", "stored"}});
  // Same name, help, type and label names as the line before, so this joins that family as a
  // second sample; the HELP and TYPE lines still appear once.
  Counter* invalid = *r.AddCounter("events_total", "Events by outcome.", {{"outcome", "invalid"}});
  Gauge* queue = *r.AddGauge("queue_depth", "Waiting\nwrites \\ now.");
  // This returns a plain error instead of a pointer: there is nothing to set later, since the
  // callback gives the value.
  ASSERT_TRUE(r.AddGaugeFunc("answer", "Read at scrape.", {{"path", "C:\\x \"y\""}}, [] { return 4.5; }).ok());
  stored->Inc(3);
  invalid->Inc();
  queue->Set(-2);
  EXPECT_EQ(r.Render(),
            "# HELP events_total Events by outcome.\n"
            "# TYPE events_total counter\n"
            "events_total{outcome=\"stored\"} 3\n"
            "events_total{outcome=\"invalid\"} 1\n"
            "# HELP queue_depth Waiting\\nwrites \\\\ now.\n"
            "# TYPE queue_depth gauge\n"
            "queue_depth -2\n"
            "# HELP answer Read at scrape.\n"
            "# TYPE answer gauge\n"
            "answer{path=\"C:\\\\x \\\"y\\\"\"} 4.5\n");
}

TEST(Registry, HistogramBucketsAreCumulativeAndInfIsTheCount) {
  Registry r;
  Histogram* h = *r.AddHistogram("latency_seconds", "Latency.", {{"route", "/x"}}, {0.1, 1, 10});
  // Worked through: 0.05 and 0.1 fall in the first bucket (2), 0.5 and 1.0 bring the second to 4,
  // 7.0 makes 5, and the two 50.0 lie above all bounds, so they count only in "+Inf" (7). The sum
  // is 108.65.
  for (double v : {0.05, 0.1, 0.5, 1.0, 7.0, 50.0, 50.0}) h->Observe(v);
  EXPECT_EQ(r.Render(),
            "# HELP latency_seconds Latency.\n"
            "# TYPE latency_seconds histogram\n"
            "latency_seconds_bucket{route=\"/x\",le=\"0.1\"} 2\n"  // the bound itself counts in its bucket
            "latency_seconds_bucket{route=\"/x\",le=\"1\"} 4\n"
            "latency_seconds_bucket{route=\"/x\",le=\"10\"} 5\n"
            "latency_seconds_bucket{route=\"/x\",le=\"+Inf\"} 7\n"
            "latency_seconds_sum{route=\"/x\"} 108.65\n"
            "latency_seconds_count{route=\"/x\"} 7\n");
}

TEST(Registry, UnlabelledHistogramAndCollector) {
  Registry r;
  Histogram* h = *r.AddHistogram("run_seconds", "Runs.", {}, {1, INFINITY});  // an explicit +Inf is the implicit one
  h->Observe(0.5);
  // A collector writes its whole set of samples anew at render time. It may mix labelled and
  // unlabelled ones, and integers with doubles; the registry adds the family's header.
  ASSERT_TRUE(r.AddCollector("requests_total", "By code.", Type::kCounter, [](SampleWriter& w) {
                 w.Sample({{"code", "200"}}, std::uint64_t{5});
                 w.Sample({}, 0.25);
               }).ok());
  EXPECT_EQ(r.Render(),
            "# HELP run_seconds Runs.\n# TYPE run_seconds histogram\n"
            "run_seconds_bucket{le=\"1\"} 1\nrun_seconds_bucket{le=\"+Inf\"} 1\n"
            "run_seconds_sum 0.5\nrun_seconds_count 1\n"
            "# HELP requests_total By code.\n# TYPE requests_total counter\n"
            "requests_total{code=\"200\"} 5\nrequests_total 0.25\n");
}

// The two accepted registrations set the family rules that later cases break: one help text, one
// type, one set of label names and, for histograms, one list of bounds. Each case breaks a single
// rule. The calls run while the array is being filled, so every refusal has already happened when
// the loop looks at the errors.
TEST(Registry, RegistrationErrors) {
  Registry r;
  ASSERT_TRUE(r.AddCounter("c_total", "C.", {{"a", "1"}}).ok());
  ASSERT_TRUE(r.AddHistogram("h", "H.", {{"a", "1"}}, {1, 2}).ok());
  struct Case {
    std::string_view what;
    Error error;
  } cases[] = {
      {"bad name", r.AddCounter("c-total", "C.").error()},
      {"bad label name", r.AddCounter("d_total", "D.", {{"__a", "1"}}).error()},
      {"label twice", r.AddCounter("d_total", "D.", {{"a", "1"}, {"a", "2"}}).error()},
      {"same label set", r.AddCounter("c_total", "C.", {{"a", "1"}}).error()},
      {"other help", r.AddCounter("c_total", "Other.", {{"a", "2"}}).error()},
      {"other label names", r.AddCounter("c_total", "C.", {{"b", "2"}}).error()},
      {"other type", r.AddGauge("c_total", "C.", {{"a", "2"}}).error()},
      {"le on a histogram", r.AddHistogram("h2", "H.", {{"le", "1"}}, {1}).error()},
      {"bounds not increasing", r.AddHistogram("h2", "H.", {}, {1, 1}).error()},
      {"NaN bound", r.AddHistogram("h2", "H.", {}, {NAN}).error()},
      {"other bounds", r.AddHistogram("h", "H.", {{"a", "2"}}, {1, 3}).error()},
      {"collector over a family", r.AddCollector("c_total", "C.", Type::kCounter, [](SampleWriter&) {})},
      {"collector histogram", r.AddCollector("x", "X.", Type::kHistogram, [](SampleWriter&) {})},
  };
  for (const auto& c : cases) EXPECT_FALSE(c.error.ok()) << c.what;
  // None of the refused registrations shows up.
  const std::string text = r.Render();
  EXPECT_EQ(text.find("h2"), std::string::npos);
  EXPECT_EQ(text.find("d_total"), std::string::npos);
  // On c_total and h, the value "2" was used for label a only in refused calls, so finding it
  // would mean a refused sample joined an existing family.
  EXPECT_EQ(text.find("a=\"2\""), std::string::npos);
}

// Scrapes while threads count: every scrape is well formed ("+Inf" equals the count) and the
// totals at the end are exact.
TEST(Registry, ExactUnderConcurrency) {
  Registry r;
  Counter* c = *r.AddCounter("n_total", "N.");
  Histogram* h = *r.AddHistogram("d", "D.", {}, {0.5, 1.5});
  constexpr int kThreads = 8, kPerThread = 20000;
  std::atomic<bool> done{false};
  // A failed ASSERT in here leaves only this lambda, which ends the scraping and marks the test as
  // failed; the workers carry on and the joins below still work.
  std::thread scraper([&] {
    while (!done.load()) {
      const std::string text = r.Render();
      const auto inf = text.find("d_bucket{le=\"+Inf\"} ");
      const auto count = text.find("d_count ");
      ASSERT_NE(inf, std::string::npos);
      ASSERT_NE(count, std::string::npos);
      // Takes the text between the first blank after the given position and the end of that line,
      // so "d_count 40" gives "40".
      const auto value_at = [&](std::size_t at) {
        const auto start = text.find(' ', at) + 1;
        return text.substr(start, text.find('\n', start) - start);
      };
      // Both numbers must come from one consistent reading of the histogram. Read separately, an
      // observation landing between them would make them differ.
      ASSERT_EQ(value_at(inf), value_at(count));
    }
  });
  std::vector<std::thread> workers;
  for (int t = 0; t < kThreads; ++t) {
    workers.emplace_back([&, t] {
      for (int i = 0; i < kPerThread; ++i) {
        c->Inc();
        // Even threads land in the second bucket (above 0.5, up to 1.5), odd ones above every
        // bound, and none in the first.
        h->Observe(t % 2 == 0 ? 1.0 : 2.0);
      }
    });
  }
  for (auto& w : workers) w.join();
  // Set only after the workers are done, so scraping goes on for as long as they count. With the
  // scraper joined too, the reads below have no competition.
  done = true;
  scraper.join();
  EXPECT_EQ(c->Value(), std::uint64_t{kThreads} * kPerThread);
  const Histogram::Snapshot s = h->Read();
  EXPECT_EQ(s.count, std::uint64_t{kThreads} * kPerThread);
  // One entry per bound plus one for "+Inf": of 160000 observations that is 0, 80000 and 160000.
  EXPECT_EQ(s.cumulative, (std::vector<std::uint64_t>{0, s.count / 2, s.count}));
  // Half the values are 1.0 and half 2.0, so the mean is 1.5 and the sum 240000. Whole numbers
  // this small add without rounding, whatever order the threads run in.
  EXPECT_DOUBLE_EQ(s.sum, 1.5 * kThreads * kPerThread);
}

}  // namespace
}  // namespace vmledger::platform::metrics
