/*
 * Checks the escaping function by itself, then through the header, which puts a version into a
 * link attribute, and last that a cancelled context stops the components. A component is used in
 * two steps: Header or Footer returns a callable, which takes a context and an output string and
 * returns an error. Results are compared as whole strings, so stray output fails as well.
 */
#include "components/core/escape.h"

#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "components/core/footer.h"
#include "components/core/header.h"
#include "platform/context/context.h"

namespace vmledger::components::core {
namespace {

std::string Escaped(std::string_view text) {
  std::string out;
  AppendEscaped(out, text);
  return out;
}

// The NUL case gives its lengths explicitly, since a view made from a plain literal would end at
// the NUL: 3 bytes go in and 6 come out, as "<" grows to four.
TEST(AppendEscaped, ReplacesTheFiveCharactersInOnePass) {
  struct Case {
    std::string_view in;
    std::string_view out;
  } cases[] = {
      {"", ""},
      {"plain text, 0-9 / ; = ?", "plain text, 0-9 / ; = ?"},
      {"&", "&amp;"},
      {"'", "&#39;"},
      {"<", "&lt;"},
      {">", "&gt;"},
      {"\"", "&#34;"},
      {"<&\"'>", "&lt;&amp;&#34;&#39;&gt;"},
      // What the escaper wrote is never read again: no double escaping, no decoding.
      {"&amp;", "&amp;amp;"},
      {"&lt;script&gt;", "&amp;lt;script&amp;gt;"},
      {"a<b>c", "a&lt;b&gt;c"},
      {"<<", "&lt;&lt;"},
      {"x\"", "x&#34;"},
      // Bytes outside ASCII, control characters and NUL are copied as they are.
      {"caf\xc3\xa9 \t\n", "caf\xc3\xa9 \t\n"},
      {std::string_view("a\0<", 3), std::string_view("a\0&lt;", 6)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.in));
    EXPECT_EQ(Escaped(c.in), c.out);
  }
}

// The "<" already in the string must survive: only the appended text is escaped.
TEST(AppendEscaped, AppendsToWhatIsThere) {
  std::string out = "<p>";
  AppendEscaped(out, "1 < 2");
  EXPECT_EQ(out, "<p>1 &lt; 2");
}

TEST(Header, LinksTheStyleSheetOfTheVersionEscaped) {
  struct Case {
    std::string_view version;
    std::string_view href;
  } cases[] = {
      {"dev", "/assets/css/output@dev.css"},
      {"0.0.1", "/assets/css/output@0.0.1.css"},
      {"", "/assets/css/output@.css"},
      {"1\"><script>", "/assets/css/output@1&#34;&gt;&lt;script&gt;.css"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.version));
    std::string out;
    // An error converts to true when it is set, so ASSERT_FALSE means the rendering succeeded.
    ASSERT_FALSE(Header(c.version)(platform::Context::Background(), out));
    EXPECT_EQ(out,
              "<head><meta charset=\"UTF-8\"><meta name=\"viewport\" content=\"width=device-width, "
              "initial-scale=1.0\"><meta name=\"description\" content=\"Hello world\"><title>Test "
              "Page</title><script src=\"/assets/js/user@example.com\"></script><link href=\"" +
                  std::string(c.href) + "\" rel=\"stylesheet\"></head>");
  }
}

// The output starts non-empty so that clearing it would be noticed as well as writing to it.
TEST(Components, WriteNothingOnceTheContextIsCancelled) {
  auto [ctx, cancel] = platform::Context::WithCancel(platform::Context::Background());
  cancel();
  for (const Component& component : {Header(), Footer()}) {
    std::string out = "kept";
    const platform::Error err = component(ctx, out);
    EXPECT_TRUE(err.Is(platform::Context::Canceled())) << err.message();
    EXPECT_EQ(out, "kept");
  }
}

}  // namespace
}  // namespace vmledger::components::core
