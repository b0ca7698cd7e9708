-- +schema Up
-- +schema StatementBegin
ALTER TABLE "Updates" ADD COLUMN NewName TEXT;
ALTER TABLE "Updates" ADD COLUMN NewProvisionedDisk REAL;
ALTER TABLE "Updates" ADD COLUMN NewCluster TEXT;
ALTER TABLE "Updates" ADD COLUMN NewFolder TEXT;
ALTER TABLE "Inventory" ADD COLUMN CurrentName TEXT;
ALTER TABLE "Inventory" ADD COLUMN CurrentVcpus INTEGER;
ALTER TABLE "Inventory" ADD COLUMN CurrentRam INTEGER;
ALTER TABLE "Inventory" ADD COLUMN CurrentProvisionedDisk REAL;
ALTER TABLE "Inventory" ADD COLUMN CurrentResourcePool TEXT;
ALTER TABLE "Inventory" ADD COLUMN CurrentCluster TEXT;
ALTER TABLE "Inventory" ADD COLUMN CurrentFolder TEXT;
CREATE INDEX IF NOT EXISTS "UpdatesInventoryId" ON "Updates" ("InventoryId", "Uid");
-- +schema StatementEnd

-- +schema Down
-- +schema StatementBegin
DROP INDEX IF EXISTS "UpdatesInventoryId";
ALTER TABLE "Inventory" DROP COLUMN CurrentFolder;
ALTER TABLE "Inventory" DROP COLUMN CurrentCluster;
ALTER TABLE "Inventory" DROP COLUMN CurrentResourcePool;
ALTER TABLE "Inventory" DROP COLUMN CurrentProvisionedDisk;
ALTER TABLE "Inventory" DROP COLUMN CurrentRam;
ALTER TABLE "Inventory" DROP COLUMN CurrentVcpus;
ALTER TABLE "Inventory" DROP COLUMN CurrentName;
ALTER TABLE "Updates" DROP COLUMN NewFolder;
ALTER TABLE "Updates" DROP COLUMN NewCluster;
ALTER TABLE "Updates" DROP COLUMN NewProvisionedDisk;
ALTER TABLE "Updates" DROP COLUMN NewName;
-- +schema StatementEnd
