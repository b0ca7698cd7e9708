/*
 * Pins down the command-line layer through plain values and exact text, without starting the
 * service. An argument list goes through Parse to give one Command, and the text builders give
 * what a user reads for version, help and misuse. Expected build values are taken from the version
 * constants at run time, so the checks hold for whichever values were built in.
 */
#include "internal/cli/flags.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "version/version.h"

namespace vmledger::cli {
namespace {

// No arguments means serving. An option counts only on an exact match and alone: "--Version" and
// "-version" fail, and so does "--version" followed by "--help", though each is accepted by
// itself.
TEST(FlagsTest, ParsesTheCommandLine) {
  struct Case {
    std::vector<std::string_view> args;
    Command command;
  } cases[] = {
      {{}, Command::kServe},
      {{"--version"}, Command::kVersion},
      {{"--help"}, Command::kHelp},
      {{"-h"}, Command::kHelp},
      {{"-version"}, Command::kUsageError},
      {{"--Version"}, Command::kUsageError},
      {{""}, Command::kUsageError},
      {{"serve"}, Command::kUsageError},
      {{"--version", "--help"}, Command::kUsageError},
  };
  for (const Case& c : cases) {
    // The empty case has no args[0] to read, so it gets a label of its own.
    SCOPED_TRACE(c.args.empty() ? "(none)" : std::string(c.args[0]));
    EXPECT_EQ(Parse(c.args), c.command);
  }
}

TEST(FlagsTest, VersionTextHoldsTheBuildValues) {
  const std::string text = VersionText();
  const std::string commit = version::SHA1Ver.empty() ? "unknown" : std::string(version::SHA1Ver);
  EXPECT_EQ(text, "vmledger " + std::string(version::Value) + "\ncommit " + commit + "\nbuilt " +
                      std::string(version::BuildTime) + "\ncompiler " + std::string(version::RuntimeVersion) + "\n");
}

TEST(FlagsTest, HelpNamesEverySetting) {
  const std::string text = HelpText();
  EXPECT_TRUE(text.starts_with("usage: vmledger [--version | --help]\n")) << text;
  for (const char* name :
       {"BIND_IP", "BIND_PORT", "BIND_DISABLE_TLS", "TLS_CERT_FILE", "TLS_KEY_FILE", "LOG_LEVEL", "LOG_OUTPUT",
        "VCENTER_POLLING_SECONDS", "VCENTER_USERNAME", "VCENTER_PASSWORD", "VCENTER_INSECURE", "VCENTER_CA_FILE",
        "VCENTER_ALLOWED_HOSTS", "INVENTORY_MODE", "WRITE_TOKEN", "WRITE_BASIC_AUTH", "READ_TOKEN",
        "READ_BASIC_AUTH"}) {
    // The newline, the two spaces and the closing space make the name match as a whole entry at
    // the start of a line, not as part of a longer word.
    EXPECT_NE(text.find(std::string("\n  ") + name + " "), std::string::npos) << name;
  }
}

TEST(FlagsTest, UsageErrorNamesTheArguments) {
  const std::vector<std::string_view> args = {"--verbose", "x"};
  EXPECT_EQ(UsageErrorText(args), "vmledger: unknown arguments: --verbose x\nusage: vmledger [--version | --help]\n");
}

}  // namespace
}  // namespace vmledger::cli
