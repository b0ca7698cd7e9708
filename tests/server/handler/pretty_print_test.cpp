/*
 * Checks the text dump of values character by character: a heading with the time and the caller's
 * location, and a body of indented JSON. Most tests pass a fixed time and values to FormatDump,
 * and the last one goes through prettyPrint with a replaced console. Event tests start from one
 * expected text for an empty event and patch in the fields they set, so a change of layout has to
 * be made in that text and in the literal of the realistic event.
 */
#include "server/handler/pretty_print.h"

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace vmledger::server::handler {
namespace {

// 09-14-2024 02:01:51 local time.
std::tm FixedTime() {
  // Zeroed first, so the fields not set below hold no stray values.
  std::tm t{};
  t.tm_year = 2024 - 1900;
  // Months count from 0 in std::tm, so 8 is September and prints as 09.
  t.tm_mon = 8;
  t.tm_mday = 14;
  t.tm_hour = 2;
  t.tm_min = 1;
  t.tm_sec = 51;
  return t;
}

// Uses EXPECT because ASSERT cannot return from a function with a result. A decode error fails the
// test, and the caller goes on with an empty event.
models::CloudEventReceived Decode(const std::string& body) {
  auto event = models::DecodeCloudEventReceived(body);
  EXPECT_TRUE(event.ok()) << event.error().message();
  return event.ok() ? std::move(*event) : models::CloudEventReceived{};
}

// Finds the file under the source tree named by the environment. Without the variable the test
// fails, but the lookup still goes on from the working directory, since a std::string must not be
// built from a null pointer.
std::string ReadFixture(const std::string& name) {
  const char* source_dir = std::getenv("VMLEDGER_SOURCE_DIR");
  EXPECT_NE(source_dir, nullptr);
  std::ifstream file(std::string(source_dir ? source_dir : ".") + "/tests/testdata/" + name);
  EXPECT_TRUE(file) << name;
  std::stringstream text;
  text << file.rdbuf();
  return text.str();
}

// The body of the dump of an event that holds nothing: every key with its empty value.
const std::string kEmptyEventBody =
    "[PrettyPrint] 09-14-2024 02:01:51 -- [\n"
    "\t{\n"
    "\t\t\"cloudEvent\": {\n"
    "\t\t\t\"id\": \"\",\n"
    "\t\t\t\"specversion\": \"\",\n"
    "\t\t\t\"source\": \"\",\n"
    "\t\t\t\"type\": \"\",\n"
    "\t\t\t\"time\": \"\",\n"
    "\t\t\t\"data\": {\n"
    "\t\t\t\t\"ChainId\": 0,\n"
    "\t\t\t\t\"ChangeTag\": \"\",\n"
    "\t\t\t\t\"ComputeResource\": {\n"
    "\t\t\t\t\t\"ComputeResource\": {\n"
    "\t\t\t\t\t\t\"Type\": \"\",\n"
    "\t\t\t\t\t\t\"Value\": \"\"\n"
    "\t\t\t\t\t},\n"
    "\t\t\t\t\t\"Name\": \"\"\n"
    "\t\t\t\t},\n"
    "\t\t\t\t\"CreatedTime\": \"0001-01-01T00:00:00Z\",\n"
    "\t\t\t\t\"Datacenter\": {\n"
    "\t\t\t\t\t\"Datacenter\": {\n"
    "\t\t\t\t\t\t\"Type\": \"\",\n"
    "\t\t\t\t\t\t\"Value\": \"\"\n"
    "\t\t\t\t\t},\n"
    "\t\t\t\t\t\"Name\": \"\"\n"
    "\t\t\t\t},\n"
    "\t\t\t\t\"Ds\": null,\n"
    "\t\t\t\t\"Dvs\": null,\n"
    "\t\t\t\t\"FullFormattedMessage\": \"\",\n"
    "\t\t\t\t\"Host\": {\n"
    "\t\t\t\t\t\"Host\": {\n"
    "\t\t\t\t\t\t\"Type\": \"\",\n"
    "\t\t\t\t\t\t\"Value\": \"\"\n"
    "\t\t\t\t\t},\n"
    "\t\t\t\t\t\"Name\": \"\"\n"
    "\t\t\t\t},\n"
    "\t\t\t\t\"Key\": 0,\n"
    "\t\t\t\t\"Net\": null,\n"
    "\t\t\t\t\"SrcTemplate\": {\n"
    "\t\t\t\t\t\"Name\": \"\",\n"
    "\t\t\t\t\t\"Vm\": {\n"
    "\t\t\t\t\t\t\"Type\": \"\",\n"
    "\t\t\t\t\t\t\"Value\": \"\"\n"
    "\t\t\t\t\t}\n"
    "\t\t\t\t},\n"
    "\t\t\t\t\"Template\": false,\n"
    "\t\t\t\t\"UserName\": \"\",\n"
    "\t\t\t\t\"Vm\": {\n"
    "\t\t\t\t\t\"Name\": \"\",\n"
    "\t\t\t\t\t\"Vm\": {\n"
    "\t\t\t\t\t\t\"Type\": \"\",\n"
    "\t\t\t\t\t\t\"Value\": \"\"\n"
    "\t\t\t\t\t}\n"
    "\t\t\t\t},\n"
    "\t\t\t\t\"configSpec\": null,\n"
    "\t\t\t\t\"configChanges\": {\n"
    "\t\t\t\t\t\"modified\": \"\"\n"
    "\t\t\t\t}\n"
    "\t\t\t}\n"
    "\t\t}\n"
    "\t}\n"
    "]\n";

// Replaces the first match only, so `from` has to be long enough to pick the intended place. A
// text that is not found fails the test and comes back unchanged, which keeps a stale pattern from
// passing unnoticed.
std::string Replace(std::string text, const std::string& from, const std::string& to) {
  const auto at = text.find(from);
  EXPECT_NE(at, std::string::npos) << from;
  if (at != std::string::npos) text.replace(at, from.size(), to);
  return text;
}

TEST(PrettyPrintTest, HeadingHoldsTimestampAndCallerLocation) {
  const models::CloudEventReceived empty;
  const DumpValue values[] = {empty};
  // Taken once and passed in, so the expected file and line come from the same object that
  // FormatDump prints.
  const log::SourceLocation here = log::SourceLocation::current();
  const Dump dump = FormatDump(FixedTime(), here, values);
  EXPECT_EQ(dump.heading(), "\n[PrettyPrint] 09-14-2024 02:01:51 -- " + std::string(here.file_name()) + ":" +
                              std::to_string(here.line()) + "\n");
  // The path as the build records it, relative to the source tree.
  EXPECT_EQ(std::string(here.file_name()), "tests/server/handler/pretty_print_test.cpp");

  std::tm late = FixedTime();
  late.tm_mon = 11;
  late.tm_mday = 31;
  late.tm_year = 1999 - 1900;
  late.tm_hour = 23;
  late.tm_min = 59;
  late.tm_sec = 9;
  // A default location has no file or line to print: the heading ends right after the dashes and
  // their blank.
  EXPECT_EQ(FormatDump(late, log::SourceLocation(), values).heading(), "\n[PrettyPrint] 12-31-1999 23:59:09 -- \n");
}

// The fields as printf's "%02d" and "%04d" write them, at the edges of their ranges and past them.
TEST(PrettyPrintTest, HeadingTimestampAtTheEdgesOfItsFields) {
  // The year is the full one and the month counts from 0, while `want` shows the month from 1.
  struct Case {
    int year, mon, mday, hour, min, sec;
    std::string_view want;
  };
  // Widths are minimums, not limits: 10000 keeps its five digits and hour 100 its three. A sign
  // counts towards the width, so year -1 becomes -001 and minute -1 stays -1. Second 60 is printed
  // as given, not carried into the next minute.
  const Case cases[] = {
      {2000, 0, 1, 0, 0, 0, "01-01-2000 00:00:00"},
      {9999, 11, 31, 23, 59, 60, "12-31-9999 23:59:60"},
      {5, 6, 9, 10, 5, 7, "07-09-0005 10:05:07"},
      {0, 0, 1, 0, 0, 0, "01-01-0000 00:00:00"},
      {10000, 0, 1, 0, 0, 0, "01-01-10000 00:00:00"},
      {-1, 0, 1, 0, 0, 0, "01-01--001 00:00:00"},
      {2024, 0, 1, 100, -1, 0, "01-01-2024 100:-1:00"},
  };
  const models::CloudEventReceived empty;
  const DumpValue values[] = {empty};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want);
    std::tm t{};
    // std::tm counts years from 1900, so year 5 is stored as -1895 and has to come out as 0005
    // again.
    t.tm_year = c.year - 1900;
    t.tm_mon = c.mon;
    t.tm_mday = c.mday;
    t.tm_hour = c.hour;
    t.tm_min = c.min;
    t.tm_sec = c.sec;
    const Dump dump = FormatDump(t, log::SourceLocation(), values);
    const std::string prefix = "[PrettyPrint] " + std::string(c.want) + " -- ";
    EXPECT_EQ(dump.heading(), "\n" + prefix + "\n");
    // Heading and body carry the same timestamp. The rest of the body is the empty event, which
    // other tests compare in full.
    EXPECT_EQ(dump.body().substr(0, prefix.size()), prefix);
  }
}

// An empty object, a JSON null and an event with empty data decode to the same value, so a dump
// shows absent fields with their empty values and does not leave them out.
TEST(PrettyPrintTest, EmptyEvent) {
  for (const char* body : {"{}", "null", R"({"cloudEvent":{"data":{}}})"}) {
    SCOPED_TRACE(body);
    const models::CloudEventReceived event = Decode(body);
    const DumpValue values[] = {event};
    EXPECT_EQ(FormatDump(FixedTime(), log::SourceLocation(), values).body(), kEmptyEventBody);
  }
}

// A filled event keeps the key order and indentation of the empty one. The backslash in the user
// name is a single one in the value: JSON doubles it, and the C++ literal doubles it again to
// four.
TEST(PrettyPrintTest, RealisticEvent) {
  const models::CloudEventReceived event = Decode(ReadFixture("vm_created_event.json"));
  const DumpValue values[] = {event};
  EXPECT_EQ(FormatDump(FixedTime(), log::SourceLocation(), values).body(),
      "[PrettyPrint] 09-14-2024 02:01:51 -- [\n"
      "\t{\n"
      "\t\t\"cloudEvent\": {\n"
      "\t\t\t\"id\": \"8f0d4c52-6b1e-4a3e-9d7c-2b9e5a1f3c44\",\n"
      "\t\t\t\"specversion\": \"1.0\",\n"
      "\t\t\t\"source\": \"https://vcenter01.lab.example/sdk\",\n"
      "\t\t\t\"type\": \"com.vmware.vsphere.VmCreatedEvent.v0\",\n"
      "\t\t\t\"time\": \"2024-09-14T02:01:51.123456Z\",\n"
      "\t\t\t\"data\": {\n"
      "\t\t\t\t\"ChainId\": 8412329,\n"
      "\t\t\t\t\"ChangeTag\": \"\",\n"
      "\t\t\t\t\"ComputeResource\": {\n"
      "\t\t\t\t\t\"ComputeResource\": {\n"
      "\t\t\t\t\t\t\"Type\": \"ClusterComputeResource\",\n"
      "\t\t\t\t\t\t\"Value\": \"domain-c8\"\n"
      "\t\t\t\t\t},\n"
      "\t\t\t\t\t\"Name\": \"Cluster-01\"\n"
      "\t\t\t\t},\n"
      "\t\t\t\t\"CreatedTime\": \"2024-09-14T02:01:50.9875Z\",\n"
      "\t\t\t\t\"Datacenter\": {\n"
      "\t\t\t\t\t\"Datacenter\": {\n"
      "\t\t\t\t\t\t\"Type\": \"Datacenter\",\n"
      "\t\t\t\t\t\t\"Value\": \"datacenter-3\"\n"
      "\t\t\t\t\t},\n"
      "\t\t\t\t\t\"Name\": \"DC-Lab\"\n"
      "\t\t\t\t},\n"
      "\t\t\t\t\"Ds\": null,\n"
      "\t\t\t\t\"Dvs\": null,\n"
      "\t\t\t\t\"FullFormattedMessage\": \"Created virtual machine web-01 on esx01.lab.example in DC-Lab\",\n"
      "\t\t\t\t\"Host\": {\n"
      "\t\t\t\t\t\"Host\": {\n"
      "\t\t\t\t\t\t\"Type\": \"HostSystem\",\n"
      "\t\t\t\t\t\t\"Value\": \"host-12\"\n"
      "\t\t\t\t\t},\n"
      "\t\t\t\t\t\"Name\": \"esx01.lab.example\"\n"
      "\t\t\t\t},\n"
      "\t\t\t\t\"Key\": 8412331,\n"
      "\t\t\t\t\"Net\": null,\n"
      "\t\t\t\t\"SrcTemplate\": {\n"
      "\t\t\t\t\t\"Name\": \"tpl-ubuntu-22.04\",\n"
      "\t\t\t\t\t\"Vm\": {\n"
      "\t\t\t\t\t\t\"Type\": \"VirtualMachine\",\n"
      "\t\t\t\t\t\t\"Value\": \"vm-101\"\n"
      "\t\t\t\t\t}\n"
      "\t\t\t\t},\n"
      "\t\t\t\t\"Template\": false,\n"
      "\t\t\t\t\"UserName\": \"VSPHERE.LOCAL\\\\svc-deploy\",\n"
      "\t\t\t\t\"Vm\": {\n"
      "\t\t\t\t\t\"Name\": \"web-01\",\n"
      "\t\t\t\t\t\"Vm\": {\n"
      "\t\t\t\t\t\t\"Type\": \"VirtualMachine\",\n"
      "\t\t\t\t\t\t\"Value\": \"vm-1042\"\n"
      "\t\t\t\t\t}\n"
      "\t\t\t\t},\n"
      "\t\t\t\t\"configSpec\": null,\n"
      "\t\t\t\t\"configChanges\": {\n"
      "\t\t\t\t\t\"modified\": \"\"\n"
      "\t\t\t\t}\n"
      "\t\t\t}\n"
      "\t\t}\n"
      "\t}\n"
      "]\n");
}

TEST(PrettyPrintTest, TextsAreEscapedWithHtmlCharacters) {
  const models::CloudEventReceived event =
      Decode(R"({"cloudEvent":{"id":"<&>","data":{"UserName":"a\"b\\c\n\u0001\u2028","Vm":{"Name":"caf\u00e9"}}}})");
  const DumpValue values[] = {event};
  // The raw string holds the backslashes just as the dump prints them.
  std::string want = Replace(kEmptyEventBody, "\"id\": \"\"", R"("id": "\u003c\u0026\u003e")");
  want = Replace(want, "\"UserName\": \"\"", R"("UserName": "a\"b\\c\n\u0001\u2028")");
  // An empty Name occurs several times in the text, and SrcTemplate has the same Name and Vm pair.
  // Running the pattern on to configSpec makes it match the event's own Vm.
  want = Replace(want, "\"Name\": \"\",\n\t\t\t\t\t\"Vm\": {\n\t\t\t\t\t\t\"Type\": \"\",\n\t\t\t\t\t\t\"Value\": \"\"\n\t\t\t\t\t}\n\t\t\t\t},\n\t\t\t\t\"configSpec\"",
                 "\"Name\": \"caf\xC3\xA9\",\n\t\t\t\t\t\"Vm\": {\n\t\t\t\t\t\t\"Type\": \"\",\n\t\t\t\t\t\t\"Value\": \"\"\n\t\t\t\t\t}\n\t\t\t\t},\n\t\t\t\t\"configSpec\"");
  EXPECT_EQ(FormatDump(FixedTime(), log::SourceLocation(), values).body(), want);
}

// Free-form parts are decoded and written anew, not copied from the input. Keys come out sorted,
// so a precedes z, and the second a replaces the first, object and all. Numbers take their
// shortest form: 1.50 becomes 1.5 and 1e21 becomes 1e+21, while -0 keeps its sign.
TEST(PrettyPrintTest, FreeFormValuesAsDecoded) {
  const models::CloudEventReceived event = Decode(
      R"({"cloudEvent":{"data":{"Ds":{"z":[1.50,-0,1e21],"a":{"<":true},"a":null},"configSpec":12345678901234567890}}})");
  const DumpValue values[] = {event};
  std::string want = Replace(kEmptyEventBody, "\"Ds\": null",
                             "\"Ds\": {\n\t\t\t\t\t\"a\": null,\n\t\t\t\t\t\"z\": [\n\t\t\t\t\t\t1.5,\n"
                             "\t\t\t\t\t\t-0,\n\t\t\t\t\t\t1e+21\n\t\t\t\t\t]\n\t\t\t\t}");
  // The integer is too large for a double to hold exactly. It is printed with the shortest digits
  // that give the same double, filled up with zeros, so the final 890 is lost.
  want = Replace(want, "\"configSpec\": null", "\"configSpec\": 12345678901234567000");
  EXPECT_EQ(FormatDump(FixedTime(), log::SourceLocation(), values).body(), want);
}

TEST(PrettyPrintTest, TwoValuesAreALabelAndOneJson) {
  // With exactly two values and text in front, the first is a label printed raw, brackets
  // included, and the second is JSON on the same line with its brackets escaped.
  const DumpValue values[] = {"label <x>", "<v>"};
  EXPECT_EQ(FormatDump(FixedTime(), log::SourceLocation(), values).body(),
            "[PrettyPrint] 09-14-2024 02:01:51 -- label <x>: \"\\u003cv\\u003e\"\n");
  // Three texts are no longer a label and a value: they become one array, as a single value does.
  const DumpValue three[] = {"a", "b", "c"};
  EXPECT_EQ(FormatDump(FixedTime(), log::SourceLocation(), three).body(),
            "[PrettyPrint] 09-14-2024 02:01:51 -- [\n\t\"a\",\n\t\"b\",\n\t\"c\"\n]\n");
  // No values still give a complete line with an empty array.
  EXPECT_EQ(FormatDump(FixedTime(), log::SourceLocation(), {}).body(), "[PrettyPrint] 09-14-2024 02:01:51 -- []\n");
}

TEST(PrettyPrintTest, WritesHeadingAndBodyThroughTheConsoleInOneCall) {
  std::vector<std::string> pieces;
  // Replaces the clock and the output, so the result does not depend on the time of the run and
  // each write is kept as a separate piece.
  const Console console{.local_time = FixedTime, .write = [&](std::string_view p) { pieces.emplace_back(p); }};
  const DumpValue values[] = {"x"};
  // Has to stay on the line directly above the call: prettyPrint reports its caller's line, and
  // anything put between the two makes the number wrong.
  const unsigned line = __LINE__ + 1;
  prettyPrint(console, values);
  // One piece means that heading and body were handed over in a single write, with no gap for
  // other output between them.
  ASSERT_EQ(pieces.size(), 1u);
  EXPECT_EQ(pieces[0], "\n[PrettyPrint] 09-14-2024 02:01:51 -- tests/server/handler/pretty_print_test.cpp:" +
                           std::to_string(line) + "\n[PrettyPrint] 09-14-2024 02:01:51 -- [\n\t\"x\"\n]\n");
}

}  // namespace
}  // namespace vmledger::server::handler
