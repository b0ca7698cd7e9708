/*
 * Runs raw request bytes through ParseRequests and checks the two things it gives back: the
 * requests handed to its callback and the outcome with its status and consumed count. Parse
 * collects the callback's requests into a Result, so most tests are a table of byte strings and
 * what each must yield. Three endings are told apart: a request that is refused with a status and
 * not delivered, one delivered with a body error, and input that stops inside a header and yields
 * neither.
 */
#include "platform/http/request_reader.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace vmledger::platform::http::internal {
namespace {

// Holds its own copies, so a test can look at the fields after the callback and ParseRequests have
// returned.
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

// The default limits are small so that short literals can cross them: a 300-byte header value is
// over 256, and a 17-byte body is one over 16.
Result Parse(std::string_view bytes, ParseLimits limits = {.max_header_bytes = 256, .max_body_bytes = 16}) {
  Result result;
  result.outcome = ParseRequests(bytes, limits, [&](const Request& r, bool keep_alive) {
    result.requests.push_back({r.method, r.path, r.raw_query, r.body,
                               r.body_error.ok() ? "" : std::string(r.body_error.message()), keep_alive});
  });
  return result;
}

TEST(ParseRequestsTest, PipelinedRequestsWithLengthAndChunkedBodies) {
  // Four requests back to back. The second body arrives as chunks of 3 and 2 bytes, which must be
  // joined to "abcde"; the third ends the connection, so the fourth must stay unread.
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
  // The path comes decoded, %20 as a space, while the query is cut off at the question mark and
  // kept raw.
  EXPECT_EQ(r.requests[1].path, "/a b");
  EXPECT_EQ(r.requests[1].raw_query, "x=1");
  EXPECT_EQ(r.requests[1].body, "abcde");
  EXPECT_FALSE(r.requests[2].keep_alive);  // HTTP/1.0 without keep-alive: nothing after it is read
  EXPECT_EQ(r.outcome.refused_status, 0);
  // The count stops right after the third request, so the bytes of the fourth are left out of it.
  EXPECT_EQ(r.outcome.consumed, bytes.size() - std::string_view("GET /never HTTP/1.1\r\nHost: a\r\n\r\n").size());
}

TEST(ParseRequestsTest, RefusedRequestsEndTheConnectionWithTheirStatus) {
  // In order: a bad percent escape, a target with no leading slash, a header line with no colon,
  // and a 300-byte value against the 256-byte limit, the one case that gets 431 instead of 400.
  const std::pair<std::string, int> cases[] = {
      {"GET /%zz HTTP/1.1\r\nHost: a\r\n\r\n", 400},
      {"GET relative HTTP/1.1\r\nHost: a\r\n\r\n", 400},
      {"GET / HTTP/1.1\r\nBad Header\r\n\r\n", 400},
      {"GET / HTTP/1.1\r\nX: " + std::string(300, 'x') + "\r\n\r\n", 431},
  };
  for (const auto& [bytes, status] : cases) {
    SCOPED_TRACE(bytes);
    // A well-formed request follows each bad one. An empty list therefore also shows that parsing
    // does not pick up again after a refusal.
    Result r = Parse(bytes + "GET / HTTP/1.1\r\nHost: a\r\n\r\n");
    EXPECT_TRUE(r.requests.empty());
    EXPECT_EQ(r.outcome.refused_status, status);
  }
}

TEST(ParseRequestsTest, UnreadableBodiesReachTheHandlerAsErrorsAndClose) {
  // Chunk sizes are hexadecimal, so "11" announces 17 bytes, one over the limit. The first case
  // sends no body at all: the declared length of 17 is enough for the error. The last two stop
  // early, with 3 of 5 bytes and 2 of 3.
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
    // The part that did arrive, such as "abc", is not passed on next to the error.
    EXPECT_EQ(r.requests[0].body, "");
    EXPECT_FALSE(r.requests[0].keep_alive);
  }
}

// The library's own header container holds a name or value of at most 64 KiB - 3 bytes and throws
// past that; these are held whole, up to the header limit, in the header and in a trailer.
TEST(ParseRequestsTest, FieldsOfAnySizeWithinTheHeaderLimitAreHeld) {
  constexpr ParseLimits kLimits{.max_header_bytes = 1 << 20, .max_body_bytes = 16};
  // The lengths are 64 KiB - 3 exactly, one more, well past it, and 1 MiB less 1024 bytes, which
  // leaves room under the limit for the request line and the other fields.
  const std::string sizes[] = {std::string(65'533, 'v'), std::string(65'534, 'v'), std::string(70'000, 'v'),
                               std::string((1 << 20) - 1024, 'v')};
  for (const std::string& long_text : sizes) {
    SCOPED_TRACE(long_text.size());
    // The same long text serves as a header value, as a header name and as a trailer value.
    const struct {
      std::string bytes;
      std::string name;  // the field that must come through whole
      std::string value;
      bool in_trailer;
    } cases[] = {
        {"GET / HTTP/1.1\r\nHost: a\r\nX-Long: " + long_text + "\r\n\r\n", "X-Long", long_text, false},
        {"GET / HTTP/1.1\r\nHost: a\r\n" + long_text + ": short\r\n\r\n", long_text, "short", false},
        {"POST / HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n0\r\nX-Sum: " + long_text +
             "\r\n\r\n",
         "X-Sum", long_text, true},
    };
    for (const auto& c : cases) {
      // Cut to 40 bytes, as the whole request can be close to 1 MiB.
      SCOPED_TRACE(c.bytes.substr(0, 40));
      std::vector<Request> requests;
      const ParseOutcome outcome = ParseRequests(c.bytes, kLimits, [&](const Request& r, bool) {
        // Copies the whole request, because Parsed keeps neither headers nor trailer.
        requests.push_back(r);
      });
      EXPECT_EQ(outcome.refused_status, 0);
      ASSERT_EQ(requests.size(), 1u);
      const Headers& fields = c.in_trailer ? requests[0].trailer : requests[0].headers;
      EXPECT_EQ(fields.Get(c.name), c.value);
      // The short field next to the long one must come through as well.
      EXPECT_EQ(requests[0].headers.Get("Host"), "a");
      if (c.in_trailer) {
        EXPECT_EQ(requests[0].body, "abc");
      }
    }
  }
}

TEST(ParseRequestsTest, ATrailerIsHeldToTheHeaderLimit) {
  // Ends after the zero-size chunk, so whatever a case appends is read as the trailer.
  const std::string chunked = "POST / HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n0\r\n";
  // The header here takes 56 bytes and the first trailer 209. Together they are 265, over 256, yet
  // the request is accepted: the trailer is measured on its own and not added to the header.
  const struct {
    std::string trailer;
    int refused_status;      // 0: the request reaches the handler
    std::string body_error;  // when it does
  } cases[] = {
      {"X-T: " + std::string(200, 't') + "\r\n\r\n", 0, ""},
      {"X-T: " + std::string(300, 't') + "\r\n\r\n", 431, ""},
      {"X-T: " + std::string(300, 't'), 431, ""},  // cut short past the limit: the limit still
      {"X-T: " + std::string(100, 't'), 0, "unexpected EOF"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.trailer);
    Result r = Parse(chunked + c.trailer);
    EXPECT_EQ(r.outcome.refused_status, c.refused_status);
    // An assertion, because the check below indexes the first request.
    ASSERT_EQ(r.requests.size(), c.refused_status == 0 ? 1u : 0u);
    if (c.refused_status == 0) {
      EXPECT_EQ(r.requests[0].body_error, c.body_error);
    }
  }
}

TEST(ParseRequestsTest, AHeaderCutShortIsNoRequestAndNoAnswer) {
  // The empty line that would end the header is missing. A status of 0 with no request tells the
  // caller that there is nothing to serve and nothing to refuse.
  Result r = Parse("GET / HTTP/1.1\r\nHost: a\r\n");
  EXPECT_TRUE(r.requests.empty());
  EXPECT_EQ(r.outcome.refused_status, 0);
}

}  // namespace
}  // namespace vmledger::platform::http::internal
