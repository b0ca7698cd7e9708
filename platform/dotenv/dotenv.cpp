#include "platform/dotenv/dotenv.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "platform/fd/unique_fd.h"

namespace vmledger::platform::dotenv {
namespace {

// Blanks as single bytes, the way the name scanner sees them (0x85 and 0xA0 as Latin-1).
bool IsBlankByte(unsigned char c) {
  return c == '\t' || c == '\v' || c == '\f' || c == '\r' || c == ' ' || c == 0x85 || c == 0xA0;
}

// Length of the blank character at the start of `s` (space, \t, \v, \f, \r, U+0085 or U+00A0
// in UTF-8; never a line feed), or 0.
std::size_t BlankAt(std::string_view s) {
  if (s.empty()) return 0;
  const auto c = static_cast<unsigned char>(s[0]);
  if (c == '\t' || c == '\v' || c == '\f' || c == '\r' || c == ' ') return 1;
  if (c == 0xC2 && s.size() >= 2 && (s[1] == '\x85' || s[1] == '\xA0')) return 2;
  return 0;
}

// Whether the blank character ends right before `end`.
bool BlankBefore(std::string_view s, std::size_t end) {
  if (end >= 1 && BlankAt(s.substr(end - 1, 1)) == 1) return true;
  return end >= 2 && BlankAt(s.substr(end - 2, 2)) == 2;
}

// Length of the Unicode white-space character (line ends included) at the start of `s`, or 0.
std::size_t SpaceAt(std::string_view s) {
  if (s.empty()) return 0;
  if (s[0] == '\n') return 1;
  if (const std::size_t n = BlankAt(s)) return n;
  if (s.size() < 3) return 0;
  const auto b0 = static_cast<unsigned char>(s[0]);
  const auto b1 = static_cast<unsigned char>(s[1]);
  const auto b2 = static_cast<unsigned char>(s[2]);
  const bool space = (b0 == 0xE1 && b1 == 0x9A && b2 == 0x80) ||                      // U+1680
                     (b0 == 0xE2 && b1 == 0x80 && b2 >= 0x80 && b2 <= 0x8A) ||        // U+2000..U+200A
                     (b0 == 0xE2 && b1 == 0x80 && (b2 == 0xA8 || b2 == 0xA9 || b2 == 0xAF)) ||  // U+2028 U+2029 U+202F
                     (b0 == 0xE2 && b1 == 0x81 && b2 == 0x9F) ||                      // U+205F
                     (b0 == 0xE3 && b1 == 0x80 && b2 == 0x80);                        // U+3000
  return space ? 3 : 0;
}

std::string_view TrimLeftBlanks(std::string_view s) {
  while (const std::size_t n = BlankAt(s)) s.remove_prefix(n);
  return s;
}

std::string_view TrimBlanks(std::string_view s) {
  s = TrimLeftBlanks(s);
  while (!s.empty() && BlankBefore(s, s.size())) s.remove_suffix(BlankAt(s.substr(s.size() - 1)) == 1 ? 1 : 2);
  return s;
}

// Drops trailing white space, decoding forward so that only whole characters count.
std::string_view TrimRightSpace(std::string_view s) {
  std::size_t end = 0;
  for (std::size_t i = 0; i < s.size();) {
    if (const std::size_t n = SpaceAt(s.substr(i))) {
      i += n;
    } else {
      end = ++i;
      while (i < s.size() && (static_cast<unsigned char>(s[i]) & 0xC0) == 0x80) end = ++i;
    }
  }
  return s.substr(0, end);
}

// Letters and digits of Latin-1, as single bytes.
bool IsNameByte(unsigned char c) {
  if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) return true;
  if (c == '_' || c == '.') return true;
  if (c == 0xAA || c == 0xB5 || c == 0xBA) return true;
  return c >= 0xC0 && c != 0xD7 && c != 0xF7;
}

bool IsExpansionNameChar(char c) { return (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_'; }

// Replaces $NAME, ${NAME} and $(NAME forms by the values recorded so far (unknown names give the
// empty text); a backslash before "$" keeps the form literally, without the backslash.
std::string ExpandVariables(std::string_view v, const Entries& recorded) {
  std::string out;
  out.reserve(v.size());
  std::size_t i = 0;
  while (i < v.size()) {
    const bool escaped = v[i] == '\\' && i + 1 < v.size() && v[i + 1] == '$';
    if (!escaped && v[i] != '$') {
      out.push_back(v[i++]);
      continue;
    }
    const std::size_t start = i;
    std::size_t j = i + (escaped ? 2 : 1);
    if (j < v.size() && v[j] == '(') ++j;
    if (j < v.size() && v[j] == '{') ++j;
    const std::size_t name_start = j;
    while (j < v.size() && IsExpansionNameChar(v[j])) ++j;
    const std::string_view name = v.substr(name_start, j - name_start);
    if (j < v.size() && v[j] == '}') ++j;
    const std::string_view match = v.substr(start, j - start);
    if (escaped) {
      out.append(match.substr(1));
    } else if (!name.empty()) {
      if (const auto it = recorded.find(name); it != recorded.end()) out += it->second;
    } else {
      out.append(match);
    }
    i = j;
  }
  return out;
}

// The escape passes of double-quoted values: \n and \r become line feed and carriage return
// (other pairs stay), then a backslash before anything but "$" is dropped.
std::string ExpandEscapes(std::string_view v) {
  std::string first;
  first.reserve(v.size());
  for (std::size_t i = 0; i < v.size(); ++i) {
    if (v[i] != '\\' || i + 1 >= v.size() || v[i + 1] == '\n') {
      first.push_back(v[i]);
      continue;
    }
    const char next = v[++i];
    if (next == 'n') {
      first.push_back('\n');
    } else if (next == 'r') {
      first.push_back('\r');
    } else {
      first.push_back('\\');
      first.push_back(next);
    }
  }
  std::string second;
  second.reserve(first.size());
  for (std::size_t i = 0; i < first.size(); ++i) {
    if (first[i] == '\\' && i + 1 < first.size() && first[i + 1] != '$') ++i;
    second.push_back(first[i]);
  }
  return second;
}

// Skips white space and comments; an empty result means the text is used up.
std::string_view StatementStart(std::string_view s) {
  for (;;) {
    while (const std::size_t n = SpaceAt(s)) s.remove_prefix(n);
    if (s.empty() || s[0] != '#') return s;
    const std::size_t eol = s.find('\n');
    if (eol == std::string_view::npos) return {};
    s.remove_prefix(eol);
  }
}

std::string Excerpt(std::string_view s) {
  constexpr std::size_t kMax = 40;
  return std::string(s.substr(0, std::min(s.size(), kMax)));
}

struct Name {
  std::string name;
  std::string_view rest;  // the text after the separator and the blanks that follow it
};

Result<Name> ReadName(std::string_view s) {
  s = TrimLeftBlanks(s);
  constexpr std::string_view kExport = "export";
  if (s.substr(0, kExport.size()) == kExport && BlankAt(s.substr(kExport.size())) > 0) {
    // "export" and blanks to the end of the text: no separator follows, so this is the empty
    // name, which is never set (below).
    s = TrimLeftBlanks(s.substr(kExport.size()));
  }
  std::string_view name;
  std::size_t offset = 0;
  for (std::size_t i = 0; i < s.size(); ++i) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (IsBlankByte(c)) continue;
    if (c == '=' || c == ':') {
      name = s.substr(0, i);
      offset = i + 1;
      break;
    }
    if (!IsNameByte(c)) {
      return Error::New("unexpected character \"" + std::string(1, s[i]) + "\" in variable name near \"" +
                        Excerpt(s) + "\"");
    }
  }
  return Name{std::string(TrimRightSpace(name)), TrimLeftBlanks(s.substr(offset))};
}

struct Value {
  std::string value;
  std::string_view rest;
};

Result<Value> ReadValue(std::string_view s, const Entries& recorded) {
  if (s.empty() || (s[0] != '"' && s[0] != '\'')) {
    const std::size_t eol = std::min(s.find('\n'), s.find('\r'));
    const std::string_view line = s.substr(0, eol);
    const std::string_view rest = eol == std::string_view::npos ? std::string_view() : s.substr(eol);
    // A "#" after a blank starts a comment; the last such "#" on the line wins.
    std::size_t end = line.size();
    for (std::size_t i = line.size(); i-- > 1;) {
      if (line[i] == '#' && BlankBefore(line, i)) {
        end = i;
        break;
      }
    }
    return Value{ExpandVariables(TrimBlanks(line.substr(0, end)), recorded), rest};
  }

  const char quote = s[0];
  for (std::size_t i = 1; i < s.size(); ++i) {
    if (s[i] != quote || s[i - 1] == '\\') continue;
    std::string_view inner = s.substr(0, i);
    while (!inner.empty() && inner.front() == quote) inner.remove_prefix(1);
    while (!inner.empty() && inner.back() == quote) inner.remove_suffix(1);
    std::string value = quote == '"' ? ExpandVariables(ExpandEscapes(inner), recorded) : std::string(inner);
    return Value{std::move(value), s.substr(i + 1)};
  }
  return Error::New("unterminated quoted value " + Excerpt(s.substr(0, s.find('\n'))));
}

}  // namespace

Result<Entries> Parse(std::string_view text) {
  std::string normalized;
  normalized.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') continue;
    normalized.push_back(text[i]);
  }

  Entries entries;
  std::string_view rest = normalized;
  for (;;) {
    rest = StatementStart(rest);
    if (rest.empty()) break;
    Result<Name> name = ReadName(rest);
    if (!name.ok()) return name.error();
    Result<Value> value = ReadValue(name->rest, entries);
    if (!value.ok()) return value.error();
    entries.insert_or_assign(std::move(name->name), std::move(value->value));
    rest = value->rest;
  }
  return entries;
}

Result<Entries> Read(const std::string& path) {
  const UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) return Error::New("open " + path + ": " + std::strerror(errno));
  std::string text;
  char buf[8192];
  for (;;) {
    const ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n == 0) break;
    if (n < 0) {
      if (errno == EINTR) continue;
      return Error::New("read " + path + ": " + std::strerror(errno));
    }
    text.append(buf, static_cast<std::size_t>(n));
  }
  return Parse(text);
}

void Merge(const Entries& entries) {
  for (const auto& [name, value] : entries) {
    if (name.empty() || std::getenv(name.c_str()) != nullptr) continue;
    // A name the environment refuses is skipped, as the file format promises.
    (void)::setenv(name.c_str(), value.c_str(), /*overwrite=*/0);
  }
}

Error Load(const std::string& path) {
  Result<Entries> entries = Read(path);
  if (!entries.ok()) return entries.error();
  Merge(*entries);
  return Error();
}

}  // namespace vmledger::platform::dotenv
