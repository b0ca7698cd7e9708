/*
 * Checks JSON reading in two steps: Parse turns text into a Value that still holds number text,
 * member order and repeated keys, and DecodeInt64 and DecodeAny then turn that Value into what a
 * caller wants. MatchKey and Path are tested by themselves, as the lookup of a key among known
 * names and the dotted place that begins a decode error. Results are asserted to be ok, or not ok,
 * before their value or error is read, so a wrong outcome ends the test there.
 */
#include "platform/json/decode.h"

#include <array>
#include <cmath>
#include <cstdint>
#include <map>
#include <string>

#include <gtest/gtest.h>

namespace vmledger::platform::json {
namespace {

// Wraps the inner text in depth arrays, so Nested(2) gives "[[1]]". An inner text with containers
// of its own adds to the depth.
std::string Nested(std::size_t depth, std::string_view inner = "1") {
  return std::string(depth, '[') + std::string(inner) + std::string(depth, ']');
}

TEST(ParseTest, AcceptsOneValueWithWhiteSpaceAround) {
  for (std::string_view text : {"1", " \t\r\n{} \n", "null", "\"x\"", "[true,false]"}) {
    SCOPED_TRACE(text);
    EXPECT_TRUE(Parse(text).ok()) << Parse(text).error().message();
  }
}

TEST(ParseTest, RejectsAnythingButOneStandardValue) {
  // The last entry gives its length because a view made from the bare literal would end at the NUL
  // and read as a valid "1".
  const std::string_view cases[] = {
      "", " ", "{} x", "{}{}", "1 2", "[1,]", "{\"a\":1,}", "// c\n1", "/* c */ 1", "'a'",
      "NaN", "Infinity", "01", "1.", ".5", "+1", "{\"a\"}", "[1", "\"abc", "\"a\nb\"", "tru",
      std::string_view("1\0", 2),
  };
  for (std::string_view text : cases) {
    SCOPED_TRACE(testing::PrintToString(std::string(text)));
    auto v = Parse(text);
    ASSERT_FALSE(v.ok());
    // rfind with position 0 can match only at the start, so this is a prefix check.
    EXPECT_EQ(v.error().message().rfind("invalid JSON", 0), 0u) << v.error().message();
  }
}

TEST(ParseTest, KeepsNumberTextAndCorrectlyRoundedValue) {
  struct Case {
    std::string_view text;
    double value;
  };
  // Integers above 2^53 show the rounding: 9007199254740993 lies halfway between two doubles and
  // goes to the even one, ending in 992, and -9007199254740995 goes to the one ending in 996. A
  // number too small for a double, such as 1e-400, is accepted as zero and keeps its sign.
  const Case cases[] = {
      {"0", 0},
      {"-0", -0.0},
      {"1.0", 1},
      {"1e3", 1000},
      {"9223372036854775808", 9223372036854775808.0},
      {"9007199254740992", 9007199254740992.0},
      {"-9007199254740992", -9007199254740992.0},
      {"9007199254740993", 9007199254740992.0},
      {"-9007199254740995", -9007199254740996.0},
      {"9223372036854775807", 9223372036854775808.0},
      {"-12", -12},
      {"18446744073709551616", 18446744073709551616.0},
      {"18446744073709551615", 18446744073709551616.0},
      {"9223372036854775809", 9223372036854775808.0},
      {"0.1", 0.1},
      {"2.2250738585072011e-308", 2.2250738585072011e-308},
      {"1e-400", 0},
      {"-1e-400", -0.0},
      {"1.7976931348623157e308", 1.7976931348623157e308},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto v = Parse(c.text);
    ASSERT_TRUE(v.ok()) << v.error().message();
    const Number* n = v->if_number();
    ASSERT_NE(n, nullptr);
    // The text must survive unrounded, because 9223372036854775807 and 9223372036854775808 share
    // one double and only the text tells them apart.
    EXPECT_EQ(n->text, c.text);
    EXPECT_EQ(n->value, c.value);
    // -0.0 == 0.0 holds, so the comparison above can't see a lost sign.
    EXPECT_EQ(std::signbit(n->value), std::signbit(c.value));
  }
}

TEST(ParseTest, NumberBeyondDoubleIsAnErrorWherever) {
  // The range check applies at every depth and to plain digits as well as exponents: the last text
  // is a long integer without an "e". 1.8e308 lies just above the largest double, about 1.797e308.
  for (std::string_view text : {"1e400", "-1e400", "[1, {\"ignored\": 2e308}]", "1.8e308",
                                "{\"a\":{\"b\":[" "1" "00000000000000000000000000000000000000000000000000"
                                "00000000000000000000000000000000000000000000000000000000000000000000"
                                "00000000000000000000000000000000000000000000000000000000000000000000"
                                "00000000000000000000000000000000000000000000000000000000000000000000"
                                "0000000000000000000000000000000000000000000000000000000000]}}"}) {
    SCOPED_TRACE(text);
    auto v = Parse(text);
    ASSERT_FALSE(v.ok());
    EXPECT_NE(v.error().message().find("out of the range of a double"), std::string::npos) << v.error().message();
  }
}

TEST(ParseTest, MendsInvalidUtf8ByteByByteInTextsAndKeys) {
  struct Case {
    std::string_view raw;  // the bytes between the quotes
    std::string want;      // the decoded text
  };
  const std::string kFffd = "\xEF\xBF\xBD";
  const std::string two = kFffd + kFffd;
  // Each bad byte gives its own U+FFFD, so the three bytes of the encoded surrogate give three. A
  // literal is split after a hex escape when the next character is itself a hex digit, as in
  // "\xFF" "b", or the escape would take it in.
  const Case cases[] = {
      {"plain", "plain"},
      {"caf\xC3\xA9", "caf\xC3\xA9"},
      {"\xEF\xBF\xBD", kFffd},             // a replacement character stays one
      {"a\xFF" "b", "a\xEF\xBF\xBD" "b"},   // a byte that never begins a sequence
      {"\xE2\x82", two},                    // a truncated sequence: one per byte
      {"\xC0\xAF", two},                    // an overlong "/"
      {"\xED\xA0\x80", kFffd + two},  // an encoded surrogate
      {"\xF4\x90\x80\x80", two + two},      // above U+10FFFF
      {"\xF0\x9F\x98\x80\x80", "\xF0\x9F\x98\x80\xEF\xBF\xBD"},  // a stray continuation after a valid one
      {"\\u00e9\xFF\\n", "\xC3\xA9\xEF\xBF\xBD\n"},  // mixed with escapes (the text arrives in parts)
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(std::string(c.raw)));
    auto text = Parse("\"" + std::string(c.raw) + "\"");
    ASSERT_TRUE(text.ok()) << text.error().message();
    EXPECT_EQ(*text->if_string(), c.want);

    // The same bytes again as a member name, since keys must be mended just as texts are.
    auto object = Parse("{\"" + std::string(c.raw) + "\":null}");
    ASSERT_TRUE(object.ok()) << object.error().message();
    EXPECT_EQ(object->if_object()->at(0).first, c.want);
  }
}

TEST(ParseTest, SurrogateEscapesOutsideAPairReadAsReplacementCharacters) {
  struct Case {
    std::string_view json;
    std::string want;
  };
  const Case cases[] = {
      {R"("\ud83d\ude00")", "\xF0\x9F\x98\x80"},
      {R"("\uDBFF\uDFFF")", "\xF4\x8F\xBF\xBF"},
      {R"("\ud800")", "\xEF\xBF\xBD"},
      {R"("\uDC00")", "\xEF\xBF\xBD"},
      {R"("a\ud83dx")", "a\xEF\xBF\xBDx"},
      {R"("\ud83d\u0041")", "\xEF\xBF\xBD" "A"},
      {R"("\ud83d\ud83d\ude00")", "\xEF\xBF\xBD\xF0\x9F\x98\x80"},
      {R"("\ude00\ud83d")", "\xEF\xBF\xBD\xEF\xBF\xBD"},
      {R"("\\ud800")", "\\ud800"},  // an escaped backslash, then plain text
      {R"("\\\ud800")", "\\\xEF\xBF\xBD"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.json);
    auto v = Parse(c.json);
    ASSERT_TRUE(v.ok()) << v.error().message();
    EXPECT_EQ(*v->if_string(), c.want);
  }
  auto key = Parse(R"({"\udfff":1})");
  ASSERT_TRUE(key.ok());
  EXPECT_EQ(key->if_object()->at(0).first, "\xEF\xBF\xBD");

  // The error after a mended escape still points into the text as it was sent.
  EXPECT_EQ(Parse(R"(["\ud800", x])").error().message(), Parse(R"(["\u0041", x])").error().message());
}

TEST(ParseTest, KeepsMembersInDocumentOrderWithRepeats) {
  auto v = Parse(R"({"b":1,"a":[null,"x"],"b":{}})");
  ASSERT_TRUE(v.ok());
  const Object& o = *v->if_object();
  ASSERT_EQ(o.size(), 3u);
  EXPECT_EQ(o[0].first, "b");
  EXPECT_EQ(o[1].first, "a");
  EXPECT_EQ(o[2].first, "b");
  // A default Value stands for null here.
  EXPECT_EQ(o[1].second, Value(Array{Value(), Value(std::string("x"))}));
  EXPECT_EQ(o[2].second, Value(Object{}));
}

TEST(ParseTest, ContainersCloseWithExactlyTheirOwnMembers) {
  // Siblings after a nested container closes, containers of both kinds inside each other and
  // empty ones between full ones: each container gets its own members and no others.
  auto v = Parse(R"([{"a":[1,{"b":[]},{}],"c":2},[3,[4,[]]],{"d":{"e":{"f":5}},"g":[6]},7])");
  ASSERT_TRUE(v.ok()) << v.error().message();
  // Builds a number with both fields filled as Parse fills them, the value and the text it came
  // from.
  const auto n = [](const char* text) { return Value(Number{.value = std::stod(text), .text = text}); };
  const Value want(Array{
      Value(Object{{"a", Value(Array{n("1"), Value(Object{{"b", Value(Array{})}}), Value(Object{})})}, {"c", n("2")}}),
      Value(Array{n("3"), Value(Array{n("4"), Value(Array{})})}),
      Value(Object{{"d", Value(Object{{"e", Value(Object{{"f", n("5")}})}})}, {"g", Value(Array{n("6")})}}),
      n("7"),
  });
  // Comparing whole trees catches a member that ended up in the wrong container, which counting
  // sizes could miss.
  EXPECT_EQ(*v, want);
}

TEST(ParseTest, NestingUpToTheLimitAndNoFurther) {
  // The limit is read from the default options, so the edge cases follow it if it changes: limit
  // arrays pass and limit + 1 fail.
  const std::size_t limit = ParseOptions{}.max_depth;
  ASSERT_GE(limit, 1000u);
  EXPECT_TRUE(Parse(Nested(limit)).ok());
  // The inner text adds three levels, two objects and an array, for 1003 in all.
  EXPECT_TRUE(Parse(Nested(1000, R"({"a":{"b":[]}})")).ok());

  // Far beyond the limit, the parser must fail cleanly rather than run out of stack.
  for (std::size_t depth : {limit + 1, std::size_t{100000}}) {
    SCOPED_TRACE(depth);
    auto v = Parse(Nested(depth));
    ASSERT_FALSE(v.ok());
    EXPECT_NE(v.error().message().find("too deep"), std::string::npos) << v.error().message();
  }
  // Objects must count towards the depth as arrays do. The text is otherwise valid, so this holds
  // only while the limit is below 5000.
  std::string objects;
  for (int i = 0; i < 5000; ++i) objects += "{\"a\":";
  EXPECT_FALSE(Parse(objects + "1" + std::string(5000, '}')).ok());
}

TEST(MatchKeyTest, ExactFirstThenSimpleCaseFolding) {
  // The order matters: "Id" folds equal to both "id" and "ID", and the earlier one wins. A result
  // of 5, the number of names, means no match.
  static constexpr std::array<std::string_view, 5> kNames{"id", "ID", "Specversion", "Key", "configSpec"};
  struct Case {
    std::string_view key;
    std::size_t want;
  };
  const Case cases[] = {
      {"id", 0},
      {"ID", 1},  // exact beats folded
      {"Id", 0},  // folded: the first name that folds equal
      {"iD", 0},
      {"SPECVERSION", 2},
      {"\xC5\xBFpecversion", 2},  // U+017F LATIN SMALL LETTER LONG S
      {"\xE2\x84\xAA" "ey", 3},   // U+212A KELVIN SIGN
      {"CONFIGSPEC", 4},
      {"\xC4\xB0" "d", 5},        // U+0130 has only a Turkic/full folding: no match
      {"\xC4\xB1" "d", 5},        // U+0131 dotless i: no match
      {"\xEF\xBC\xA9" "d", 5},    // fullwidth I
      {"i", 5},
      {"idx", 5},
      {"", 5},
      {"Ke", 5},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(std::string(c.key)));
    EXPECT_EQ(MatchKey(c.key, kNames), c.want);
  }
}

TEST(DecodeInt64Test, OnlyIntegersWithinSixtyFourBits) {
  struct Case {
    std::string_view json;
    bool ok;
    std::int64_t want;
  };
  // The written form decides, not the value: "1.0" and "1e3" are whole numbers yet are refused.
  // 9223372036854775808 is one past INT64_MAX and must fail, although as a double it equals
  // INT64_MAX rounded.
  const Case cases[] = {
      {"0", true, 0},
      {"-0", true, 0},
      {"42", true, 42},
      {"9223372036854775807", true, INT64_MAX},
      {"-9223372036854775808", true, INT64_MIN},
      {"9223372036854775808", false, 0},
      {"-9223372036854775809", false, 0},
      {"18446744073709551615", false, 0},
      {"1.5", false, 0},
      {"1.0", false, 0},
      {"1e3", false, 0},
      {"1E3", false, 0},
      {"\"1\"", false, 0},
      {"true", false, 0},
      {"[]", false, 0},
      {"null", true, 7},  // leaves the field as it was
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.json);
    auto v = Parse(c.json);
    ASSERT_TRUE(v.ok());
    // Starts at a value no other row expects, so the null row passes only if the field is left
    // untouched.
    std::int64_t out = 7;
    const Path root = Path::Root();
    const Path at = root.Child("n");
    Error e = DecodeInt64(*v, at, out);
    EXPECT_EQ(e.ok(), c.ok) << e.message();
    if (c.ok) {
      EXPECT_EQ(out, c.want);
    } else {
      EXPECT_EQ(e.message().rfind("n: expected a 64-bit integer, found ", 0), 0u) << e.message();
    }
  }
}

TEST(DecodeAnyTest, SortsMembersAndKeepsTheLastOfRepeatedKeysAtEveryDepth) {
  auto v = Parse(R"({"b":1,"a":[{"z":1,"y":2,"z":3}],"b":2,"A":null})");
  ASSERT_TRUE(v.ok());
  // Parse neither sorts nor drops members, so the expected text is written in its final form: byte
  // order puts "A" before "a", and the inner z:1 has given way to z:3.
  auto want = Parse(R"({"A":null,"a":[{"y":2,"z":3}],"b":2})");
  ASSERT_TRUE(want.ok());
  Value out;
  DecodeAny(*v, out);
  EXPECT_EQ(out, *want);

  // null leaves the field as it was; any other value replaces it.
  Value kept(std::string("kept"));
  Value null;
  DecodeAny(null, kept);
  EXPECT_EQ(kept, Value(std::string("kept")));
}

TEST(DecodeAnyTest, SortsObjectsOfEverySize) {
  // Small objects and large ones are sorted by different means; both must be stable, so that of
  // a repeated key the last stays last and is kept.
  for (const int members : {2, 3, 15, 16, 17, 40}) {
    SCOPED_TRACE(members);
    std::string text = "{";
    std::map<std::string, int> want_members;
    for (int i = 0; i < members; ++i) {
      // Descending keys, each third one a repeat of the key before it.
      const int k = members - i - (i % 3 == 2 ? 0 : 1);
      // Adding 100 keeps the numbers at three digits, so text order equals number order. With 3
      // members the keys are k102, k101, k101.
      const std::string key = "k" + std::to_string(100 + k);
      if (i > 0) text += ',';
      text += '"' + key + "\":" + std::to_string(i);
      // Assignment overwrites, so the map holds the last index of a repeated key and walks the
      // keys in ascending order, just what DecodeAny must produce. For 3 members that is k101 with
      // 2, then k102 with 0.
      want_members[key] = i;
    }
    text += '}';
    auto v = Parse(text);
    ASSERT_TRUE(v.ok()) << v.error().message();
    Value out;
    DecodeAny(*v, out);
    const Object* sorted = out.if_object();
    ASSERT_NE(sorted, nullptr);
    ASSERT_EQ(sorted->size(), want_members.size());
    auto want = want_members.begin();
    for (const auto& [key, value] : *sorted) {
      EXPECT_EQ(key, want->first);
      ASSERT_NE(value.if_number(), nullptr);
      // The value is the member's position in the text, so it shows which of two repeats was kept.
      EXPECT_EQ(value.if_number()->text, std::to_string(want->second)) << key;
      ++want;
    }
  }
}

TEST(PathTest, NamesTheKeysFromTheRoot) {
  const Path root = Path::Root();
  const Path a = root.Child("cloudEvent");
  const Path b = a.Child("data");
  const Path c = b.Child("ChainId");
  // The root's own name appears only when no key follows it; a longer path starts at its first
  // key.
  EXPECT_EQ(root.Text(), "value");
  EXPECT_EQ(c.Text(), "cloudEvent.data.ChainId");
}

}  // namespace
}  // namespace vmledger::platform::json
