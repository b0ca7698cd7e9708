// The ledger page's filter as read from its query string.
#include <gtest/gtest.h>

#include "server/handler/ledger_page.h"

namespace vmledger::server::handler {
namespace {

// Values are form-decoded before they reach the filter: in web+01%2B%26 the plus becomes a space,
// %2B a plus and %26 an ampersand.
TEST(ParseLedgerFilter, FieldsOfTheQueryAsAFormSendsThem) {
  struct Case {
    const char* query;
    db::queries::InventoryFilter want;
  };
  // A repeated key keeps its last value; an unknown key, an empty pair and a name without an
  // equals sign change nothing.
  const Case cases[] = {
      {"", {}},
      {"vcenter=vc1&datacenter=DC0&cluster=C0&name=web", {.vcenter = "vc1", .datacenter = "DC0", .cluster = "C0", .name = "web"}},
      {"name=web+01%2B%26", {.vcenter = "", .datacenter = "", .cluster = "", .name = "web 01+&"}},
      {"name=a&name=b", {.vcenter = "", .datacenter = "", .cluster = "", .name = "b"}},
      {"cluster=&other=1&&name", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.query);
    auto got = ParseLedgerFilter(c.query);
    ASSERT_TRUE(got.ok()) << got.error().message();
    EXPECT_EQ(got->vcenter, c.want.vcenter);
    EXPECT_EQ(got->datacenter, c.want.datacenter);
    EXPECT_EQ(got->cluster, c.want.cluster);
    EXPECT_EQ(got->name, c.want.name);
  }
  // One bad escape refuses the whole query, though vcenter before it is well formed, and the
  // message names the parameter.
  auto broken = ParseLedgerFilter("vcenter=vc1&name=%zz");
  ASSERT_FALSE(broken.ok());
  EXPECT_EQ(broken.error().message(), "malformed query parameter \"name\"");
}

}  // namespace
}  // namespace vmledger::server::handler
