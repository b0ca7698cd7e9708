"""Helpers of the ledger's tests: the check's lines cut into runs, the record mode's outcome
lines, and the tables read back with the sqlite3 shell as typed rows."""
import calendar
import datetime
import json
import subprocess
import threading

from test_vm_check import NOT_ADDING, check_records, split_runs

OUTCOMES = ("Added to Inventory", "Already in Inventory", "Unable to add to Inventory", NOT_ADDING)


def unix(text):
    return calendar.timegm(datetime.datetime.strptime(text, "%Y-%m-%dT%H:%M:%SZ").timetuple())


def is_outcome(line):
    return line["source"]["file"].startswith("internal/tasks/") and line["msg"] in OUTCOMES


def is_simulated_outcome(line):
    return line["source"]["file"].startswith("internal/tasks/") and line["msg"] in (
        "Simulate adding to Inventory", NOT_ADDING)


def wait_for_runs(service, counts, timeout=60.0, outcome=is_outcome):
    """The first len(counts) runs, once the i-th has logged counts[i] event outcomes."""
    deadline = datetime.datetime.now() + datetime.timedelta(seconds=timeout)
    runs = []
    while datetime.datetime.now() < deadline:
        runs = split_runs(check_records(service))
        if len(runs) >= len(counts) and all(sum(1 for line in run if outcome(line)) >= want
                                            for run, want in zip(runs, counts)):
            # A run is over once the next one has begun, or once it has all it should have.
            return runs[:len(counts)]
        if service.proc.poll() is not None:
            break
        threading.Event().wait(0.1)
    raise AssertionError(f"runs with {counts} outcomes not seen (exit={service.proc.poll()}); got "
                         f"{[[line['msg'] for line in run if outcome(line)] for run in runs]}\n"
                         f"stdout:\n{service.stdout()[-5000:]}\nstderr:\n{service.stderr()}")


def wait_until(predicate, service, what, timeout=60.0):
    deadline = datetime.datetime.now() + datetime.timedelta(seconds=timeout)
    while datetime.datetime.now() < deadline:
        if predicate():
            return
        if service.proc.poll() is not None:
            break
        threading.Event().wait(0.1)
    raise AssertionError(f"{what} not seen (exit={service.proc.poll()})\nstdout:\n{service.stdout()[-5000:]}")


def rows(db, sql):
    """The rows of `sql` as dicts in column order, with the values typed as stored."""
    out = subprocess.run(["sqlite3", "-json", db, sql], check=True, capture_output=True, text=True).stdout
    return json.loads(out) if out.strip() else []


def sql(db, statement):
    subprocess.run(["sqlite3", db, statement], check=True, capture_output=True, text=True)
