-- +schema Up
INSERT INTO t VALUES (3);
