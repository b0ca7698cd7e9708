/*
 * Checks a request handler that serves an embedded file tree: whole files, byte ranges, directory
 * listings, redirects and errors. Requests are built by hand and answered into a BufferedResponse,
 * so no connection is involved and status, headers and body can be compared exactly. Most tests go
 * through Serve, which presets a Cache-Control header to show which answers keep it; others call
 * the handler directly to look at where the body's bytes live or how often the type callback is
 * asked. The expected bytes are taken from the same table that backs the tree.
 */
#include "platform/http/file_server.h"

#include <array>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/http/response.h"

namespace vmledger::platform::http {
namespace {

// The shape of the service's asset tree, with small contents.
constexpr std::array<embed::File, 5> kFiles = {{
    {"assets/css/output@0.0.1.css", "a{b:c}"},
    {"assets/css/output@dev.css", "body {\n  margin: 0;\n}\n/* 0123456789 */\n"},
    {"assets/js/user@example.com", "var htmx=function(){return 1}();"},
    {"assets/odd/a b&<c>.txt", "odd"},
    {"assets/odd/x:y", "colon"},
}};
const embed::Tree kTree{kFiles};

// An empty result leaves the choice to the file server, which is how the stylesheets still get
// text/css. The script needs this override because its name ends in no known extension.
std::string_view ScriptType(std::string_view path) {
  return path == "assets/js/user@example.com" ? "text/javascript; charset=utf-8" : "";
}

// Owns its body, since the BufferedResponse it is taken from is gone once Serve returns.
struct Answer {
  int status;
  Headers headers;
  std::string body;
};

Answer Serve(std::string method, std::string path, Headers request_headers = {}, std::string query = "") {
  // Made on the first call and shared by later ones, so the handler has to give the same answers
  // however many requests came before.
  static const Handler files = FileServer(kTree, {.content_type = ScriptType});
  Request r;
  r.method = std::move(method);
  r.path = std::move(path);
  r.raw_query = std::move(query);
  r.headers = std::move(request_headers);
  BufferedResponse w;
  w.header().Set("Cache-Control", "no-cache");  // as the caching middleware does
  files(w, r);
  // Reads the headers as they were sent, not the ones that can still be edited.
  return {w.status(), w.sent_header(), std::string(w.body())};
}

Headers Range(std::string_view value) {
  Headers h;
  h.Set("Range", value);
  return h;
}

TEST(FileServerTest, FilesWithTypeLengthAndAcceptRangesForAnyMethod) {
  const std::string css(kFiles[1].data);
  for (const char* method : {"GET", "POST", "PUT"}) {
    SCOPED_TRACE(method);
    Answer a = Serve(method, "/assets/css/output@dev.css");
    EXPECT_EQ(a.status, 200);
    EXPECT_EQ(a.body, css);
    EXPECT_EQ(a.headers.Get("Content-Type"), "text/css; charset=utf-8");
    EXPECT_EQ(a.headers.Get("Content-Length"), std::to_string(css.size()));
    EXPECT_EQ(a.headers.Get("Accept-Ranges"), "bytes");
    EXPECT_EQ(a.headers.Get("Cache-Control"), "no-cache");
    // No validators are sent, so a client has nothing to make a conditional request with.
    EXPECT_FALSE(a.headers.Has("Last-Modified"));
    EXPECT_FALSE(a.headers.Has("Etag"));
  }
  Answer script = Serve("GET", "/assets/js/user@example.com");
  EXPECT_EQ(script.headers.Get("Content-Type"), "text/javascript; charset=utf-8");

  Answer head = Serve("HEAD", "/assets/css/output@dev.css");
  EXPECT_EQ(head.status, 200);
  EXPECT_EQ(head.body, "");
  // HEAD announces the length that GET would send, although its own body is empty.
  EXPECT_EQ(head.headers.Get("Content-Length"), std::to_string(css.size()));
}

TEST(FileServerTest, UnknownExtensionsAreSniffed) {
  // Without a callback the type comes from the content, and the script's text is then reported as
  // plain text.
  FileServerOptions no_override;
  Handler plain = FileServer(kTree, std::move(no_override));
  Request r;
  r.method = "GET";
  r.path = "/assets/js/user@example.com";
  BufferedResponse w;
  plain(w, r);
  EXPECT_EQ(w.sent_header().Get("Content-Type"), "text/plain; charset=utf-8");
}

TEST(FileServerTest, ListingsRedirectsAndNotFound) {
  struct Case {
    std::string path, query;
    int status;
    std::string location;
    std::string body;
  };
  const std::string head = "<!doctype html>\n<meta name=\"viewport\" content=\"width=device-width\">\n<pre>\n";
  const Case cases[] = {
      {"/assets/", "", 200, "", head + "<a href=\"css/\">css/</a>\n<a href=\"js/\">js/</a>\n<a href=\"odd/\">odd/</a>\n</pre>\n"},
      {"/assets/css/", "", 200, "",
       head + "<a href=\"output@0.0.1.css\">output@0.0.1.css</a>\n<a href=\"output@dev.css\">output@dev.css</a>\n</pre>\n"},
      {"/assets/odd/", "", 200, "",
       head + "<a href=\"a%20b&%3Cc%3E.txt\">a b&amp;&lt;c&gt;.txt</a>\n<a href=\"./x:y\">x:y</a>\n</pre>\n"},
      {"/assets/css", "", 301, "css/", ""},
      {"/assets/css", "v=2", 301, "css/?v=2", ""},
      {"/assets/css/output@dev.css/", "", 301, "../output@dev.css", ""},
      {"/assets/index.html", "", 301, "./", ""},
      {"/assets/css/index.html", "q", 301, "./?q", ""},
      {"/assets/nothing.css", "", 404, "", "404 page not found\n"},
      {"/assets/css/output@dev.cs", "", 404, "", "404 page not found\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    Answer a = Serve("GET", c.path, {}, c.query);
    EXPECT_EQ(a.status, c.status);
    EXPECT_EQ(a.headers.Get("Location"), c.location);
    EXPECT_EQ(a.body, c.body);
    if (c.status == 200) {
      EXPECT_EQ(a.headers.Get("Content-Type"), "text/html; charset=utf-8");
    }
    if (c.status == 404) {
      EXPECT_EQ(a.headers.Get("Content-Type"), "text/plain; charset=utf-8");
      EXPECT_EQ(a.headers.Get("X-Content-Type-Options"), "nosniff");
      // Serve set this header before the handler ran, so an error answer has to remove it.
      EXPECT_FALSE(a.headers.Has("Cache-Control"));
    }
  }
}

TEST(FileServerTest, RedirectsEscapeTheNameTheyPointAt) {
  static constexpr std::array<embed::File, 3> kOddNames = {{
      {"d/a b/f", "1"},
      {"d/q?#%.txt", "2"},
      {"d/x:y/f", "3"},
  }};
  static const embed::Tree kOddTree{kOddNames};
  const Handler files = FileServer(kOddTree);
  // A raw ? or # in the name would start the query or fragment, and a raw % would look like an
  // escape, so they become %3F, %23 and %25. Only the name is escaped; the question mark before
  // v=1 stays.
  const std::array<std::pair<std::string, std::string>, 4> cases = {{
      {"/d/a b", "a%20b/?v=1"},
      {"/d/x:y", "./x:y/?v=1"},
      {"/d/q?#%.txt/", "../q%3F%23%25.txt?v=1"},
      {"/d/a b/f/", "../f?v=1"},
  }};
  for (const auto& [path, location] : cases) {
    SCOPED_TRACE(path);
    Request r;
    r.method = "GET";
    r.path = path;
    r.raw_query = "v=1";
    BufferedResponse w;
    files(w, r);
    EXPECT_EQ(w.status(), 301);
    EXPECT_EQ(w.sent_header().Get("Location"), location);
  }
}

TEST(FileServerTest, Ranges) {
  const std::string_view css = kFiles[1].data;
  const std::string size = std::to_string(css.size());

  Answer one = Serve("GET", "/assets/css/output@dev.css", Range("bytes=0-3"));
  EXPECT_EQ(one.status, 206);
  EXPECT_EQ(one.body, "body");
  EXPECT_EQ(one.headers.Get("Content-Range"), "bytes 0-3/" + size);
  EXPECT_EQ(one.headers.Get("Content-Length"), "4");
  EXPECT_EQ(one.headers.Get("Content-Type"), "text/css; charset=utf-8");

  // The last three bytes are the end of the closing comment and its newline.
  Answer suffix = Serve("GET", "/assets/css/output@dev.css", Range("bytes=-3"));
  EXPECT_EQ(suffix.body, css.substr(css.size() - 3));

  Answer two = Serve("GET", "/assets/css/output@dev.css", Range("bytes=0-3,5-8"));
  EXPECT_EQ(two.status, 206);
  std::string_view type = two.headers.Get("Content-Type");
  ASSERT_TRUE(type.starts_with("multipart/byteranges; boundary=")) << type;
  // The boundary is taken from the header, since the test can't predict it, and then used to
  // rebuild the complete body. Bytes 5-8 are the brace, a newline and two spaces.
  std::string boundary(type.substr(type.find('=') + 1));
  EXPECT_EQ(two.body, "--" + boundary + "\r\nContent-Range: bytes 0-3/" + size +
                          "\r\nContent-Type: text/css; charset=utf-8\r\n\r\nbody\r\n--" + boundary +
                          "\r\nContent-Range: bytes 5-8/" + size +
                          "\r\nContent-Type: text/css; charset=utf-8\r\n\r\n{\n  \r\n--" + boundary + "--\r\n");
  EXPECT_EQ(two.headers.Get("Content-Length"), std::to_string(two.body.size()));

  // A range past the end gets the size in Content-Range, so a client can correct itself. The
  // malformed one below is also a 416, but without that header.
  Answer beyond = Serve("GET", "/assets/css/output@dev.css", Range("bytes=1000-"));
  EXPECT_EQ(beyond.status, 416);
  EXPECT_EQ(beyond.headers.Get("Content-Range"), "bytes */" + size);
  EXPECT_EQ(beyond.body, "invalid range: failed to overlap\n");
  EXPECT_FALSE(beyond.headers.Has("Cache-Control"));

  Answer bad = Serve("GET", "/assets/css/output@dev.css", Range("bytes=9-2"));
  EXPECT_EQ(bad.status, 416);
  EXPECT_FALSE(bad.headers.Has("Content-Range"));

  // No Etag is ever sent for this file, so the tag can't match; the range is then ignored and the
  // whole file comes back.
  Headers if_range = Range("bytes=0-3");
  if_range.Set("If-Range", "\"some-tag\"");
  Answer whole = Serve("GET", "/assets/css/output@dev.css", if_range);
  EXPECT_EQ(whole.status, 200);
  EXPECT_EQ(whole.body, css);

  Answer head = Serve("HEAD", "/assets/css/output@dev.css", Range("bytes=0-3"));
  EXPECT_EQ(head.status, 206);
  EXPECT_EQ(head.body, "");
  // For HEAD the length is that of the range, not of the file.
  EXPECT_EQ(head.headers.Get("Content-Length"), "4");
}

// Compares addresses, not just content: a whole file or a single range must point into the
// embedded data, while a multipart body, which mixes headers with file bytes, has to be a buffer
// of its own.
TEST(FileServerTest, SendsTheFilesOwnBytesAndCopiesOnlyWhatItBuilds) {
  static const Handler files = FileServer(kTree, {.content_type = ScriptType});
  const std::string_view css = kFiles[1].data;
  struct Case {
    const char* range;
    std::string_view from_tree;  // empty: a body of the answer's own
  } cases[] = {{"", css}, {"bytes=5-8", css.substr(5, 4)}, {"bytes=0-3,5-8", {}}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.range);
    Request r;
    r.method = "GET";
    r.path = "/assets/css/output@dev.css";
    // An empty string stands for a request without the header, which isn't the same as an empty
    // header.
    if (*c.range) r.headers.Set("Range", c.range);
    BufferedResponse w;
    files(w, r);
    if (c.from_tree.empty()) {
      EXPECT_FALSE(w.body().data() >= css.data() && w.body().data() < css.data() + css.size());
    } else {
      EXPECT_EQ(w.body().data(), c.from_tree.data());
      EXPECT_EQ(w.body().size(), c.from_tree.size());
    }
  }
}

TEST(FileServerTest, AsksForEachFilesTypeOnceWhenMade) {
  // Shared ownership lets copies of the callback, wherever the handler keeps them, record into the
  // same vector.
  auto asked = std::make_shared<std::vector<std::string>>();
  const Handler files = FileServer(kTree, {.content_type = [asked](std::string_view path) {
                                             asked->emplace_back(path);
                                             return ScriptType(path);
                                           }});
  // Checked before any request, which shows that the types are asked for while the handler is
  // being made, in the order of the files.
  ASSERT_EQ(asked->size(), kFiles.size());
  for (std::size_t i = 0; i < kFiles.size(); ++i) EXPECT_EQ((*asked)[i], kFiles[i].path);
  for (int i = 0; i < 3; ++i) {
    Request r;
    r.method = "GET";
    r.path = "/assets/js/user@example.com";
    BufferedResponse w;
    files(w, r);
    EXPECT_EQ(w.sent_header().Get("Content-Type"), "text/javascript; charset=utf-8");
  }
  // Three requests later the count is unchanged, so answers use the stored types.
  EXPECT_EQ(asked->size(), kFiles.size());
}

TEST(FileServerTest, TypeSetBeforeTheFileServerStands) {
  static const Handler files = FileServer(kTree, {.content_type = ScriptType});
  for (const char* range : {"", "bytes=0-1,3-4"}) {
    SCOPED_TRACE(range);
    Request r;
    r.method = "GET";
    r.path = "/assets/css/output@dev.css";
    if (*range) r.headers.Set("Range", range);
    BufferedResponse w;
    // Set ahead of the handler, as code wrapped around it could do. A plain answer must keep this
    // type.
    w.header().Set("Content-Type", "text/x-outer");
    files(w, r);
    if (*range) {
      EXPECT_TRUE(w.sent_header().Get("Content-Type").starts_with("multipart/byteranges; boundary="));
      // With several ranges the outer type must name the boundary, so the preset type moves into
      // the parts instead. Bytes 0-1 of the file are "bo".
      EXPECT_NE(w.body().find("\r\nContent-Type: text/x-outer\r\n\r\nbo\r\n"), std::string::npos) << w.body();
    } else {
      EXPECT_EQ(w.sent_header().Get("Content-Type"), "text/x-outer");
      EXPECT_EQ(w.body(), kFiles[1].data);
    }
  }
}

}  // namespace
}  // namespace vmledger::platform::http
