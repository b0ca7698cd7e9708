-- +schema Up
-- +schema StatementBegin
ALTER TABLE "Events" ADD COLUMN EventClass TEXT;
ALTER TABLE "Events" ADD COLUMN EventKind TEXT;
ALTER TABLE "Events" ADD COLUMN NewName TEXT;
ALTER TABLE "Events" ADD COLUMN NewVcpus INTEGER;
ALTER TABLE "Events" ADD COLUMN NewMemoryMB INTEGER;
ALTER TABLE "Events" ADD COLUMN Vcenter TEXT;
CREATE INDEX IF NOT EXISTS "EventsVcenterEventKey" ON "Events" ("Vcenter", "EventKey");
-- +schema StatementEnd

-- +schema Down
-- +schema StatementBegin
DROP INDEX IF EXISTS "EventsVcenterEventKey";
ALTER TABLE "Events" DROP COLUMN Vcenter;
ALTER TABLE "Events" DROP COLUMN NewMemoryMB;
ALTER TABLE "Events" DROP COLUMN NewVcpus;
ALTER TABLE "Events" DROP COLUMN NewName;
ALTER TABLE "Events" DROP COLUMN EventKind;
ALTER TABLE "Events" DROP COLUMN EventClass;
-- +schema StatementEnd
