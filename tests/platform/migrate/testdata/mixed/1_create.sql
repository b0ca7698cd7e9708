-- +schema Up
CREATE TABLE t (a);
-- +schema Down
DROP TABLE t;
