#include "platform/http/response.h"

#include <algorithm>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

namespace vmledger::platform::http {
namespace {

// A message with its Date line left out, which is the clock's.
std::string WithoutDate(std::string message) {
  const std::size_t date = message.find("Date: ");
  EXPECT_NE(date, std::string::npos);
  if (date != std::string::npos) message.erase(date, message.find("\r\n", date) + 2 - date);
  return message;
}

std::string Serialized(const BufferedResponse& w, BufferedResponse::Framing framing = {}) {
  std::string out;
  w.Serialize(framing, out);
  return WithoutDate(std::move(out));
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

// With a copy limit, a static body is copied only until the message buffer holds the limit; the
// rest comes back by reference, and the message is the same once both are put together.
TEST(BufferedResponseTest, CopyLimitLeavesTheRestOfAStaticBodyWhereItIs) {
  static const std::string kFile = [] {
    std::string file;
    for (int i = 0; i < 5000; ++i) file += std::to_string(i) + ",";
    return file;
  }();
  struct Case {
    const char* name;
    bool is_static, head;
    std::size_t limit;
    bool rest_expected;
  } cases[] = {
      {"static body past the limit", true, false, 4096, true},
      {"static body within the limit", true, false, kFile.size() + 1024, false},
      {"written body past the limit", false, false, 4096, false},
      {"HEAD", true, true, 4096, false},
      {"limit below the head", true, false, 10, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    BufferedResponse w;
    w.header().Set("Content-Type", "text/plain");
    ASSERT_FALSE(c.is_static ? w.WriteStatic(kFile) : w.Write(kFile));
    std::string whole, out = "before|";
    w.Serialize({.head = c.head}, whole);
    const std::string_view rest = w.Serialize({.head = c.head}, out, c.limit);
    EXPECT_EQ(!rest.empty(), c.rest_expected);
    if (c.rest_expected) {
      EXPECT_EQ(out.size(), std::max<std::size_t>(c.limit, out.find("\r\n\r\n") + 4));
      EXPECT_EQ(rest.data() + rest.size(), kFile.data() + kFile.size());  // the file's own bytes
    }
    EXPECT_EQ(out.substr(0, 7), "before|");
    EXPECT_EQ(WithoutDate(out.substr(7) + std::string(rest)), WithoutDate(whole));
  }
}

}  // namespace
}  // namespace vmledger::platform::http
