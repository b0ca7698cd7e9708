/*
 * Checks how an Authorization header is matched against a configured bearer token, a user and
 * password pair, or both. Credentials::New validates the settings and may fail, so each result is
 * checked before use; Grants then judges a header, and challenges lists what a refused client can
 * be told. With neither setting the object is open and grants any request.
 */
#include "server/middleware/credentials.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace vmledger::server::middleware {
namespace {

// "router:s3cr:et" in base64, as a client sends it.
constexpr char kRouterBasic[] = "cm91dGVyOnMzY3I6ZXQ=";

TEST(CredentialsTest, NoneConfiguredGrantsEverything) {
  const Credentials open;
  EXPECT_TRUE(open.open());
  EXPECT_TRUE(open.Grants(""));
  EXPECT_TRUE(open.Grants("Bearer anything"));
  EXPECT_TRUE(open.challenges().empty());

  // Empty strings mean not configured, so a realm alone leaves access open.
  auto made = Credentials::New("r", "", "");
  ASSERT_TRUE(made.ok());
  EXPECT_TRUE(made->open());
}

// Bad settings are refused when the object is made. The token may hold no blank, the pair needs a
// colon with a user before it, and DEL counts as a control character although its code lies above
// the printable ones.
TEST(CredentialsTest, RefusesSettingsAHeaderCannotCarry) {
  struct Case {
    const char* token;
    const char* basic;
    const char* error;
  } cases[] = {
      {"", "router", "must be user:password"},
      {"", ":password", "the user must not be empty"},
      {"", "router:pass\nword", "must not contain control characters"},
      {"two words", "", "the token must not contain blanks or control characters"},
      {"tab\there", "", "the token must not contain blanks or control characters"},
      {"del\x7f", "", "the token must not contain blanks or control characters"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.token) + "|" + c.basic);
    auto made = Credentials::New("r", c.token, c.basic);
    ASSERT_FALSE(made.ok());
    EXPECT_EQ(made.error().message(), c.error);
  }
}

TEST(CredentialsTest, GrantsOnlyTheConfiguredCredentials) {
  // The password contains a colon itself, which the setting allows and the header has to repeat.
  auto both = Credentials::New("vmledger write", "t0ken-1", "router:s3cr:et");
  ASSERT_TRUE(both.ok());
  auto token_only = Credentials::New("vmledger write", "t0ken-1", "");
  ASSERT_TRUE(token_only.ok());
  auto basic_only = Credentials::New("vmledger write", "", "router:s3cr:et");
  ASSERT_TRUE(basic_only.ok());

  // Each header is tried on three objects, so a scheme that is not configured is refused even with
  // the right secret. Extra blanks around the token are ignored, but the token has to match in
  // full.
  struct Case {
    std::string authorization;
    bool both, token_only, basic_only;
  } cases[] = {
      {"Bearer t0ken-1", true, true, false},
      {"bearer t0ken-1", true, true, false},  // the scheme in any letter case
      {"BEARER   t0ken-1  ", true, true, false},
      {std::string("Basic ") + kRouterBasic, true, false, true},
      {std::string("basic ") + kRouterBasic, true, false, true},
      {"", false, false, false},
      {"Bearer", false, false, false},
      {"Bearer ", false, false, false},
      {"Bearer t0ken-2", false, false, false},
      {"Bearer t0ken-", false, false, false},   // a prefix
      {"Bearer t0ken-12", false, false, false},  // longer
      {"Token t0ken-1", false, false, false},
      {"t0ken-1", false, false, false},
      {"Basic t0ken-1", false, false, false},                       // the token under the other scheme
      {std::string("Bearer ") + kRouterBasic, false, false, false},  // and the other way round
      {"Basic cm91dGVyOnMzY3I6ZXg=", false, false, false},          // router:s3cr:ex
      {"Basic cm91dGVyOnMzY3I6ZXQ", false, false, false},           // padding cut off
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.authorization);
    EXPECT_EQ(both->Grants(c.authorization), c.both);
    EXPECT_EQ(token_only->Grants(c.authorization), c.token_only);
    EXPECT_EQ(basic_only->Grants(c.authorization), c.basic_only);
  }
}

TEST(CredentialsTest, ChallengesNameEachConfiguredSchemeBasicFirst) {
  auto both = Credentials::New("vmledger read", "t", "u:p");
  ASSERT_TRUE(both.ok());
  EXPECT_FALSE(both->open());
  // The vector comparison fixes the order as well as the texts. The realm is the first argument of
  // New, and only the Basic challenge names a charset.
  EXPECT_EQ(both->challenges(), (std::vector<std::string>{"Basic realm=\"vmledger read\", charset=\"UTF-8\"",
                                                          "Bearer realm=\"vmledger read\""}));
  auto token = Credentials::New("vmledger read", "t", "");
  ASSERT_TRUE(token.ok());
  EXPECT_EQ(token->challenges(), (std::vector<std::string>{"Bearer realm=\"vmledger read\""}));
}

}  // namespace
}  // namespace vmledger::server::middleware
