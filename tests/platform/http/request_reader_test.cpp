#include "platform/http/request_reader.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace vmledger::platform::http::internal {
namespace {

struct Parsed {
  std::string method;
  std::string path;
  std::string raw_query;
  std::string body;
  std::string body_error;  // empty when the body was read
  bool keep_alive;
};

struct Result {
  ParseOutcome outcome;
  std::vector<Parsed> requests;
};

Result Parse(std::string_view bytes, ParseLimits limits = {.max_header_bytes = 256, .max_body_bytes = 16}) {
  Result result;
  result.outcome = ParseRequests(bytes, limits, [&](const Request& r, bool keep_alive) {
    result.requests.push_back({r.method, r.path, r.raw_query, r.body,
                               r.body_error.ok() ? "" : std::string(r.body_error.message()), keep_alive});
  });
  return result;
}

TEST(ParseRequestsTest, PipelinedRequestsWithLengthAndChunkedBodies) {
  const std::string bytes =
      "POST /api/event/vm/create HTTP/1.1\r\nHost: a\r\nContent-Length: 5\r\n\r\nhello"
      "PUT /a%20b?x=1 HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n2\r\nde\r\n0\r\n\r\n"
      "GET / HTTP/1.0\r\n\r\n"
      "GET /never HTTP/1.1\r\nHost: a\r\n\r\n";
  Result r = Parse(bytes);
  ASSERT_EQ(r.requests.size(), 3u);
  EXPECT_EQ(r.requests[0].body, "hello");
  EXPECT_TRUE(r.requests[0].keep_alive);
  EXPECT_EQ(r.requests[1].method, "PUT");
  EXPECT_EQ(r.requests[1].path, "/a b");
  EXPECT_EQ(r.requests[1].raw_query, "x=1");
  EXPECT_EQ(r.requests[1].body, "abcde");
  EXPECT_FALSE(r.requests[2].keep_alive);  // HTTP/1.0 without keep-alive: nothing after it is read
  EXPECT_EQ(r.outcome.refused_status, 0);
  EXPECT_EQ(r.outcome.consumed, bytes.size() - std::string_view("GET /never HTTP/1.1\r\nHost: a\r\n\r\n").size());
}

TEST(ParseRequestsTest, RefusedRequestsEndTheConnectionWithTheirStatus) {
  const std::pair<std::string, int> cases[] = {
      {"GET /%zz HTTP/1.1\r\nHost: a\r\n\r\n", 400},
      {"GET relative HTTP/1.1\r\nHost: a\r\n\r\n", 400},
      {"GET / HTTP/1.1\r\nBad Header\r\n\r\n", 400},
      {"GET / HTTP/1.1\r\nX: " + std::string(300, 'x') + "\r\n\r\n", 431},
  };
  for (const auto& [bytes, status] : cases) {
    SCOPED_TRACE(bytes);
    Result r = Parse(bytes + "GET / HTTP/1.1\r\nHost: a\r\n\r\n");
    EXPECT_TRUE(r.requests.empty());
    EXPECT_EQ(r.outcome.refused_status, status);
  }
}

TEST(ParseRequestsTest, UnreadableBodiesReachTheHandlerAsErrorsAndClose) {
  const std::pair<std::string, std::string> cases[] = {
      {"POST / HTTP/1.1\r\nHost: a\r\nContent-Length: 17\r\n\r\n", "http: request body too large"},
      {"POST / HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\n\r\n11\r\n" + std::string(17, 'x') + "\r\n0\r\n\r\n",
       "http: request body too large"},
      {"POST / HTTP/1.1\r\nHost: a\r\nContent-Length: 5\r\n\r\nabc", "unexpected EOF"},
      {"POST / HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nab", "unexpected EOF"},
  };
  for (const auto& [bytes, error] : cases) {
    SCOPED_TRACE(bytes);
    Result r = Parse(bytes);
    ASSERT_EQ(r.requests.size(), 1u);
    EXPECT_EQ(r.requests[0].body_error, error);
    EXPECT_EQ(r.requests[0].body, "");
    EXPECT_FALSE(r.requests[0].keep_alive);
  }
}

TEST(ParseRequestsTest, AHeaderCutShortIsNoRequestAndNoAnswer) {
  Result r = Parse("GET / HTTP/1.1\r\nHost: a\r\n");
  EXPECT_TRUE(r.requests.empty());
  EXPECT_EQ(r.outcome.refused_status, 0);
}

}  // namespace
}  // namespace vmledger::platform::http::internal
