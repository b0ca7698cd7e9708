/*
 * Finds a file by its given name first and beside the executable second, and finds the local IPv4
 * address used for outbound traffic. The fallback works from the executable path and working
 * directory captured during static initialization. Joining is purely lexical, so the resulting
 * path may name nothing that exists. Of the two address functions, one returns its errors and the
 * other wraps it and ends the process on them.
 */
#include "internal/utils/utils.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <vector>

#include "log/log.h"
#include "platform/fd/unique_fd.h"

namespace vmledger::utils {
namespace {

using platform::Error;
using platform::Result;

// Any routable public address serves; nothing is ever sent to it.
constexpr char kPublicAddress[] = "8.8.8.8";
constexpr std::uint16_t kPublicPort = 80;

Error ErrnoError(std::string_view context, int err) {
  return Error::New(std::string(context) + ": " + std::strerror(err));
}

// Where the executable was, and the working directory, when the process started.
struct StartLocation {
  std::string executable;  // empty when it could not be read
  Error executable_error;
  std::string working_dir;  // empty when it could not be read
  Error working_dir_error;
};

StartLocation ReadStartLocation() {
  StartLocation where;
  std::vector<char> buf(PATH_MAX);
  // readlink writes no terminating NUL, so the text is built from the returned length. getcwd does
  // terminate its result, so the reused buffer can be read as a C string.
  const ssize_t n = ::readlink("/proc/self/exe", buf.data(), buf.size());
  if (n < 0) {
    where.executable_error = ErrnoError("readlink /proc/self/exe", errno);
  } else {
    where.executable.assign(buf.data(), static_cast<std::size_t>(n));
  }
  if (::getcwd(buf.data(), buf.size()) == nullptr) {
    where.working_dir_error = ErrnoError("getwd", errno);
  } else {
    where.working_dir = buf.data();
  }
  return where;
}

// Read before main runs, while the executable and the directory are still those of the start.
const StartLocation kStart = ReadStartLocation();

// Lexical clean-up: repeated "/" collapsed, "." dropped, ".." taking the previous element with it
// (and dropped at the root).
std::string CleanPath(std::string_view path) {
  if (path.empty()) return ".";
  const bool rooted = path.front() == '/';
  std::vector<std::string_view> parts;
  std::size_t i = 0;
  while (i < path.size()) {
    // After the last slash find gives npos, which min turns into the path's size; i then passes
    // the end and the loop stops.
    const std::size_t end = std::min(path.find('/', i), path.size());
    const std::string_view part = path.substr(i, end - i);
    i = end + 1;
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      // Only a real element can be cancelled: "a/../b" gives "b", "../../a" keeps both leading
      // "..", and "/../a" gives "/a".
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
      } else if (!rooted) {
        parts.push_back(part);
      }
      continue;
    }
    parts.push_back(part);
  }
  std::string out = rooted ? "/" : "";
  for (std::size_t p = 0; p < parts.size(); ++p) {
    if (p > 0) out.push_back('/');
    out.append(parts[p]);
  }
  // A relative path that cancels out entirely, such as "a/..", becomes "." instead of an empty
  // text.
  return out.empty() ? "." : out;
}

std::string_view DirName(std::string_view path) {
  const std::size_t slash = path.rfind('/');
  // "app" gives ".", "/app" gives "/", and "/opt/app" gives "/opt".
  if (slash == std::string_view::npos) return ".";
  return slash == 0 ? path.substr(0, 1) : path.substr(0, slash);
}

// The executable's location as an absolute (uncleaned) path, or the error that prevents it.
Result<std::string> ExecutablePath() {
  if (kStart.executable.empty()) {
    return kStart.executable_error ? kStart.executable_error : Error::New("executable path is empty");
  }
  std::string_view exe = kStart.executable;
  if (exe.front() == '/') return std::string(exe);
  // The working directory matters only for a relative executable path, so a failure to read it
  // surfaces only here.
  if (kStart.working_dir.empty()) return kStart.working_dir_error;
  if (exe.size() > 2 && exe.substr(0, 2) == "./") exe.remove_prefix(2);
  return kStart.working_dir + "/" + std::string(exe);
}

}  // namespace

std::string GetFilePath(std::string_view path) {
  if (path.empty()) return "";
  const std::string name(path);
  struct stat st {};
  // Only ENOENT leads to the fallback; another failure, such as EACCES, returns the name as given.
  // errno is tested before any other call can overwrite it.
  if (::stat(name.c_str(), &st) == 0 || errno != ENOENT) return name;

  log::Default().Info("File not found, searching in same directory as binary", "filename", name);
  const Result<std::string> exe = ExecutablePath();
  if (!exe.ok()) {
    log::Default().Error("Error determining binary path", "error", exe.error());
    return "";
  }
  // With the executable at "/opt/app/bin", "conf/../a.yml" becomes "/opt/app/a.yml" and "/etc/x"
  // becomes "/opt/app/etc/x".
  return CleanPath(std::string(DirName(*exe)) + "/" + name);
}

bool FileExists(std::string_view path) {
  const std::string name(path);
  struct stat st {};
  // stat follows symbolic links, so a dangling link counts as missing and a link to a directory as
  // a directory.
  if (::stat(name.c_str(), &st) != 0) return false;
  return !S_ISDIR(st.st_mode);
}

std::string IPv4Address::String() const {
  return std::to_string(octets[0]) + "." + std::to_string(octets[1]) + "." + std::to_string(octets[2]) + "." +
         std::to_string(octets[3]);
}

Result<IPv4Address> LookupOutboundIP() {
  const std::string target = std::string(kPublicAddress) + ":" + std::to_string(kPublicPort);
  const platform::UniqueFd fd(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (fd.get() < 0) return ErrnoError("dial udp " + target + ": socket", errno);

  sockaddr_in remote{};
  remote.sin_family = AF_INET;
  remote.sin_port = htons(kPublicPort);
  ::inet_pton(AF_INET, kPublicAddress, &remote.sin_addr);
  if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&remote), sizeof remote) != 0) {
    return ErrnoError("dial udp " + target + ": connect", errno);
  }

  sockaddr_in local{};
  socklen_t length = sizeof local;
  if (::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&local), &length) != 0) {
    return ErrnoError("dial udp " + target + ": getsockname", errno);
  }
  IPv4Address address;
  // s_addr is in network byte order, so a plain byte copy puts the first printed octet at index 0
  // on any host.
  std::memcpy(address.octets.data(), &local.sin_addr.s_addr, address.octets.size());
  return address;
}

IPv4Address GetOutboundIP() {
  Result<IPv4Address> address = LookupOutboundIP();
  // The dereference below relies on Fatal not returning.
  if (!address.ok()) log::Fatal(address.error().message());
  return *address;
}

}  // namespace vmledger::utils
