/*
 * Feeds JSON bodies to the decoder for wrapped events and checks either a decoded field or a part
 * of the error text. The two table tests share the accessors at the top, which turn a field into
 * text so that integers, booleans, date-times and free-form values fit one expected-value column.
 * Bodies are built by a helper that places raw JSON under cloudEvent.data, so a row spells out
 * just the part it is about. Two further tests cover nesting depth and a whole event from a
 * fixture, found through the VMLEDGER_SOURCE_DIR environment variable.
 */
#include "server/models/cloud_event.h"

#include <cstdlib>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

namespace vmledger::server::models {
namespace {

using Field = std::function<std::string(const CloudEventReceived&)>;

// Goes through the indented writer, so the expected texts carry its layout: a line break and one
// tab per level, with an empty array or object kept as [] or {}. Numbers come out by value, so 1e3
// is expected as 1000.
std::string FreeForm(const platform::json::Value& v) {
  std::string out;
  platform::json::IndentedWriter w(out);
  w.Write(v);
  return out;
}

// Formats the decoded date-time again, so a row checks parsing and formatting together. The text
// may differ from the input: .120+02:00 comes back as .12+02:00, and +00:00 comes back as Z. A
// field left unset prints as 0001-01-01T00:00:00Z.
std::string Created(const CloudEventReceived& e) {
  std::string out;
  AppendRfc3339(e.CloudEvent.Data.CreatedTime, out);
  return out;
}

// These accessors return text by value, so the result does not depend on the event staying alive.
// The tables that copy them are built inside the test bodies, after these namespace-scope objects
// have been initialised.
const Field kId = [](const CloudEventReceived& e) { return e.CloudEvent.ID; };
const Field kSource = [](const CloudEventReceived& e) { return e.CloudEvent.Source; };
const Field kChainId = [](const CloudEventReceived& e) { return std::to_string(e.CloudEvent.Data.ChainID); };
const Field kKey = [](const CloudEventReceived& e) { return std::to_string(e.CloudEvent.Data.Key); };
const Field kTemplate = [](const CloudEventReceived& e) { return std::string(e.CloudEvent.Data.Template ? "true" : "false"); };
const Field kVmName = [](const CloudEventReceived& e) { return e.CloudEvent.Data.VM.Name; };
// The outer VM holds the name and a nested reference, and the reference holds the id. In JSON that
// is Vm.Vm.Value, hence the doubled step here.
const Field kVmId = [](const CloudEventReceived& e) { return e.CloudEvent.Data.VM.VM.Value; };
const Field kUserName = [](const CloudEventReceived& e) { return e.CloudEvent.Data.UserName; };
const Field kModified = [](const CloudEventReceived& e) { return e.CloudEvent.Data.ConfigChanges.Modified; };
const Field kDs = [](const CloudEventReceived& e) { return FreeForm(e.CloudEvent.Data.Ds); };
const Field kConfigSpec = [](const CloudEventReceived& e) { return FreeForm(e.CloudEvent.Data.ConfigSpec); };
const Field kCreated = Created;

// Inserts the argument as raw JSON without checking it, so a row can pass a value of the wrong
// kind: Wrap("[]") gives {"cloudEvent":{"data":[]}}, which the rejected table uses.
std::string Wrap(std::string_view data) { return R"({"cloudEvent":{"data":)" + std::string(data) + "}}"; }

// Bodies the decoder must take, each checked through one accessor. A row that expects an empty
// text, 0 or false shows what a field holds when the body leaves it out or gives it as null.
TEST(DecodeCloudEventTest, AcceptedBodies) {
  struct Case {
    std::string name;
    std::string body;
    Field field;
    std::string want;
  };
  // Null leaves a typed field at the value it already had: "id":"a" followed by "id":null still
  // gives "a". Repeated keys take effect in document order even when their case differs, and a
  // second Vm object merges into the first, so the name "a" survives. ChainId is tested at both
  // ends of int64, while 9223372036854775808, one past the maximum, is accepted in the free-form
  // Ds and becomes a double, printed as 9223372036854776000.
  const Case cases[] = {
      {"empty object", "{}", kId, ""},
      {"top-level null", "null", kChainId, "0"},
      {"white space around", " \r\n\t{}\n ", kKey, "0"},
      {"null cloudEvent", R"({"cloudEvent":null})", kSource, ""},
      {"null text leaves it empty", R"({"cloudEvent":{"id":null}})", kId, ""},
      {"null integer", Wrap(R"({"ChainId":null})"), kChainId, "0"},
      {"null boolean", Wrap(R"({"Template":null})"), kTemplate, "false"},
      {"null date-time", Wrap(R"({"CreatedTime":null})"), kCreated, "0001-01-01T00:00:00Z"},
      {"null free-form", Wrap(R"({"Ds":null})"), kDs, "null"},
      {"null object", Wrap(R"({"Vm":null})"), kVmName, ""},
      {"upper-case keys", R"({"CLOUDEVENT":{"ID":"a","SOURCE":"s"}})", kId, "a"},
      {"mixed-case nested keys", Wrap(R"({"vM":{"nAmE":"web","VM":{"vAlUe":"vm-1"}}})"), kVmId, "vm-1"},
      {"lower-case key of a camel-case name", Wrap(R"({"configchanges":{"MODIFIED":"m"}})"), kModified, "m"},
      {"long s folds to s", "{\"cloudEvent\":{\"\xC5\xBFource\":\"x\"}}", kSource, "x"},
      {"Kelvin sign folds to k", Wrap("{\"\xE2\x84\xAA" "ey\":7}"), kKey, "7"},
      {"later of two equal keys wins", R"({"cloudEvent":{"id":"a","id":"b"}})", kId, "b"},
      {"later of two keys differing in case wins", R"({"cloudEvent":{"id":"a","ID":"b"}})", kId, "b"},
      {"exact key wins when last", R"({"cloudEvent":{"ID":"a","id":"b"}})", kId, "b"},
      {"a later null keeps the earlier value", R"({"cloudEvent":{"id":"a","id":null}})", kId, "a"},
      {"a repeated object adds to the first", Wrap(R"({"Vm":{"Name":"a"},"Vm":{"Vm":{"Value":"vm-2"}}})"),
       kVmName, "a"},
      {"unknown keys skipped whatever they hold", R"({"x":[1,{"y":true}],"cloudEvent":{"z":{},"id":"a"}})",
       kId, "a"},
      {"Key absent", Wrap(R"({"ChainId":5})"), kKey, "0"},
      {"ChainId at the int64 maximum", Wrap(R"({"ChainId":9223372036854775807})"), kChainId,
       "9223372036854775807"},
      {"ChainId at the int64 minimum", Wrap(R"({"ChainId":-9223372036854775808})"), kChainId,
       "-9223372036854775808"},
      {"ChainId negative zero", Wrap(R"({"ChainId":-0})"), kChainId, "0"},
      {"Template true", Wrap(R"({"Template":true})"), kTemplate, "true"},
      {"CreatedTime without fraction", Wrap(R"({"CreatedTime":"2024-09-14T02:01:51Z"})"), kCreated,
       "2024-09-14T02:01:51Z"},
      {"CreatedTime with fraction and offset", Wrap(R"({"CreatedTime":"2024-09-14T04:01:51.120+02:00"})"),
       kCreated, "2024-09-14T04:01:51.12+02:00"},
      {"CreatedTime with a negative offset", Wrap(R"({"CreatedTime":"2024-02-29T23:59:59.000000001-05:30"})"),
       kCreated, "2024-02-29T23:59:59.000000001-05:30"},
      {"CreatedTime zero offset written numerically", Wrap(R"({"CreatedTime":"2024-09-14T02:01:51+00:00"})"),
       kCreated, "2024-09-14T02:01:51Z"},
      {"invalid UTF-8 in a text", "{\"cloudEvent\":{\"id\":\"a\xFF\xFE" "b\"}}", kId,
       "a\xEF\xBF\xBD\xEF\xBF\xBD" "b"},
      {"escapes in a text", R"({"cloudEvent":{"id":"\u003c\"\\\/\u00e9\ud83d\ude00"}})", kId,
       "<\"\\/\xC3\xA9\xF0\x9F\x98\x80"},
      {"UserName with a backslash", Wrap(R"({"UserName":"VSPHERE.LOCAL\\admin"})"), kUserName,
       "VSPHERE.LOCAL\\admin"},
      {"free-form text", Wrap(R"({"Ds":"ds-1"})"), kDs, "\"ds-1\""},
      {"free-form number", Wrap(R"({"Ds":1e3})"), kDs, "1000"},
      {"free-form large integer as a double", Wrap(R"({"Ds":9223372036854775808})"), kDs,
       "9223372036854776000"},
      {"free-form boolean", Wrap(R"({"Ds":false})"), kDs, "false"},
      {"free-form array", Wrap(R"({"Ds":[1,"a",null,[]]})"), kDs, "[\n\t1,\n\t\"a\",\n\tnull,\n\t[]\n]"},
      {"free-form object sorted, last repeat kept", Wrap(R"({"configSpec":{"b":1,"a":{},"b":2}})"), kConfigSpec,
       "{\n\t\"a\": {},\n\t\"b\": 2\n}"},
      {"free-form underflow reads as zero", Wrap(R"({"Ds":1e-400})"), kDs, "0"},
  };
  for (const Case& c : cases) {
    // The rows share the same assertion lines, so without the trace a failure would not say which
    // row it came from.
    SCOPED_TRACE(c.name);
    auto event = DecodeCloudEventReceived(c.body);
    // Fatal, because the next line dereferences the result and there is no event to read after a
    // refusal. The streamed error text is evaluated just when the assertion fails, so error() is
    // not called on a good result.
    ASSERT_TRUE(event.ok()) << event.error().message();
    EXPECT_EQ(c.field(*event), c.want);
  }
}

// Bodies the decoder must refuse. For a value of the wrong kind, the error text gives the dotted
// path in the model's own spelling, then the expected kind and what was found, so these rows also
// fix the path format.
TEST(DecodeCloudEventTest, RejectedBodies) {
  struct Case {
    std::string name;
    std::string body;
    std::string error;  // a part of the error text
  };
  // Integers are judged by how they are written: 1.0 and 1e3 are whole numbers but are refused,
  // and the message quotes them unchanged. Date-times need a capital T, two-digit fields, a real
  // calendar day and an offset with a colon, so 2023-02-29 fails because 2023 is not a leap year.
  // A number too large for a double is refused even under an unknown key, while the underflow
  // 1e-400 is accepted as zero in the table above.
  const Case cases[] = {
      {"empty body", "", "invalid JSON"},
      {"white space only", "  \n", "invalid JSON"},
      {"trailing garbage", "{} x", "data after the value"},
      {"two values", "{}{}", "data after the value"},
      {"truncated", R"({"cloudEvent":{)", "invalid JSON"},
      {"top-level array", "[]", "value: expected an object, found an array"},
      {"top-level text", "\"{}\"", "value: expected an object, found a text"},
      {"cloudEvent a text", R"({"cloudEvent":"x"})", "cloudEvent: expected an object, found a text"},
      {"data an array", Wrap("[]"), "cloudEvent.data: expected an object, found an array"},
      {"number for text", R"({"cloudEvent":{"id":1}})", "cloudEvent.id: expected a text, found a number"},
      {"boolean for text", R"({"cloudEvent":{"source":true}})", "cloudEvent.source: expected a text, found a boolean"},
      {"object for text", Wrap(R"({"UserName":{}})"), "cloudEvent.data.UserName: expected a text, found an object"},
      {"number for a nested text", Wrap(R"({"Vm":{"Vm":{"Value":42}}})"),
       "cloudEvent.data.Vm.Vm.Value: expected a text, found a number"},
      {"text for a reference object", Wrap(R"({"Host":{"Host":"host-1"}})"),
       "cloudEvent.data.Host.Host: expected an object, found a text"},
      {"ChainId quoted", Wrap(R"({"ChainId":"5"})"), "cloudEvent.data.ChainId: expected a 64-bit integer, found a text"},
      {"ChainId 1.5", Wrap(R"({"ChainId":1.5})"), "cloudEvent.data.ChainId: expected a 64-bit integer, found the number 1.5"},
      {"ChainId 1.0", Wrap(R"({"ChainId":1.0})"), "found the number 1.0"},
      {"ChainId 1e3", Wrap(R"({"ChainId":1e3})"), "found the number 1e3"},
      {"ChainId 2^63", Wrap(R"({"ChainId":9223372036854775808})"), "found the number 9223372036854775808"},
      {"ChainId below int64", Wrap(R"({"ChainId":-9223372036854775809})"), "found the number -9223372036854775809"},
      {"Key a boolean", Wrap(R"({"Key":true})"), "cloudEvent.data.Key: expected a 64-bit integer, found a boolean"},
      {"Template a text", Wrap(R"({"Template":"true"})"), "cloudEvent.data.Template: expected true or false, found a text"},
      {"Template a number", Wrap(R"({"Template":1})"), "cloudEvent.data.Template: expected true or false, found a number"},
      {"CreatedTime a number", Wrap(R"({"CreatedTime":1726279311})"),
       "cloudEvent.data.CreatedTime: expected an RFC 3339 date-time text, found a number"},
      {"CreatedTime without offset", Wrap(R"({"CreatedTime":"2024-09-14T02:01:51"})"),
       "cloudEvent.data.CreatedTime: \"2024-09-14T02:01:51\" is not an RFC 3339 date-time"},
      {"CreatedTime date only", Wrap(R"({"CreatedTime":"2024-09-14"})"), "is not an RFC 3339 date-time"},
      {"CreatedTime malformed", Wrap(R"({"CreatedTime":"yesterday"})"), "is not an RFC 3339 date-time"},
      {"CreatedTime with lower-case t", Wrap(R"({"CreatedTime":"2024-09-14t02:01:51Z"})"), "is not an RFC 3339"},
      {"CreatedTime with a blank", Wrap(R"({"CreatedTime":"2024-09-14 02:01:51Z"})"), "is not an RFC 3339"},
      {"CreatedTime Feb 30", Wrap(R"({"CreatedTime":"2024-02-30T00:00:00Z"})"), "is not an RFC 3339"},
      {"CreatedTime Feb 29 of a common year", Wrap(R"({"CreatedTime":"2023-02-29T00:00:00Z"})"), "is not an RFC 3339"},
      {"CreatedTime hour 24", Wrap(R"({"CreatedTime":"2024-09-14T24:00:00Z"})"), "is not an RFC 3339"},
      {"CreatedTime second 60", Wrap(R"({"CreatedTime":"2024-09-14T23:59:60Z"})"), "is not an RFC 3339"},
      {"CreatedTime single-digit hour", Wrap(R"({"CreatedTime":"2024-09-14T2:01:51Z"})"), "is not an RFC 3339"},
      {"CreatedTime empty fraction", Wrap(R"({"CreatedTime":"2024-09-14T02:01:51.Z"})"), "is not an RFC 3339"},
      {"CreatedTime comma fraction", Wrap(R"({"CreatedTime":"2024-09-14T02:01:51,5Z"})"), "is not an RFC 3339"},
      {"CreatedTime offset hour 24", Wrap(R"({"CreatedTime":"2024-09-14T02:01:51+24:00"})"), "is not an RFC 3339"},
      {"CreatedTime offset without colon", Wrap(R"({"CreatedTime":"2024-09-14T02:01:51+0200"})"), "is not an RFC 3339"},
      {"CreatedTime empty", Wrap(R"({"CreatedTime":""})"), "is not an RFC 3339"},
      {"number beyond double in a free-form value", Wrap(R"({"Net":[1e400]})"), "out of the range of a double"},
      {"number beyond double under an unknown key", R"({"extra":-1e400})", "out of the range of a double"},
      {"the wrong kind after a good duplicate", R"({"cloudEvent":{"id":"a","id":2}})", "cloudEvent.id"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto event = DecodeCloudEventReceived(c.body);
    ASSERT_FALSE(event.ok());
    // A substring match lets a row state just the part that matters, such as "found the number
    // 1e3", and leave out the path another row already checks.
    EXPECT_NE(event.error().message().find(c.error), std::string::npos) << event.error().message();
  }
}

// Brackets the nesting limit: 1000 arrays inside Ds must decode, and 200000 must come back as an
// error instead of exhausting the call stack. The exact limit between the two is not fixed here.
TEST(DecodeCloudEventTest, DeeplyNestedFreeFormValue) {
  const std::string thousand = Wrap(R"({"Ds":)" + std::string(1000, '[') + std::string(1000, ']') + "}");
  auto event = DecodeCloudEventReceived(thousand);
  ASSERT_TRUE(event.ok()) << event.error().message();
  // Points into the decoded event, which therefore has to outlive the walk below.
  const platform::json::Value* v = &event->CloudEvent.Data.Ds;
  int depth = 0;
  while (const auto* a = v->if_array()) {
    ++depth;
    // The innermost array is empty, and front() on an empty vector is undefined, so the walk stops
    // here. The level has been counted by then, which is why 1000 opening brackets give a depth of
    // exactly 1000.
    if (a->empty()) break;
    v = &a->front();
  }
  EXPECT_EQ(depth, 1000);

  const std::string far = Wrap(R"({"Ds":)" + std::string(200000, '[') + std::string(200000, ']') + "}");
  auto rejected = DecodeCloudEventReceived(far);
  ASSERT_FALSE(rejected.ok());
  EXPECT_NE(rejected.error().message().find("too deep"), std::string::npos) << rejected.error().message();
}

TEST(DecodeCloudEventTest, RealisticVmCreatedEvent) {
  const char* source_dir = std::getenv("VMLEDGER_SOURCE_DIR");
  // Must come before the path is built, since constructing a std::string from a null pointer is
  // undefined.
  ASSERT_NE(source_dir, nullptr);
  std::ifstream file(std::string(source_dir) + "/tests/testdata/vm_created_event.json");
  // A file that failed to open would otherwise reach the decoder as an empty body and look like a
  // JSON error.
  ASSERT_TRUE(file) << "fixture missing";
  std::stringstream body;
  body << file.rdbuf();

  auto decoded = DecodeCloudEventReceived(body.str());
  ASSERT_TRUE(decoded.ok()) << decoded.error().message();
  const Event& e = decoded->CloudEvent;
  EXPECT_EQ(e.ID, "8f0d4c52-6b1e-4a3e-9d7c-2b9e5a1f3c44");
  EXPECT_EQ(e.Specversion, "1.0");
  EXPECT_EQ(e.Source, "https://vcenter01.lab.example/sdk");
  EXPECT_EQ(e.Type, "com.vmware.vsphere.VmCreatedEvent.v0");
  // Time is kept as the text that was sent, with its six fraction digits, while CreatedTime below
  // is parsed into numbers.
  EXPECT_EQ(e.Time, "2024-09-14T02:01:51.123456Z");
  EXPECT_EQ(e.Data.Key, 8412331);
  EXPECT_EQ(e.Data.ChainID, 8412329);
  // The extra parentheses keep the macro from splitting the braced initialiser at its commas. The
  // value stands for 2024-09-14T02:01:50.9875Z: whole seconds since 1970, plus 987500000
  // nanoseconds.
  EXPECT_EQ(e.Data.CreatedTime, (DateTime{.unix_seconds = 1726279310, .nanos = 987500000, .offset_seconds = 0}));
  EXPECT_EQ(e.Data.UserName, "VSPHERE.LOCAL\\svc-deploy");
  EXPECT_EQ(e.Data.Datacenter.Name, "DC-Lab");
  EXPECT_EQ(e.Data.Datacenter.Datacenter.Type, "Datacenter");
  EXPECT_EQ(e.Data.Datacenter.Datacenter.Value, "datacenter-3");
  EXPECT_EQ(e.Data.ComputeResource.Name, "Cluster-01");
  EXPECT_EQ(e.Data.ComputeResource.ComputeResource.Value, "domain-c8");
  EXPECT_EQ(e.Data.Host.Name, "esx01.lab.example");
  EXPECT_EQ(e.Data.Host.Host.Type, "HostSystem");
  EXPECT_EQ(e.Data.VM.Name, "web-01");
  EXPECT_EQ(e.Data.VM.VM.Type, "VirtualMachine");
  EXPECT_EQ(e.Data.VM.VM.Value, "vm-1042");
  EXPECT_EQ(e.Data.SrcTemplate.Name, "tpl-ubuntu-22.04");
  EXPECT_EQ(e.Data.SrcTemplate.VM.Value, "vm-101");
  EXPECT_TRUE(e.Data.Ds.is_null());
  EXPECT_FALSE(e.Data.Template);
  EXPECT_EQ(e.Data.FullFormattedMessage, "Created virtual machine web-01 on esx01.lab.example in DC-Lab");
}

}  // namespace
}  // namespace vmledger::server::models
