/*
 * Registers the service's series and routes counts from the working code into them.
 * Service::Register fills the small counting objects with pointers to counters that the registry
 * owns; their methods then pick a counter by enum value or label text and add to it. A missing
 * counter is a null pointer and counts nothing. The gauge of unprocessed events has no counter of
 * its own: it is computed on each read from a count taken at start-up and the counters that move
 * afterwards.
 */
#include "internal/metrics/metrics.h"

#include <cmath>
#include <string>
#include <utility>

namespace vmledger::metrics {
namespace {

using platform::Error;

// From a quick in-process check to a slow vCenter walk over many events.
const std::vector<double> kCheckRunBuckets = {0.01, 0.05, 0.1, 0.5, 1, 2.5, 5, 10, 30, 60, 120, 300, 600};

// Indexed by the value of IntakeOutcome, so the order must follow the enum: kInvalid is 2 and gets
// "invalid". A reordered entry would still compile and put counts under the wrong label.
constexpr std::string_view kIntakeOutcomes[] = {"stored", "duplicate", "invalid", "error", "ignored"};
// In the order of CheckOutcome, for the same reason.
constexpr std::string_view kCheckOutcomes[] = {"found", "not_found", "no_config", "error"};
// In the order of LoginOutcome.
constexpr std::string_view kLoginOutcomes[] = {"ok", "error", "refused"};

constexpr char kEventsReceivedHelp[] = "Events posted to an intake endpoint, by outcome.";

// Collects the first registration error of a sequence.
class Registrar final {
 public:
  explicit Registrar(pm::Registry& registry) : registry_(registry) {}

  // Null when the registration failed; the error is kept, so a caller can register a whole
  // sequence and look at error() once at the end.
  pm::Counter* Counter(std::string_view name, std::string_view help, pm::Labels labels = {}) {
    auto added = registry_.AddCounter(name, help, std::move(labels));
    return Keep(std::move(added));
  }
  pm::Histogram* Histogram(std::string_view name, std::string_view help, std::vector<double> bounds) {
    return Keep(registry_.AddHistogram(name, help, {}, std::move(bounds)));
  }
  // A later error never replaces the first one.
  void Check(Error e) {
    if (e && error_.ok()) error_ = std::move(e);
  }
  const Error& error() const { return error_; }
  pm::Registry& registry() { return registry_; }

 private:
  template <typename T>
  T* Keep(platform::Result<T*> added) {
    if (added) return *added;
    Check(added.error());
    return nullptr;
  }
  pm::Registry& registry_;
  Error error_;
};

// The null test is what lets default-constructed objects, and outcomes an endpoint does not
// register, be counted without a check at the call site.
void CountIf(pm::Counter* counter, std::uint64_t n = 1) {
  if (counter != nullptr) counter->Inc(n);
}

}  // namespace

void Intake::Count(IntakeOutcome outcome, std::uint64_t n) const {
  CountIf(counters_[static_cast<int>(outcome)], n);
}

void EventKinds::Count(std::string_view kind) const {
  for (std::size_t i = 0; i < std::size(kEventKinds); ++i) {
    if (kEventKinds[i] == kind) return CountIf(counters_[i]);
  }
}

// Converts to fractional seconds, the unit of the bucket bounds: 1500 ms is observed as 1.5,
// between the bounds 1 and 2.5.
void Check::Run(std::chrono::steady_clock::duration duration) const {
  CountIf(runs_);
  if (duration_ != nullptr) duration_->Observe(std::chrono::duration<double>(duration).count());
}

void Check::Event(CheckOutcome outcome) const { CountIf(events_[static_cast<int>(outcome)]); }

void Logins::Count(LoginOutcome outcome) const { CountIf(counters_[static_cast<int>(outcome)]); }

void Inventory::Recorded(std::uint64_t n) const { CountIf(records_, n); }

void Inventory::AlreadyRecorded(std::uint64_t n) const {
  // Relaxed order is enough, since only the total matters and no other data is published through
  // it.
  if (repeats_) repeats_->fetch_add(n, std::memory_order_relaxed);
}

// Lowers the unprocessed gauge by one whatever the type, because the event is done even if it
// wrote no row; "" matches no entry below and so adds to no update series.
void Inventory::LifeStep(std::string_view update_type) const {
  AlreadyRecorded();
  for (std::size_t i = 0; i < std::size(kUpdateTypes); ++i) {
    if (kUpdateTypes[i] == update_type) CountIf(updates_[i]);
  }
}

platform::Result<std::unique_ptr<Service>> Service::Register(
    pm::Registry& registry, BuildInfo build, std::function<platform::Result<std::int64_t>()> count_unprocessed) {
  // The constructor is private, which std::make_unique could not call.
  std::unique_ptr<Service> s(new Service());
  Registrar r(registry);

  r.Check(registry.AddGaugeFunc("vmledger_build_info", "Build information: always 1.",
                                {{"version", std::string(build.version)}, {"commit", std::string(build.commit)}},
                                [] { return 1.0; }));

  // Only the CloudEvents intake finds duplicates and ignores events.
  const auto intake = [&](Intake& counters, std::string_view endpoint, bool classifies) {
    for (int i = 0; i < 5; ++i) {
      const auto outcome = static_cast<IntakeOutcome>(i);
      // The skipped outcomes keep their null pointer and expose no series, so the VM creation
      // endpoint gets three series and the CloudEvents endpoint five.
      if ((outcome == IntakeOutcome::kDuplicate || outcome == IntakeOutcome::kIgnored) && !classifies) continue;
      counters.counters_[i] = r.Counter("vmledger_events_received_total", kEventsReceivedHelp,
                                        {{"endpoint", std::string(endpoint)},
                                         {"outcome", std::string(kIntakeOutcomes[i])}});
    }
  };
  intake(s->vm_create, kVmCreateEndpoint, false);
  intake(s->cloudevents, kCloudEventsEndpoint, true);
  for (std::size_t i = 0; i < std::size(kEventKinds); ++i) {
    s->cloudevent_kinds.counters_[i] =
        r.Counter("vmledger_cloudevents_kinds_total", "Events accepted at /api/cloudevents, by kind.",
                  {{"kind", std::string(kEventKinds[i])}});
  }

  s->inventory.records_ = r.Counter("vmledger_inventory_records_total", "Inventory records stored.");
  for (std::size_t i = 0; i < std::size(kUpdateTypes); ++i) {
    s->inventory.updates_[i] = r.Counter("vmledger_inventory_updates_total", "Updates rows written, by type.",
                                         {{"type", std::string(kUpdateTypes[i])}});
  }

  // Counted before the Service is handed out, so no event counted through it can already be in the
  // seed.
  const platform::Result<std::int64_t> at_start = count_unprocessed();
  // A failed count does not fail the registration; NaN survives the additions and subtractions
  // below, so the gauge stays NaN until a restart.
  const double seed = at_start ? static_cast<double>(*at_start) : NAN;
  // The counters belong to the registry, so the gauge may read them as long as it exists.
  const int kStored = static_cast<int>(IntakeOutcome::kStored);
  const pm::Counter* plus[] = {s->vm_create.counters_[kStored], s->cloudevents.counters_[kStored]};
  const pm::Counter* minus = s->inventory.records_;
  // Must exist before the gauge's lambda copies the pointer, which it later reads without a null
  // test. Sharing it keeps the number alive for the gauge even if the Service is destroyed first.
  s->inventory.repeats_ = std::make_shared<std::atomic<std::uint64_t>>(0);
  r.Check(registry.AddGaugeFunc(
      "vmledger_events_unprocessed", "Stored events not yet processed.", {},
      [seed, plus, minus, repeats = s->inventory.repeats_] {
        // With a seed of 10, 3 and 2 events stored at the two endpoints, 4 records and 1 repeat,
        // the result is 10 + 5 - 4 - 1 = 10.
        double n = seed;
        for (const pm::Counter* c : plus) n += c != nullptr ? static_cast<double>(c->Value()) : 0;
        n -= minus != nullptr ? static_cast<double>(minus->Value()) : 0;
        return n - static_cast<double>(repeats->load(std::memory_order_relaxed));
      }));

  s->check.runs_ = r.Counter("vmledger_check_runs_total", "Runs of the periodic VM check.");
  s->check.duration_ =
      r.Histogram("vmledger_check_run_duration_seconds", "Duration of one run of the VM check.", kCheckRunBuckets);
  // The literal bound must match both the CheckOutcome values and the size of events_.
  for (int i = 0; i < 4; ++i) {
    s->check.events_[i] = r.Counter("vmledger_check_events_total", "Events checked against vCenter, by outcome.",
                                    {{"outcome", std::string(kCheckOutcomes[i])}});
  }
  for (int i = 0; i < 3; ++i) {
    s->logins.counters_[i] = r.Counter("vmledger_vcenter_logins_total", "vCenter logins, by outcome.",
                                       {{"outcome", std::string(kLoginOutcomes[i])}});
  }
  // On an error the Service is dropped, but nothing here takes back series already registered; the
  // gauge holds its own copies and does not refer to the Service.
  if (!r.error().ok()) return r.error();
  return s;
}

platform::Error RegisterMachines(pm::Registry& registry, std::function<platform::Result<MachineCounts>()> count) {
  constexpr std::string_view kHelp = "Machines of the inventory, active or removed.";
  // Both gauges call this one function object, so any state it carries is shared, not copied per
  // gauge.
  auto shared = std::make_shared<std::function<platform::Result<MachineCounts>()>>(std::move(count));
  // If this registration fails, the second gauge is not attempted.
  if (platform::Error e = registry.AddGaugeFunc("vmledger_inventory_machines", kHelp, {{"state", "active"}}, [shared] {
        auto n = (*shared)();
        return n.ok() ? static_cast<double>(n->active) : NAN;
      })) {
    return e;
  }
  // Counts anew instead of reusing the active gauge's result, so the two values can come from
  // different moments.
  return registry.AddGaugeFunc("vmledger_inventory_machines", kHelp, {{"state", "removed"}}, [shared] {
    auto n = (*shared)();
    return n.ok() ? static_cast<double>(n->removed) : NAN;
  });
}

}  // namespace vmledger::metrics
