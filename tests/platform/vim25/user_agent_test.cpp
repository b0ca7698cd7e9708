/*
 * Checks the user agent string, first from given parts and then from the running program.
 */
#include "platform/vim25/user_agent.h"

#include <gtest/gtest.h>

namespace vmledger::platform::vim25 {
namespace {

TEST(UserAgent, ProgramBaseNameClientAndPlatform) {
  struct Case {
    const char* program;
    const char* expected;
  };
  // Directories and a trailing .exe are removed, but a file named just .exe keeps its name, as
  // nothing would be left.
  const Case cases[] = {
      {"/opt/bin/vmledger", "vmledger vmledger-vim25/1.0 (gcc12.2.0;linux;x86_64)"},
      {"vmledger", "vmledger vmledger-vim25/1.0 (gcc12.2.0;linux;x86_64)"},
      {"C:/svc/vmledger.exe", "vmledger vmledger-vim25/1.0 (gcc12.2.0;linux;x86_64)"},
      {"/x/.exe", ".exe vmledger-vim25/1.0 (gcc12.2.0;linux;x86_64)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.program);
    EXPECT_EQ(UserAgent(c.program, "gcc12.2.0", "linux", "x86_64"), c.expected);
  }
}

TEST(UserAgent, DefaultNamesThisExecutable) {
  const std::string agent = DefaultUserAgent();
  // The expected name is that of the test executable, so renaming the build target requires
  // changing this string too.
  EXPECT_TRUE(agent.starts_with("vim25_user_agent_test vmledger-vim25/1.0 (")) << agent;
  EXPECT_TRUE(agent.ends_with(")")) << agent;
  EXPECT_NE(agent.find(";linux;"), std::string::npos) << agent;
}

}  // namespace
}  // namespace vmledger::platform::vim25
