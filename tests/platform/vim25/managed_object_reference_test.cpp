/*
 * Checks how a ManagedObjectReference appears as a log field, by logging one record into a string
 * and comparing the end of the line in text and JSON form.
 */
#include "platform/vim25/managed_object_reference.h"

#include <gtest/gtest.h>

#include <string>

#include "log/log.h"

namespace vmledger::platform::vim25 {
namespace {

// The sink appends to out, and the clock returns a default-constructed time. The logger's level is
// kDebug so that the Debug record is not filtered out.
std::string LogLine(log::Logger::Format format, const ManagedObjectReference& ref) {
  std::string out;
  log::Logger logger(log::Level::kDebug, format, [&](std::string_view line) { out += line; },
                     [] { return log::Time(); });
  logger.Debug("parent is", "parent", ref);
  return out;
}

TEST(ManagedObjectReferenceLog, TextIsTypeColonValue) {
  // The guid is set here, yet the text form leaves it out.
  const std::string line = LogLine(log::Logger::Format::kText, {.type = "Folder", .value = "group-v4", .serverGuid = "g-1"});
  EXPECT_TRUE(line.ends_with(" msg=\"parent is\" parent=Folder:group-v4\n")) << line;
}

TEST(ManagedObjectReferenceLog, JsonObjectWithGuidOnlyWhenSet) {
  EXPECT_TRUE(LogLine(log::Logger::Format::kJson, {.type = "Folder", .value = "group-v4", .serverGuid = ""})
                  .ends_with(R"("parent":{"type":"Folder","value":"group-v4"}})"
                             "\n"));
  EXPECT_TRUE(LogLine(log::Logger::Format::kJson, {.type = "Folder", .value = "g\"4", .serverGuid = "ab-12"})
                  .ends_with(R"("parent":{"type":"Folder","value":"g\"4","serverGuid":"ab-12"}})"
                             "\n"));
}

}  // namespace
}  // namespace vmledger::platform::vim25
