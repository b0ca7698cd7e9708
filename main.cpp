// vmledger: receives VM-created CloudEvents over HTTPS, stores them, and checks them against vCenter.
//
// Start-up runs once, alone, on the main thread: each step below runs only when the ones before it
// succeeded, and a failure ends the process with the status the step names. Everything built
// here lives for the whole process and is shared by reference with the threads started later.

#include <atomic>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include "db/db.h"
#include "db/reachable.h"
#include "internal/cli/flags.h"
#include "internal/metrics/metrics.h"
#include "internal/tasks/inventory_mode.h"
#include "internal/tasks/processEvents.h"
#include "internal/utils/certOperations.h"
#include "internal/utils/utils.h"
#include "internal/vcenter/allowed_hosts.h"
#include "internal/vcenter/ca_file.h"
#include "log/log.h"
#include "platform/context/context.h"
#include "platform/cron/scheduler.h"
#include "platform/dotenv/dotenv.h"
#include "platform/duration/duration.h"
#include "platform/error/error.h"
#include "platform/metrics/process.h"
#include "platform/metrics/registry.h"
#include "server/middleware/access_settings.h"
#include "server/router/router.h"
#include "server/server.h"
#include "version/version.h"

namespace {

namespace log = vmledger::log;
namespace platform = vmledger::platform;
namespace utils = vmledger::utils;
namespace db = vmledger::db;
namespace vcenter = vmledger::vcenter;
namespace cron = vmledger::platform::cron;
namespace tasks = vmledger::tasks;
namespace server = vmledger::server;
namespace version = vmledger::version;
namespace metrics = vmledger::metrics;

using std::chrono::nanoseconds;

constexpr char kDotenvFile[] = ".env";
constexpr char kDefaultPort[] = "9443";
constexpr char kDefaultCertFile[] = "./cert.pem";
constexpr char kDefaultKeyFile[] = "./privkey.pem";
constexpr nanoseconds kDefaultPollingInterval = std::chrono::seconds(60);
// The first VM check runs this long after the job is registered, unless VCENTER_FIRST_CHECK_DELAY
// says otherwise.
constexpr nanoseconds kDefaultFirstCheckDelay = std::chrono::seconds(10);

constexpr int kExitDotenv = 2;
constexpr int kExitUsage = 2;  // an argument the command line does not take
constexpr int kExitStartupFailure = 1;  // after the failure was logged

// The variable's value; an empty value counts as unset.
std::string Getenv(const char* name) {
  const char* value = std::getenv(name);
  return value == nullptr ? std::string() : std::string(value);
}

// Merges .env into the environment, or ends the process with status 2.
void LoadDotenv() {
  const std::string path = utils::GetFilePath(kDotenvFile);
  if (const platform::Error err = platform::dotenv::Load(path); err) {
    // Standard error is unbuffered, and nothing else is running yet that would need closing.
    std::fputs("Error loading .env file\n", stderr);
    std::_Exit(kExitDotenv);
  }
}

// Host and port joined as they are: an IPv6 literal gets no brackets.
std::string ListenAddress() {
  std::string host = Getenv("BIND_IP");
  if (host.empty()) host = utils::GetOutboundIP().String();
  std::string port = Getenv("BIND_PORT");
  if (port.empty()) port = kDefaultPort;
  log::Default().Info("Will listen on address", "ip", host, "port", port);
  return host + ":" + port;
}

bool TlsDisabled() { return Getenv("BIND_DISABLE_TLS") == "true"; }

struct TlsFiles {
  std::string certificate;
  std::string key;
};

// A set path is resolved like every other file name; the defaults stay relative to the
// working directory.
std::string TlsFilePath(const char* variable, const char* fallback) {
  const std::string value = Getenv(variable);
  return value.empty() ? std::string(fallback) : utils::GetFilePath(value);
}

TlsFiles TlsFilePaths() {
  TlsFiles files;
  files.certificate = TlsFilePath("TLS_CERT_FILE", kDefaultCertFile);
  files.key = TlsFilePath("TLS_KEY_FILE", kDefaultKeyFile);
  return files;
}

// A missing certificate or key means a new pair is written, whether TLS is on or off.
void EnsureTlsFiles(const TlsFiles& files) {
  if (utils::FileExists(files.certificate) && utils::FileExists(files.key)) return;
  log::Default().Warn("Specified TLS certificate or private key do not exist", "certificate", files.certificate,
                      "tls-key", files.key);
  vmledger::internal::utils::GenerateCerts(files.certificate, files.key);
}

// VCENTER_POLLING_SECONDS is a duration text ("90s", "5m"); a bare number is rejected and,
// like every other parse error, falls back to the default.
nanoseconds PollingInterval() {
  const std::string value = Getenv("VCENTER_POLLING_SECONDS");
  if (value.empty()) return kDefaultPollingInterval;
  const platform::Result<nanoseconds> parsed = platform::duration::Parse(value);
  if (parsed.ok()) return *parsed;
  log::Default().Error("Can't convert VCENTER_POLLING_SECONDS value to time duration. Defaulting to 60s", "value",
                       value, "error", parsed.error());
  return kDefaultPollingInterval;
}

// VCENTER_FIRST_CHECK_DELAY is a duration text like VCENTER_POLLING_SECONDS; a value that does not
// parse, or one that is not positive (the scheduler takes no start instant in the past), falls
// back to the default.
nanoseconds FirstCheckDelay() {
  const std::string value = Getenv("VCENTER_FIRST_CHECK_DELAY");
  if (value.empty()) return kDefaultFirstCheckDelay;
  const platform::Result<nanoseconds> parsed = platform::duration::Parse(value);
  if (parsed.ok() && *parsed > nanoseconds::zero()) return *parsed;
  const platform::Error why = parsed.ok() ? platform::Error::New("the delay must be positive") : parsed.error();
  log::Default().Error("Can't convert VCENTER_FIRST_CHECK_DELAY value to time duration. Defaulting to 10s", "value",
                       value, "error", why);
  return kDefaultFirstCheckDelay;
}

// HTTP_THREADS: how many event loops serve the connections, a whole number from 1 to
// kMaxHttpThreads; 0 (and a value that does not parse, after an ERROR line) keeps the server's
// default.
constexpr unsigned kMaxHttpThreads = 1024;

unsigned HttpThreads() {
  const std::string value = Getenv("HTTP_THREADS");
  if (value.empty()) return 0;
  unsigned threads = 0;
  const auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), threads);
  if (ec == std::errc() && end == value.data() + value.size() && threads <= kMaxHttpThreads) return threads;
  log::Default().Error("Can't convert HTTP_THREADS value to a thread count. Defaulting to one per processor", "value",
                       value, "allowed", "0 to " + std::to_string(kMaxHttpThreads));
  return 0;
}

// INVENTORY_MODE, or nothing after the ERROR line that names the variable, the value and the
// allowed values.
std::optional<tasks::InventoryMode> InventoryModeSetting(log::Logger& logger) {
  const std::string value = Getenv("INVENTORY_MODE");
  auto mode = tasks::ParseInventoryMode(value);
  if (!mode.ok()) {
    logger.Error("Invalid inventory mode", "variable", tasks::kInventoryModeVariable, "value", value, "allowed",
                 tasks::kInventoryModeValues, "error", mode.error());
    return std::nullopt;
  }
  return *mode;
}

// The database at `path`, or null after the ERROR line.
std::unique_ptr<db::Database> OpenDatabase(log::Logger& logger, const std::string& path) {
  auto opened = db::New(logger, path);
  if (!opened) {
    logger.Error("Failed to create database", "error", opened.error());
    return nullptr;
  }
  return std::move(*opened);
}

// The database's second connection, for reads that must not hold up the writer; false after the
// ERROR lines.
bool OpenReadConnection(log::Logger& logger, db::Database& database) {
  if (const platform::Error opened = database.OpenReadConnection(); opened) {
    logger.Error("Failed to create database", "error", opened);
    return false;
  }
  return true;
}

// The scheduler, or null after the ERROR line.
std::unique_ptr<cron::Scheduler> CreateScheduler(log::Logger& logger) {
  // A run that throws ends there; the scheduler keeps the next slots and the line says why.
  auto created = cron::Scheduler::Create({.fault_log = [&logger](std::string_view cause) {
    logger.Error("scheduled run failed", "error", cause);
  }});
  if (!created) {
    logger.Error("failed to create scheduler", "error", created.error());
    return nullptr;
  }
  return std::move(*created);
}

// Registers the VM check every `interval` from `first_check_at` and starts the scheduler; false
// after the ERROR line. A negative interval never reaches the scheduler.
bool StartVmCheck(log::Logger& logger, cron::Scheduler& scheduler, nanoseconds interval, log::Time first_check_at,
                  cron::Task check) {
  if (interval < nanoseconds::zero()) {
    logger.Error("failed to start cron jobs", "error", platform::Error::New("polling interval must not be negative"));
    return false;
  }
  const auto job = scheduler.AddIntervalJob({.interval = interval,
                                             .task = std::move(check),
                                             .overlap = cron::OverlapMode::kSkip,
                                             .start = first_check_at});
  if (!job) {
    logger.Error("failed to start cron jobs", "error", job.error());
    return false;
  }
  if (const platform::Error started = scheduler.Start(); started) {
    logger.Error("failed to start cron jobs", "error", started);
    return false;
  }
  return true;
}

// The roots for vCenter certificates (empty: the system's), or nothing after the ERROR line.
std::optional<std::string> VcenterCaFile(log::Logger& logger) {
  auto ca_file = vcenter::CaFileSetting();
  if (!ca_file) {
    logger.Error("Invalid vCenter CA file", "variable", vcenter::kCaFileVariable, "error", ca_file.error());
    return std::nullopt;
  }
  return std::move(*ca_file);
}

// Who may read and who may write, or nothing after the ERROR line; warns about an open side.
std::optional<server::middleware::AccessCredentials> AccessSetting(log::Logger& logger) {
  auto access = server::middleware::AccessCredentialsFromEnvironment();
  if (!access) {
    logger.Error("Invalid access setting", "error", access.error());
    return std::nullopt;
  }
  server::middleware::WarnAboutOpenSides(logger, *access);
  return std::move(*access);
}

// What start-up holds for the life of the process.
class Startup final {
 public:
  Startup() = default;
  Startup(const Startup&) = delete;
  Startup& operator=(const Startup&) = delete;

  int Run() {
    LoadDotenv();                                                 // 1
    logger_ = log::New(log::GetLevel(), log::GetOutput());        // 2
    vcenter::WarnIfAllHostsAllowed(*logger_);                    // credentials go to any host?
    const std::optional<tasks::InventoryMode> inventory_mode = InventoryModeSetting(*logger_);
    if (!inventory_mode) return kExitStartupFailure;
    std::tie(context_, cancel_) = platform::Context::WithCancel(  // 3
        platform::Context::Background());
    database_path_ = utils::GetFilePath("db.sqlite3");            // 4
    database_ = OpenDatabase(*logger_, database_path_);
    if (!database_) return kExitStartupFailure;
    (void)db::Migrate(*database_);                                // 5: returns only on success
    migrated_ = true;
    if (!OpenReadConnection(*logger_, *database_)) return kExitStartupFailure;  // reads beside the writer
    if (!RegisterMetrics()) return kExitStartupFailure;           // counts the unprocessed events once
    scheduler_ = CreateScheduler(*logger_);                       // 6
    if (!scheduler_) return kExitStartupFailure;
    std::optional<std::string> ca_file = VcenterCaFile(*logger_);
    if (!ca_file) return kExitStartupFailure;
    vcenter::Options sessions;
    sessions.ca_file = std::move(*ca_file);
    sessions.logins = &service_metrics_->logins;
    task_ = std::make_unique<tasks::CronTask>(                    // 7
        tasks::CronTask{.Logger = *logger_,
                        .Database = *database_,
                        .Sessions = tasks::VcenterSessions(sessions),
                        .SourceSessions = tasks::VcenterSourceSessions(sessions),
                        .Metrics = &service_metrics_->check,
                        .InventoryMetrics = &service_metrics_->inventory,
                        .Mode = *inventory_mode});
    listen_address_ = ListenAddress();                            // 8
    disable_tls_ = TlsDisabled();                                 // 9
    tls_files_ = TlsFilePaths();                                  // 10
    EnsureTlsFiles(tls_files_);                                   // 11
    polling_interval_ = PollingInterval();                        // 12
    logger_->Debug("Setting VM polling cronjob frequency to",     // 13
                   "frequency", polling_interval_);
    const nanoseconds first_check_delay = FirstCheckDelay();
    first_check_at_ = std::chrono::system_clock::now() + first_check_delay;  // 14
    if (!StartVmCheck(*logger_, *scheduler_, polling_interval_,   // 15, 16
                      first_check_at_, [this] { task_->RunVmCheck(context_, *logger_).IgnoreError(); })) {
      return kExitStartupFailure;
    }
    std::optional<server::middleware::AccessCredentials> access = AccessSetting(*logger_);
    if (!access) return kExitStartupFailure;
    auto root = server::router::New(*logger_, *database_,         // 17
                                    std::string(version::BuildTime), std::string(version::SHA1Ver),
                                    std::string(version::RuntimeVersion),
                                    {.registry = metrics_,
                                     .ready = [this] { return Ready(); },
                                     .vm_create = &service_metrics_->vm_create,
                                     .cloudevents = &service_metrics_->cloudevents,
                                     .cloudevent_kinds = &service_metrics_->cloudevent_kinds,
                                     .access = std::move(*access)});
    if (!root) {
      logger_->Error("failed to register metrics", "error", root.error());
      return kExitStartupFailure;
    }
    server_ = server::Server::New(*logger_, [this] { return scheduler_->Shutdown(); }, cancel_, listen_address_,
                                  {server::WithRouter(std::move(*root)), server::WithThreads(HttpThreads())});
    server_->DisableTls(disable_tls_);
    server_->SetCertificate(tls_files_.certificate);
    server_->SetPrivateKey(tls_files_.key);
    server_->SetStorageStop([this] {
      database_->Writer().Stop();
      // A failed checkpoint leaves the rows in the write-ahead log, where the next start finds them.
      database_->Checkpoint().IgnoreError();
    });
    server_->StartAndWait();                                      // 18: ends the process, never returns
  }

 private:
  // The service's series and the process's; false after the ERROR line. Registration cannot
  // fail with the fixed names, but a second registration of a name would.
  bool RegisterMetrics() {
    platform::Error process = platform::metrics::RegisterProcessMetrics(metrics_);
    auto service = metrics::Service::Register(
        metrics_, {.version = version::Value, .commit = version::SHA1Ver},
        [this] { return database_->ReadQueries().CountUnprocessedEvents(platform::Context::Background()); });
    platform::Error machines = metrics::RegisterMachines(metrics_, [this]() -> platform::Result<metrics::MachineCounts> {
      auto states = database_->ReadQueries().CountInventoryByState(platform::Context::Background());
      if (!states.ok()) return states.error();
      return metrics::MachineCounts{.active = states->active, .removed = states->removed};
    });
    const platform::Error& failed = process ? process : !service.ok() ? service.error() : machines;
    if (failed) {
      logger_->Error("failed to register metrics", "error", failed);
      return false;
    }
    service_metrics_ = std::move(*service);
    return true;
  }

  // "/readyz": migrated, the connection answers, and the file is still there for a restart.
  platform::Error Ready() {
    if (!migrated_) return platform::Error::New("migrations pending");
    if (platform::Error e = database_->DB().Ping()) return platform::Error::Wrap("database: ", e);
    if (platform::Error e = db::CheckReachable(database_path_)) return platform::Error::Wrap("database: ", e);
    return {};
  }

  platform::metrics::Registry metrics_;
  std::unique_ptr<metrics::Service> service_metrics_;
  std::atomic<bool> migrated_ = false;
  std::string database_path_;
  std::unique_ptr<log::Logger> logger_;
  std::unique_ptr<db::Database> database_;
  std::unique_ptr<cron::Scheduler> scheduler_;
  std::unique_ptr<tasks::CronTask> task_;
  std::unique_ptr<server::Server> server_;
  platform::Context context_ = platform::Context::Background();
  std::function<void()> cancel_;
  std::string listen_address_;
  // Written here before any other thread exists, only read afterwards.
  bool disable_tls_ = false;
  TlsFiles tls_files_;
  nanoseconds polling_interval_ = kDefaultPollingInterval;
  log::Time first_check_at_;
};

}  // namespace

int main(int argc, char** argv) {
  const std::vector<std::string_view> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  switch (vmledger::cli::Parse(args)) {
    case vmledger::cli::Command::kServe:
      break;
    case vmledger::cli::Command::kVersion:
      std::fputs(vmledger::cli::VersionText().c_str(), stdout);
      return 0;
    case vmledger::cli::Command::kHelp:
      std::fputs(vmledger::cli::HelpText().c_str(), stdout);
      return 0;
    case vmledger::cli::Command::kUsageError:
      std::fputs(vmledger::cli::UsageErrorText(args).c_str(), stderr);
      return kExitUsage;
  }
  // Before any thread exists, so that every thread inherits it: only the shutdown's wait takes
  // the interrupt.
  vmledger::server::BlockInterrupt();
  Startup startup;
  return startup.Run();
}
