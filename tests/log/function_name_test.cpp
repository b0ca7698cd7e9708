#include "log/function_name.h"

#include <gtest/gtest.h>

namespace vmledger::log {
namespace {

TEST(FunctionNameTest, StripsReturnTypeAndParameters) {
  struct Case {
    std::string_view pretty;
    std::string_view want;
  };
  const Case cases[] = {
      {"int main()", "main"},
      {"void vmledger::tasks::CronTask::RunVmCheck(const vmledger::platform::Context&, vmledger::log::Logger&)",
       "vmledger::tasks::CronTask::RunVmCheck"},
      {"vmledger::db::LocalDB::LocalDB(int)", "vmledger::db::LocalDB::LocalDB"},
      {"void a::C::g() const &", "a::C::g"},
      {"virtual void LoggerTest_X_Test::TestBody()", "LoggerTest_X_Test::TestBody"},
      {"static std::vector<int> a::{anonymous}::B::f(T, int (*)(int)) [with T = double]", "a::{anonymous}::B::f"},
      {"const std::map<std::basic_string<char>, int>& a::Get(int) noexcept", "a::Get"},
      {"bool a::C::operator<(const a::C&) const", "a::C::operator<"},
      {"int a::C::operator()(int) const", "a::C::operator()"},
      {"a::C::operator bool() const", "a::C::operator bool"},
      {"unsigned int a::f()", "a::f"},
      {"a::C::g() const &::<lambda(int)>", "a::C::g() const &::<lambda(int)>"},
      {"RunVmCheck", "RunVmCheck"},
      {"", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.pretty));
    EXPECT_EQ(QualifiedFunctionName(c.pretty), c.want);
  }
}

}  // namespace
}  // namespace vmledger::log
