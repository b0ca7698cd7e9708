#include "platform/http/response.h"

#include <string>
#include <string_view>

#include <gtest/gtest.h>

namespace vmledger::platform::http {
namespace {

// The message with its Date line left out, which is the clock's.
std::string Serialized(const BufferedResponse& w, BufferedResponse::Framing framing = {}) {
  std::string out;
  w.Serialize(framing, out);
  const std::size_t date = out.find("Date: ");
  EXPECT_NE(date, std::string::npos);
  out.erase(date, out.find("\r\n", date) + 2 - date);
  return out;
}

// A writer's body fed by Write only, and the same parts with some of them through WriteStatic:
// the message is the same either way.
TEST(BufferedResponseTest, StaticBytesGoOutAsWrittenBytesWould) {
  static const std::string kPage = "<!doctype html><p>page</p>";
  struct Case {
    const char* name;
    std::vector<std::pair<bool, std::string_view>> parts;  // (static?, bytes)
  } cases[] = {
      {"one static part", {{true, kPage}}},
      {"static, then written", {{true, kPage}, {false, "<p>more</p>"}}},
      {"written, then static", {{false, "<!doctype html>"}, {true, kPage}}},
      {"static twice", {{true, kPage}, {true, kPage}}},
      {"empty static, then static", {{true, ""}, {true, kPage}}},
      {"only empty static", {{true, ""}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (const bool head : {false, true}) {
      BufferedResponse written, mixed;
      std::string want_body;
      for (const auto& [is_static, bytes] : c.parts) {
        ASSERT_FALSE(written.Write(bytes));
        ASSERT_FALSE(is_static ? mixed.WriteStatic(bytes) : mixed.Write(bytes));
        want_body.append(bytes);
      }
      EXPECT_EQ(mixed.body(), want_body);
      EXPECT_EQ(mixed.status(), 200);
      EXPECT_EQ(Serialized(mixed, {.head = head}), Serialized(written, {.head = head}));
    }
  }
}

TEST(BufferedResponseTest, KeepsAViewOfStaticBytesThatAreTheWholeBody) {
  static const std::string kFile(20000, 'x');
  BufferedResponse w;
  w.header().Set("Content-Type", "text/plain");
  ASSERT_FALSE(w.WriteStatic(kFile));
  EXPECT_EQ(w.body().data(), kFile.data());
  EXPECT_EQ(w.body().size(), kFile.size());

  ASSERT_FALSE(w.Write("!"));  // from here on the writer holds a copy of its own
  EXPECT_NE(w.body().data(), kFile.data());
  EXPECT_EQ(w.body(), kFile + "!");
}

TEST(BufferedResponseTest, StaticBytesKeepTheStatusSetBefore) {
  BufferedResponse w;
  w.WriteHeader(404);
  ASSERT_FALSE(w.WriteStatic("gone"));
  EXPECT_EQ(w.status(), 404);
  EXPECT_EQ(Serialized(w), "HTTP/1.1 404 Not Found\r\nContent-Length: 4\r\nContent-Type: text/plain; charset=utf-8\r\n\r\ngone");
}

}  // namespace
}  // namespace vmledger::platform::http
