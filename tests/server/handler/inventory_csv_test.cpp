/*
 * Pins the exact bytes of the inventory export: the header line, and the rows AppendInventoryCsv
 * adds to the end of the caller's string. Whole lines are compared, so a moved, added or dropped
 * column shows up as a mismatch.
 */
#include "server/handler/inventory_csv.h"

#include <gtest/gtest.h>

namespace vmledger::server::handler {
namespace {

using db::queries::Inventory;

TEST(InventoryCsv, HeaderNamesInitialAndCurrentColumns) {
  EXPECT_EQ(InventoryCsvHeader(),
            "Iid,Vcenter,VmId,State,Name,CurrentName,InitialVcpus,CurrentVcpus,InitialRam,CurrentRam,"
            "ProvisionedDisk,CurrentProvisionedDisk,ResourcePool,CurrentResourcePool,Cluster,CurrentCluster,Folder,"
            "CurrentFolder,Datacenter,CreationTime,DeletionTime\r\n");
}

TEST(InventoryCsv, FieldsAreQuotedOnlyWhereTheyMustBe) {
  Inventory row;
  row.Iid = 7;
  row.Vcenter = "https://vc/sdk";
  row.VmId = {"vm-1", true};
  row.Name = "web,01";
  row.CurrentName = "say \"hi\"";
  row.InitialVcpus = {2, true};
  row.CurrentVcpus = {4, true};
  row.ProvisionedDisk = {40, true};
  // The disk sizes keep a decimal place even for whole numbers: 40 is written as 40.0 beside 40.5.
  row.CurrentProvisionedDisk = {40.5, true};
  row.ResourcePool = {"line\r\nbreak", true};
  row.CurrentFolder = {"/vm/A", true};
  row.CreationTime = {1726221600, true};
  row.DeletionTime = {1726308000, true};
  std::string out;
  AppendInventoryCsv(out, row);
  EXPECT_EQ(out,
            "7,https://vc/sdk,vm-1,removed,\"web,01\",\"say \"\"hi\"\"\",2,4,,,40.0,40.5,\"line\r\nbreak\",,,,,/vm/A,,"
            "2024-09-13T10:00:00Z,2024-09-14T10:00:00Z\r\n");

  // With no deletion time set the state reads active, and the unset fields still write their
  // separators.
  Inventory bare;
  bare.Iid = 8;
  bare.Vcenter = "vc";
  // Rows are appended, so the first one has to go before the second is compared.
  out.clear();
  AppendInventoryCsv(out, bare);
  EXPECT_EQ(out, "8,vc,,active,,,,,,,,,,,,,,,,,\r\n");
}

}  // namespace
}  // namespace vmledger::server::handler
