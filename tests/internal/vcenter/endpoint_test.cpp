#include "internal/vcenter/endpoint.h"

#include <gtest/gtest.h>

#include "internal/vcenter/allowed_hosts.h"

namespace vmledger::vcenter {
namespace {

TEST(EndpointUrl, FromSource) {
  struct Case {
    const char* source;
    const char* url;  // without user information
    const char* host;
    const char* port;
    const char* path;
  };
  const Case cases[] = {
      {"vc.example", "https://vc.example/sdk", "vc.example", "443", "/sdk"},
      {"https://vc.example/sdk", "https://vc.example/sdk", "vc.example", "443", "/sdk"},
      {"https://vc.example/", "https://vc.example/sdk", "vc.example", "443", "/sdk"},
      {"https://vc.example//", "https://vc.example/", "vc.example", "443", "/"},
      {"vc.example:8443", "https://vc.example:8443/sdk", "vc.example", "8443", "/sdk"},
      {"http://vc.example", "http://vc.example/sdk", "vc.example", "80", "/sdk"},
      {"https://vc.example/custom/path", "https://vc.example/custom/path", "vc.example", "443", "/custom/path"},
      {"vc.example///", "https://vc.example//", "vc.example", "443", "//"},
      {"https://vc.example?a=1", "https://vc.example/sdk?a=1", "vc.example", "443", "/sdk"},
      {"https://someone:secret@vc.example", "https://vc.example/sdk", "vc.example", "443", "/sdk"},
      {"[::1]:8989", "https://[::1]:8989/sdk", "[::1]", "8989", "/sdk"},
      {"10.0.0.5", "https://10.0.0.5/sdk", "10.0.0.5", "443", "/sdk"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.source);
    auto url = EndpointUrl(c.source);
    ASSERT_TRUE(url.ok()) << url.error().message();
    EXPECT_EQ(url->without_user, c.url);
    EXPECT_EQ(url->host, c.host);
    EXPECT_EQ(url->port, c.port);
    EXPECT_EQ(url->path, c.path);
  }
}

TEST(EndpointUrl, UnparsableSourcesNameTheTextAndTheReason) {
  struct Case {
    const char* source;
    const char* error;
  };
  const Case cases[] = {
      {"https://vc example", R"(parse "https://vc example/sdk": Bad hostname)"},
      {"https://[::1", R"(parse "https://[::1/sdk": Bad IPv6 address)"},
      {"vc.example:99999", R"(parse "https://vc.example:99999/sdk": Port number was not a decimal number between 0 and 65535)"},
      {"https://", R"(parse "https:/": No host part in the URL)"},
      {"https:///sdk", R"(parse "https:///sdk": No host part in the URL)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.source);
    auto url = EndpointUrl(c.source);
    ASSERT_FALSE(url.ok());
    EXPECT_EQ(url.error().message(), c.error);
  }
}

// The two router generations write one vCenter's source differently; both name one vCenter.
TEST(VcenterOfSource, OneTextPerVcenter) {
  struct Case {
    const char* source;
    const char* vcenter;
  };
  const Case cases[] = {
      {"https://vc.example.com:443/sdk", "vc.example.com"},
      {"https://vc.example.com/sdk", "vc.example.com"},
      {"https://VC.Example.COM/sdk/", "vc.example.com"},
      {"vc.example.com", "vc.example.com"},
      {"https://someone:secret@vc.example.com/sdk", "vc.example.com"},
      {"http://vc.example.com:80", "vc.example.com"},
      {"http://vc.example.com:443", "vc.example.com:443"},
      {"https://vc.example.com:8443/sdk", "vc.example.com:8443"},
      {"[::1]:8989", "[::1]:8989"},
      {"https://vc example", ""},
      {"", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.source);
    EXPECT_EQ(VcenterOfSource(c.source), c.vcenter);
  }
}

TEST(HostAllowed, HostsAndPortsWithoutRegardToCase) {
  struct Case {
    const char* allowed;
    const char* source;
    bool expected;
  };
  const Case cases[] = {
      {"vc.example", "https://vc.example/sdk", true},
      {"VC.Example", "vc.EXAMPLE", true},
      {"vc.example", "vc.example:8443", true},          // a bare host allows every port
      {"vc.example:8443", "vc.example:8443", true},
      {"vc.example:8443", "vc.example", false},         // https default port 443
      {"vc.example:443", "vc.example", true},
      {"vc.example:80", "http://vc.example", true},
      {"other.example, vc.example ", "vc.example", true},
      {"other.example,,", "vc.example", false},
      {"vc.example.evil", "vc.example", false},
      {"vc.example", "vc.example.evil", false},
      {"example", "vc.example", false},
      {"[::1]:8989", "[::1]:8989", true},
      {"::1", "[::1]:8989", true},
      {"[::1]", "[::1]:1", true},
      {"127.0.0.1", "localhost", false},                // names are compared, not resolved
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.allowed) + " / " + c.source);
    auto url = EndpointUrl(c.source);
    ASSERT_TRUE(url.ok()) << url.error().message();
    EXPECT_EQ(HostAllowed(c.allowed, *url), c.expected);
  }
}

}  // namespace
}  // namespace vmledger::vcenter
