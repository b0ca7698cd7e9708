#pragma once
// The command line. Without arguments the program is the service; "--version" and "--help" (also
// "-h") print what the build fixed or what can be set, and the program ends with status 0 before
// anything else runs. Pure functions of their inputs and the build values.

#include <span>
#include <string>
#include <string_view>

namespace vmledger::cli {

enum class Command { kServe, kVersion, kHelp, kUsageError };

// `args` without the program name.
Command Parse(std::span<const std::string_view> args);

// "vmledger <version>" and the revision, build time and compiler lines, each ending in a line feed.
std::string VersionText();

// The usage and every setting with its default, ending in a line feed.
std::string HelpText();

// For kUsageError: the line that names the argument, then the usage line.
std::string UsageErrorText(std::span<const std::string_view> args);

}  // namespace vmledger::cli
