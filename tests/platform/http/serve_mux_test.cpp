/*
 * Checks how ServeMux picks a handler for a path, when it answers by itself with a redirect or a
 * 404, and which patterns it refuses to register. Requests are built by hand and answers go to a
 * BufferedResponse, so no socket or parser takes part. Handlers made by Named write their own name
 * as the body, which shows which one was called. Redirect and HtmlEscape are also tested directly.
 */
#include "platform/http/serve_mux.h"

#include <algorithm>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/http/response.h"

namespace vmledger::platform::http {
namespace {

// Sets path and raw_path to the same text, with no decoding or escaping, so a path such as "/a b"
// reaches the mux with its space. The question mark goes into the target only when there is a
// query.
Request MakeRequest(std::string method, std::string path, std::string query = "") {
  Request r;
  r.method = std::move(method);
  r.path = r.raw_path = std::move(path);
  r.raw_query = std::move(query);
  r.target = r.raw_path + (r.raw_query.empty() ? "" : "?" + r.raw_query);
  return r;
}

// The name is captured by value because the handler is called long after this function has
// returned.
Handler Named(std::string name) {
  return [name](ResponseWriter& w, const Request&) { w.Write(name).IgnoreError(); };
}

class ServeMuxTest : public ::testing::Test {
 protected:
  // A pattern that ends in a slash covers the whole subtree below it, and "/" thus catches what
  // nothing else matches. The two patterns without a final slash match that exact path alone.
  void SetUp() override {
    ASSERT_TRUE(mux_.Handle("/assets/", Named("assets")).ok());
    ASSERT_TRUE(mux_.Handle("/", Named("home")).ok());
    ASSERT_TRUE(mux_.Handle("/api/event/vm/create", Named("create")).ok());
    ASSERT_TRUE(mux_.Handle("/api/event/vm/update", Named("update")).ok());
  }
  ServeMux mux_;
};

TEST_F(ServeMuxTest, MostSpecificPatternWinsWhateverTheMethod) {
  // "/api/event/vm/create/" falls to "home" because its pattern has no final slash, and "/assetsx"
  // does because a subtree is matched by whole path segments.
  const std::pair<std::string, std::string> cases[] = {
      {"/", "home"},
      {"/anything", "home"},
      {"/api/event/vm/create", "create"},
      {"/api/event/vm/create/", "home"},
      {"/api/event/vm/update", "update"},
      {"/api/event/vm", "home"},
      {"/assets/", "assets"},
      {"/assets/css/output@dev.css", "assets"},
      {"/assetsx", "home"},
      {"/asset", "home"},  // a prefix of the subtree's root is no way into the subtree
  };
  for (const char* method : {"GET", "POST", "DELETE"}) {
    for (const auto& [path, want] : cases) {
      SCOPED_TRACE(std::string(method) + " " + path);
      BufferedResponse w;
      mux_.ServeHTTP(w, MakeRequest(method, path));
      EXPECT_EQ(w.status(), 200);
      EXPECT_EQ(w.body(), want);
    }
  }
}

TEST_F(ServeMuxTest, RedirectsToTheCleanPathKeepingTheQuery) {
  struct Case {
    std::string method, path, query, location;
  };
  // "/assets" is not registered but "/assets/" is, so the slash is added. Other paths are cleaned
  // first: "/a b/../c d" becomes "/c d" and is then escaped to "/c%20d". A final slash survives
  // cleaning, as in "/assets/css/".
  const Case cases[] = {
      {"GET", "/assets", "", "/assets/"},
      {"GET", "/assets", "v=1&x", "/assets/?v=1&x"},
      {"POST", "/assets", "", "/assets/"},
      {"GET", "/assets/../api/event/vm/create", "", "/api/event/vm/create"},
      {"GET", "//anything", "q=1", "/anything?q=1"},
      {"GET", "/assets/./css/", "", "/assets/css/"},
      {"GET", "/a b/../c d", "", "/c%20d"},
      {"GET", "/x/..", "", "/"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.method + " " + c.path);
    BufferedResponse w;
    mux_.ServeHTTP(w, MakeRequest(c.method, c.path, c.query));
    EXPECT_EQ(w.status(), 301);
    EXPECT_EQ(w.sent_header().Get("Location"), c.location);
    // Of the two methods used here, GET gets a short HTML link and POST an empty body. The
    // location is escaped inside the link, so "?v=1&x" appears there as "?v=1&amp;x", while the
    // Location header keeps it plain.
    if (c.method == "GET") {
      EXPECT_EQ(w.body(), "<a href=\"" + HtmlEscape(c.location) + "\">Moved Permanently</a>.\n\n");
    } else {
      EXPECT_EQ(w.body(), "");
    }
  }
}

// Route names the pattern whose handler ServeHTTP calls, and nothing when the mux answers itself.
TEST_F(ServeMuxTest, RouteNamesThePatternThatServes) {
  const std::pair<std::string, std::string_view> cases[] = {
      {"/", "/"},
      {"/anything/at/all", "/"},
      {"/api/event/vm/create", "/api/event/vm/create"},
      {"/api/event/vm/create/", "/"},
      {"/assets/css/output@dev.css", "/assets/"},
      {"/assets", ""},                        // redirect to the subtree
      {"/assets/../api/event/vm/create", ""},  // redirect to the clean path
  };
  for (const auto& [path, pattern] : cases) {
    SCOPED_TRACE(path);
    EXPECT_EQ(mux_.Route(MakeRequest("GET", path)), pattern);
  }
  // The asterisk target names no path, so even the catch-all "/" does not claim it.
  Request star = MakeRequest("OPTIONS", "*");
  star.target = "*";
  EXPECT_EQ(mux_.Route(star), "");
  ServeMux only;
  ASSERT_TRUE(only.Handle("/only", Named("only")).ok());
  EXPECT_EQ(only.Route(MakeRequest("GET", "/other")), "");  // 404
  // Sorted before comparing, so the test does not depend on the order in which the mux lists its
  // patterns.
  std::vector<std::string> patterns = mux_.Patterns();
  std::sort(patterns.begin(), patterns.end());
  EXPECT_EQ(patterns, (std::vector<std::string>{"/", "/api/event/vm/create", "/api/event/vm/update", "/assets/"}));
}

TEST(ServeMuxRegistrationTest, RejectsBadAndDuplicatePatterns) {
  ServeMux mux;
  // This one has to succeed, or the next line would not be testing a duplicate.
  EXPECT_TRUE(mux.Handle("/a/", Named("a")).ok());
  EXPECT_FALSE(mux.Handle("/a/", Named("again")).ok());
  EXPECT_FALSE(mux.Handle("", Named("empty")).ok());
  EXPECT_FALSE(mux.Handle("a", Named("relative")).ok());
  // An empty handler is refused at registration, in its plain and its asynchronous form, and not
  // at the first request.
  EXPECT_FALSE(mux.Handle("/b", Handler()).ok());
  EXPECT_FALSE(mux.Handle("/c", AsyncHandler()).ok());
}

TEST(ServeMuxRegistrationTest, WithoutACatchAllUnknownPathsAre404) {
  ServeMux mux;
  ASSERT_TRUE(mux.Handle("/only", Named("only")).ok());
  BufferedResponse w;
  mux.ServeHTTP(w, MakeRequest("GET", "/other"));
  EXPECT_EQ(w.status(), 404);
  EXPECT_EQ(w.body(), "404 page not found\n");
  EXPECT_EQ(w.sent_header().Get("X-Content-Type-Options"), "nosniff");
}

TEST(RedirectTest, ResolvesRelativeLocationsAgainstTheRequestDirectory) {
  // A relative location replaces what follows the last slash of the request path: "/assets/css/x"
  // with "../y" gives "/assets/css/../y", cleaned to "/assets/y". One with a leading slash ignores
  // the request path and is only cleaned. A query is carried along.
  const std::tuple<std::string, std::string, std::string> cases[] = {
      {"/assets/css/x", "../y", "/assets/y"},
      {"/assets/css/", "z/", "/assets/css/z/"},
      {"/a/b", "/c/./d/", "/c/d/"},
      {"/a/b", "c?q=1", "/a/c?q=1"},
  };
  for (const auto& [path, url, want] : cases) {
    SCOPED_TRACE(path + " -> " + url);
    BufferedResponse w;
    Redirect(w, MakeRequest("HEAD", path), url, 302);
    EXPECT_EQ(w.status(), 302);
    EXPECT_EQ(w.sent_header().Get("Location"), want);
    EXPECT_EQ(w.sent_header().Get("Content-Type"), "text/html; charset=utf-8");
  }
}

TEST(HtmlEscapeTest, EscapesEachCharacterOnce) {
  // The ampersand of an existing "&amp;" is escaped like any other, and those that the escaping
  // itself adds are not escaped again.
  EXPECT_EQ(HtmlEscape("<&\"'>x&amp;"), "&lt;&amp;&#34;&#39;&gt;x&amp;amp;");
}

}  // namespace
}  // namespace vmledger::platform::http
