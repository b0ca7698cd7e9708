#pragma once
// Which hosts may receive the vCenter credentials. The event's source decides where Login sends
// the user name and password, and anyone who can post an event chooses the source; the setting
// VCENTER_ALLOWED_HOSTS limits the hosts to a list.

#include <string_view>

#include "log/log.h"
#include "platform/vim25/url.h"

namespace vmledger::vcenter {

inline constexpr const char* kAllowedHostsVariable = "VCENTER_ALLOWED_HOSTS";

// True when `url`'s host is on `allowed`: a comma-separated list of host names or host:port pairs
// (IPv6 literals in brackets), blanks around entries ignored, compared without regard to case. A
// bare host allows every port; host:port only that port (the scheme's default when the URL has none).
// An empty list allows nothing; callers treat an unset setting as "allow all" themselves.
bool HostAllowed(std::string_view allowed, const platform::vim25::Url& url);

// At start-up: when VCENTER_ALLOWED_HOSTS is unset or empty, writes one WARN line saying that the
// credentials go to whatever host an event names and that the setting limits them.
void WarnIfAllHostsAllowed(log::Logger& logger);

}  // namespace vmledger::vcenter
