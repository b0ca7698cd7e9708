-- +schema Up
-- +schema StatementBegin
CREATE INDEX IF NOT EXISTS "InventoryVcenterVmId" ON "Inventory" ("Vcenter", "VmId");
-- +schema StatementEnd

-- +schema Down
-- +schema StatementBegin
DROP INDEX "InventoryVcenterVmId";
-- +schema StatementEnd
