#pragma once
// The User-Agent header of vSphere requests.

#include <string>
#include <string_view>

namespace vmledger::platform::vim25 {

// The name and version of this client component, as they appear in the User-Agent.
inline constexpr std::string_view kClientName = "vmledger-vim25";
inline constexpr std::string_view kClientVersion = "1.0";

// "<program> vmledger-vim25/1.0 (<runtime>;<os>;<arch>)", where `program` is an executable path
// or name whose directory and trailing ".exe" are dropped.
std::string UserAgent(std::string_view program, std::string_view runtime, std::string_view os,
                      std::string_view arch);

// UserAgent for the running process: its executable, the compiler the client was built with,
// and the kernel's name and machine as uname(2) reports them (lower-cased name).
std::string DefaultUserAgent();

}  // namespace vmledger::platform::vim25
