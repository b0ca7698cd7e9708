-- +schema Up
CREATE TABLE u (a);
-- +schema StatementBegin
SELECT 1;
