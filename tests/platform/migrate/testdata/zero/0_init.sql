-- +schema Up
SELECT 1;
