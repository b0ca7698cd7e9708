/*
 * Cleans, escapes and splits URL paths as plain text, without touching a file system.
 * CleanSlashPath does the general clean, and CleanRequestPath builds on it by rooting the path
 * first and restoring a trailing slash afterwards. IsClean lets both return a path that is already
 * in order without splitting it into segments. Escaping and unescaping work byte by byte and know
 * nothing of segments.
 */
#include "platform/http/url_path.h"

#include <vector>

namespace vmledger::platform::http {
namespace {

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// "/" is kept so that separators survive escaping, while "%", "?" and "#" are not, as they would
// change how the URL is read.
bool KeptInPath(unsigned char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  switch (c) {
    case '-': case '_': case '.': case '~':
    case '$': case '&': case '+': case ',': case '/': case ':': case ';': case '=': case '@':
      return true;
    default:
      return false;
  }
}

// True when cleaning would give `path` back: no empty, "." or ".." segment and no trailing
// slash, apart from the root "/" itself. Most paths are, and are then copied as they are.
bool IsClean(std::string_view path) {
  if (path == "/") return true;
  if (path.empty() || path.back() == '/') return false;
  std::size_t i = path.front() == '/' ? 1 : 0;
  for (;;) {
    std::size_t end = path.find('/', i);
    if (end == std::string_view::npos) end = path.size();
    const std::string_view segment = path.substr(i, end - i);
    if (segment.empty() || segment == "." || segment == "..") return false;
    if (end == path.size()) return true;
    // Stays within the path, because a trailing slash was ruled out above.
    i = end + 1;
  }
}

}  // namespace

// Keeps a stack of segments that ".." pops: "/a//b/../c/." pushes a and b, pops b, pushes c and
// gives "/a/c". An unrooted "../a" fails IsClean but is rebuilt to the same text.
std::string CleanSlashPath(std::string_view path) {
  if (IsClean(path)) return std::string(path);
  if (path.empty()) return ".";
  const bool rooted = path.front() == '/';
  std::vector<std::string_view> segments;
  std::size_t leading_dotdots = 0;  // ".." of an unrooted path that cannot be resolved
  std::size_t i = 0;
  while (i < path.size()) {
    std::size_t end = path.find('/', i);
    if (end == std::string_view::npos) end = path.size();
    std::string_view segment = path.substr(i, end - i);
    i = end + 1;
    if (segment.empty() || segment == ".") continue;
    if (segment == "..") {
      // A ".." is counted only while the stack is empty, so the unresolved ones all belong in
      // front: "../../a/../b" gives "../../b". In a rooted path they vanish.
      if (!segments.empty()) {
        segments.pop_back();
      } else if (!rooted) {
        ++leading_dotdots;
      }
      continue;
    }
    segments.push_back(segment);
  }
  std::string out;
  if (rooted) out.push_back('/');
  for (std::size_t k = 0; k < leading_dotdots; ++k) out.append(k == 0 ? ".." : "/..");
  for (std::size_t k = 0; k < segments.size(); ++k) {
    if (k > 0 || leading_dotdots > 0) out.push_back('/');
    out.append(segments[k]);
  }
  if (out.empty()) return ".";
  return out;
}

bool IsCleanRequestPath(std::string_view path) {
  if (path.empty() || path.front() != '/') return false;
  // Cleaning drops a trailing slash, so "/a/" is judged as "/a". The length test below rejects
  // "//", which cleans to "/".
  const std::string_view without_slash = path.substr(0, path.size() - 1);
  return IsClean(path) || (path.back() == '/' && without_slash.size() > 1 && IsClean(without_slash));
}

std::string CleanRequestPath(std::string_view path) {
  if (path.empty()) return "/";
  if (IsCleanRequestPath(path)) return std::string(path);
  // Rooting before cleaning makes "../x" into "/../x" and then "/x"; in the other order the ".."
  // would survive.
  std::string rooted = path.front() == '/' ? std::string(path) : "/" + std::string(path);
  std::string cleaned = CleanSlashPath(rooted);
  // The root already ends in a slash, so "/a/../" stays "/" instead of becoming "//".
  if (rooted.back() == '/' && cleaned != "/") cleaned.push_back('/');
  return cleaned;
}

// Decodes one level only: "%2541" gives "%41".
std::optional<std::string> UnescapePath(std::string_view escaped) {
  std::string out;
  out.reserve(escaped.size());
  for (std::size_t i = 0; i < escaped.size(); ++i) {
    if (escaped[i] != '%') {
      out.push_back(escaped[i]);
      continue;
    }
    // Both digits must be present: "%4" has size 2, and 0 + 2 >= 2 rejects it.
    if (i + 2 >= escaped.size()) return std::nullopt;
    int hi = HexValue(escaped[i + 1]);
    int lo = HexValue(escaped[i + 2]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out.push_back(static_cast<char>(hi * 16 + lo));
    i += 2;
  }
  return out;
}

// "%" itself is escaped to "%25", so UnescapePath gives the original bytes back.
std::string EscapePath(std::string_view path) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(path.size());
  for (unsigned char c : path) {
    if (KeptInPath(c)) {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 0xF]);
    }
  }
  return out;
}

// The result points into `path`, except for the literal "." of an empty one, so the caller must
// keep the text alive.
std::string_view BaseName(std::string_view path) {
  if (path.empty()) return ".";
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  if (path == "/") return path;
  std::size_t slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

}  // namespace vmledger::platform::http
