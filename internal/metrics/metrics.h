#pragma once
// The service's own series, and the small counting interfaces the code that does the work holds.
//
//   vmledger_build_info{version,commit}                   1
//   vmledger_events_received_total{endpoint,outcome}      per intake endpoint
//   vmledger_cloudevents_kinds_total{kind}                events of "/api/cloudevents" by kind
//   vmledger_events_unprocessed                           counted once at start-up, then kept
//                                                         by what this process stores and records
//   vmledger_check_runs_total, vmledger_check_run_duration_seconds
//   vmledger_check_events_total{outcome}
//   vmledger_vcenter_logins_total{outcome}
//   vmledger_inventory_records_total
//   vmledger_inventory_updates_total{type}                Updates rows written, by UpdateType
//   vmledger_inventory_machines{state}                    active and removed machines (RegisterMachines)
//
// Service::Register registers every series once at start-up, so that each one is exposed from
// the first scrape on, at zero until something is counted. The counting objects are thread-safe
// and cheap (one relaxed atomic add); they live as long as the registry. A default-constructed
// one counts nothing: code built without metrics (tests) holds that or a null pointer.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <iterator>
#include <memory>
#include <string_view>

#include "platform/error/error.h"
#include "platform/metrics/registry.h"

namespace vmledger::metrics {

namespace pm = platform::metrics;

// Outcome of one event posted to an intake endpoint. Every request to the endpoint ends in
// exactly one, counted once the outcome is final: kStored once the row is committed, kDuplicate when an event with the same
// identity was stored before, kInvalid when the request is refused for its content (a body
// that does not decode or could not be read whole), kError when the service failed to store it,
// kIgnored when its class is of no concern to the ledger and nothing was stored.
enum class IntakeOutcome { kStored, kDuplicate, kInvalid, kError, kIgnored };

class Intake final {
 public:
  Intake() = default;
  void Count(IntakeOutcome outcome, std::uint64_t n = 1) const;

 private:
  friend class Service;
  pm::Counter* counters_[5] = {};  // by IntakeOutcome; null for outcomes the endpoint never has
};

// The kinds the CloudEvents intake tells events apart by, as their series' label values.
inline constexpr std::string_view kEventKinds[] = {"creation", "change", "rename", "move", "removal", "ignored"};

// Events the CloudEvents intake accepted, by kind, counted when the request is read: stored,
// duplicate and ignored alike.
class EventKinds final {
 public:
  EventKinds() = default;
  // `kind` is one of kEventKinds; any other text counts nothing.
  void Count(std::string_view kind) const;

 private:
  friend class Service;
  pm::Counter* counters_[std::size(kEventKinds)] = {};
};

// Outcome of checking one event against vCenter.
enum class CheckOutcome {
  kFound,     // the machine was found with its configuration
  kNotFound,  // the lookup found no machine
  kNoConfig,  // found, but without a configuration
  kError,     // no session (the login failed) or the lookup failed
};

class Check final {
 public:
  Check() = default;
  // One run of the check has ended after `duration`.
  void Run(std::chrono::steady_clock::duration duration) const;
  void Event(CheckOutcome outcome) const;

 private:
  friend class Service;
  pm::Counter* runs_ = nullptr;
  pm::Histogram* duration_ = nullptr;
  pm::Counter* events_[4] = {};
};

enum class LoginOutcome {
  kOk,
  kError,    // refused by vCenter, unreachable, or a source that names no usable endpoint
  kRefused,  // the host is not on VCENTER_ALLOWED_HOSTS: no request was sent
};

class Logins final {
 public:
  Logins() = default;
  void Count(LoginOutcome outcome) const;

 private:
  friend class Service;
  pm::Counter* counters_[3] = {};
};

// Events that the record mode of the check marked processed, counted once committed: those whose
// machine it stored (the inventory records) and those whose machine was stored before.
class Inventory final {
 public:
  Inventory() = default;
  void Recorded(std::uint64_t n = 1) const;
  void AlreadyRecorded(std::uint64_t n = 1) const;
  // One event of a later step of a machine's life marked processed, with the UpdateType of the
  // Updates row it wrote ("reconfigure", "relocate", "rename", "remove"), or "" when it wrote none.
  void LifeStep(std::string_view update_type) const;

 private:
  friend class Service;
  pm::Counter* records_ = nullptr;
  pm::Counter* updates_[4] = {};  // by kUpdateTypes
  // Not a series of its own; only the unprocessed gauge reads it.
  std::shared_ptr<std::atomic<std::uint64_t>> repeats_;
};

// The type label values of vmledger_inventory_updates_total.
inline constexpr std::string_view kUpdateTypes[] = {"reconfigure", "relocate", "rename", "remove"};

// The endpoint label values of vmledger_events_received_total.
inline constexpr std::string_view kVmCreateEndpoint = "/api/event/vm/create";
inline constexpr std::string_view kCloudEventsEndpoint = "/api/cloudevents";

struct BuildInfo {
  std::string_view version;
  std::string_view commit;
};

class Service final {
 public:
  // Registers the series on `registry`, which must outlive the result. Errors only when a series
  // is registered twice on one registry.
  //
  // vmledger_events_unprocessed is `count_unprocessed()`, called here once, plus the events
  // stored since (both endpoints) minus the events record mode marked processed since: a scrape reads three
  // counters instead of counting a table that grows without end (a full count of 300,000 rows
  // takes about 30 ms, on the connection the intake writes through). Rows changed from outside
  // the process show after a restart. NaN when the count at start-up failed.
  static platform::Result<std::unique_ptr<Service>> Register(
      pm::Registry& registry, BuildInfo build, std::function<platform::Result<std::int64_t>()> count_unprocessed);

  Intake vm_create;    // "/api/event/vm/create": stored, invalid, error (it never sees duplicates)
  Intake cloudevents;  // "/api/cloudevents": stored, duplicate, invalid, error, ignored
  EventKinds cloudevent_kinds;
  Check check;
  Logins logins;
  Inventory inventory;

 private:
  Service() = default;
};

// How many machines the inventory holds in each state.
struct MachineCounts {
  std::int64_t active = 0;
  std::int64_t removed = 0;
};

// Registers vmledger_inventory_machines{state="active"|"removed"}: each scrape calls `count`
// once per series (a count over the inventory table); NaN when it fails. `count` must stay
// callable as long as `registry` exists.
platform::Error RegisterMachines(pm::Registry& registry, std::function<platform::Result<MachineCounts>()> count);

}  // namespace vmledger::metrics
