// The intake's one-pass decoder against the tree decoder it replaces (Parse, then the typed reads
// of the tree): for every body both refuse with the same text or give the same model.
#include "server/models/cloud_event_reader.h"

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "platform/json/decode.h"
#include "platform/json/indented_writer.h"
#include "server/models/cloud_event.h"

namespace vmledger::server::models {
namespace {

std::string Fixture(std::string_view name) {
  const char* source_dir = std::getenv("VMLEDGER_SOURCE_DIR");
  if (source_dir == nullptr) return {};
  std::ifstream file(std::string(source_dir) + "/tests/testdata/" + std::string(name));
  std::stringstream body;
  body << file.rdbuf();
  return body.str();
}

platform::Result<CloudEventReceived> DecodeThroughTree(std::string_view body) {
  auto document = platform::json::Parse(body);
  if (!document) return document.error();
  return DecodeCloudEventReceived(*document);
}

std::string Dump(const CloudEventReceived& event) {
  std::string out;
  platform::json::IndentedWriter writer(out);
  WriteJson(event, writer);
  return out;
}

// The dump shows every field; the free-form values are compared as trees as well, since the dump
// writes their numbers by value and not by their text.
void ExpectSameDecoding(std::string_view body) {
  const auto tree = DecodeThroughTree(body);
  const auto read = ReadCloudEventReceived(body);
  ASSERT_EQ(read.ok(), tree.ok()) << (tree.ok() ? read.error().message() : tree.error().message());
  if (!tree.ok()) {
    EXPECT_EQ(read.error().message(), tree.error().message());
    return;
  }
  EXPECT_EQ(Dump(*read), Dump(*tree));
  const EventData& r = read->CloudEvent.Data;
  const EventData& t = tree->CloudEvent.Data;
  EXPECT_EQ(r.Ds, t.Ds);
  EXPECT_EQ(r.Dvs, t.Dvs);
  EXPECT_EQ(r.Net, t.Net);
  EXPECT_EQ(r.ConfigSpec, t.ConfigSpec);
  EXPECT_EQ(r.CreatedTime, t.CreatedTime);
}

std::string Wrap(std::string_view data) { return R"({"cloudEvent":{"data":)" + std::string(data) + "}}"; }
std::string Event(std::string_view members) { return R"({"cloudEvent":{)" + std::string(members) + "}}"; }

TEST(ReadCloudEventTest, AgreesWithTheTreeDecoderOnTrickyBodies) {
  const std::string cases[] = {
      // Documents that do not parse, and the parse error winning over a wrong kind.
      "", " \n", "{} x", "{}{}", "[1,]", "{\"a\"}", "\"abc", R"({"cloudEvent":{"id":"a)",
      Wrap(R"({"Ds":[1,{"a":)"), Event(R"("id":1} x)"), Event(R"("id":1,"x":1e400)"),
      Event(R"("id":[1e400])"), Wrap(R"({"Key":"k","Net":{"a":-1e400}})"),
      // The document's own kind.
      "null", "[]", "\"{}\"", "1", "true", " {} ",
      // Values of the wrong kind: the first in document order names its path.
      Wrap(R"({"Key":"a","ChainId":"b"})"), Wrap(R"({"Vm":{"Name":"a"},"Vm":{"Name":1}})"),
      Event(R"("id":null,"id":1)"), Event(R"("id":"a","id":2)"), R"({"cloudEvent":[{"id":1}]})",
      Event(R"("id":{"x":1})"), Event(R"("id":[])"), Event(R"("data":"x")"), Event(R"("data":[{"Key":"x"}])"),
      Wrap(R"({"Host":{"Host":"host-1"}})"), Wrap(R"({"Host":{"Host":[]}})"), Wrap(R"({"Template":"true"})"),
      Wrap(R"({"Template":1})"), Wrap(R"({"Template":{}})"), Wrap(R"({"ChainId":true})"),
      Wrap(R"({"ChainId":{}})"), Wrap(R"({"configChanges":{"modified":false}})"),
      Wrap(R"({"configChanges":[]})"),
      // Integers.
      Wrap(R"({"ChainId":-0,"Key":9223372036854775807})"), Wrap(R"({"ChainId":-9223372036854775808})"),
      Wrap(R"({"ChainId":9223372036854775808})"), Wrap(R"({"ChainId":1.0})"), Wrap(R"({"ChainId":1E2})"),
      Wrap(R"({"Key":-1e-400})"),
      // Date-times.
      Wrap(R"({"CreatedTime":"2024-09-14T04:01:51.120+02:00"})"),
      Wrap(R"({"CreatedTime":"2024-09-14T02:01:51\u005a"})"),
      Wrap(R"({"CreatedTime":"yesterday"})"), Wrap(R"({"CreatedTime":1726279311})"),
      Wrap(R"({"CreatedTime":null,"CreatedTime":"2024-09-14T02:01:51Z","CreatedTime":null})"),
      // Keys: exact before folded, the later of repeated keys, folding, escapes, bad bytes.
      Event(R"("ID":"a","id":"b","Id":"c")"), Event(R"("id":"a","ID":"b")"),
      "{\"CLOUDEVENT\":{\"\xC5\xBFource\":\"x\"}}", Wrap("{\"\xE2\x84\xAA" "ey\":7}"),
      Event(R"("i\u0064":"escaped key")"), Event("\"\xFFid\":\"a\",\"id\xFF\":\"b\""),
      Event(R"("\ud800id":"a","id":"b")"), Event("\"i\xC5\xBF\":\"not a name\""), Event(R"("":"empty key")"),
      R"({"x":{"cloudEvent":{"id":1}},"cloudEvent":{"id":"a"}})", R"({"x":[{"cloudEvent":1}],"y":[[["id"]]]})",
      Wrap(R"({"Vm":{"Name":"a"},"Vm":{"Vm":{"Value":"vm-2"}},"VM":null})"),
      // Texts: escapes, bad bytes, lone surrogates, a surrogate pair.
      Event(R"("id":"\u003c\"\\\/\u00e9\ud83d\ude00\t")"), Event("\"id\":\"a\xFF\xFE" "b\xC0\xAF\xED\xA0\x80\""),
      Event(R"("id":"\ud800","source":"x\udc00y","type":"\ud83d")"), Event(R"("id":"\\ud800")"),
      Event("\"type\":\"" + std::string(5000, 'x') + "\\n" + std::string(5000, 'y') + "\""),
      // Free-form values: any kind, sorted, the last of repeated keys, nulls, numbers by text.
      Wrap(R"({"Ds":"ds-1","Dvs":1e3,"Net":false,"configSpec":[1,"a",null,[]]})"),
      Wrap(R"({"configSpec":{"b":1,"a":{},"b":2,"B":3,"\u00e9":4,"a":{"z":[{"y":1,"x":2,"y":3}]}}})"),
      Wrap(R"({"Ds":1,"Ds":null})"), Wrap(R"({"Ds":{"b":1},"Ds":[2]})"), Wrap(R"({"Ds":[1],"Ds":{"b":1}})"),
      Wrap(R"({"Ds":1.0,"Dvs":1e-400,"Net":-0,"configSpec":[9223372036854775808,1.7976931348623157e308]})"),
      Wrap(R"({"Net":{"Vm":{"Name":7},"cloudEvent":"x"}})"), Wrap("{\"Ds\":{\"k\xFF\":\"v\xFE\",\"k\":\"\\ud800\"}}"),
      Wrap(R"({"Ds":{}, "Dvs":[], "Net":{"a":{}}})"), Wrap(R"({"Ds":[1,2],"Key":"x"})"),
      Wrap(R"({"Ds":)" + std::string(1000, '[') + std::string(1000, ']') + "}"),
      Wrap(R"({"Ds":)" + std::string(1030, '[') + std::string(1030, ']') + "}"),
      R"({"x":)" + std::string(1030, '{') + "}",
  };
  for (const std::string& body : cases) {
    SCOPED_TRACE(testing::PrintToString(body.substr(0, 200)));
    ExpectSameDecoding(body);
  }
}

// Every prefix of a whole event stops in a different place of the grammar and of the model.
TEST(ReadCloudEventTest, AgreesWithTheTreeDecoderOnEveryPrefixOfAnEvent) {
  for (std::string_view name : {"vm_created_event.json", "vm_created_event_config_spec.json"}) {
    const std::string body = Fixture(name);
    ASSERT_FALSE(body.empty()) << name << " missing";
    ASSERT_TRUE(ReadCloudEventReceived(body).ok());
    for (std::size_t n = 0; n <= body.size(); ++n) {
      SCOPED_TRACE(testing::Message() << name << " up to " << n);
      ExpectSameDecoding(std::string_view(body).substr(0, n));
      if (HasFailure()) return;
    }
  }
}

}  // namespace
}  // namespace vmledger::server::models
