/*
 * Reads the credentials of the write and read sides from environment variables, or from files that
 * these name, and warns about sides left open. Setting picks the source of one value, Side checks
 * a side's two values and joins them into one Credentials, and AccessCredentialsFromEnvironment
 * does this for both sides, stopping at the first error.
 */
#include "server/middleware/access_settings.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <string_view>

namespace vmledger::server::middleware {
namespace {

std::string Getenv(const std::string& name) {
  // A variable that is unset and one that is set but empty look the same to the callers.
  const char* value = std::getenv(name.c_str());
  return value == nullptr ? std::string() : std::string(value);
}

// The file's content without the line end an editor or `echo` leaves.
platform::Result<std::string> ReadSecretFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return platform::Error::New("unable to read " + path + ": " + std::strerror(errno));
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) return platform::Error::New("unable to read " + path + ": " + std::strerror(errno));
  // The line feed goes first, then a carriage return before it: "abc\r\n" becomes "abc". Only one
  // line end is cut, so "abc\n\n" keeps a line feed.
  if (text.ends_with('\n')) text.pop_back();
  if (text.ends_with('\r')) text.pop_back();
  // Further on an empty text means "not set", so an empty file has to fail here or it would pass
  // for a missing setting.
  if (text.empty()) return platform::Error::New(path + " is empty");
  return text;
}

// A setting's value and the variable it came from (for error texts).
struct Value {
  std::string text;  // empty when neither form is set
  std::string variable;
};

// The value of `name` or of `name`_FILE.
platform::Result<Value> Setting(const std::string& name) {
  const std::string file_name = name + "_FILE";
  std::string value = Getenv(name);
  const std::string file = Getenv(file_name);
  // For READ_TOKEN the other form is READ_TOKEN_FILE, which holds a path. Having both is refused
  // rather than letting one win unnoticed.
  if (!value.empty() && !file.empty()) {
    return platform::Error::New("set either " + name + " or " + file_name + ", not both");
  }
  // Also taken when neither is set: the text is then empty, which is not an error.
  if (file.empty()) return Value{std::move(value), name};
  platform::Result<std::string> read = ReadSecretFile(file);
  if (!read) return platform::Error::Wrap(file_name + ": ", read.error());
  return Value{std::move(*read), file_name};
}

platform::Result<std::shared_ptr<const Credentials>> Side(const std::string& prefix, std::string_view realm) {
  platform::Result<Value> token = Setting(prefix + "_TOKEN");
  if (!token) return token.error();
  platform::Result<Value> basic = Setting(prefix + "_BASIC_AUTH");
  if (!basic) return basic.error();
  // Each value is checked alone first, so that an error names the variable that holds the fault.
  if (auto checked = Credentials::New(realm, token->text, ""); !checked) {
    // The variable is the one actually used, such as WRITE_TOKEN_FILE when the token came from a
    // file.
    return platform::Error::Wrap(token->variable + ": ", checked.error());
  }
  if (auto checked = Credentials::New(realm, "", basic->text); !checked) {
    return platform::Error::Wrap(basic->variable + ": ", checked.error());
  }
  platform::Result<Credentials> credentials = Credentials::New(realm, token->text, basic->text);
  if (!credentials) return credentials.error();
  return std::shared_ptr<const Credentials>(std::make_shared<Credentials>(std::move(*credentials)));
}

}  // namespace

platform::Result<AccessCredentials> AccessCredentialsFromEnvironment() {
  // With faults on both sides, the one on the write side is reported.
  auto write = Side("WRITE", "vmledger write");
  if (!write) return write.error();
  auto read = Side("READ", "vmledger read");
  if (!read) return read.error();
  return AccessCredentials{.read = std::move(*read), .write = std::move(*write)};
}

void WarnAboutOpenSides(log::Logger& logger, const AccessCredentials& credentials) {
  const bool write_open = credentials.write->open();
  const bool read_open = credentials.read->open();
  if (!write_open && !read_open) return;
  std::string open;
  if (write_open) open = "write (the event endpoints: set WRITE_TOKEN or WRITE_BASIC_AUTH)";
  if (read_open) {
    // The separator is needed only when both sides are open; they share one warning.
    if (!open.empty()) open += ", ";
    open += "read (the read API, /ledger and /metrics: set READ_TOKEN or READ_BASIC_AUTH)";
  }
  logger.Warn("Access needs no credentials", "open", open);
}

}  // namespace vmledger::server::middleware
