/*
 * Matches a URL's host and port against a comma-separated list, and warns at start-up when no such
 * list is set. The matcher takes entries off the front of the list, trims and splits each, and
 * stops at the first match. It works only on its arguments, while the warning reads the
 * environment itself.
 */
#include "internal/vcenter/allowed_hosts.h"

#include <cstdlib>
#include <string>

namespace vmledger::vcenter {
namespace {

std::string Lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    // Only ASCII letters change, whatever the locale.
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

std::string_view Trim(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

// Splits an entry into host and port (empty when none). "[v6]:port" and "[v6]" keep the brackets;
// an entry with several colons and no brackets is a bare IPv6 literal.
void SplitEntry(std::string_view entry, std::string& host, std::string& port) {
  // The caller reuses both strings for every entry, so a port left from the previous one would
  // otherwise stick.
  port.clear();
  if (entry.starts_with('[')) {
    const auto close = entry.find(']');
    host = Lower(entry.substr(0, close == std::string_view::npos ? entry.size() : close + 1));
    if (close != std::string_view::npos && entry.substr(close + 1).starts_with(':')) {
      port = std::string(entry.substr(close + 2));
    }
    return;
  }
  const auto colon = entry.find(':');
  // Exactly one colon separates a port: "vc.example:8443" splits in two, while "fe80::1" becomes
  // the host "[fe80::1]" with no port.
  if (colon != std::string_view::npos && entry.find(':', colon + 1) == std::string_view::npos) {
    host = Lower(entry.substr(0, colon));
    port = std::string(entry.substr(colon + 1));
  } else if (colon != std::string_view::npos) {
    host = "[" + Lower(entry) + "]";
  } else {
    host = Lower(entry);
  }
}

}  // namespace

bool HostAllowed(std::string_view allowed, const platform::vim25::Url& url) {
  const std::string host = Lower(url.host);
  std::string entry_host;
  std::string entry_port;
  while (!allowed.empty()) {
    const auto comma = allowed.find(',');
    const std::string_view entry = Trim(allowed.substr(0, comma));
    // The list advances before the empty-entry check, so "a,,b" skips its blank middle entry
    // without looping on it.
    allowed = comma == std::string_view::npos ? std::string_view() : allowed.substr(comma + 1);
    if (entry.empty()) continue;
    SplitEntry(entry, entry_host, entry_port);
    // Ports are compared as text, so "0443" does not match "443".
    if (entry_host == host && (entry_port.empty() || entry_port == url.port)) return true;
  }
  return false;
}

void WarnIfAllHostsAllowed(log::Logger& logger) {
  const char* allowed = std::getenv(kAllowedHostsVariable);
  if (allowed != nullptr && allowed[0] != '\0') return;
  logger.Warn(
      "vCenter credentials are sent to whatever host an event names; set VCENTER_ALLOWED_HOSTS to limit them");
}

}  // namespace vmledger::vcenter
