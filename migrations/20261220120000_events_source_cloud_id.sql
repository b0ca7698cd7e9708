-- +schema Up
-- +schema StatementBegin
CREATE INDEX IF NOT EXISTS "EventsSourceCloudId" ON "Events" ("Source", "CloudId");
-- +schema StatementEnd

-- +schema Down
-- +schema StatementBegin
DROP INDEX IF EXISTS "EventsSourceCloudId";
-- +schema StatementEnd
