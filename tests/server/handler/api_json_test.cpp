/*
 * Pins the exact JSON text of the API's answers by comparing whole strings, so key order, spacing,
 * nulls and number format all count as part of the contract. Rows are filled in by hand, without a
 * database, and handed either to functions that write into a caller's string or to ones that
 * return a finished document. One inventory row passes through two stages, live and then deleted,
 * to show how State and the nested updates sit beside the stored columns.
 */
#include "server/handler/api_json.h"

#include <gtest/gtest.h>

namespace vmledger::server::handler {
namespace {

// A whole-valued double must still show a decimal point or an exponent, so a reader that tells
// integers from reals sees one type for the column. Thus 2 becomes 2.0, while 1e21 gets no added
// .0 because its exponent already marks it as a real.
TEST(ApiJson, RealsAlwaysReadAsReals) {
  const struct {
    double value;
    std::string_view want;
  } cases[] = {{2, "2.0"}, {0, "0.0"}, {2.5, "2.5"}, {-3, "-3.0"}, {1e21, "1e+21"}, {1e-7, "1e-7"},
               {123456789012, "123456789012.0"}, {0.1, "0.1"}};
  for (const auto& c : cases) {
    std::string out;
    AppendRealJson(out, c.value);
    EXPECT_EQ(out, c.want) << c.value;
  }
}

TEST(ApiJson, InventoryRowKeepsColumnOrderNullsAndTypes) {
  // Nullable columns are pairs of a value and a validity flag. DeletionTime holds 99 with the flag
  // false and must print as null, while InitialVcpus is a valid 0 and must print as 0, so the flag
  // decides and not the value.
  db::queries::Inventory row{.Iid = 7, .Name = "web \"01\"</script>", .Vcenter = "https://vc/sdk",
                             .VmId = {"vm-1", true}, .EventKey = {"ignored", false}, .EventId = {},
                             .CreationTime = {1726221601, true}, .DeletionTime = {99, false},
                             .ResourcePool = {"Resources", true}, .VmType = {}, .Datacenter = {"DC0", true},
                             .Cluster = {}, .Folder = {"/vm/A", true}, .ProvisionedDisk = {2, true},
                             .InitialVcpus = {0, true}, .InitialRam = {8192, true}, .SrmPlaceholder = {},
                             .CurrentName = "web02", .CurrentVcpus = {4, true}, .CurrentRam = {},
                             .CurrentProvisionedDisk = {60, true}, .CurrentResourcePool = {"Gold", true},
                             .CurrentCluster = {}, .CurrentFolder = {"/vm/B", true}};
  const std::string initial =
      "{\"Iid\":7,\"Name\":\"web \\\"01\\\"</script>\",\"Vcenter\":\"https://vc/sdk\",\"VmId\":\"vm-1\","
      "\"EventKey\":null,\"EventId\":null,\"CreationTime\":1726221601,\"DeletionTime\":null,"
      "\"ResourcePool\":\"Resources\",\"VmType\":null,\"Datacenter\":\"DC0\",\"Cluster\":null,"
      "\"Folder\":\"/vm/A\",\"ProvisionedDisk\":2.0,\"InitialVcpus\":0,\"InitialRam\":8192,"
      "\"SrmPlaceholder\":null,\"CurrentName\":\"web02\",\"CurrentVcpus\":4,\"CurrentRam\":null,"
      "\"CurrentProvisionedDisk\":60.0,\"CurrentResourcePool\":\"Gold\",\"CurrentCluster\":null,"
      "\"CurrentFolder\":\"/vm/B\",";
  std::string out;
  AppendRowJson(out, row);
  EXPECT_EQ(out, initial + "\"State\":\"active\"}");

  // State is derived from DeletionTime: making it valid turns active into removed, with no other
  // column touched.
  row.DeletionTime = {1726300000, true};
  db::queries::Updates update{.Uid = 3, .InventoryId = {7, true}, .UpdateTime = {1726250000, true},
                              .UpdateType = "rename", .NewVcpus = {}, .NewRam = {}, .NewResourcePool = {},
                              .EventKey = {"4243", true}, .EventId = {"ce-2", true}, .NewName = {"web02", true},
                              .NewProvisionedDisk = {}, .NewCluster = {}, .NewFolder = {}};
  std::string retired = initial;
  const std::string_view null_deletion = "\"DeletionTime\":null";
  // Patching the first expectation keeps the two in step: a column added to it reaches the removed
  // row too.
  retired.replace(retired.find(null_deletion), null_deletion.size(), "\"DeletionTime\":1726300000");
  EXPECT_EQ(ItemJson(row, {update}),
            retired +
                "\"State\":\"removed\",\"updates\":[{\"Uid\":3,\"InventoryId\":7,\"UpdateTime\":1726250000,"
                "\"UpdateType\":\"rename\",\"NewVcpus\":null,\"NewRam\":null,\"NewResourcePool\":null,"
                "\"EventKey\":\"4243\",\"EventId\":\"ce-2\",\"NewName\":\"web02\",\"NewProvisionedDisk\":null,"
                "\"NewCluster\":null,\"NewFolder\":null}]}");
  // A row without updates still carries the key, with an empty array.
  EXPECT_EQ(ItemJson(row, {}), retired + "\"State\":\"removed\",\"updates\":[]}");
}

TEST(ApiJson, EventsPageAndError) {
  db::queries::Events e;
  e.Eid = 3;
  e.CloudId = "c";
  e.Source = "s";
  e.ChainId = "7";
  e.Processed = 1;
  e.VmName = {"web01", true};
  e.EventClass = {"VmReconfiguredEvent", true};
  e.EventKind = {"change", true};
  e.NewVcpus = {4, true};
  e.Vcenter = {"vc.example.com", true};
  EXPECT_EQ(PageJson(std::vector<db::queries::Events>{e}, 3),
            "{\"items\":[{\"Eid\":3,\"CloudId\":\"c\",\"Source\":\"s\",\"EventTime\":null,\"ChainId\":\"7\","
            "\"VmId\":null,\"EventKey\":null,\"DatacenterName\":null,\"ComputeResourceName\":null,\"UserName\":null,"
            "\"Processed\":1,\"DatacenterId\":null,\"ComputeResourceId\":null,\"VmName\":\"web01\","
            "\"EventClass\":\"VmReconfiguredEvent\",\"EventKind\":\"change\",\"NewName\":null,\"NewVcpus\":4,"
            "\"NewMemoryMB\":null,\"Vcenter\":\"vc.example.com\"}],\"next\":3}");
  // A missing cursor is written as null, so the next key is present on the last page too.
  EXPECT_EQ(PageJson(std::vector<db::queries::Events>{}, std::nullopt), "{\"items\":[],\"next\":null}");
  EXPECT_EQ(ErrorJson("unknown query parameter \"x\""), "{\"error\":\"unknown query parameter \\\"x\\\"\"}");
}

}  // namespace
}  // namespace vmledger::server::handler
