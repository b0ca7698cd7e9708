/*
 * Builds the User-Agent text from a program path and three descriptive parts. UserAgent only
 * formats what it is given; DefaultUserAgent collects the values from the running system, with a
 * fixed fallback for each lookup that can fail.
 */
#include "platform/vim25/user_agent.h"

#include <sys/utsname.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cctype>

namespace vmledger::platform::vim25 {
namespace {

std::string ExecutablePath() {
  std::array<char, 4096> buffer{};
  // readlink adds no terminating zero, so the string is built from the returned length; a failure
  // returns -1 and falls back to the plain name.
  const ssize_t n = readlink("/proc/self/exe", buffer.data(), buffer.size() - 1);
  return n > 0 ? std::string(buffer.data(), static_cast<std::size_t>(n)) : std::string("vmledger");
}

// Clang defines __GNUC__ too, so it has to be tested first. GCC 13.2.0 gives "gcc13.2.0".
std::string CompilerVersion() {
#if defined(__clang__)
  return "clang" + std::to_string(__clang_major__) + "." + std::to_string(__clang_minor__) + "." +
         std::to_string(__clang_patchlevel__);
#elif defined(__GNUC__)
  return "gcc" + std::to_string(__GNUC__) + "." + std::to_string(__GNUC_MINOR__) + "." +
         std::to_string(__GNUC_PATCHLEVEL__);
#else
  return "c++";
#endif
}

}  // namespace

std::string UserAgent(std::string_view program, std::string_view runtime, std::string_view os,
                      std::string_view arch) {
  if (const auto slash = program.find_last_of('/'); slash != std::string_view::npos) {
    program.remove_prefix(slash + 1);
  }
  // A program named exactly ".exe" is kept, since cutting it would leave no name.
  if (program.size() > 4 && program.substr(program.size() - 4) == ".exe") {
    program.remove_suffix(4);
  }
  std::string out(program);
  out += ' ';
  out += kClientName;
  out += '/';
  out += kClientVersion;
  out += " (";
  out += runtime;
  out += ';';
  out += os;
  out += ';';
  out += arch;
  out += ')';
  return out;
}

std::string DefaultUserAgent() {
  utsname names{};
  std::string os = "unknown";
  std::string arch = "unknown";
  if (uname(&names) == 0) {
    os = names.sysname;
    arch = names.machine;
    // tolower is undefined for negative values, hence the unsigned char parameter. "Linux" becomes
    // "linux"; the machine name keeps its case.
    std::transform(os.begin(), os.end(), os.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  }
  return UserAgent(ExecutablePath(), CompilerVersion(), os, arch);
}

}  // namespace vmledger::platform::vim25
