/*
 * Drives the service's counters through its narrow interfaces and reads the results back from the
 * registry by series name. Service::Register puts the series on a registry, together with build
 * labels and a callback that supplies the starting backlog. The calls on cloudevents, vm_create,
 * inventory and check then move the numbers. SampleValue gives -1 for a series that does not
 * exist, which lets the tests tell a missing series from one standing at zero.
 */
#include "internal/metrics/metrics.h"

#include <cmath>
#include <string>

#include <gtest/gtest.h>

#include "tests/support/metrics_sample.h"

namespace vmledger::metrics {
namespace {

using vmledger::testing::SampleValue;

// Every series is there from the first scrape, at zero, so that rates and alerts work before
// the first event; the series other helpers count into are among them.
TEST(ServiceMetrics, EverySeriesIsExposedAtZero) {
  platform::metrics::Registry registry;
  // The commit holds a double quote on purpose: a label value must be escaped in the exposed text,
  // so the series name below carries a backslash before that quote.
  auto s = Service::Register(registry, {.version = "1.2.3", .commit = "abc\"def"},
                             [] { return platform::Result<std::int64_t>(7); });
  ASSERT_TRUE(s.ok()) << s.error().message();
  EXPECT_EQ(SampleValue(registry, R"(vmledger_build_info{version="1.2.3",commit="abc\"def"})"), 1);
  // The 7 is what the callback returned, so the backlog is known from the first scrape.
  EXPECT_EQ(SampleValue(registry, "vmledger_events_unprocessed"), 7);
  const char* zero[] = {
      R"(vmledger_events_received_total{endpoint="/api/event/vm/create",outcome="stored"})",
      R"(vmledger_events_received_total{endpoint="/api/event/vm/create",outcome="invalid"})",
      R"(vmledger_events_received_total{endpoint="/api/event/vm/create",outcome="error"})",
      R"(vmledger_events_received_total{endpoint="/api/cloudevents",outcome="stored"})",
      R"(vmledger_events_received_total{endpoint="/api/cloudevents",outcome="duplicate"})",
      R"(vmledger_events_received_total{endpoint="/api/cloudevents",outcome="invalid"})",
      R"(vmledger_events_received_total{endpoint="/api/cloudevents",outcome="error"})",
      R"(vmledger_events_received_total{endpoint="/api/cloudevents",outcome="ignored"})",
      R"(vmledger_cloudevents_kinds_total{kind="creation"})",
      R"(vmledger_cloudevents_kinds_total{kind="change"})",
      R"(vmledger_cloudevents_kinds_total{kind="rename"})",
      R"(vmledger_cloudevents_kinds_total{kind="move"})",
      R"(vmledger_cloudevents_kinds_total{kind="removal"})",
      R"(vmledger_cloudevents_kinds_total{kind="ignored"})",
      "vmledger_check_runs_total",
      R"(vmledger_check_run_duration_seconds_bucket{le="+Inf"})",
      "vmledger_check_run_duration_seconds_count",
      R"(vmledger_check_events_total{outcome="found"})",
      R"(vmledger_check_events_total{outcome="not_found"})",
      R"(vmledger_check_events_total{outcome="no_config"})",
      R"(vmledger_check_events_total{outcome="error"})",
      R"(vmledger_vcenter_logins_total{outcome="ok"})",
      R"(vmledger_vcenter_logins_total{outcome="error"})",
      R"(vmledger_vcenter_logins_total{outcome="refused"})",
      "vmledger_inventory_records_total",
  };
  // Zero here also proves presence, because an absent series would read as -1.
  for (const char* series : zero) EXPECT_EQ(SampleValue(registry, series), 0) << series;
}

TEST(ServiceMetrics, EachInterfaceCountsIntoItsOwnSeries) {
  platform::metrics::Registry registry;
  // The callback fails, yet registration must still succeed; the failure shows only in the backlog
  // gauge.
  auto s = Service::Register(registry, {}, [] { return platform::Result<std::int64_t>(platform::Error::New("x")); });
  ASSERT_TRUE(s.ok());
  (*s)->cloudevents.Count(IntakeOutcome::kDuplicate, 3);
  (*s)->cloudevents.Count(IntakeOutcome::kStored);
  (*s)->vm_create.Count(IntakeOutcome::kDuplicate);  // not a series of this endpoint: dropped
  (*s)->vm_create.Count(IntakeOutcome::kIgnored);    // nor this
  (*s)->cloudevents.Count(IntakeOutcome::kIgnored, 2);
  (*s)->cloudevent_kinds.Count("ignored");
  (*s)->cloudevent_kinds.Count("removal");
  (*s)->cloudevent_kinds.Count("removal");
  (*s)->cloudevent_kinds.Count("other");  // no such kind: dropped
  (*s)->inventory.Recorded(2);
  (*s)->check.Run(std::chrono::milliseconds(70));
  EXPECT_EQ(SampleValue(registry, R"(vmledger_events_received_total{endpoint="/api/cloudevents",outcome="duplicate"})"), 3);
  EXPECT_EQ(SampleValue(registry, R"(vmledger_events_received_total{endpoint="/api/cloudevents",outcome="stored"})"), 1);
  EXPECT_EQ(SampleValue(registry, R"(vmledger_events_received_total{endpoint="/api/cloudevents",outcome="ignored"})"), 2);
  // The -1 shows that the dropped outcome did not create a new series for this endpoint.
  EXPECT_EQ(SampleValue(registry, R"(vmledger_events_received_total{endpoint="/api/event/vm/create",outcome="ignored"})"), -1);
  EXPECT_EQ(SampleValue(registry, R"(vmledger_cloudevents_kinds_total{kind="removal"})"), 2);
  EXPECT_EQ(SampleValue(registry, R"(vmledger_cloudevents_kinds_total{kind="ignored"})"), 1);
  EXPECT_EQ(SampleValue(registry, R"(vmledger_cloudevents_kinds_total{kind="creation"})"), 0);
  // The two dropped counts must not land in another outcome of the same endpoint either.
  EXPECT_EQ(SampleValue(registry, R"(vmledger_events_received_total{endpoint="/api/event/vm/create",outcome="stored"})"), 0);
  EXPECT_EQ(SampleValue(registry, "vmledger_inventory_records_total"), 2);
  // Buckets are cumulative and in seconds: the 70 ms run is 0.07, which is above 0.05 and within
  // 0.1, so only the second of these two buckets holds it.
  EXPECT_EQ(SampleValue(registry, R"(vmledger_check_run_duration_seconds_bucket{le="0.05"})"), 0);
  EXPECT_EQ(SampleValue(registry, R"(vmledger_check_run_duration_seconds_bucket{le="0.1"})"), 1);
  // NaN is unequal even to itself, so EXPECT_EQ could not check it. The stored event and the two
  // records counted above do not turn the unknown backlog into a number.
  EXPECT_TRUE(std::isnan(SampleValue(registry, "vmledger_events_unprocessed"))) << "a failed count shows as NaN";
  // Detached interfaces count nothing and do not crash.
  Intake().Count(IntakeOutcome::kStored);
  // Default-constructed interfaces belong to no service, so code without metrics can call them
  // without a check of its own.
  Check().Run(std::chrono::seconds(1));
  Logins().Count(LoginOutcome::kOk);
  Inventory().Recorded();
}

// The backlog is counted once, then follows what is stored (both endpoints) and recorded.
TEST(ServiceMetrics, UnprocessedFollowsStoredAndRecorded) {
  platform::metrics::Registry registry;
  int counts = 0;
  // The callback counts its own calls through a reference, so that the end of the test can prove
  // the scrapes did not call it again.
  auto s = Service::Register(registry, {}, [&] {
    ++counts;
    return platform::Result<std::int64_t>(7);
  });
  ASSERT_TRUE(s.ok());
  (*s)->vm_create.Count(IntakeOutcome::kStored, 2);
  (*s)->cloudevents.Count(IntakeOutcome::kStored);
  (*s)->cloudevents.Count(IntakeOutcome::kDuplicate);  // nothing new stored
  (*s)->vm_create.Count(IntakeOutcome::kError);
  // 7 at the start, plus 2 and 1 stored, makes 10; the duplicate and the error add nothing.
  EXPECT_EQ(SampleValue(registry, "vmledger_events_unprocessed"), 10);
  (*s)->inventory.Recorded(4);
  // Recording 4 takes them off the backlog: 10 - 4 = 6.
  EXPECT_EQ(SampleValue(registry, "vmledger_events_unprocessed"), 6);
  EXPECT_EQ(counts, 1) << "a scrape must not count the table";
}

TEST(ServiceMetrics, RegisteringTwiceOnOneRegistryFails) {
  platform::metrics::Registry registry;
  auto count = [] { return platform::Result<std::int64_t>(0); };
  // The first service is a temporary and is gone after this statement, but its series still occupy
  // the registry, so the second registration collides with them.
  ASSERT_TRUE(Service::Register(registry, {}, count).ok());
  EXPECT_FALSE(Service::Register(registry, {}, count).ok());
}

}  // namespace
}  // namespace vmledger::metrics
