/*
 * Sorts the command line into one Command and builds the texts that answer it. Parse only
 * classifies: it prints nothing and ends nothing, so the caller has to act on the Command and
 * choose the matching text function. Each text function returns a finished string, and the help
 * and the error text share kUsage so that both show the same usage line.
 */
#include "internal/cli/flags.h"

#include "version/version.h"

namespace vmledger::cli {
namespace {

constexpr std::string_view kUsage = "usage: vmledger [--version | --help]\n";

// Appended directly to kUsage, which already ends its line, so the leading line feed makes the
// blank line between the two. The defaults are plain text that nothing here ties to the code
// reading the settings; a changed default must be changed here by hand.
constexpr std::string_view kSettings =
    "\n"
    "Runs the service until it gets SIGINT. Settings come from the environment and from .env in the\n"
    "working directory (or beside the executable); the environment wins.\n"
    "\n"
    "  BIND_IP                  listen host (default: the host's outbound IPv4 address)\n"
    "  BIND_PORT                listen port (default: 9443)\n"
    "  BIND_DISABLE_TLS         \"true\" serves plain HTTP (default: TLS on)\n"
    "  TLS_CERT_FILE            certificate, PEM (default: ./cert.pem; generated when missing)\n"
    "  TLS_KEY_FILE             private key, PEM (default: ./privkey.pem; generated when missing)\n"
    "  LOG_LEVEL                debug, info, warn or error (default: info)\n"
    "  LOG_OUTPUT               text or json (default: text)\n"
    "  HTTP_THREADS             event-loop threads serving connections, 1 to 1024 (default: 0, one\n"
    "                           per processor)\n"
    "  VCENTER_POLLING_SECONDS  interval of the vCenter check, a duration such as 90s or 5m (default: 60s)\n"
    "  VCENTER_FIRST_CHECK_DELAY\n"
    "                           how long after start the first check runs, a duration (default: 10s)\n"
    "  VCENTER_USERNAME         vCenter user (default: empty)\n"
    "  VCENTER_PASSWORD         vCenter password (default: empty)\n"
    "  VCENTER_INSECURE         \"true\" skips the vCenter certificate check (default: verification on)\n"
    "  VCENTER_CA_FILE          PEM bundle that vCenter certificates are verified against instead of\n"
    "                           the system's roots (default: the system's roots)\n"
    "  VCENTER_ALLOWED_HOSTS    hosts (host or host:port, comma-separated) that may receive the\n"
    "                           vCenter credentials (default: every host, with a warning)\n"
    "  INVENTORY_MODE           simulate or record (default: simulate)\n"
    "  WRITE_TOKEN              bearer token for the event endpoints (default: none)\n"
    "  WRITE_BASIC_AUTH         user:password for the event endpoints (default: none)\n"
    "  READ_TOKEN               bearer token for the read API, /ledger and /metrics (default: none)\n"
    "  READ_BASIC_AUTH          user:password for the read API, /ledger and /metrics (default: none)\n"
    "  WRITE_TOKEN_FILE, WRITE_BASIC_AUTH_FILE, READ_TOKEN_FILE, READ_BASIC_AUTH_FILE\n"
    "                           a file that holds the value of the variable named before _FILE\n"
    "                           (set one form, not both); a side without credentials is open, with\n"
    "                           a warning\n"
    "\n"
    "Data: db.sqlite3 in the working directory (or beside the executable when there is none).\n";

}  // namespace

// The number of arguments is settled before their content, so "--version --help" is a usage error
// although each word is valid alone. The empty case has to come first, because args[0] must not be
// read from an empty span.
Command Parse(std::span<const std::string_view> args) {
  if (args.empty()) return Command::kServe;
  if (args.size() > 1) return Command::kUsageError;
  if (args[0] == "--version") return Command::kVersion;
  if (args[0] == "--help" || args[0] == "-h") return Command::kHelp;
  // The comparisons are exact and case-sensitive, so "--Version" and an empty argument both end
  // here.
  return Command::kUsageError;
}

std::string VersionText() {
  std::string out = "vmledger ";
  out += version::Value;
  out += "\ncommit ";
  // A build without a revision prints "commit unknown"; the other values have no such fallback and
  // are printed as they are.
  out += version::SHA1Ver.empty() ? std::string_view("unknown") : version::SHA1Ver;
  out += "\nbuilt ";
  out += version::BuildTime;
  out += "\ncompiler ";
  out += version::RuntimeVersion;
  out += "\n";
  return out;
}

std::string HelpText() {
  std::string out(kUsage);
  out += kSettings;
  return out;
}

std::string UsageErrorText(std::span<const std::string_view> args) {
  std::string out = "vmledger: unknown arguments:";
  // Lists every argument, not just the one that did not fit: "--version extra" gives "vmledger:
  // unknown arguments: --version extra".
  for (std::string_view arg : args) {
    out += ' ';
    out += arg;
  }
  out += "\n";
  out += kUsage;
  return out;
}

}  // namespace vmledger::cli
