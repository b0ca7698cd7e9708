/*
 * Compares the whole text an indenting JSON writer appends to a string, byte for byte, so any
 * change to tabs, line breaks, escapes or number forms fails here. One test parses JSON and writes
 * the resulting tree in one call. The other drives the writer call by call, without a tree.
 */
#include "platform/json/indented_writer.h"

#include <string>

#include <gtest/gtest.h>

#include "platform/json/decode.h"

namespace vmledger::platform::json {
namespace {

std::string WriteTree(std::string_view json) {
  auto v = Parse(json);
  EXPECT_TRUE(v.ok()) << v.error().message();
  std::string out;
  IndentedWriter w(out);
  w.Write(*v);
  return out;
}

TEST(IndentedWriterTest, LayoutOfEveryKind) {
  struct Case {
    std::string_view json;
    std::string_view want;
  };
  const Case cases[] = {
      {"null", "null"},
      {"[]", "[]"},
      {"{}", "{}"},
      {"[[]]", "[\n\t[]\n]"},
      {R"({"a":{}})", "{\n\t\"a\": {}\n}"},
      {R"([1,"x",true,null])", "[\n\t1,\n\t\"x\",\n\ttrue,\n\tnull\n]"},
      {R"({"a":[1,{"b":2}],"c":false})",
       "{\n\t\"a\": [\n\t\t1,\n\t\t{\n\t\t\t\"b\": 2\n\t\t}\n\t],\n\t\"c\": false\n}"},
      // Numbers as the doubles they were read into, in their shortest form.
      {"[1.0, 1e3, 12345678901234567890, 1e21, 1e-7, 0.000001, -0, 1.5e300]",
       "[\n\t1,\n\t1000,\n\t12345678901234567000,\n\t1e+21,\n\t1e-7,\n\t0.000001,\n\t-0,\n\t1.5e+300\n]"},
      // Texts and keys with "<", ">" and "&" escaped.
      {R"({"<&>":"<&>"})", "{\n\t\"\\u003c\\u0026\\u003e\": \"\\u003c\\u0026\\u003e\"\n}"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.json);
    EXPECT_EQ(WriteTree(c.json), c.want);
  }
}

// The writer supplies commas, line breaks and depth itself; the caller only keeps each Key
// directly before its value and closes what it opened.
TEST(IndentedWriterTest, DrivenByHand) {
  std::string out;
  IndentedWriter w(out);
  w.BeginArray();
  w.BeginObject();
  w.Key("n");
  // The smallest int64 is written as a difference because 9223372036854775808 does not fit the
  // type as a literal.
  w.Int(-9223372036854775807 - 1);
  w.Key("f");
  w.Float(0.5);
  w.Key("s");
  w.String("tab\there");
  w.EndObject();
  w.Bool(false);
  w.EndArray();
  EXPECT_EQ(out, "[\n\t{\n\t\t\"n\": -9223372036854775808,\n\t\t\"f\": 0.5,\n\t\t\"s\": \"tab\\there\"\n\t},\n\tfalse\n]");
}

}  // namespace
}  // namespace vmledger::platform::json
