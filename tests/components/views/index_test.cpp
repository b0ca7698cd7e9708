/*
 * Compares the rendered page with a complete copy of its markup. Page fills the marks in that copy
 * with values escaped by hand, while Render passes raw values to the component, so both the layout
 * and the escaping are covered by one string comparison. A change to the page's markup, header or
 * footer therefore has to be repeated in kPage. The last two tests cover the default style version
 * and a cancelled context.
 */
#include "components/views/index.h"

#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "platform/context/context.h"

namespace vmledger::components::views {
namespace {

// The page, written out once by hand; %S% marks where the style-sheet version, the build time,
// the revision and the runtime version go (in that order), already escaped.
constexpr std::string_view kPage =
    "<!doctype html><html lang=\"en\"><head><meta charset=\"UTF-8\"><meta name=\"viewport\" "
    "content=\"width=device-width, initial-scale=1.0\"><meta name=\"description\" content=\"Hello "
    "world\"><title>Test Page</title><script src=\"/assets/js/user@example.com\"></script><link "
    "href=\"/assets/css/output@%S%.css\" rel=\"stylesheet\"></head><body class=\"flex flex-col "
    "min-h-screen\"><main class=\"flex-grow\"><div><h1 class=\"text-5xl font-bold\">Build "
    "Information</h1><p class=\"mt-4\"><strong>Build Time:</strong> %S%</p><p "
    "class=\"mt-4\"><strong>SHA1 Version:</strong> %S%</p><p class=\"mt-4\"><strong>C++ Runtime "
    "Version:</strong> %S%</p></div></main></body><footer class=\"fixed p-1 bottom-0 bg-gray-100 "
    "w-full border-t\"><div class=\"rounded-lg p-4 text-xs italic text-gray-700 "
    "text-center\">&copy; vmledger authors</div></footer></html>";

// Values are given in page order, style version first, whereas Render takes that version last.
// Exactly four are needed: with fewer, a mark is left and the check at the end fails; with more,
// find returns npos and replace throws std::out_of_range.
std::string Page(std::initializer_list<std::string_view> escaped_values) {
  std::string page(kPage);
  for (std::string_view value : escaped_values) {
    // Each search starts at the beginning again, which finds the next mark because the earlier
    // ones are already replaced. A value must not contain the mark itself, or the following value
    // would land inside it.
    const std::size_t at = page.find("%S%");
    page.replace(at, 3, value);
  }
  EXPECT_EQ(page.find("%S%"), std::string::npos);
  return page;
}

// A failed rendering is recorded without ending the test, and the caller still gets whatever was
// written.
std::string Render(std::string_view build_time, std::string_view sha1_ver,
                   std::string_view runtime_version, std::string_view style_version) {
  std::string out;
  const platform::Error err = Index(build_time, sha1_ver, runtime_version,
                                    style_version)(platform::Context::Background(), out);
  EXPECT_FALSE(err) << err.message();
  return out;
}

// In the last case each raw value differs from its escaped form, so a missing or doubled escape
// shows up: the revision "&amp;" must become "&amp;amp;", and the style version is escaped inside
// the link's href.
TEST(Index, RendersThePageByteForByte) {
  constexpr std::string_view kRevision = "5f65d79fff4f130ea211df7d8924afa679b74675";
  struct Case {
    const char* name;
    std::string_view build_time, sha1_ver, runtime_version, style_version;
    std::string expected;
  } cases[] = {
      {"a release build", "2026-12-20T06:39:29Z", kRevision, "g++ 12.2.0 / libstdc++ 20220819",
       "0.0.1",
       Page({"0.0.1", "2026-12-20T06:39:29Z", kRevision, "g++ 12.2.0 / libstdc++ 20220819"})},
      {"a dev build links the readable sheet", "2026-12-20T06:39:29Z", kRevision, "clang++ 14.0.6",
       "dev", Page({"dev", "2026-12-20T06:39:29Z", kRevision, "clang++ 14.0.6"})},
      {"no build time, no revision", "", "", "g++ 12.2.0", "dev",
       Page({"dev", "", "", "g++ 12.2.0"})},
      {"every value escaped once", "<&\"'>", "&amp;", "a'b\"c", "v<1>&\"'",
       Page({"v&lt;1&gt;&amp;&#34;&#39;", "&lt;&amp;&#34;&#39;&gt;", "&amp;amp;",
             "a&#39;b&#34;c"})},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string page = Render(c.build_time, c.sha1_ver, c.runtime_version, c.style_version);
    EXPECT_EQ(page, c.expected);
    EXPECT_TRUE(page.starts_with("<!doctype html>"));
    EXPECT_EQ(page.find('\n'), std::string::npos);
  }
}

// Leaves out the fourth argument and expects the link to carry version::Value, so the test holds
// for whichever version the build sets.
TEST(Index, LinksThisBuildsStyleSheetByDefault) {
  std::string out;
  ASSERT_FALSE(Index("t", "r", "v")(platform::Context::Background(), out));
  EXPECT_NE(out.find("<link href=\"/assets/css/output@" + std::string(version::Value) + ".css\""),
            std::string::npos);
}

// The arguments would render normally, so the cancelled context alone accounts for the error and
// the empty output.
TEST(Index, ReportsCancellationAndWritesNothing) {
  auto [ctx, cancel] = platform::Context::WithCancel(platform::Context::Background());
  cancel();
  std::string out;
  const platform::Error err = Index("t", "r", "v", "dev")(ctx, out);
  EXPECT_EQ(err.message(), "context canceled");
  EXPECT_EQ(out, "");
}

}  // namespace
}  // namespace vmledger::components::views
