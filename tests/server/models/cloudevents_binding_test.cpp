#include "server/models/cloudevents_binding.h"

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/json/decode.h"
#include "platform/json/indented_writer.h"

namespace vmledger::server::models {
namespace {

using Headers = std::vector<HeaderField>;

// The attribute headers of a valid binary-mode event, with `extra` after them.
Headers Binary(Headers extra = {}) {
  Headers h{{"ce-specversion", "1.0"}, {"ce-id", "id-1"}, {"ce-source", "https://vc/sdk"},
            {"ce-type", "com.vmware.vsphere.VmCreatedEvent.v0"}, {"Content-Type", "application/json"}};
  h.insert(h.end(), extra.begin(), extra.end());
  return h;
}

const Headers kStructured{{"Content-Type", "application/cloudevents+json"}};
const Headers kBatch{{"Content-Type", "application/cloudevents-batch+json"}};

constexpr std::string_view kData = R"({"Key":7,"Vm":{"Name":"web-01","Vm":{"Value":"vm-42"}}})";

// A structured event: the valid attributes followed by `members` (raw JSON members).
std::string Structured(std::string_view members = R"("data":{"Key":7})") {
  return R"({"specversion":"1.0","id":"id-1","source":"https://vc/sdk","type":"t",)" + std::string(members) + "}";
}

BindingMessage Accepted(BindingResult result) {
  if (const auto* refused = std::get_if<BindingRefusal>(&result)) {
    ADD_FAILURE() << "refused " << refused->status << ": " << refused->message;
    return {};
  }
  return std::get<BindingMessage>(std::move(result));
}

std::string Dump(const Event& e) {
  std::string out;
  platform::json::IndentedWriter w(out);
  WriteJson(CloudEventReceived{.CloudEvent = e}, w);
  return out;
}

std::string Json(const platform::json::Value& v) {
  std::string out;
  platform::json::IndentedWriter w(out);
  w.Write(v);
  return out;
}

TEST(CloudEventsBindingTest, BinaryModeReadsTheAttributeHeadersAndTheBodyAsData) {
  struct Case {
    std::string name;
    Headers headers;
    std::string want_id, want_source, want_time;
  };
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
    ASSERT_EQ(m.events.size(), 1u);
    EXPECT_EQ(m.mode, BindingMode::kBinary);
    const Event& e = m.events[0];
    EXPECT_EQ(e.ID, c.want_id);
    EXPECT_EQ(e.Source, c.want_source);
    EXPECT_EQ(e.Specversion, "1.0");
    EXPECT_EQ(e.Time, c.want_time);
    EXPECT_EQ(e.Data.Key, 7);
    EXPECT_EQ(e.Data.VM.Name, "web-01");
    EXPECT_EQ(e.Data.VM.VM.Value, "vm-42");
  }
}

TEST(CloudEventsBindingTest, StructuredAndBatchedModesReadTheJsonEventFormat) {
  {
    SCOPED_TRACE("structured, with a charset, extensions and a null datacontenttype");
    const BindingMessage m = Accepted(ParseCloudEvents(
        Headers{{"content-type", "application/cloudevents+json; charset=UTF-8"}, {"ce-id", "header ignored"}},
        Structured(R"("time":"2024-09-14T04:01:51+02:00","subject":"VmCreatedEvent","ext":5,)"
                   R"("datacontenttype":null,"data":{"ChainId":-3})")));
    ASSERT_EQ(m.events.size(), 1u);
    EXPECT_EQ(m.mode, BindingMode::kStructured);
    EXPECT_EQ(m.events[0].ID, "id-1");
    EXPECT_EQ(m.events[0].Type, "t");
    EXPECT_EQ(m.events[0].Time, "2024-09-14T04:01:51+02:00");
    EXPECT_EQ(m.events[0].Data.ChainID, -3);
  }
  {
    SCOPED_TRACE("empty batch");
    const BindingMessage m = Accepted(ParseCloudEvents(kBatch, " [ ] "));
    EXPECT_EQ(m.mode, BindingMode::kBatched);
    EXPECT_TRUE(m.events.empty());
  }
  {
    SCOPED_TRACE("a batch keeps its order");
    const std::string body = "[" + Structured(R"("id":"b","data":{"Key":2})") + "," +
                             Structured(R"("id":"c","datacontenttype":"application/json","data":{"Key":3})") + "]";
    const BindingMessage m = Accepted(ParseCloudEvents(kBatch, body));
    ASSERT_EQ(m.events.size(), 2u);
    EXPECT_EQ(m.events[0].ID, "b");
    EXPECT_EQ(m.events[0].Data.Key, 2);
    EXPECT_EQ(m.events[1].ID, "c");
    EXPECT_EQ(m.events[1].Data.Key, 3);
  }
}

TEST(CloudEventsBindingTest, Refusals) {
  struct Case {
    std::string name;
    Headers headers;
    std::string body;
    int status;
    std::string message;  // the whole message, or its beginning when it ends in "..."
  };
  const std::string data(kData);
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
       "Content-Type \"text/plain\" is not JSON: this service stores JSON data only (application/json or a +json "
       "type)"},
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
      {"datacontenttype not JSON", kStructured, Structured(R"("datacontenttype":"text/xml","data":{})"), 400,
       "datacontenttype: must be application/json or a +json type, not \"text/xml\""},
      {"data_base64", kStructured, Structured(R"("data_base64":"e30=")"), 415,
       "data_base64: this service stores JSON data only"},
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
       "event 0: data_base64: this service stores JSON data only"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const BindingResult result = ParseCloudEvents(c.headers, c.body);
    const auto* refused = std::get_if<BindingRefusal>(&result);
    ASSERT_NE(refused, nullptr) << "accepted";
    EXPECT_EQ(refused->status, c.status);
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
  auto want = DecodeCloudEventReceived(wrapped.str());
  ASSERT_TRUE(want.ok()) << want.error().message();
  const Event& w = want->CloudEvent;

  // The structured body is the wrapped body's inner object, binary mode's body its data.
  auto document = platform::json::Parse(wrapped.str());
  ASSERT_TRUE(document.ok());
  const platform::json::Value& inner = document->if_object()->front().second;
  const platform::json::Value* data = nullptr;
  for (const auto& [key, value] : *inner.if_object()) {
    if (key == "data") data = &value;
  }
  ASSERT_NE(data, nullptr);
  const std::string structured = Json(inner);

  const Headers binary_headers{{"Ce-Specversion", w.Specversion}, {"Ce-Id", w.ID}, {"Ce-Source", w.Source},
                               {"Ce-Type", w.Type}, {"Ce-Time", w.Time}, {"Ce-Subject", "VmCreatedEvent"},
                               {"Content-Type", "application/json"}};
  const BindingMessage b = Accepted(ParseCloudEvents(binary_headers, Json(*data)));
  const BindingMessage s = Accepted(ParseCloudEvents(kStructured, structured));
  const BindingMessage batch = Accepted(ParseCloudEvents(kBatch, "[" + structured + "," + structured + "]"));
  ASSERT_EQ(b.events.size(), 1u);
  ASSERT_EQ(s.events.size(), 1u);
  ASSERT_EQ(batch.events.size(), 2u);
  EXPECT_EQ(Dump(b.events[0]), Dump(w));
  EXPECT_EQ(Dump(s.events[0]), Dump(w));
  EXPECT_EQ(Dump(batch.events[1]), Dump(w));
  EXPECT_EQ(b.events[0].Data.VM.VM.Value, "vm-1042");
}

}  // namespace
}  // namespace vmledger::server::models
