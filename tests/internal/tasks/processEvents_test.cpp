// RunVmCheck over a migrated database file, with scripted vCenter sessions in place of a vCenter.
// The lines are read back in their JSON form, so each test looks at messages and attributes.
#include "internal/tasks/processEvents.h"

#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <ostream>
#include <unordered_map>
#include <string>
#include <utility>
#include <vector>

#include "db/db.h"
#include "tests/support/metrics_sample.h"
#include "log/time_format.h"
#include "tests/support/temp_dir.h"

namespace vmledger::tasks {
namespace {

namespace json = boost::json;
using db::queries::CreateEventParams;
using db::queries::NullableInt64;
using db::queries::NullableString;
using platform::Context;
using platform::Error;
using platform::vim25::VirtualDevice;

// Bytes in one GiB, for building disks just below, at or above a whole unit.
constexpr std::int64_t kGiB = 1073741824;

// A logger whose lines land in a list, parsed.
class CapturedLog {
 public:
  log::Logger& logger() { return logger_; }

  // Parses afresh on each call and reads raw_ without the lock, so call it once the run has
  // returned, as the tests do.
  std::vector<json::object> lines() const {
    std::vector<json::object> out;
    for (const std::string& line : raw_) out.push_back(json::parse(line).as_object());
    return out;
  }
  const std::vector<std::string>& raw() const { return raw_; }
  // Every line must have a "msg"; at() throws if one lacks it, which fails the test.
  std::vector<std::string> messages() const {
    std::vector<std::string> out;
    for (const auto& line : lines()) out.emplace_back(line.at("msg").as_string());
    return out;
  }
  // The lines with this message, in order.
  std::vector<json::object> with(std::string_view msg) const {
    std::vector<json::object> out;
    for (const auto& line : lines()) {
      if (line.at("msg").as_string() == msg) out.push_back(line);
    }
    return out;
  }

 private:
  // Record mode logs from a thread per source.
  std::vector<std::string> raw_;
  // The clock is fixed at the epoch, so the logger's own time is the same in each line. The sink
  // holds a pointer to this object, which therefore has to stay where it was built.
  log::Logger logger_{log::Level::kDebug, log::Logger::Format::kJson,
                      [this](std::string_view line) {
                        // Several sources may log at the same moment, and appending to a vector
                        // from two threads at once would be a data race.
                        std::lock_guard<std::mutex> lock(mu_);
                        raw_.emplace_back(line);
                      },
                      [] { return log::Time{}; }};
  std::mutex mu_;
};

// What the scripted vCenter answers for one machine id.
struct Script {
  // A default Error means success. An empty Script therefore logs in, finds no machine and logs
  // out without trouble, which is how the tests describe a machine that is gone.
  Error login{};                            // Login's result
  Error lookup_error{};                     // an error status from the lookup
  std::optional<vcenter::VmProperties> vm{};  // the machine, when found
  Error unreadable{};                       // reported by vCenter, but its record cannot be read
  Error logout{};                           // Logout's result
};

// What one session was asked.
struct SessionCalls {
  // Each session writes to a SessionCalls of its own, so parallel sessions need no lock here.
  std::string login_source;
  std::vector<std::pair<std::string, std::string>> lookups;  // (vm id, datacenter id)
  std::vector<std::vector<std::string>> batches;             // the ids of each batched lookup
  int logouts = 0;
};

// The session of simulate mode, where each event gets one. It borrows the scripts and its call
// record from the fixture, which must outlive it.
class ScriptedSession final : public VmSession {
 public:
  ScriptedSession(const std::map<std::string, Script>& scripts, SessionCalls& calls)
      : scripts_(scripts), calls_(calls) {}

  Error Login(std::string_view source) override {
    // Noted before the script is consulted, so a login that fails is recorded too. A source with
    // no script makes at() below throw.
    calls_.login_source = source;
    // Sources are "vc-for-<vm id>", so a session knows its script from the login on.
    script_ = &scripts_.at(std::string(source.substr(std::string_view("vc-for-").size())));
    return script_->login;
  }
  platform::Result<std::optional<vcenter::VmProperties>> FindVMByIDWithDatacenter(
      std::string_view vm_id, std::string_view datacenter_id) override {
    // Noted before the outcome is chosen, so the tests can count failed lookups and see that a
    // failed login is followed by none.
    calls_.lookups.emplace_back(vm_id, datacenter_id);
    // An error comes first; without one, an empty optional means that vCenter answered and has no
    // such machine.
    if (script_->lookup_error) return script_->lookup_error;
    return script_->vm;
  }
  Error Logout() override {
    // Counted even when the script makes the logout fail, because the tests check that it was
    // attempted.
    ++calls_.logouts;
    return script_->logout;
  }

 private:
  const std::map<std::string, Script>& scripts_;
  SessionCalls& calls_;
  // Null until Login has chosen the script, so a lookup must come after a login.
  const Script* script_ = nullptr;
};

// Holds each login until `bound` sessions are logged in at once (or a safety time-out passes),
// and notes the most there ever were.
class LoginGate {
 public:
  explicit LoginGate(int bound) : bound_(bound) {}
  void Enter() {
    std::unique_lock<std::mutex> lock(mu_);
    // Counts this session in and keeps the peak in one step under the lock, so a moment with too
    // many sessions cannot slip by unseen.
    most_ = std::max(most_, ++in_);
    reached_.notify_all();
    // Waits on the peak and not on the present count. Once the bound has been reached, later
    // logins pass at once even if fewer sessions remain. A run that stays below it goes on after
    // five seconds, and most() then shows the shortfall.
    reached_.wait_for(lock, std::chrono::seconds(5), [this] { return most_ >= bound_; });
  }
  void Leave() {
    std::lock_guard<std::mutex> lock(mu_);
    // Lowers only the present count; the peak stays for the test to read at the end.
    --in_;
  }
  int most() {
    std::lock_guard<std::mutex> lock(mu_);
    return most_;
  }

 private:
  const int bound_;
  std::mutex mu_;
  std::condition_variable reached_;
  int in_ = 0;
  int most_ = 0;
};

// Record mode's session over the same scripts: one per source, whose login picks the script as
// above; a batch answers each id with that id's script, failing whole when the login's script
// says the lookup fails.
class ScriptedSourceSession final : public SourceSession {
 public:
  // The gate may be null, in which case logins are not held back.
  ScriptedSourceSession(const std::map<std::string, Script>& scripts, SessionCalls& calls, LoginGate* gate)
      : scripts_(scripts), calls_(calls), gate_(gate) {}

  Error Login(std::string_view source) override {
    // Entered before the login's result is known, so a failed login takes a place as well. The
    // matching Leave is in Logout, so each session has to log out after either result.
    if (gate_ != nullptr) gate_->Enter();
    calls_.login_source = source;
    script_ = &scripts_.at(std::string(source.substr(std::string_view("vc-for-").size())));
    return script_->login;
  }
  platform::Result<vcenter::MachineReads> FindVMsByID(const std::vector<std::string>& vm_ids) override {
    // Stores the ids in the order received, repeats included, so the tests can check how events
    // were cut into batches.
    calls_.batches.push_back(vm_ids);
    if (script_->lookup_error) return script_->lookup_error;
    vcenter::MachineReads found;
    // An id with no script, or with an empty one, lands in neither map, and that absence is how a
    // machine is reported as not found. An unreadable machine lands in its own map, so it cannot
    // be mistaken for a missing one.
    for (const std::string& id : vm_ids) {
      const auto it = scripts_.find(id);
      if (it != scripts_.end() && it->second.unreadable) found.unreadable.insert_or_assign(id, it->second.unreadable);
      if (it != scripts_.end() && it->second.vm) found.found.insert_or_assign(id, *it->second.vm);
    }
    return found;
  }
  Error Logout() override {
    if (gate_ != nullptr) gate_->Leave();
    ++calls_.logouts;
    // The null check allows a logout from a session that did not get as far as choosing a script.
    return script_ != nullptr ? script_->logout : Error();
  }

 private:
  const std::map<std::string, Script>& scripts_;
  SessionCalls& calls_;
  LoginGate* const gate_;
  const Script* script_ = nullptr;
};

// Builds a found machine with a configuration. The pool, the folder and the create date are left
// out; a test that needs a pool or folder sets it on the script afterwards.
vcenter::VmProperties Machine(std::string name, std::int32_t cpus, std::int32_t memory_mb,
                              std::vector<VirtualDevice> devices) {
  vcenter::VmProperties vm;
  vm.Vm.name = std::move(name);
  vm.Vm.config = platform::vim25::VirtualMachineConfigInfo{
      .hardware = {.numCPU = cpus, .memoryMB = memory_mb, .device = std::move(devices)}, .createDate = std::nullopt};
  return vm;
}

class RunVmCheckTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Each test gets a new database file in its own temporary directory, so event and inventory
    // numbers start afresh; some tests rely on the first row having Iid 1.
    auto db = db::New(db_log_.logger(), dir_ / "db.sqlite3");
    ASSERT_TRUE(db.ok()) << db.error().message();
    db_ = std::move(db).value();
    ASSERT_TRUE(db::RunMigrations(*db_).ok());
  }

  // Stores an event for machine `vm_id` at `time` from `source` ("vc-for-<script>").
  db::queries::Events AddEventFrom(const std::string& source, const std::string& vm_id, std::int64_t time) {
    // The time is part of the id, so several events of one machine stay distinct. The source is
    // passed separately, because in record mode one source reports many machines.
    CreateEventParams p;
    p.CloudId = "cloud-" + vm_id + "-" + std::to_string(time);
    p.Source = source;
    p.EventTime = {time, true};
    p.VmId = {vm_id, true};
    p.VmName = {vm_id, true};
    return AddEvent(p);
  }

  // Stores an event for machine `vm_id` at `time`, whose source names that machine's script.
  db::queries::Events AddEvent(const std::string& vm_id, std::int64_t time, const std::string& vm_name) {
    CreateEventParams p;
    // Here the source is derived from the machine, so each machine has a vCenter of its own and
    // its script answers both the login and the lookup.
    p.CloudId = "cloud-" + vm_id;
    p.Source = "vc-for-" + vm_id;
    p.EventTime = {time, true};
    p.ChainId = "chain";
    p.VmId = {vm_id, true};
    p.VmName = {vm_name, true};
    p.EventKey = {"key-" + vm_id, true};
    p.DatacenterId = {"datacenter-2", true};
    // The ids and the names differ on purpose: the lookup should receive "datacenter-2" while the
    // record should hold "DC0", so a mix-up would show.
    p.DatacenterName = {"DC0", true};
    p.ComputeResourceId = {"domain-c7", true};
    p.ComputeResourceName = {"Cluster0", true};
    p.UserName = {"admin", true};
    return AddEvent(p);
  }
  db::queries::Events AddEvent(const CreateEventParams& p) {
    auto e = db_->Queries().CreateEvent(Context::Background(), p);
    EXPECT_TRUE(e.ok()) << e.error().message();
    // After a failed insert the test goes on with an empty event; the failure has already been
    // noted.
    return e.ok() ? *e : db::queries::Events{};
  }

  void Run(const Context& ctx = Context::Background(), InventoryMode mode = InventoryMode::kSimulate) {
    // Two loggers take part. The one given to RunVmCheck gets the run's own lines, and the task's
    // Logger gets what happens to each event; keeping them apart lets tests check who logs what.
    const CronTask task{.Logger = log_.logger(),
                        .Database = *db_,
                        .Sessions =
                            [this](log::Logger& logger) {
                              // Also checks that sessions are handed the task's logger and not the
                              // run's.
                              EXPECT_EQ(&logger, &log_.logger()) << "a session got another logger than Logger";
                              return std::make_unique<ScriptedSession>(scripts_, calls_.emplace_back());
                            },
                        .SourceSessions =
                            [this](log::Logger& logger) {
                              EXPECT_EQ(&logger, &log_.logger()) << "a session got another logger than Logger";
                              // Sources run on threads of their own, so adding a session's record
                              // has to be guarded. The reference from emplace_back stays valid
                              // afterwards because a deque does not move its elements when it
                              // grows at the end.
                              std::lock_guard<std::mutex> lock(calls_mu_);
                              return std::make_unique<ScriptedSourceSession>(scripts_, calls_.emplace_back(), gate_.get());
                            },
                        .Metrics = metrics_ ? &metrics_->check : nullptr,
                        .Mode = mode,
                        // One source after the other, so that the lines come in a fixed order.
                        .ConcurrentSources = concurrent_sources_,
                        .BatchSize = batch_size_};
    // The run is expected to succeed even when listing the events fails; such trouble shows in the
    // log lines, not in this result.
    EXPECT_TRUE(task.RunVmCheck(ctx, run_log_.logger()).ok());
  }
  void Record() { Run(Context::Background(), InventoryMode::kRecord); }

  void Exec(const std::string& sql) {
    auto done = db_->DB().ExecContext(Context::Background(), sql);
    ASSERT_TRUE(done.ok()) << done.error().message();
  }
  std::int64_t Count(const std::string& sql) {
    auto row = db_->DB().QueryRowContext(Context::Background(), sql);
    // Stays -1 if no value can be read, which no real count or mark equals.
    std::int64_t n = -1;
    EXPECT_TRUE(row.Read(0, n).ok()) << sql;
    row.Close().IgnoreError();
    return n;
  }
  std::vector<db::queries::Inventory> Inventory() {
    auto rows = db_->Queries().ListInventory(Context::Background(), 0, 1000);
    EXPECT_TRUE(rows.ok());
    return rows.ok() ? *rows : std::vector<db::queries::Inventory>{};
  }
  std::int64_t Processed(std::int64_t eid) {
    // Gives 1 for an event that is done, 0 for one still waiting, and -1 when there is no such
    // event.
    return Count("SELECT \"Processed\" FROM \"Events\" WHERE \"Eid\" = " + std::to_string(eid));
  }

  // Members are destroyed in reverse order, so the database closes before its directory goes, and
  // its logger outlives it. Keep this order when adding members.
  testing::TempDir dir_;
  CapturedLog db_log_;
  CapturedLog run_log_;  // the logger handed to the run
  CapturedLog log_;      // the CronTask's Logger
  std::unique_ptr<db::Database> db_;
  std::map<std::string, Script> scripts_;
  // Guards the growth of calls_ while sources run in parallel; the tests read calls_ after the run
  // has ended.
  std::mutex calls_mu_;
  std::deque<SessionCalls> calls_;  // one per session, in order; a deque keeps them in place
  std::size_t concurrent_sources_ = 1;
  std::size_t batch_size_ = 100;
  std::unique_ptr<LoginGate> gate_;  // holds record mode's logins when set
  // Declared before the service so that it also outlives it.
  platform::metrics::Registry registry_;
  std::unique_ptr<metrics::Service> metrics_;  // counted when set
};

TEST_F(RunVmCheckTest, NoEventsLogsOnlyTheStart) {
  // The run stamps its line with the real time, so the test brackets the call and checks that the
  // stamp falls between the two readings.
  const log::Time before = std::chrono::system_clock::now();
  Run();
  const log::Time after = std::chrono::system_clock::now();
  ASSERT_EQ(run_log_.messages(), std::vector<std::string>{"Started Events processing"});
  // Every JSON line starts with the logger's own "time" (here its clock's, the epoch); the run adds
  // one of its own after the message: the current time, to the second between before and after.
  std::string line = run_log_.raw()[0];
  if (line.ends_with('\n')) line.pop_back();
  // Looks for the run's own time directly after the message, which tells it apart from the
  // logger's time at the start of the line.
  const std::string msg = R"(,"msg":"Started Events processing","time":")";
  // Checks only "19", since the epoch reads as 1970 or, in a zone behind UTC, as 1969.
  ASSERT_TRUE(line.starts_with(R"({"time":"19)")) << line;
  const std::size_t at = line.find(msg);
  ASSERT_NE(at, std::string::npos) << line;
  // The 2 removes the closing quote and brace from the end of the line.
  const std::string value = line.substr(at + msg.size(), line.size() - at - msg.size() - 2);
  EXPECT_TRUE(line.ends_with(R"("})")) << line;
  // Cuts a time to its first 19 characters, down to the second. In this form, text order is time
  // order, so plain string comparison works below.
  auto seconds = [](log::Time t) {
    std::string text;
    log::AppendTimeMillis(text, t);
    return text.substr(0, 19);  // 2026-05-01T12:00:00
  };
  EXPECT_GE(value.substr(0, 19), seconds(before)) << line;
  EXPECT_LE(value.substr(0, 19), seconds(after)) << line;
  EXPECT_TRUE(log_.lines().empty());
  EXPECT_TRUE(calls_.empty());
}

TEST_F(RunVmCheckTest, AListingFailureEndsTheRun) {
  AddEvent("vm-1", 100, "web01");
  // The context is cancelled before the run starts, so reading the events fails at once. There is
  // an event waiting, so the absence of sessions is due to the failure and not to an empty list.
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  cancel();
  Run(ctx);
  ASSERT_EQ(run_log_.messages(), (std::vector<std::string>{"Started Events processing", "Unable to query for unprocessed events"}));
  EXPECT_EQ(run_log_.lines()[1].at("level"), "ERROR");
  EXPECT_EQ(run_log_.lines()[1].at("error"), "context canceled");
  EXPECT_TRUE(calls_.empty());
}

TEST_F(RunVmCheckTest, TwoFoundMachinesGetTheirOwnFiguresAndRecords) {
  // The two disks of 1.5 GiB count 1 each, giving the 2 expected below; the CD-ROM's 5 GiB must
  // not count.
  scripts_["vm-1"].vm = Machine("web01-vc", 4, 8192, {{"VirtualDisk", kGiB + kGiB / 2}, {"VirtualDisk", kGiB + kGiB / 2},
                                                       {"VirtualCdrom", 5 * kGiB}});
  // One byte short of a GiB rounds down to 0, which the record must treat as absent.
  scripts_["vm-2"].vm = Machine("db01-vc", 2, 2048, {{"VirtualDisk", kGiB - 1}});
  const auto first = AddEvent("vm-1", 100, "web01");
  const auto second = AddEvent("vm-2", 200, "db01");
  Run();

  // The run's own lines go to the logger it was handed, one "Checking event" per event.
  EXPECT_EQ(run_log_.messages(),
            (std::vector<std::string>{"Started Events processing", "Checking event", "Checking event"}));
  EXPECT_EQ(run_log_.lines()[1].at("event").at("Eid"), first.Eid);
  // A nullable column is logged as an object with its value and a Valid flag, so an absent text
  // can be told from an empty one.
  EXPECT_EQ(run_log_.lines()[2].at("event").at("VmName"), (json::object{{"String", "db01"}, {"Valid", true}}));

  const std::vector<std::string> one_event = {"connecting to vcenter", "found VM", "Simulate adding to Inventory",
                                              "database params"};
  // The events are handled one after the other, so the second group of lines follows the first
  // without mixing.
  std::vector<std::string> both = one_event;
  both.insert(both.end(), one_event.begin(), one_event.end());
  EXPECT_EQ(log_.messages(), both);

  const auto adding = log_.with("Simulate adding to Inventory");
  ASSERT_EQ(adding.size(), 2u);
  // This line takes its name and datacenter from the event: "web01" and the id "datacenter-2". The
  // parameters below use vCenter's name "web01-vc" and the datacenter's name "DC0" instead.
  EXPECT_EQ(adding[0], (json::object{{"time", adding[0].at("time")}, {"level", "DEBUG"}, {"source", adding[0].at("source")},
                                     {"msg", "Simulate adding to Inventory"}, {"vm_name", "web01"}, {"vcpus", 4},
                                     {"ram", 8192}, {"dc", "datacenter-2"}}));
  EXPECT_EQ(adding[1].at("vm_name"), "db01");
  EXPECT_EQ(adding[1].at("vcpus"), 2);
  EXPECT_EQ(adding[1].at("ram"), 2048);

  const auto params = log_.with("database params");
  ASSERT_EQ(params.size(), 2u);
  // EventId is the event's CloudId, CreationTime its time and Cluster its compute resource name.
  // The pool and the folder are absent because the scripted machine has none.
  const json::object want_first = {
      {"Name", "web01-vc"},
      {"Vcenter", "vc-for-vm-1"},
      {"VmId", {{"String", "vm-1"}, {"Valid", true}}},
      {"EventKey", {{"String", "key-vm-1"}, {"Valid", true}}},
      {"EventId", {{"String", "cloud-vm-1"}, {"Valid", true}}},
      {"CreationTime", {{"Int64", 100}, {"Valid", true}}},
      {"ResourcePool", {{"String", ""}, {"Valid", false}}},
      {"VmType", {{"String", ""}, {"Valid", false}}},
      {"Datacenter", {{"String", "DC0"}, {"Valid", true}}},
      {"Cluster", {{"String", "Cluster0"}, {"Valid", true}}},
      {"Folder", {{"String", ""}, {"Valid", false}}},
      {"ProvisionedDisk", {{"Float64", 2}, {"Valid", true}}},
      {"InitialVcpus", {{"Int64", 4}, {"Valid", true}}},
      {"InitialRam", {{"Int64", 8192}, {"Valid", true}}},
      {"SrmPlaceholder", {{"Int64", 0}, {"Valid", false}}},
  };
  EXPECT_EQ(params[0].at("params"), want_first);
  // The second machine's only disk is just short of 1 GiB: nothing of the first machine's carries over.
  EXPECT_EQ(params[1].at("params").at("ProvisionedDisk"), (json::object{{"Float64", 0}, {"Valid", false}}));
  EXPECT_EQ(params[1].at("params").at("InitialVcpus"), (json::object{{"Int64", 2}, {"Valid", true}}));
  EXPECT_EQ(params[1].at("params").at("Name"), "db01-vc");

  // One session per event: login with the source, lookup with the ids, logout.
  ASSERT_EQ(calls_.size(), 2u);
  EXPECT_EQ(calls_[0].login_source, "vc-for-vm-1");
  EXPECT_EQ(calls_[0].lookups, (std::vector<std::pair<std::string, std::string>>{{"vm-1", "datacenter-2"}}));
  EXPECT_EQ(calls_[0].logouts, 1);
  EXPECT_EQ(calls_[1].logouts, 1);
  // The session's machine id must be that of the second event, so the lookups follow the order of
  // the events.
  EXPECT_EQ(second.VmId.String, calls_[1].lookups.at(0).first);
}

// Each outcome other than a found machine with a configuration: its lines, then Logout, then the
// not-adding line, and the next event goes on as usual.
struct OtherOutcome {
  const char* name;
  Script script;
  std::vector<std::string> lines;  // the CronTask's lines for the event, before the not-adding line
  // Is 0 when the login fails, because there must be no lookup without a session.
  std::size_t lookups;
};

// GoogleTest finds this by the argument's type and prints the case's name instead of the raw bytes
// of the struct.
void PrintTo(const OtherOutcome& outcome, std::ostream* os) { *os << outcome.name; }

class OtherOutcomeTest : public RunVmCheckTest, public ::testing::WithParamInterface<OtherOutcome> {};

TEST_P(OtherOutcomeTest, EndsWithTheNotAddingLineAndTheNextEventGoesOn) {
  const OtherOutcome& c = GetParam();
  // The case under test is the middle one of three events, and both neighbours use the same found
  // machine.
  scripts_["vm-x"] = c.script;
  scripts_["vm-ok"].vm = Machine("ok", 1, 32, {});
  // Found machines before and after: nothing of one event's outcome leaks into the next.
  AddEvent("vm-ok", 100, "ok01");
  AddEvent("vm-x", 200, "x01");
  AddEvent("vm-ok", 300, "ok01");
  Run();

  const std::vector<std::string> found = {"connecting to vcenter", "found VM", "Simulate adding to Inventory",
                                          "database params"};
  std::vector<std::string> want = found;
  // The lines of the case stand between two full groups for found machines, so a leftover from
  // either side would break the exact comparison.
  want.insert(want.end(), c.lines.begin(), c.lines.end());
  want.push_back("Not adding to Inventory due to missing vcenter config property");
  want.insert(want.end(), found.begin(), found.end());
  EXPECT_EQ(log_.messages(), want);
  ASSERT_EQ(calls_.size(), 3u);
  // Index 1 is the session of the middle event.
  EXPECT_EQ(calls_[1].lookups.size(), c.lookups);
  // The logout is expected for each case, even when the login itself failed.
  EXPECT_EQ(calls_[1].logouts, 1) << "no Logout";
  EXPECT_EQ(log_.with("Not adding to Inventory due to missing vcenter config property").at(0).at("vm_name"), "x01");
}

// {} is a machine that is not there, while an empty VmProperties is one found without a
// configuration; both end in the same closing line. The last argument names each case after its
// struct, in letters only, as GoogleTest requires of test names.
INSTANTIATE_TEST_SUITE_P(
    Outcomes, OtherOutcomeTest,
    ::testing::Values(
        OtherOutcome{"NotFound", {}, {"connecting to vcenter", "didn't find VM"}, 1},
        OtherOutcome{"NoConfig", {.vm = vcenter::VmProperties{}}, {"connecting to vcenter", "found VM", "Empty VM config"}, 1},
        OtherOutcome{"LookupError", {.lookup_error = Error::New("lookup broke")},
                     {"connecting to vcenter", "Can't locate vm in vCenter"}, 1},
        OtherOutcome{"LoginFails", {.login = Error::New("unable to connect to vCenter : refused")},
                     {"connecting to vcenter", "Can't locate vm in vCenter"}, 0}),
    [](const ::testing::TestParamInfo<OtherOutcome>& info) { return std::string(info.param.name); });

TEST_F(RunVmCheckTest, OutcomeLinesCarryTheirAttributes) {
  // An empty script: the login works and the lookup finds nothing.
  scripts_["vm-gone"] = {};
  scripts_["vm-broken"].lookup_error = Error::New("lookup broke");
  scripts_["vm-nologin"].login = Error::New("unable to connect to vCenter : refused");
  AddEvent("vm-gone", 1, "gone01");
  AddEvent("vm-broken", 2, "broken01");
  AddEvent("vm-nologin", 3, "nologin01");
  Run();

  const auto gone = log_.with("didn't find VM");
  ASSERT_EQ(gone.size(), 1u);
  EXPECT_EQ(gone[0].at("level"), "DEBUG");
  // The attribute is "vm_id" here but "vmID" on the error line below, so a search of the log needs
  // both spellings.
  EXPECT_EQ(gone[0].at("vm_id"), "vm-gone");

  const auto cant = log_.with("Can't locate vm in vCenter");
  // A failed lookup and a failed login share this message; only the "error" attribute tells them
  // apart.
  ASSERT_EQ(cant.size(), 2u);
  EXPECT_EQ(cant[0].at("level"), "ERROR");
  EXPECT_EQ(cant[0].at("vmID"), "vm-broken");
  EXPECT_EQ(cant[0].at("error"), "lookup broke");
  EXPECT_EQ(cant[1].at("vmID"), "vm-nologin");
  EXPECT_EQ(cant[1].at("error"), "unable to connect to vCenter : refused");
}

TEST_F(RunVmCheckTest, EachRunAndEachEventOutcomeIsCounted) {
  // Has to come before the first run, because Run hands the counters over only when metrics_ is
  // set.
  auto service = metrics::Service::Register(registry_, {}, [] { return platform::Result<std::int64_t>(0); });
  ASSERT_TRUE(service.ok());
  metrics_ = std::move(*service);
  scripts_["vm-found"].vm = Machine("found", 1, 32, {});
  scripts_["vm-noconfig"].vm = vcenter::VmProperties{};
  scripts_["vm-gone"] = {};
  scripts_["vm-broken"].lookup_error = Error::New("lookup broke");
  scripts_["vm-nologin"].login = Error::New("unable to connect to vCenter : refused");
  int time = 0;
  // Per run this gives 2 found, 1 without configuration, 2 not found and 2 errors, since the
  // broken lookup and the failed login count alike.
  for (const char* vm : {"vm-found", "vm-noconfig", "vm-gone", "vm-gone", "vm-broken", "vm-nologin", "vm-found"}) {
    AddEvent(vm, ++time, vm);
  }
  Run();
  // Simulate mode marks nothing as processed, so the second run meets the same seven events and
  // doubles each count.
  Run();

  using vmledger::testing::SampleValue;
  EXPECT_EQ(SampleValue(registry_, "vmledger_check_runs_total"), 2);
  EXPECT_EQ(SampleValue(registry_, "vmledger_check_run_duration_seconds_count"), 2);
  EXPECT_EQ(SampleValue(registry_, R"(vmledger_check_events_total{outcome="found"})"), 4);
  EXPECT_EQ(SampleValue(registry_, R"(vmledger_check_events_total{outcome="no_config"})"), 2);
  EXPECT_EQ(SampleValue(registry_, R"(vmledger_check_events_total{outcome="not_found"})"), 4);
  EXPECT_EQ(SampleValue(registry_, R"(vmledger_check_events_total{outcome="error"})"), 4);

  // A run that ends early still counts as a run, with no event.
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  // A cancelled context stops the run at the listing: the number of runs goes from 2 to 3 while
  // the event counts stay put.
  cancel();
  Run(ctx);
  EXPECT_EQ(SampleValue(registry_, "vmledger_check_runs_total"), 3);
  EXPECT_EQ(SampleValue(registry_, R"(vmledger_check_events_total{outcome="found"})"), 4);
}

TEST_F(RunVmCheckTest, AFailedLogoutIsLoggedAndTheOutcomeStands) {
  scripts_["vm-1"].vm = Machine("web01", 2, 4096, {{"VirtualDisk", 10 * kGiB}});
  scripts_["vm-1"].logout = Error::New("NotAuthenticated: session gone");
  AddEvent("vm-1", 100, "web01");
  Run();
  // The logout comes before the record is put together, so its error line stands between "found
  // VM" and the simulated insert, and the insert still follows.
  EXPECT_EQ(log_.messages(), (std::vector<std::string>{"connecting to vcenter", "found VM", "unable to logout of vcenter",
                                                       "Simulate adding to Inventory", "database params"}));
  EXPECT_EQ(log_.with("unable to logout of vcenter")[0].at("error"), "NotAuthenticated: session gone");
  EXPECT_EQ(log_.with("unable to logout of vcenter")[0].at("level"), "ERROR");
}

TEST_F(RunVmCheckTest, NullAndEmptyEventFieldsGiveAbsentRecordFields) {
  // The source "vc-for-" leaves nothing after its prefix, so its script is stored under the empty
  // name.
  scripts_[""].vm = Machine("", 0, 0, {});
  CreateEventParams p;
  p.Source = "vc-for-";  // empty CloudId, null VmId, EventKey, EventTime, names and ids
  AddEvent(p);
  Run();

  ASSERT_EQ(calls_.size(), 1u);
  // Null ids reach the lookup as empty texts.
  EXPECT_EQ(calls_[0].lookups, (std::vector<std::pair<std::string, std::string>>{{"", ""}}));
  const auto adding = log_.with("Simulate adding to Inventory");
  ASSERT_EQ(adding.size(), 1u);
  EXPECT_EQ(adding[0].at("vm_name"), "");
  EXPECT_EQ(adding[0].at("dc"), "");
  // An empty CloudId, like the null fields and the zero figures, has to end up absent, not present
  // with an empty value.
  const json::object want = {
      {"Name", ""},
      {"Vcenter", "vc-for-"},
      {"VmId", {{"String", ""}, {"Valid", false}}},
      {"EventKey", {{"String", ""}, {"Valid", false}}},
      {"EventId", {{"String", ""}, {"Valid", false}}},
      {"CreationTime", {{"Int64", 0}, {"Valid", false}}},
      {"ResourcePool", {{"String", ""}, {"Valid", false}}},
      {"VmType", {{"String", ""}, {"Valid", false}}},
      {"Datacenter", {{"String", ""}, {"Valid", false}}},
      {"Cluster", {{"String", ""}, {"Valid", false}}},
      {"Folder", {{"String", ""}, {"Valid", false}}},
      {"ProvisionedDisk", {{"Float64", 0}, {"Valid", false}}},
      {"InitialVcpus", {{"Int64", 0}, {"Valid", false}}},
      {"InitialRam", {{"Int64", 0}, {"Valid", false}}},
      {"SrmPlaceholder", {{"Int64", 0}, {"Valid", false}}},
  };
  EXPECT_EQ(log_.with("database params").at(0).at("params"), want);
}

TEST_F(RunVmCheckTest, EveryRunChecksTheSameEventsAgain) {
  scripts_["vm-1"].vm = Machine("web01", 1, 32, {});
  AddEvent("vm-1", 100, "web01");
  // Both runs see the event because simulation leaves it unprocessed, so there are two checks, two
  // records logged and two sessions.
  Run();
  Run();
  EXPECT_EQ(run_log_.with("Checking event").size(), 2u);
  EXPECT_EQ(log_.with("database params").size(), 2u);
  EXPECT_EQ(calls_.size(), 2u);
}

// Record mode: a found machine's row, with where the lookup placed it, and its event's mark.
TEST_F(RunVmCheckTest, RecordModeStoresTheRowAndMarksTheEvent) {
  scripts_["vm-1"].vm = Machine("web01-vc", 4, 8192, {{"VirtualDisk", 3 * kGiB}});
  // The pool and the folder can come only from the lookup; the stored event holds neither.
  scripts_["vm-1"].vm->ResourcePool = "Resources";
  scripts_["vm-1"].vm->FolderPath = "/vm/A";
  scripts_["vm-2"].vm = Machine("db01-vc", 0, 0, {});  // no pool, no folder, no figures
  const auto first = AddEvent("vm-1", 100, "web01");
  const auto second = AddEvent("vm-2", 200, "db01");
  Record();

  // Each machine has its own source here, so each group ends with a summary line. With one source
  // at a time, the two groups keep their order.
  EXPECT_EQ(log_.messages(), (std::vector<std::string>{"connecting to vcenter", "found VM", "database params",
                                                        "Added to Inventory", "Checked the events of vCenter",
                                                        "connecting to vcenter", "found VM", "database params",
                                                        "Added to Inventory", "Checked the events of vCenter"}));
  const auto added = log_.with("Added to Inventory");
  EXPECT_EQ(added[0].at("level"), "INFO");
  EXPECT_EQ(added[0].at("iid"), 1);
  EXPECT_EQ(added[0].at("vm_id"), "vm-1");
  EXPECT_EQ(added[0].at("vcenter"), "vc-for-vm-1");
  EXPECT_EQ(added[1].at("iid"), 2);

  const auto rows = Inventory();
  ASSERT_EQ(rows.size(), 2u);
  // The Current fields start as copies of the recorded ones; later events move only the Current
  // side. The cluster and datacenter come from the event, the pool and folder from vCenter.
  db::queries::Inventory want{.Iid = 1, .Name = "web01-vc", .Vcenter = "vc-for-vm-1", .VmId = {"vm-1", true},
                              .EventKey = {"key-vm-1", true}, .EventId = {"cloud-vm-1", true},
                              .CreationTime = {100, true}, .DeletionTime = {}, .ResourcePool = {"Resources", true},
                              .VmType = {}, .Datacenter = {"DC0", true}, .Cluster = {"Cluster0", true},
                              .Folder = {"/vm/A", true}, .ProvisionedDisk = {3, true}, .InitialVcpus = {4, true},
                              .InitialRam = {8192, true}, .SrmPlaceholder = {}, .CurrentName = "web01-vc",
                              .CurrentVcpus = {4, true}, .CurrentRam = {8192, true},
                              .CurrentProvisionedDisk = {3, true}, .CurrentResourcePool = {"Resources", true},
                              .CurrentCluster = {"Cluster0", true}, .CurrentFolder = {"/vm/A", true}};
  EXPECT_EQ(rows[0], want);
  EXPECT_FALSE(rows[1].ResourcePool.Valid);
  EXPECT_FALSE(rows[1].Folder.Valid);
  EXPECT_FALSE(rows[1].ProvisionedDisk.Valid);
  EXPECT_FALSE(rows[1].InitialVcpus.Valid);
  // The second machine has no figures at all, yet it is recorded and its event is done: missing
  // values do not hold an event back.
  EXPECT_EQ(Processed(first.Eid), 1);
  EXPECT_EQ(Processed(second.Eid), 1);
  EXPECT_TRUE(log_.with("Simulate adding to Inventory").empty());

  // Nothing is left, so the next run checks nothing.
  calls_.clear();
  Record();
  EXPECT_TRUE(calls_.empty());
  EXPECT_EQ(Inventory().size(), 2u);
}

TEST_F(RunVmCheckTest, RecordModeAddsNoSecondRowForAMachineReportedTwice) {
  scripts_["vm-1"].vm = Machine("web01-vc", 1, 32, {});
  const auto first = AddEvent("vm-1", 100, "web01");
  const auto again = AddEvent("vm-1", 200, "web01");
  // Both events are handled in this one run: the first adds the row and the second finds it. The
  // third event then meets the row in a later run.
  Record();
  const auto later = AddEvent("vm-1", 300, "web01");
  Record();

  EXPECT_EQ(Inventory().size(), 1u);
  const auto already = log_.with("Already in Inventory");
  ASSERT_EQ(already.size(), 2u);
  EXPECT_EQ(already[0].at("level"), "INFO");
  EXPECT_EQ(already[0].at("iid"), 1);
  EXPECT_EQ(already[1].at("iid"), 1);
  // An event for a machine already recorded is marked as done too; otherwise it would come back in
  // each run.
  for (const auto& e : {first, again, later}) EXPECT_EQ(Processed(e.Eid), 1) << e.Eid;
}

// The same machine id on another vCenter is another machine.
TEST_F(RunVmCheckTest, RecordModeKeysOnTheVcenterAndTheMachineId) {
  scripts_["vm-1"].vm = Machine("web01-vc", 1, 32, {});
  AddEvent("vm-1", 100, "web01");
  // Written straight into the table with the same machine id but another vCenter. If the id alone
  // were the key, the event would count as known and no second row would appear.
  Exec("INSERT INTO \"Inventory\" (\"Name\", \"Vcenter\", \"VmId\") VALUES ('elsewhere', 'vc-other', 'vm-1')");
  Record();
  EXPECT_EQ(Inventory().size(), 2u);
  EXPECT_EQ(log_.with("Added to Inventory").size(), 1u);
}

TEST_F(RunVmCheckTest, RecordModeLeavesOtherOutcomesUnprocessed) {
  scripts_["vm-gone"] = {};
  scripts_["vm-noconfig"].vm = vcenter::VmProperties{};
  scripts_["vm-broken"].lookup_error = Error::New("lookup broke");
  scripts_["vm-nologin"].login = Error::New("unable to connect to vCenter : refused");
  // One event for each outcome that must not be recorded: gone, no configuration, failed lookup
  // and failed login.
  std::vector<db::queries::Events> events = {AddEvent("vm-gone", 1, "a"), AddEvent("vm-noconfig", 2, "b"),
                                             AddEvent("vm-broken", 3, "c"), AddEvent("vm-nologin", 4, "d")};
  Record();
  for (const auto& e : events) EXPECT_EQ(Processed(e.Eid), 0) << e.Eid;
  EXPECT_TRUE(Inventory().empty());
  EXPECT_EQ(log_.with("Not adding to Inventory due to missing vcenter config property").size(), 4u);
  calls_.clear();
  Record();  // tried again
  // Four sources mean four sessions, one for each event still waiting.
  EXPECT_EQ(calls_.size(), 4u);
}

// A write that fails part-way (the row went in, the mark did not) leaves neither; the run goes on.
TEST_F(RunVmCheckTest, RecordModeFailedWriteLeavesNothingAndTheRunGoesOn) {
  scripts_["vm-1"].vm = Machine("web01-vc", 1, 32, {});
  scripts_["vm-2"].vm = Machine("db01-vc", 1, 32, {});
  const auto refused = AddEvent("vm-1", 100, "web01");
  const auto fine = AddEvent("vm-2", 200, "db01");
  // The trigger refuses the mark on vm-1's event and nothing else. In SQLite, RAISE(ABORT) undoes
  // only the failing statement, so the inventory row can vanish only if the insert and the mark
  // share a transaction that is rolled back.
  Exec("CREATE TRIGGER refuse BEFORE UPDATE OF \"Processed\" ON \"Events\" WHEN NEW.\"VmId\" = 'vm-1' "
       "BEGIN SELECT RAISE(ABORT, 'disk on fire'); END");
  Record();

  const auto failed = log_.with("Unable to add to Inventory");
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_EQ(failed[0].at("level"), "ERROR");
  EXPECT_NE(std::string(failed[0].at("error").as_string()).find("disk on fire"), std::string::npos)
      << failed[0].at("error");
  EXPECT_EQ(failed[0].at("eid"), refused.Eid);
  EXPECT_EQ(Processed(refused.Eid), 0);
  EXPECT_EQ(Count("SELECT count(*) FROM \"Inventory\" WHERE \"VmId\" = 'vm-1'"), 0);
  EXPECT_EQ(Processed(fine.Eid), 1);
  EXPECT_EQ(Count("SELECT count(*) FROM \"Inventory\" WHERE \"VmId\" = 'vm-2'"), 1);

  Exec("DROP TRIGGER refuse");
  // With the trigger gone, the same event succeeds; the failed attempt left nothing behind to get
  // in its way.
  Record();
  EXPECT_EQ(Processed(refused.Eid), 1);
  EXPECT_EQ(Count("SELECT count(*) FROM \"Inventory\""), 2);
}

// The line of a source's summary.
json::object Summary(const CapturedLog& log, const std::string& source) {
  for (const json::object& line : log.with("Checked the events of vCenter")) {
    if (line.at("vcenter").as_string() == source) return line;
  }
  // Notes the failure without stopping. The empty object returned makes a later at() throw, so a
  // test does not go on with made-up numbers.
  ADD_FAILURE() << "no summary line for " << source;
  return {};
}

TEST_F(RunVmCheckTest, RecordModeOneSessionPerSourceAndBatchesOfMachines) {
  // Two events per batch, so that the four events of source A need two lookups.
  batch_size_ = 2;
  // A and B are scripts for the logins only; the machines have scripts of their own.
  scripts_["A"] = {};
  scripts_["B"] = {};
  for (const char* id : {"m1", "m2", "m4"}) scripts_[id].vm = Machine(std::string(id) + "-vc", 1, 32, {});
  std::vector<db::queries::Events> events = {AddEventFrom("vc-for-A", "m1", 1), AddEventFrom("vc-for-B", "m4", 2),
                                             AddEventFrom("vc-for-A", "m2", 3), AddEventFrom("vc-for-A", "m3", 4),
                                             AddEventFrom("vc-for-A", "m1", 5)};
  Record();

  ASSERT_EQ(calls_.size(), 2u) << "one session per source";
  EXPECT_EQ(calls_[0].login_source, "vc-for-A");
  // Batches follow the order of A's events (m1, m2, m3, m1) and skip B's, which came in between.
  // The second m1 is asked for again because it falls into another batch.
  EXPECT_EQ(calls_[0].batches, (std::vector<std::vector<std::string>>{{"m1", "m2"}, {"m3", "m1"}}));
  EXPECT_EQ(calls_[0].logouts, 1);
  EXPECT_EQ(calls_[1].login_source, "vc-for-B");
  EXPECT_EQ(calls_[1].batches, (std::vector<std::vector<std::string>>{{"m4"}}));
  EXPECT_EQ(calls_[1].logouts, 1);

  const json::object a = Summary(log_, "vc-for-A");
  EXPECT_EQ(a.at("level"), "INFO");
  EXPECT_EQ(a.at("events"), 4);
  // A's four events split into m1 and m2 recorded, m1 known the second time, and m3 not found: 2 +
  // 1 + 1 = 4.
  EXPECT_EQ(a.at("recorded"), 2);
  EXPECT_EQ(a.at("known"), 1) << "m1 again";
  EXPECT_EQ(a.at("not_found"), 1);
  EXPECT_EQ(a.at("errors"), 0);
  EXPECT_TRUE(a.contains("took"));
  const json::object b = Summary(log_, "vc-for-B");
  EXPECT_EQ(b.at("events"), 1);
  EXPECT_EQ(b.at("recorded"), 1);
  EXPECT_EQ(log_.with("Checked the events of vCenter").size(), 2u);

  EXPECT_EQ(Inventory().size(), 3u);
  // m3 has no script and is not found, so its event alone keeps waiting.
  for (const auto& e : events) EXPECT_EQ(Processed(e.Eid), e.VmId.String == "m3" ? 0 : 1) << e.VmId.String;
  EXPECT_EQ(log_.with("didn't find VM").size(), 1u);
  EXPECT_EQ(run_log_.with("Checking event").size(), 5u);
}

// A source whose login fails costs one ERROR line naming it, however many events wait for it, and
// its events stay for the next run; other sources are recorded as usual.
TEST_F(RunVmCheckTest, RecordModeAFailedLoginNamesTheSourceOnce) {
  scripts_["A"].login = Error::New("unable to connect to vCenter : refused");
  scripts_["B"] = {};
  scripts_["b1"].vm = Machine("b1-vc", 1, 32, {});
  std::vector<db::queries::Events> waiting = {AddEventFrom("vc-for-A", "a1", 1), AddEventFrom("vc-for-A", "a2", 2),
                                              AddEventFrom("vc-for-A", "a3", 3)};
  // The other source's event comes last, so it is reached only if the failure of the first source
  // does not end the run.
  const auto recorded = AddEventFrom("vc-for-B", "b1", 4);
  Record();

  const auto failed = log_.with("Unable to check the events of vCenter");
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_EQ(failed[0].at("level"), "ERROR");
  EXPECT_EQ(failed[0].at("vcenter"), "vc-for-A");
  EXPECT_EQ(failed[0].at("events"), 3);
  EXPECT_EQ(failed[0].at("error"), "unable to connect to vCenter : refused");
  EXPECT_TRUE(calls_[0].batches.empty()) << "no lookup without a session";
  // One line was logged, but the summary still counts each of the three waiting events as an
  // error.
  EXPECT_EQ(Summary(log_, "vc-for-A").at("errors"), 3);
  for (const auto& e : waiting) EXPECT_EQ(Processed(e.Eid), 0);
  EXPECT_EQ(Processed(recorded.Eid), 1);
  // The failure belongs to the source, so it must not be repeated for each machine.
  EXPECT_TRUE(log_.with("Can't locate vm in vCenter").empty());
}

// A batch vCenter could not read fails its events only; the source's next batch goes on.
TEST_F(RunVmCheckTest, RecordModeAFailedBatchFailsItsEventsOnly) {
  // The login works and only the lookup fails, so the error is reported per machine, in contrast
  // to a failed login.
  scripts_["A"].lookup_error = Error::New("ServerFaultCode: busy");
  scripts_["B"] = {};
  scripts_["b1"].vm = Machine("b1-vc", 1, 32, {});
  const auto a = AddEventFrom("vc-for-A", "a1", 1);
  const auto b = AddEventFrom("vc-for-B", "b1", 2);
  Record();
  const auto failed = log_.with("Can't locate vm in vCenter");
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_EQ(failed[0].at("vmID"), "a1");
  EXPECT_EQ(failed[0].at("error"), "ServerFaultCode: busy");
  EXPECT_EQ(Processed(a.Eid), 0);
  EXPECT_EQ(Processed(b.Eid), 1);
}

// Sources run side by side up to the bound, never more; every machine of each is recorded.
TEST_F(RunVmCheckTest, RecordModeSourcesSideBySideUpToTheBound) {
  concurrent_sources_ = 4;
  batch_size_ = 7;
  // Holds the sessions until four are in at once. Without it, quick sources could finish one by
  // one and the peak would depend on timing.
  gate_ = std::make_unique<LoginGate>(4);
  std::vector<std::string> sources;
  // Eight sources of 20 machines are twice the bound, so some must wait for a place. With batches
  // of 7, each source needs three lookups: 7, 7 and 6.
  for (int s = 0; s < 8; ++s) {
    const std::string name = "S" + std::to_string(s);
    scripts_[name] = {};
    sources.push_back("vc-for-" + name);
    for (int m = 0; m < 20; ++m) {
      const std::string id = name + "-m" + std::to_string(m);
      scripts_[id].vm = Machine(id, 1, 32, {});
      // s * 100 + m gives each event a time of its own, since m stays below 100.
      AddEventFrom(sources.back(), id, s * 100 + m);
    }
  }
  Record();

  // Fewer than 4 would mean that the sources did not overlap as far as allowed, and more would
  // mean that the bound was broken.
  EXPECT_EQ(gate_->most(), 4);
  EXPECT_EQ(calls_.size(), 8u);
  for (const std::string& source : sources) {
    SCOPED_TRACE(source);
    const json::object summary = Summary(log_, source);
    EXPECT_EQ(summary.at("events"), 20);
    EXPECT_EQ(summary.at("recorded"), 20);
  }
  // 8 * 20 = 160 rows, so no write was lost while the sources wrote at the same time.
  EXPECT_EQ(Inventory().size(), 160u);
  EXPECT_EQ(Count("SELECT count(*) FROM \"Events\" WHERE \"Processed\" = 0"), 0);
}

class RecordLifeTest : public RunVmCheckTest {};

// Events of the later kinds, stored as the CloudEvents intake stores them.
db::queries::Events AddLifeEvent(db::Database& db, const std::string& vm_id, const std::string& kind,
                                 std::int64_t time, const std::string& key) {
  CreateEventParams p;
  p.CloudId = "cloud-" + key;
  p.Source = "vc-for-A";
  p.EventTime = {time, true};
  p.ChainId = key;
  p.VmId = {vm_id, true};
  p.EventKey = {key, true};
  p.EventKind = {kind, true};
  // Differs from the name vCenter reports in the test, so the stored result shows which of the two
  // was used.
  if (kind == "rename") p.NewName = {"from-the-event", true};
  auto e = db.Queries().CreateClassifiedEvent(Context::Background(), p);
  EXPECT_TRUE(e.ok()) << e.error().message();
  return e.ok() ? *e : db::queries::Events{};
}

// The inventory row of machine m1 of "vc-for-A", recorded earlier as "web01" with 2 vCPUs and 4096 MB.
platform::Result<db::queries::Inventory> AddKnownMachine(db::Database& db) {
  // The names and ids match the events of "vc-for-A", which is how an event finds this row. The
  // pool, cluster, folder and disk are absent, so only the name, vCPUs and memory have old values
  // to compare with.
  return db.Queries().CreateInventory(
      Context::Background(), db::queries::CreateInventoryParams{.Name = "web01", .Vcenter = "vc-for-A", .VmId = {"m1", true},
                                                   .EventKey = {}, .EventId = {}, .CreationTime = {1, true},
                                                   .ResourcePool = {}, .VmType = {}, .Datacenter = {},
                                                   .Cluster = {}, .Folder = {}, .ProvisionedDisk = {},
                                                   .InitialVcpus = {2, true}, .InitialRam = {4096, true},
                                                   .SrmPlaceholder = {}});
}

TEST_F(RecordLifeTest, EachMachinesEventsRunInTheOrderTheyHappenedAndWaitBehindACreation) {
  scripts_["A"] = {};
  // vCenter already shows the final state while all the events are still waiting, so each event
  // writes only the part that its kind covers.
  scripts_["m1"] = {.vm = Machine("web01-new", 4, 8192, {})};
  scripts_["m2"] = {.vm = vcenter::VmProperties{}};  // found, but without a configuration
  auto known = AddKnownMachine(*db_);
  ASSERT_TRUE(known.ok());
  // Listed out of order: keys of one time compare as numbers ("9" before "10").
  const auto forged = AddLifeEvent(*db_, "m1", "removal", 3, "11");
  const auto change = AddLifeEvent(*db_, "m1", "change", 2, "10");
  const auto rename = AddLifeEvent(*db_, "m1", "rename", 2, "9");
  const auto creation = AddEventFrom("vc-for-A", "m2", 1);  // cannot be recorded: no configuration
  // vCenter does have m2, so this event would lead to an adoption if it did not have to wait for
  // the creation before it.
  const auto waiting = AddLifeEvent(*db_, "m2", "change", 2, "12");

  Record();

  std::vector<std::pair<std::string, std::string>> updates;
  auto rows = db_->Queries().ListUpdates(Context::Background(), known->Iid);
  ASSERT_TRUE(rows.ok());
  for (const auto& u : *rows) updates.emplace_back(u.UpdateType, u.EventKey.String);
  // The rename takes the name and leaves the figures to the change that follows. The refused
  // removal adds no row.
  EXPECT_EQ(updates, (std::vector<std::pair<std::string, std::string>>{{"rename", "9"}, {"reconfigure", "10"}}));
  const auto rows_now = Inventory();
  ASSERT_EQ(rows_now.size(), 1u);  // m2 is not adopted while its creation waits
  EXPECT_EQ(rows_now[0].CurrentName, "web01-new");  // vCenter's name, not the event's
  EXPECT_EQ(rows_now[0].CurrentVcpus, (db::queries::NullableInt64{4, true}));
  EXPECT_FALSE(rows_now[0].DeletionTime.Valid);  // the removal of a machine vCenter still has
  // The refused removal is marked as done as well: it has been decided and must not be tried again
  // in each run.
  for (const auto& e : {forged, change, rename}) EXPECT_EQ(Processed(e.Eid), 1) << e.EventKey.String;
  EXPECT_EQ(Processed(creation.Eid), 0);
  // The creation could not be recorded, so the machine's later event must not overtake it.
  EXPECT_EQ(Processed(waiting.Eid), 0);

  const auto updated = log_.with("Updated in Inventory");
  ASSERT_EQ(updated.size(), 2u);
  EXPECT_EQ(updated[0].at("changes"), "name \"web01\" -> \"web01-new\"");
  EXPECT_EQ(updated[1].at("changes"), "vcpus 2 -> 4, ram 4096 -> 8192");
  const auto refused = log_.with("Removal not applied: vCenter still has the machine");
  ASSERT_EQ(refused.size(), 1u);
  EXPECT_EQ(refused[0].at("level"), "WARN");

  // The next run has nothing of m1 left, and m2 still waits.
  Record();
  EXPECT_EQ(log_.with("Updated in Inventory").size(), 2u);
  EXPECT_EQ(Processed(waiting.Eid), 0);
}

// A machine vCenter reports but cannot be read for (a property refused for lack of permission) is
// not taken for gone: its removal waits, and retires it once vCenter no longer has it.
TEST_F(RecordLifeTest, ARemovalWaitsWhileTheMachineCannotBeRead) {
  scripts_["A"] = {};
  // The lookup reports the machine but cannot read it, which differs from an empty answer for a
  // machine that is gone.
  scripts_["m1"] = {.unreadable = Error::New("property \"config.hardware.device\" is missing: NoPermission")};
  auto known = AddKnownMachine(*db_);
  ASSERT_TRUE(known.ok());
  const auto removal = AddLifeEvent(*db_, "m1", "removal", 3, "20");

  Record();
  // Marking the event as done here would lose the removal, and applying it would retire a machine
  // that may still exist.
  EXPECT_EQ(Processed(removal.Eid), 0);
  ASSERT_EQ(Inventory().size(), 1u);
  EXPECT_FALSE(Inventory()[0].DeletionTime.Valid);
  const auto failed = log_.with("Can't locate vm in vCenter");
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_EQ(failed[0].at("level"), "ERROR");
  EXPECT_EQ(failed[0].at("vmID"), "m1");
  EXPECT_EQ(failed[0].at("error"), "property \"config.hardware.device\" is missing: NoPermission");

  // An empty script in place of the old one: vCenter now answers without the machine, so the
  // waiting removal can be applied.
  scripts_["m1"] = {};  // now gone from vCenter
  Record();
  EXPECT_EQ(Processed(removal.Eid), 1);
  // The row is kept and gets the event's time, 3, as its deletion time, not the time of the run
  // that applied it.
  EXPECT_EQ(Inventory()[0].DeletionTime, (db::queries::NullableInt64{3, true}));
}

// The creation of a machine that cannot be read is an error and waits, not "not found".
TEST_F(RunVmCheckTest, ACreationOfAnUnreadableMachineIsAnError) {
  scripts_["A"] = {};
  // The source's login works, so the error below concerns this one machine and not the vCenter as
  // a whole.
  scripts_["m1"] = {.unreadable = Error::New("property \"\" is missing: NoPermission")};
  const auto creation = AddEventFrom("vc-for-A", "m1", 1);
  Record();
  EXPECT_EQ(Processed(creation.Eid), 0);
  EXPECT_TRUE(Inventory().empty());
  const json::object summary = Summary(log_, "vc-for-A");
  // Counted under one heading only, so that a permission problem does not look like a machine that
  // has disappeared.
  EXPECT_EQ(summary.at("errors"), 1);
  EXPECT_EQ(summary.at("not_found"), 0);
}

}  // namespace
}  // namespace vmledger::tasks
