"""The database file as the built binary leaves it: opened, configured and migrated at start-up,
checked with the sqlite3 shell; and the ways start-up stops on a database it cannot use."""
import os
import re
import shutil
import subprocess
import tempfile
import unittest

import harness

PREFIX = r"\d{4}/\d\d/\d\d \d\d:\d\d:\d\d "
ELAPSED = r"\((\d+(\.\d+)?(ns|µs|ms|s)|\d+m\d+(\.\d+)?s)\)"
MIGRATIONS = ["20240912012927_init.sql", "20240912231739_extend_updates.sql",
              "20240913021038_events.sql", "20240913043145_extend_events.sql",
              "20261220120000_events_source_cloud_id.sql", "20261220120100_inventory_vcenter_vm.sql",
              "20261220130000_events_unprocessed.sql", "20261220130100_events_class.sql",
              "20261220130200_inventory_life.sql"]
LATEST = "20261220130200"
VERSION_TABLE = ("CREATE TABLE schema_version (id INTEGER PRIMARY KEY AUTOINCREMENT, version_id INTEGER NOT NULL, "
                 "is_applied INTEGER NOT NULL, tstamp TIMESTAMP DEFAULT (datetime('now')));")

# PRAGMA table_info rows: cid|name|type|notnull|dflt_value|pk
INVENTORY = """0|Iid|INTEGER|0||1
1|Name|TEXT|1||0
2|Vcenter|TEXT|1||0
3|VmId|TEXT|0||0
4|EventKey|TEXT|0||0
5|EventId|TEXT|0||0
6|CreationTime|INTEGER|0||0
7|DeletionTime|INTEGER|0||0
8|ResourcePool|TEXT|0||0
9|VmType|TEXT|0||0
10|Datacenter|TEXT|0||0
11|Cluster|TEXT|0||0
12|Folder|TEXT|0||0
13|ProvisionedDisk|REAL|0||0
14|InitialVcpus|INTEGER|0||0
15|InitialRam|INTEGER|0||0
16|SrmPlaceholder|INTEGER|0||0
17|CurrentName|TEXT|0||0
18|CurrentVcpus|INTEGER|0||0
19|CurrentRam|INTEGER|0||0
20|CurrentProvisionedDisk|REAL|0||0
21|CurrentResourcePool|TEXT|0||0
22|CurrentCluster|TEXT|0||0
23|CurrentFolder|TEXT|0||0"""
UPDATES = """0|Uid|INTEGER|0||1
1|InventoryId|INTEGER|0||0
2|UpdateTime|INTEGER|0||0
3|UpdateType|TEXT|1||0
4|NewVcpus|INTEGER|0||0
5|NewRam|INTEGER|0||0
6|NewResourcePool|TEXT|0||0
7|EventKey|TEXT|0||0
8|EventId|TEXT|0||0
9|NewName|TEXT|0||0
10|NewProvisionedDisk|REAL|0||0
11|NewCluster|TEXT|0||0
12|NewFolder|TEXT|0||0"""
EVENTS = """0|Eid|INTEGER|0||1
1|CloudId|TEXT|1||0
2|Source|TEXT|1||0
3|EventTime|INTEGER|0||0
4|ChainId|TEXT|1||0
5|VmId|TEXT|0||0
6|EventKey|TEXT|0||0
7|DatacenterName|TEXT|0||0
8|ComputeResourceName|TEXT|0||0
9|UserName|TEXT|0||0
10|Processed|INTEGER|1|0|0
11|DatacenterId|TEXT|0||0
12|ComputeResourceId|TEXT|0||0
13|VmName|TEXT|0||0
14|EventClass|TEXT|0||0
15|EventKind|TEXT|0||0
16|NewName|TEXT|0||0
17|NewVcpus|INTEGER|0||0
18|NewMemoryMB|INTEGER|0||0
19|Vcenter|TEXT|0||0"""
VERSIONS = """0|id|INTEGER|0||1
1|version_id|INTEGER|1||0
2|is_applied|INTEGER|1||0
3|tstamp|TIMESTAMP|0|datetime('now')|0"""


def sqlite3(path, *sql):
    return subprocess.run(["sqlite3", path, *sql], check=True, capture_output=True, text=True).stdout.strip()


class StorageTest(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="vmledger-storage-")
        self.db = os.path.join(self.dir, "db.sqlite3")

    def tearDown(self):
        shutil.rmtree(self.dir, ignore_errors=True)

    def service(self, log_output="text"):
        port = harness.free_port()
        env = (f"BIND_IP=127.0.0.1\nBIND_PORT={port}\nBIND_DISABLE_TLS=true\n"
               f"LOG_OUTPUT={log_output}\nLOG_LEVEL=info\n")
        return harness.Service(env_file=env, workdir=self.dir, port=port, test_cert=True)

    def run_to_listen(self):
        """Starts the service, waits until start-up is past the database, interrupts it."""
        svc = self.service().start()
        try:
            svc.wait_for("Will listen on address", stream="stderr")
            self.assertEqual(svc.interrupt(), 0)
            return svc.stderr()
        finally:
            svc.stop()

    def run_to_exit(self, log_output="text"):
        svc = self.service(log_output).start()
        try:
            return svc.wait(), svc.stdout(), svc.stderr()
        finally:
            svc.stop()

    def create_db(self, sql):
        sqlite3(self.db, sql)

    def test_fresh_file_is_migrated_to_the_whole_schema(self):
        open(self.db, "w").close()  # an empty file is a new database
        err = self.run_to_listen()
        lines = err.splitlines()
        for line, name in zip(lines, MIGRATIONS):
            self.assertRegex(line, "^" + PREFIX + re.escape("OK   " + name) + " " + ELAPSED + "$")
        n = len(MIGRATIONS)
        self.assertRegex(lines[n], "^" + PREFIX + "schema: successfully migrated database to version: " + LATEST + "$")
        self.assertRegex(lines[n + 1], "^" + PREFIX + "INFO Will listen on address")

        self.assertEqual(sqlite3(self.db, "PRAGMA journal_mode"), "wal")
        self.assertEqual(sqlite3(self.db, "SELECT name FROM sqlite_master WHERE type = 'table' "
                                          "AND name <> 'sqlite_sequence' ORDER BY name").split(),
                         ["Events", "Inventory", "Updates", "schema_version"])
        for table, want in (("Inventory", INVENTORY), ("Updates", UPDATES), ("Events", EVENTS),
                            ("schema_version", VERSIONS)):
            with self.subTest(table=table):
                self.assertEqual(sqlite3(self.db, f'PRAGMA table_info("{table}")'), want)
        self.assertEqual(sqlite3(self.db, "SELECT id, version_id, is_applied FROM schema_version ORDER BY id"),
                         "1|0|1\n2|20240912012927|1\n3|20240912231739|1\n4|20240913021038|1\n5|20240913043145|1\n"
                         "6|20261220120000|1\n7|20261220120100|1\n8|20261220130000|1\n9|20261220130100|1\n"
                         "10|20261220130200|1")
        for stamp in sqlite3(self.db, "SELECT tstamp FROM schema_version").splitlines():
            self.assertRegex(stamp, r"^\d{4}-\d\d-\d\d \d\d:\d\d:\d\d$")
        # None unique: for finding a redelivered event by its source and id or by its vCenter and
        # key, for listing the events not yet processed (partial), for a machine already recorded by
        # its vCenter and id, and for a machine's updates.
        self.assertEqual(sqlite3(self.db, "SELECT name, tbl_name FROM sqlite_master WHERE type = 'index' "
                                          "AND name NOT LIKE 'sqlite_autoindex%' ORDER BY name"),
                         "EventsSourceCloudId|Events\nEventsUnprocessed|Events\nEventsVcenterEventKey|Events\n"
                         "InventoryVcenterVmId|Inventory\n"
                         "UpdatesInventoryId|Updates")
        self.assertEqual(sqlite3(self.db, "SELECT group_concat(name) FROM pragma_index_info('EventsVcenterEventKey')"),
                         "Vcenter,EventKey")
        self.assertEqual(sqlite3(self.db, "SELECT group_concat(name) FROM pragma_index_info('EventsSourceCloudId')"),
                         "Source,CloudId")
        self.assertEqual(sqlite3(self.db, "SELECT group_concat(\"unique\") FROM pragma_index_list('Events')"), "0,0,0")
        self.assertEqual(sqlite3(self.db, "SELECT group_concat(name) FROM pragma_index_info('InventoryVcenterVmId')"),
                         "Vcenter,VmId")

    def test_second_start_changes_nothing(self):
        open(self.db, "w").close()
        self.run_to_listen()
        before = sqlite3(self.db, ".dump")
        err = self.run_to_listen()
        self.assertRegex(err, "^" + PREFIX + "schema: no migrations to run. current version: " + LATEST + "\n"
                              + PREFIX + "INFO Will listen on address")
        self.assertEqual(sqlite3(self.db, ".dump"), before)

    def test_existing_database_in_another_journal_mode_switches_for_good(self):
        self.create_db("PRAGMA journal_mode = DELETE; CREATE TABLE keep (a); INSERT INTO keep VALUES (1);")
        self.run_to_listen()
        self.assertEqual(sqlite3(self.db, "PRAGMA journal_mode"), "wal")
        self.assertEqual(sqlite3(self.db, "SELECT a FROM keep"), "1")

    def test_broken_version_tables_stop_with_status_2(self):
        cases = [
            ("empty version table", VERSION_TABLE, "no next version found\n"),
            ("only the last version recorded",
             VERSION_TABLE + "INSERT INTO schema_version (version_id, is_applied) VALUES (0, 1), (20240913043145, 1);",
             "error: found 3 missing migrations before current version 20240913043145:\n"
             "\tversion 20240912012927: migrations/20240912012927_init.sql\n"
             "\tversion 20240912231739: migrations/20240912231739_extend_updates.sql\n"
             "\tversion 20240913021038: migrations/20240913021038_events.sql\n"),
        ]
        for name, sql, message in cases:
            with self.subTest(name):
                if os.path.exists(self.db):
                    os.remove(self.db)
                self.create_db(sql)
                before = sqlite3(self.db, ".dump")
                status, out, err = self.run_to_exit()
                self.assertEqual(status, 2)
                self.assertEqual(err, message)  # the message alone
                self.assertEqual(out, "")
                self.assertEqual(sqlite3(self.db, ".dump"), before)  # nothing applied

    def test_failed_migration_keeps_the_ones_before_it(self):
        self.create_db('CREATE TABLE "Updates" ("Uid" INTEGER PRIMARY KEY AUTOINCREMENT, '
                       '"UpdateType" TEXT NOT NULL, EventKey TEXT);')
        status, out, err = self.run_to_exit()
        self.assertEqual(status, 2)
        lines = err.split("\n", 1)
        self.assertRegex(lines[0], "^" + PREFIX + re.escape("OK   20240912012927_init.sql") + " " + ELAPSED + "$")
        self.assertEqual(lines[1],
                         'ERROR 20240912231739_extend_updates.sql: failed to run SQL migration: failed to execute SQL '
                         'query "ALTER TABLE \\"Updates\\" ADD COLUMN EventKey TEXT;\\nALTER TABLE \\"Updates\\" '
                         'ADD COLUMN EventId TEXT;": SQL logic error: duplicate column name: EventKey (1)\n')
        self.assertEqual(sqlite3(self.db, "SELECT version_id FROM schema_version ORDER BY id").split(),
                         ["0", "20240912012927"])
        self.assertEqual(sqlite3(self.db, 'SELECT group_concat(name) FROM pragma_table_info("Updates")'),
                         "Uid,UpdateType,EventKey")
        self.assertEqual(sqlite3(self.db, "SELECT count(*) FROM sqlite_master WHERE name = 'Inventory'"), "1")

    def test_unopenable_database_ends_start_up_with_status_1(self):
        os.mkdir(self.db)  # a directory where the file should be
        for output in ("text", "json"):
            with self.subTest(output):
                status, out, err = self.run_to_exit(output)
                self.assertEqual(status, 1)
                self.assertNotIn("schema", err)
                lines = out.splitlines()
                self.assertEqual(len(lines), 2, out)
                if output == "text":
                    self.assertRegex(lines[0], r' level=ERROR source=db/db\.cpp:\d+ msg="failed to execute pragma '
                                               r'statement" stmt="PRAGMA journal_mode = WAL;" '
                                               r'error="unable to open database file \(14\)"$')
                    self.assertRegex(lines[1], r' level=ERROR source=main\.cpp:\d+ msg="Failed to create database" '
                                               r'error="unable to open database file \(14\)"$')
                else:
                    self.assertIn('"msg":"failed to execute pragma statement","stmt":"PRAGMA journal_mode = WAL;",'
                                  '"error":"unable to open database file (14)"}', lines[0])
                    self.assertIn('"msg":"Failed to create database","error":"unable to open database file (14)"}',
                                  lines[1])


if __name__ == "__main__":
    unittest.main()
