/*
 * Posts headers and a body to the CloudEvents parser and checks the outcome, which is either a
 * message of events or a refusal with an HTTP status and a text. Binary, structured and batched
 * mode are covered first, with their refusals and a comparison against the wrapped intake. The
 * later tests build the same machine event for two router generations in two JSON key styles and
 * in XML, then check its class, kind, machine and carried values. The builders at the top and in
 * the middle are shared, so changing a literal there moves the expectations of several tests.
 */
#include "server/models/cloudevents_binding.h"

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/json/decode.h"
#include "platform/json/encode.h"
#include "platform/json/indented_writer.h"

namespace vmledger::server::models {
namespace {

using Headers = std::vector<HeaderField>;

// The attribute headers of a valid binary-mode event, with `extra` after them.
Headers Binary(Headers extra = {}) {
  Headers h{{"ce-specversion", "1.0"}, {"ce-id", "id-1"}, {"ce-source", "https://vc/sdk"},
            {"ce-type", "com.vmware.vsphere.VmCreatedEvent.v0"}, {"Content-Type", "application/json"}};
  // Extras are appended and do not replace a header of the same name. Binary({{"CE-ID", "id-2"}})
  // therefore carries two id headers, which is what the "given more than once" refusal needs.
  h.insert(h.end(), extra.begin(), extra.end());
  return h;
}

// The content type alone selects the mode, so these lists carry no ce- headers: the attributes
// come from the JSON body.
const Headers kStructured{{"Content-Type", "application/cloudevents+json"}};
const Headers kBatch{{"Content-Type", "application/cloudevents-batch+json"}};

constexpr std::string_view kData = R"({"Key":7,"Vm":{"Name":"web-01","Vm":{"Value":"vm-42"}}})";

// A structured event: the valid attributes followed by `members` (raw JSON members).
std::string Structured(std::string_view members = R"("data":{"Key":7})") {
  // The members follow a comma, so an empty argument would give invalid JSON. They may repeat an
  // attribute: the later of two equal keys wins, so Structured(R"("id":"b","data":{})") is an
  // event with id "b" and not "id-1".
  return R"({"specversion":"1.0","id":"id-1","source":"https://vc/sdk","type":"t",)" + std::string(members) + "}";
}

// Unwraps a result the test expects to be good. On a refusal it records a failure and returns a
// message with no events, so callers assert the number of events before they index into them.
BindingMessage Accepted(BindingResult result) {
  if (const auto* refused = std::get_if<BindingRefusal>(&result)) {
    // Non-fatal, because the fatal macros return without a value and so cannot be used in a
    // function that returns one.
    ADD_FAILURE() << "refused " << refused->status << ": " << refused->message;
    return {};
  }
  return std::get<BindingMessage>(std::move(result));
}

// Wraps the event again because the writer takes the whole received model. Comparing two dumps
// compares the fields it writes in one step and shows the differing lines on failure.
std::string Dump(const Event& e) {
  std::string out;
  platform::json::IndentedWriter w(out);
  WriteJson(CloudEventReceived{.CloudEvent = e}, w);
  return out;
}

// Turns a parsed value back into text that can be posted. The indentation is plain JSON white
// space, so the result still parses.
std::string Json(const platform::json::Value& v) {
  std::string out;
  platform::json::IndentedWriter w(out);
  w.Write(v);
  return out;
}

// The rows vary the headers and share one body, so the checks on Key, name and machine id are the
// same throughout: no header form may change how the data is read.
TEST(CloudEventsBindingTest, BinaryModeReadsTheAttributeHeadersAndTheBodyAsData) {
  struct Case {
    std::string name;
    Headers headers;
    std::string want_id, want_source, want_time;
  };
  // Header names match in any case, and a missing Content-Type counts as JSON. Attribute values
  // are percent-decoded: caf%C3%A9%20%25 becomes the two UTF-8 bytes of é between "caf" and a
  // space, then a percent sign. The ce-partitionkey value %%% would be a bad escape in a known
  // attribute, so its acceptance shows that extension headers are not decoded.
  const Case cases[] = {
      {"as the router sends them", Binary({{"ce-time", "2024-09-14T02:01:51.5Z"}, {"ce-subject", "VmCreatedEvent"}}),
       "id-1", "https://vc/sdk", "2024-09-14T02:01:51.5Z"},
      {"names in other cases",
       {{"CE-SPECVERSION", "1.0"}, {"Ce-Id", "id-2"}, {"cE-sOuRcE", "s"}, {"Ce-Type", "t"},
        {"CONTENT-TYPE", "application/json"}},
       "id-2", "s", ""},
      {"no Content-Type is JSON", {{"ce-specversion", "1.0"}, {"ce-id", "i"}, {"ce-source", "s"}, {"ce-type", "t"}},
       "i", "s", ""},
      {"+json type with a charset",
       {{"ce-specversion", "1.0"}, {"ce-id", "i"}, {"ce-source", "s"}, {"ce-type", "t"},
        {"Content-Type", "Application/Vnd.Vmware.Event+JSON ; charset=utf-8"}},
       "i", "s", ""},
      {"percent-decoded values",
       {{"ce-specversion", "1.0"}, {"ce-id", "caf%C3%A9%20%25"}, {"ce-source", "vc%2fsdk"}, {"ce-type", "t"}},
       "caf\xC3\xA9 %", "vc/sdk", ""},
      {"extensions and a datacontenttype header read past",
       Binary({{"ce-datacontenttype", "text/plain"}, {"ce-partitionkey", "%%%"}}), "id-1", "https://vc/sdk", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const BindingMessage m = Accepted(ParseCloudEvents(c.headers, kData));
    // Fatal, since a refusal comes back from Accepted as a message without events and the next
    // lines read the first one.
    ASSERT_EQ(m.events.size(), 1u);
    EXPECT_EQ(m.mode, BindingMode::kBinary);
    const Event& e = m.events[0].event;
    EXPECT_EQ(e.ID, c.want_id);
    EXPECT_EQ(e.Source, c.want_source);
    EXPECT_EQ(e.Specversion, "1.0");
    // The time stays the text of the header, and is empty when the header is absent.
    EXPECT_EQ(e.Time, c.want_time);
    EXPECT_EQ(e.Data.Key, 7);
    EXPECT_EQ(e.Data.VM.Name, "web-01");
    EXPECT_EQ(e.Data.VM.VM.Value, "vm-42");
  }
}

// Three separate blocks, so that each trace ends with its own case.
TEST(CloudEventsBindingTest, StructuredAndBatchedModesReadTheJsonEventFormat) {
  {
    SCOPED_TRACE("structured, with a charset, extensions and a null datacontenttype");
    // In structured mode the body decides: the ce-id header is passed over and the id is "id-1".
    // The unknown member ext is skipped even though it is a number, and a null datacontenttype
    // counts as absent, so the data is read as JSON.
    const BindingMessage m = Accepted(ParseCloudEvents(
        Headers{{"content-type", "application/cloudevents+json; charset=UTF-8"}, {"ce-id", "header ignored"}},
        Structured(R"("time":"2024-09-14T04:01:51+02:00","subject":"web-01","ext":5,)"
                   R"("datacontenttype":null,"data":{"ChainId":-3})")));
    ASSERT_EQ(m.events.size(), 1u);
    EXPECT_EQ(m.mode, BindingMode::kStructured);
    EXPECT_EQ(m.events[0].event.ID, "id-1");
    EXPECT_EQ(m.events[0].event.Type, "t");
    EXPECT_EQ(m.events[0].event.Time, "2024-09-14T04:01:51+02:00");
    EXPECT_EQ(m.events[0].event.Data.ChainID, -3);
  }
  {
    SCOPED_TRACE("empty batch");
    // A batch with no events is a valid message and not a refusal, with or without white space in
    // the brackets.
    const BindingMessage m = Accepted(ParseCloudEvents(kBatch, " [ ] "));
    EXPECT_EQ(m.mode, BindingMode::kBatched);
    EXPECT_TRUE(m.events.empty());
  }
  {
    SCOPED_TRACE("a batch keeps its order");
    // Both members begin with the id "id-1" from the builder, and the later id replaces it.
    // Distinct ids and keys make a swapped order visible.
    const std::string body = "[" + Structured(R"("id":"b","data":{"Key":2})") + "," +
                             Structured(R"("id":"c","datacontenttype":"application/json","data":{"Key":3})") + "]";
    const BindingMessage m = Accepted(ParseCloudEvents(kBatch, body));
    ASSERT_EQ(m.events.size(), 2u);
    EXPECT_EQ(m.events[0].event.ID, "b");
    EXPECT_EQ(m.events[0].event.Data.Key, 2);
    EXPECT_EQ(m.events[1].event.ID, "c");
    EXPECT_EQ(m.events[1].event.Data.Key, 3);
  }
}

// Status 415 marks a content type or data form the service does not read, and 400 marks a request
// that is malformed or incomplete. The texts are compared in full, so rewording a message in the
// parser means changing its row here.
TEST(CloudEventsBindingTest, Refusals) {
  struct Case {
    std::string name;
    Headers headers;
    std::string body;
    int status;
    std::string message;  // the whole message, or its beginning when it ends in "..."
  };
  // The body column is a std::string, and a string_view does not convert to one implicitly.
  const std::string data(kData);
  // Several rows also fix the order of checks. The text/plain row with ce-specversion lacks an id,
  // source and type yet gets 415, so the content type is judged before the required attributes.
  // The %FF row lacks source and type yet reports the bad header, so decoding comes before them
  // too. Attribute names in a JSON event are exact, so "ID" is no id, while keys inside data match
  // in any case: "key" is reported as data.Key. In a batch, the first bad event is named by its
  // zero-based index.
  const Case cases[] = {
      // What kind of request it is.
      {"no ce-specversion", {{"Content-Type", "application/json"}}, "{}", 400,
       "not a CloudEvent: no ce-specversion header (binary mode) and Content-Type is neither "
       "application/cloudevents+json nor application/cloudevents-batch+json"},
      {"neither mode's type", {{"Content-Type", "text/plain"}}, "x", 415,
       "Content-Type \"text/plain\" is neither application/cloudevents+json, application/cloudevents-batch+json nor "
       "JSON data with ce- headers (binary mode)"},
      {"another event format", {{"Content-Type", "application/cloudevents+xml"}, {"ce-specversion", "1.0"}}, "<e/>",
       415, "Content-Type \"application/cloudevents+xml\": only the JSON event format is supported..."},
      // Binary mode.
      {"specversion 0.3", {{"ce-specversion", "0.3"}, {"ce-id", "i"}, {"ce-source", "s"}, {"ce-type", "t"}}, data, 400,
       "specversion: must be \"1.0\", not \"0.3\""},
      {"empty specversion", {{"ce-specversion", ""}, {"ce-id", "i"}, {"ce-source", "s"}, {"ce-type", "t"}}, data, 400,
       "specversion: required"},
      {"no id", {{"ce-specversion", "1.0"}, {"ce-source", "s"}, {"ce-type", "t"}}, data, 400,
       "id: required and must not be empty"},
      {"empty source", {{"ce-specversion", "1.0"}, {"ce-id", "i"}, {"ce-source", ""}, {"ce-type", "t"}}, data, 400,
       "source: required and must not be empty"},
      {"no type", {{"ce-specversion", "1.0"}, {"ce-id", "i"}, {"ce-source", "s"}}, data, 400,
       "type: required and must not be empty"},
      {"time not RFC 3339", Binary({{"ce-time", "2024-09-14 02:01:51"}}), data, 400,
       "time: \"2024-09-14 02:01:51\" is not an RFC 3339 date-time"},
      {"bad percent escape", Binary({{"Ce-Time", "%2"}}), data, 400,
       "ce-time header: \"%\" not followed by two hex digits"},
      {"percent-decoded not UTF-8", {{"ce-specversion", "1.0"}, {"ce-id", "%FF"}}, data, 400,
       "ce-id header: not UTF-8 once percent-decoded"},
      {"an attribute header twice", Binary({{"CE-ID", "id-2"}}), data, 400, "ce-id header: given more than once"},
      {"text data", {{"ce-specversion", "1.0"}, {"Content-Type", "text/plain"}}, "hello", 415,
       "Content-Type \"text/plain\" is neither JSON nor XML: this service reads JSON data (application/json or a "
       "+json type) or XML data (application/xml, text/xml or a +xml type)"},
      {"empty body", Binary(), " \r\n", 400, "data: required"},
      {"array data", Binary(), "[]", 400, "data: must be a JSON object, found an array"},
      {"null data", Binary(), "null", 400, "data: must be a JSON object, found null"},
      {"body not JSON", Binary(), "{\"Key\":", 400, "data: the body is not JSON: ..."},
      {"ChainId quoted", Binary(), R"({"ChainId":"5"})", 400, "data.ChainId: expected a 64-bit integer, found a text"},
      {"Key with a fraction", Binary(), R"({"Key":1.5})", 400,
       "data.Key: expected a 64-bit integer, found the number 1.5"},
      {"Key beyond 64 bits", Binary(), R"({"key":9223372036854775808})", 400,
       "data.Key: expected a 64-bit integer, found the number 9223372036854775808"},
      {"Template a text", Binary(), R"({"Template":"yes"})", 400, "data.Template: expected..."},
      {"CreatedTime not RFC 3339", Binary(), R"({"CreatedTime":"today"})", 400,
       "data.CreatedTime: \"today\" is not an RFC 3339 date-time"},
      // Structured mode.
      {"structured body not JSON", kStructured, "{", 400, "body: not a JSON event: ..."},
      {"structured body an array", kStructured, "[" + Structured() + "]", 400,
       "body: must be a JSON object, found an array"},
      {"id a number", kStructured, Structured(R"("id":5,"data":{})"), 400, "id: expected a text, found a number"},
      {"attribute names are exact", kStructured, R"({"specversion":"1.0","ID":"i","source":"s","type":"t","data":{}})",
       400, "id: required and must not be empty"},
      {"no specversion", kStructured, R"({"id":"i","source":"s","type":"t","data":{}})", 400, "specversion: required"},
      {"datacontenttype neither JSON nor XML", kStructured, Structured(R"("datacontenttype":"text/plain","data":{})"),
       400,
       "datacontenttype: must be application/json, application/xml, text/xml or a +json or +xml type, not "
       "\"text/plain\""},
      {"XML data not a text", kStructured, Structured(R"("datacontenttype":"text/xml","data":{})"), 400,
       "data: must be a text holding the XML document, found an object"},
      {"data_base64", kStructured, Structured(R"("data_base64":"e30=")"), 415,
       "data_base64: this service reads JSON or XML data only"},
      {"no data", kStructured, Structured(R"("subject":"x")"), 400, "data: required"},
      {"null data", kStructured, Structured(R"("data":null)"), 400, "data: required"},
      {"data a text", kStructured, Structured(R"("data":"{}")"), 400, "data: must be a JSON object, found a text"},
      {"data of the wrong kind inside", kStructured, Structured(R"("data":{"Vm":{"Name":1}})"), 400,
       "data.Vm.Name: expected a text, found a number"},
      // Batched mode.
      {"batch an object", kBatch, Structured(), 400, "body: a batch must be a JSON array, found an object"},
      {"batch not JSON", kBatch, "[", 400, "body: not a JSON batch: ..."},
      {"batch member a number", kBatch, "[1]", 400, "event 0: must be a JSON object, found a number"},
      {"second event invalid", kBatch, "[" + Structured() + "," + Structured(R"("id":"","data":{})") + "]", 400,
       "event 1: id: required and must not be empty"},
      {"the first bad one is named", kBatch,
       "[" + Structured() + "," + Structured(R"("data":{"Key":"x"})") + "," + Structured(R"("id":"")") + "]", 400,
       "event 1: data.Key: expected a 64-bit integer, found a text"},
      {"batch with data_base64", kBatch, "[" + Structured(R"("data_base64":"e30=")") + "]", 415,
       "event 0: data_base64: this service reads JSON or XML data only"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Kept in a named variable because the pointer taken from it on the next line points inside
    // it.
    const BindingResult result = ParseCloudEvents(c.headers, c.body);
    const auto* refused = std::get_if<BindingRefusal>(&result);
    ASSERT_NE(refused, nullptr) << "accepted";
    EXPECT_EQ(refused->status, c.status);
    // Rows ending in three dots leave out the tail, such as the JSON parser's own wording. The
    // ends_with test also guarantees at least three characters, so the subtraction cannot wrap
    // around.
    if (c.message.ends_with("...")) {
      EXPECT_TRUE(refused->message.starts_with(c.message.substr(0, c.message.size() - 3))) << refused->message;
    } else {
      EXPECT_EQ(refused->message, c.message);
    }
  }
}

// Every mode decodes an event exactly as the wrapped intake decodes the same event.
TEST(CloudEventsBindingTest, EveryModeDecodesTheEventAsTheWrappedIntakeDoes) {
  const char* source_dir = std::getenv("VMLEDGER_SOURCE_DIR");
  ASSERT_NE(source_dir, nullptr);
  std::ifstream file(std::string(source_dir) + "/tests/testdata/vm_created_event.json");
  ASSERT_TRUE(file) << "fixture missing";
  std::stringstream wrapped;
  wrapped << file.rdbuf();
  // The reference result: the wrapped decoder reads the fixture unchanged, and the three modes
  // below are measured against it.
  auto want = DecodeCloudEventReceived(wrapped.str());
  ASSERT_TRUE(want.ok()) << want.error().message();
  const Event& w = want->CloudEvent;

  // The structured body is the wrapped body's inner object, binary mode's body its data.
  auto document = platform::json::Parse(wrapped.str());
  ASSERT_TRUE(document.ok());
  // Relies on cloudEvent being the first member of the fixture's top-level object. The reference,
  // like the data pointer below, points into the parsed document, which has to stay alive until
  // both have been written out.
  const platform::json::Value& inner = document->if_object()->front().second;
  const platform::json::Value* data = nullptr;
  // Bound by reference, so the address taken is that of the value in the document and not of a
  // loop copy.
  for (const auto& [key, value] : *inner.if_object()) {
    if (key == "data") data = &value;
  }
  ASSERT_NE(data, nullptr);
  const std::string structured = Json(inner);

  // The attributes are sent as they are, without percent-encoding, so a fixture value containing a
  // percent sign would be decoded or refused and the comparison would fail.
  const Headers binary_headers{{"Ce-Specversion", w.Specversion}, {"Ce-Id", w.ID}, {"Ce-Source", w.Source},
                               {"Ce-Type", w.Type}, {"Ce-Time", w.Time}, {"Ce-Subject", "VmCreatedEvent"},
                               {"Content-Type", "application/json"}};
  const BindingMessage b = Accepted(ParseCloudEvents(binary_headers, Json(*data)));
  const BindingMessage s = Accepted(ParseCloudEvents(kStructured, structured));
  // The same event twice: its second copy is compared below, which shows that decoding does not
  // stop after the first and that a repeated id within a batch is not refused here.
  const BindingMessage batch = Accepted(ParseCloudEvents(kBatch, "[" + structured + "," + structured + "]"));
  ASSERT_EQ(b.events.size(), 1u);
  ASSERT_EQ(s.events.size(), 1u);
  ASSERT_EQ(batch.events.size(), 2u);
  EXPECT_EQ(Dump(b.events[0].event), Dump(w));
  EXPECT_EQ(Dump(s.events[0].event), Dump(w));
  EXPECT_EQ(Dump(batch.events[1].event), Dump(w));
  // A fixed value beside the comparisons, because two equally empty events would also have equal
  // dumps.
  EXPECT_EQ(b.events[0].event.Data.VM.VM.Value, "vm-1042");
}

// ---- the classes of a machine's life, as both router generations post them ----

enum class Generation { kCurrent, kOlder };
// Key style matters for JSON alone, so XML has a single form.
enum class Encoding { kJsonGoKeys, kJsonCamelKeys, kXml };

// One row of the table below: a class name, the kind it must be sorted into and the values it must
// yield.
struct LifeClass {
  std::string event_class;
  EventKind kind;
  CarriedValues carried;  // what the event's own fields give
};

// The class-specific fields of a JSON event, in Go-style keys; camel-cased for the other style.
std::string JsonExtras(const std::string& event_class, bool camel) {
  // Lowers just the first letter, so "NumCPUs" becomes "numCPUs" and "MemoryMB" becomes
  // "memoryMB". The arithmetic needs a key that starts with an ASCII capital.
  const auto k = [camel](std::string key) {
    if (camel) key[0] = static_cast<char>(key[0] - 'A' + 'a');
    return "\"" + key + "\"";
  };
  // The fragments start with a comma because they are appended after the Vm member. The null
  // ConfigChanges checks that a null object does not disturb reading the event.
  if (event_class == "VmReconfiguredEvent") {
    return "," + k("ConfigSpec") + ":{" + k("NumCPUs") + ":4," + k("MemoryMB") + ":8192," + k("Annotation") +
           ":\"x\"}," + k("ConfigChanges") + ":null";
  }
  if (event_class == "VmRenamedEvent") return "," + k("OldName") + ":\"web-01\"," + k("NewName") + ":\"web-02\"";
  // The source machine is vm-7 while the event's own machine is vm-42, so a decoder that picked
  // the wrong one would fail the machine check.
  if (event_class == "VmClonedEvent") {
    return "," + k("SourceVm") + ":{" + k("Name") + ":\"tpl\"," + k("Vm") + ":{" + k("Value") + ":\"vm-7\"}}";
  }
  if (event_class == "VmRelocatedEvent" || event_class == "VmMigratedEvent" || event_class == "DrsVmMigratedEvent") {
    return "," + k("SourceHost") + ":{" + k("Name") + ":\"esx-1\"," + k("Host") + ":{" + k("Value") + ":\"host-9\"}}";
  }
  if (event_class == "VmResourcePoolMovedEvent") {
    return "," + k("OldParent") + ":{" + k("Name") + ":\"Resources\"}," + k("NewParent") + ":{" + k("Name") +
           ":\"Gold\"}";
  }
  // No leading comma either, so the event stays valid JSON for classes without fields of their
  // own.
  return "";
}

// The fields common to the classes, written out once per key style. Both literals must hold the
// same values, since one set of expectations serves both, and the XML builder has to agree with
// them too.
std::string JsonEvent(const std::string& event_class, bool camel) {
  if (!camel) {
    return R"({"Key":9001,"ChainId":9000,"CreatedTime":"2024-09-14T02:01:51.5Z","UserName":"VSPHERE.LOCAL\\admin",)"
           R"("Datacenter":{"Name":"DC0","Datacenter":{"Type":"Datacenter","Value":"datacenter-2"}},)"
           R"("Vm":{"Name":"web-01","Vm":{"Type":"VirtualMachine","Value":"vm-42"}})" +
           JsonExtras(event_class, false) + "}";
  }
  return R"({"key":9001,"chainId":9000,"createdTime":"2024-09-14T02:01:51.5Z","userName":"VSPHERE.LOCAL\\admin",)"
         R"("datacenter":{"name":"DC0","datacenter":{"type":"Datacenter","value":"datacenter-2"}},)"
         R"("vm":{"name":"web-01","vm":{"type":"VirtualMachine","value":"vm-42"}})" +
         JsonExtras(event_class, true) + "}";
}

// The same event in XML. A reference is written as an element whose text is the id and whose type
// is an attribute, where JSON has an object with Type and Value. The migration and relocation
// classes get no extra elements here, which does not matter to the test because they are expected
// to carry no values.
std::string XmlEvent(const std::string& event_class) {
  std::string extras;
  if (event_class == "VmReconfiguredEvent") {
    extras = R"(<configSpec><numCPUs>4</numCPUs><memoryMB>8192</memoryMB><annotation>x</annotation></configSpec>)";
  } else if (event_class == "VmRenamedEvent") {
    extras = "<oldName>web-01</oldName><newName>web-02</newName>";
  } else if (event_class == "VmClonedEvent") {
    extras = R"(<sourceVm><name>tpl</name><vm type="VirtualMachine">vm-7</vm></sourceVm>)";
  } else if (event_class == "VmResourcePoolMovedEvent") {
    extras = R"(<oldParent><name>Resources</name></oldParent><newParent><name>Gold</name></newParent>)";
  }
  return R"(<?xml version="1.0" encoding="UTF-8"?>)"
         "<" + event_class + R"( xmlns="urn:vim25" xmlns:xsi="http://www.w3.org/2001/XMLSchema-instance">)"
         "<key>9001</key><chainId>9000</chainId><createdTime>2024-09-14T02:01:51.5Z</createdTime>"
         "<userName>VSPHERE.LOCAL\\admin</userName>"
         R"(<datacenter><name>DC0</name><datacenter type="Datacenter">datacenter-2</datacenter></datacenter>)"
         R"(<vm><name>web-01</name><vm type="VirtualMachine">vm-42</vm></vm>)" +
         extras + "</" + event_class + ">";
}

// The headers of a binary-mode post as `generation` sends an event of `event_class`.
Headers RouterHeaders(Generation generation, const std::string& event_class, Encoding encoding) {
  Headers h{{"ce-specversion", "1.0"}, {"ce-source", "https://vc.example.com/sdk"}};
  // The generations put the class in different places. The current one has it inside ce-type, as
  // in com.vmware.vsphere.VmRenamedEvent.v0, while the older one sends one fixed type and names
  // the class in ce-subject.
  if (generation == Generation::kCurrent) {
    h.insert(h.end(), {{"ce-id", "9001"}, {"ce-type", "com.vmware.vsphere." + event_class + ".v0"},
                       {"ce-eventclass", "event"}, {"ce-vsphereapiversion", "8.0.2.0"}});
  } else {
    h.insert(h.end(), {{"ce-id", "5f0e1c2a-7d1b-4f57-9c1e-3a2b1c0d9e8f"},
                       {"ce-type", "com.vmware.event.router/event"}, {"ce-subject", event_class}});
  }
  // Has to stay the last header: the XML test at the end swaps the content type by overwriting the
  // last element.
  h.emplace_back("Content-Type", encoding == Encoding::kXml ? "application/xml" : "application/json");
  return h;
}

// Runs 11 classes by 2 generations by 3 encodings, 66 posts in total, against one set of
// expectations per class. Neither the sender's generation nor the encoding may change the result.
TEST(CloudEventsBindingTest, EveryClassOfAMachinesLifeInEveryFormGivesItsKindMachineKeyAndValues) {
  // Empty braces mean the event itself gives no new name, processor count or memory size. That
  // holds for a clone too, although its body names a source machine, and for moves, although they
  // name hosts or pools.
  const LifeClass classes[] = {
      {"VmCreatedEvent", EventKind::kCreation, {}},
      {"VmClonedEvent", EventKind::kCreation, {}},
      {"VmDeployedEvent", EventKind::kCreation, {}},
      {"VmRegisteredEvent", EventKind::kCreation, {}},
      {"VmReconfiguredEvent", EventKind::kChange, {.NewName = "", .NumCPUs = 4, .MemoryMB = 8192}},
      {"VmRenamedEvent", EventKind::kRename, {.NewName = "web-02", .NumCPUs = 0, .MemoryMB = 0}},
      {"VmMigratedEvent", EventKind::kMove, {}},
      {"DrsVmMigratedEvent", EventKind::kMove, {}},
      {"VmRelocatedEvent", EventKind::kMove, {}},
      {"VmResourcePoolMovedEvent", EventKind::kMove, {}},
      {"VmRemovedEvent", EventKind::kRemoval, {}},
  };
  const std::pair<Generation, const char*> generations[] = {{Generation::kCurrent, "current"},
                                                            {Generation::kOlder, "older"}};
  const std::pair<Encoding, const char*> encodings[] = {
      {Encoding::kJsonGoKeys, "JSON, Go keys"}, {Encoding::kJsonCamelKeys, "JSON, camelCase keys"},
      {Encoding::kXml, "XML"}};
  for (const LifeClass& c : classes) {
    for (const auto& [generation, generation_name] : generations) {
      for (const auto& [encoding, encoding_name] : encodings) {
        // The three parts together identify one post among the nested loops.
        SCOPED_TRACE(c.event_class + ", " + generation_name + " generation, " + encoding_name);
        const std::string body = encoding == Encoding::kXml ? XmlEvent(c.event_class)
                                                            : JsonEvent(c.event_class, encoding == Encoding::kJsonCamelKeys);
        const BindingMessage m = Accepted(ParseCloudEvents(RouterHeaders(generation, c.event_class, encoding), body));
        ASSERT_EQ(m.events.size(), 1u);
        const ReceivedEvent& r = m.events[0];
        EXPECT_EQ(r.classification.event_class, c.event_class);
        // Compared through their names, so that a failure prints a readable kind.
        EXPECT_EQ(EventKindName(r.classification.kind), EventKindName(c.kind));
        // For a clone this separates the new machine from its source, vm-7.
        EXPECT_EQ(r.event.Data.VM.VM.Value, "vm-42");
        EXPECT_EQ(r.event.Data.VM.Name, "web-01");
        EXPECT_EQ(r.event.Data.Key, 9001);
        EXPECT_EQ(r.event.Data.ChainID, 9000);
        // 02:01:51 UTC in seconds since 1970. The half second of the input is held apart from this
        // field, so it does not round the value up.
        EXPECT_EQ(r.event.Data.CreatedTime.unix_seconds, 1726279311);
        EXPECT_EQ(r.event.Data.Datacenter.Datacenter.Value, "datacenter-2");
        // Compares the carried values as a whole, so a rename that also reported a processor count
        // would fail.
        EXPECT_EQ(r.carried, c.carried);
      }
    }
  }
}

// Structured and batched mode carry an XML event as a JSON text, and classify by the same rules.
TEST(CloudEventsBindingTest, StructuredAndBatchedModesCarryXmlAsText) {
  std::string xml;
  // Adds the surrounding quotes and escapes the quotes and the backslash inside the XML, which is
  // why the literal below places the text after "data": without quotes of its own.
  platform::json::AppendJsonString(xml, XmlEvent("VmRenamedEvent"));
  const std::string current = R"({"specversion":"1.0","id":"9001","source":"https://vc/sdk",)"
                              R"("type":"com.vmware.vsphere.VmRenamedEvent.v0","datacontenttype":"application/xml",)"
                              R"("data":)" + xml + "}";
  // Has no datacontenttype, so its data is read as JSON, and its class comes from the subject
  // member as it does from the header in binary mode.
  const std::string older = R"({"specversion":"1.0","id":"r-1","source":"https://vc/sdk",)"
                            R"("type":"com.vmware.event.router/event","subject":"VmReconfiguredEvent",)"
                            R"("data":)" + JsonEvent("VmReconfiguredEvent", true) + "}";
  const BindingMessage s = Accepted(ParseCloudEvents(kStructured, current));
  ASSERT_EQ(s.events.size(), 1u);
  EXPECT_EQ(s.events[0].carried.NewName, "web-02");
  // Mixes both generations and both encodings in one batch, so a data format or class carried over
  // from the first event to the second would show up.
  const BindingMessage batch = Accepted(ParseCloudEvents(kBatch, "[" + older + "," + current + "]"));
  ASSERT_EQ(batch.events.size(), 2u);
  EXPECT_EQ(batch.events[0].classification.kind, EventKind::kChange);
  EXPECT_EQ(batch.events[0].carried.NumCPUs, 4);
  EXPECT_EQ(batch.events[0].subject, "VmReconfiguredEvent");
  EXPECT_EQ(batch.events[1].classification.kind, EventKind::kRename);
  EXPECT_EQ(batch.events[1].event.Data.VM.VM.Value, "vm-42");
}

// An ignored event is accepted whatever its data holds: none of it is read.
TEST(CloudEventsBindingTest, IgnoredClassesAreAcceptedWithoutReadingTheirData) {
  struct Case {
    std::string name;
    Headers headers;
    std::string body;
    std::string want_class;
  };
  // Builds current-generation headers. The content type is a parameter so that one row can post
  // XML.
  const auto current = [](const std::string& event_class, const char* content_type = "application/json") {
    return Headers{{"ce-specversion", "1.0"}, {"ce-id", "1"}, {"ce-source", "https://vc/sdk"},
                   {"ce-type", "com.vmware.vsphere." + event_class + ".v0"}, {"Content-Type", content_type}};
  };
  // Sends no Content-Type, which binary mode takes as JSON. An empty subject leaves the event
  // without a class name, and it is then ignored and not refused.
  const auto older = [](const std::string& subject) {
    return Headers{{"ce-specversion", "1.0"}, {"ce-id", "1"}, {"ce-source", "https://vc/sdk"},
                   {"ce-type", "com.vmware.event.router/event"}, {"ce-subject", subject}};
  };
  // Some bodies would be refused for a class that is read: a JSON object without its closing
  // brace, a document with a DTD and an empty body. Others name a machine and are still ignored,
  // because the class decides and not the data. The EventEx row shows that dots inside a class
  // name are kept once the prefix and .v0 are removed.
  const Case cases[] = {
      {"a login", current("UserLoginSessionEvent"), R"({"Key":1,"UserName":"svc","IpAddress":"10.0.0.1"})",
       "UserLoginSessionEvent"},
      {"a logout, older generation", older("UserLogoutSessionEvent"), R"({"Key":2})", "UserLogoutSessionEvent"},
      {"an alarm with a machine", current("AlarmStatusChangedEvent"),
       R"({"Key":3,"Vm":{"Vm":{"Value":"vm-42"}},"Alarm":{"Name":"cpu"}})", "AlarmStatusChangedEvent"},
      {"a creation in progress", current("VmBeingCreatedEvent"), R"({"Vm":{"Vm":{"Value":"vm-42"}}})",
       "VmBeingCreatedEvent"},
      {"a clone in progress names its source", older("VmBeingClonedEvent"), R"({"Vm":{"Vm":{"Value":"vm-7"}}})",
       "VmBeingClonedEvent"},
      {"a task", current("TaskEvent"), "{}", "TaskEvent"},
      {"an EventEx", current("com.vmware.vc.vm.VmStateRevertedToSnapshot"), "{}",
       "com.vmware.vc.vm.VmStateRevertedToSnapshot"},
      {"a power-on", current("VmPoweredOnEvent"), "{}", "VmPoweredOnEvent"},
      {"no class in the subject", older(""), "{}", ""},
      {"data that would be refused", current("UserLoginSessionEvent"), R"({"Key":"not a number")",
       "UserLoginSessionEvent"},
      {"XML with a DTD, never parsed", current("UserLoginSessionEvent", "application/xml"),
       "<!DOCTYPE e [<!ENTITY x SYSTEM \"file:///etc/passwd\">]><e>&x;</e>", "UserLoginSessionEvent"},
      {"no data", current("UserLogoutSessionEvent"), "", "UserLogoutSessionEvent"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const BindingMessage m = Accepted(ParseCloudEvents(c.headers, c.body));
    ASSERT_EQ(m.events.size(), 1u);
    EXPECT_EQ(m.events[0].classification.kind, EventKind::kIgnored);
    EXPECT_EQ(m.events[0].classification.event_class, c.want_class);
    // An ignored event must say why it was ignored, whatever its class.
    EXPECT_FALSE(m.events[0].classification.reason.empty());
    // The login, logout and alarm rows send keys 1, 2 and 3, so a zero here means the body was
    // left alone.
    EXPECT_EQ(m.events[0].event.Data.Key, 0);  // not read
  }
}

TEST(CloudEventsBindingTest, AMachineKindWithoutItsMachineIsRefused) {
  // One text serves both encodings: the path keeps the model's spelling, data.Vm.Vm.Value, even
  // where the XML elements are in lower case.
  const std::string missing =
      "data.Vm.Vm.Value: required and must not be empty: a VmRemovedEvent names the virtual machine it is about";
  // JSON is paired with the current generation and XML with the older one, so the rule is checked
  // for a class taken from ce-type and for one taken from ce-subject.
  const Headers json = RouterHeaders(Generation::kCurrent, "VmRemovedEvent", Encoding::kJsonGoKeys);
  const Headers xml = RouterHeaders(Generation::kOlder, "VmRemovedEvent", Encoding::kXml);
  // Absent, null and empty machines are refused alike. In the last XML row the id element holds a
  // single blank, which counts as empty.
  const struct {
    std::string name;
    Headers headers;
    std::string body;
  } cases[] = {
      {"no Vm", json, R"({"Key":5})"},
      {"an empty machine id", json, R"({"Key":5,"Vm":{"Name":"web-01","Vm":{"Type":"VirtualMachine","Value":""}}})"},
      {"a null machine", json, R"({"Key":5,"Vm":null})"},
      {"XML without vm", xml, "<VmRemovedEvent><key>5</key></VmRemovedEvent>"},
      {"XML with an empty vm", xml, "<VmRemovedEvent><vm><name>a</name><vm type=\"VirtualMachine\"> </vm></vm></VmRemovedEvent>"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const BindingResult result = ParseCloudEvents(c.headers, c.body);
    const auto* refused = std::get_if<BindingRefusal>(&result);
    ASSERT_NE(refused, nullptr) << "accepted";
    EXPECT_EQ(refused->status, 400);
    EXPECT_EQ(refused->message, missing);
  }
  // In a batch, the index comes first.
  const BindingResult batch = ParseCloudEvents(
      kBatch, R"([{"specversion":"1.0","id":"a","source":"s","type":"com.vmware.vsphere.VmRenamedEvent.v0","data":{}}])");
  // Checked first because std::get throws when the variant holds the other alternative.
  ASSERT_NE(std::get_if<BindingRefusal>(&batch), nullptr);
  EXPECT_EQ(std::get<BindingRefusal>(batch).message,
            "event 0: data.Vm.Vm.Value: required and must not be empty: a VmRenamedEvent names the virtual machine it "
            "is about");
  // A sender of its own keeps today's creations, machine or none.
  const BindingMessage own = Accepted(ParseCloudEvents(kStructured, Structured()));
  // The builder's type "t" follows neither router form, so no class is found. Such an event counts
  // as a creation and is accepted with just a Key, while a named machine class without its machine
  // is refused.
  ASSERT_EQ(own.events.size(), 1u);
  EXPECT_EQ(own.events[0].classification.kind, EventKind::kCreation);
  EXPECT_TRUE(own.events[0].classification.event_class.empty());
}

// Uses a class whose data is read, unlike the ignored login above, where a document with a DTD is
// accepted because it is not parsed. Here the same construct has to end in a refusal.
TEST(CloudEventsBindingTest, XmlDataIsReadSafely) {
  const Headers headers = RouterHeaders(Generation::kCurrent, "VmReconfiguredEvent", Encoding::kXml);
  struct Case {
    std::string name;
    std::string body;
    std::string message;
  };
  // The entity row shows that an XML error names the element it occurred in, data.userName, and
  // quotes the reference. A blank body gives the same "data: required" as it does for JSON.
  const Case cases[] = {
      {"a DTD", "<!DOCTYPE VmReconfiguredEvent SYSTEM \"http://127.0.0.1:1/x.dtd\"><VmReconfiguredEvent/>",
       "data: a document type declaration (DTD) is refused"},
      {"an entity", "<VmReconfiguredEvent><userName>&xxe;</userName></VmReconfiguredEvent>",
       "data.userName: entity reference \"&xxe;\" refused: only the predefined entities and character references "
       "are read"},
      {"an empty body", " \n", "data: required"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const BindingResult result = ParseCloudEvents(headers, c.body);
    const auto* refused = std::get_if<BindingRefusal>(&result);
    ASSERT_NE(refused, nullptr) << "accepted";
    EXPECT_EQ(refused->status, 400);
    EXPECT_EQ(refused->message, c.message);
  }
  // Neither a charset parameter nor a vendor type ending in +xml may keep the body from being read
  // as XML.
  for (const char* type : {"text/xml; charset=utf-8", "application/vnd.vmware.event+xml"}) {
    SCOPED_TRACE(type);
    Headers h = headers;
    // Overwrites the Content-Type, which the header builder adds last.
    h.back().second = type;
    const BindingMessage m = Accepted(ParseCloudEvents(h, XmlEvent("VmReconfiguredEvent")));
    ASSERT_EQ(m.events.size(), 1u);
    // Comes from memoryMB inside configSpec, so a match shows that the XML was parsed down to its
    // nested elements and not merely accepted.
    EXPECT_EQ(m.events[0].carried.MemoryMB, 8192);
  }
}

}  // namespace
}  // namespace vmledger::server::models
