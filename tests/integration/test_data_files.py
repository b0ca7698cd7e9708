"""After an orderly stop the database file alone holds every row: the write-ahead log is
checkpointed into it and truncated, so a copy of db.sqlite3 without its -wal file (a backup
taken while stopped) has the tables and the events."""
import os
import shutil
import subprocess
import tempfile
import unittest

import httpfixture
from test_access import binary_event, curl


def sqlite3(path, sql):
    return subprocess.run(["sqlite3", path, sql], capture_output=True, text=True, check=True, timeout=30).stdout


class DatabaseFileAlone(unittest.TestCase):
    def test_copy_of_the_file_alone_after_an_orderly_stop_holds_every_row(self):
        svc = httpfixture.start("VCENTER_POLLING_SECONDS=1h\n")
        self.addCleanup(svc.cleanup)
        posted = 40
        for n in range(1, posted + 1):
            headers, body = binary_event(n)
            self.assertEqual(curl(svc.port, "/api/cloudevents", headers, "POST", body)[0], 200)
        stderr_before = svc.stderr()
        stdout_lines = len(svc.stdout().splitlines())
        self.assertEqual(svc.interrupt(), 0)

        self.assertEqual(os.path.getsize(svc.path("db.sqlite3-wal")), 0)
        backup = tempfile.mkdtemp(prefix="vmledger-backup-")
        self.addCleanup(shutil.rmtree, backup, ignore_errors=True)
        copy = os.path.join(backup, "db.sqlite3")
        shutil.copy(svc.path("db.sqlite3"), copy)
        self.assertEqual(sqlite3(copy, "SELECT count(*) FROM Events"), f"{posted}\n")
        self.assertEqual(sqlite3(copy, "SELECT CloudId FROM Events ORDER BY Eid DESC LIMIT 1"), f"access-{posted}\n")
        self.assertEqual(sqlite3(copy, "PRAGMA integrity_check"), "ok\n")
        # The stop writes the lines it wrote before, and no new one.
        self.assertEqual(svc.stderr(), stderr_before)
        tail = svc.stdout().splitlines()[stdout_lines:]
        self.assertEqual([line.split("msg=", 1)[1] for line in tail],
                         ['"runing cron shutdown"', '"runing cancel"', '"shutting down"'])


if __name__ == "__main__":
    unittest.main()
