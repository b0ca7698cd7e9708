-- +schema Up
-- +schema StatementBegin
CREATE INDEX IF NOT EXISTS "EventsUnprocessed" ON "Events" ("EventTime") WHERE "Processed" = 0;
-- +schema StatementEnd

-- +schema Down
-- +schema StatementBegin
DROP INDEX "EventsUnprocessed";
-- +schema StatementEnd
