"""The service's database seen from beside it with the sqlite3 shell: whether its writer holds
the write lock, and a trigger that holds a write open for seconds."""
import subprocess
import time


def write_lock_held(db):
    """Whether a connection of the service holds the database's write lock: an open write
    transaction, as the writer has between a group's first statement and its commit."""
    probe = subprocess.run(["sqlite3", db, "PRAGMA busy_timeout = 0; BEGIN IMMEDIATE; ROLLBACK;"],
                           capture_output=True, text=True, timeout=30)
    if probe.returncode == 0:
        return False
    if "database is locked" in probe.stderr:
        return True
    raise AssertionError(f"the probe failed: {probe.stderr}")


def add_spin(db, cloud_id):
    """Makes the insert of the event `cloud_id` spin for seconds inside the writer's open
    transaction: a trigger that counts a 5-million-row cross join."""
    subprocess.run(["sqlite3", db,
                    'CREATE TABLE "test_digits" (d INTEGER); CREATE TABLE "test_spin" (n INTEGER);'
                    'INSERT INTO "test_digits" SELECT value FROM generate_series(1, 1000);'
                    f'CREATE TRIGGER "spin" AFTER INSERT ON "Events" WHEN NEW."CloudId" = \'{cloud_id}\' BEGIN '
                    'INSERT INTO "test_spin" SELECT count(*) FROM "test_digits" a, "test_digits" b, "test_digits" c '
                    'WHERE c.d <= 5; END;'], check=True, capture_output=True, timeout=30)


def remove_spin(db):
    subprocess.run(["sqlite3", db, 'DROP TRIGGER "spin"; DROP TABLE "test_spin"; DROP TABLE "test_digits";'],
                   check=True, capture_output=True, timeout=30)


def wait_until_write_open(db, pending, timeout=60.0):
    """Waits until the writer holds the write lock while the future `pending` (the request whose
    write spins) is still unanswered."""
    deadline = time.monotonic() + timeout
    while not write_lock_held(db):
        if pending.done():
            raise AssertionError("the held write ended before it was seen open")
        if time.monotonic() > deadline:
            raise AssertionError("the writer never opened its transaction")
        time.sleep(0.01)
