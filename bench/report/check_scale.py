#!/usr/bin/env python3
"""The check at burst scale: record mode's run against vSphere API simulators, side by side in one
run with the per-event sessions of simulate mode.

  python3 bench/report/check_scale.py [--build build] [--events 10000] [--per-event 1000]

- per event, a run over --events new events of one vCenter in record mode (one session, machines
  read in batches, writes committed in groups), next to a run of simulate mode over --per-event
  events of the same vCenter (a session, a lookup of one machine and its pool and folders, and a
  logout per event; it stores nothing, so it is a lower bound of what record mode cost with
  per-event sessions);
- the same number of events spread over four vCenters (one simulator each), next to one vCenter;
- a run with nothing new at 1,000 and at 1,000,000 rows of processed history, with the partial
  index over unprocessed events and, for comparison, without it.

Each run's length is what the service itself counts (vmledger_check_run_duration_seconds). The
simulators answer without paging (-page=false) and without delay. Events are written into the
database file before the service starts, so the first run finds all of them. Every process it
starts is stopped by its PID. A benchmark, never a pass/fail test: the table says which targets
this run met.
"""
import argparse
import importlib.util
import json
import os
import shutil
import signal
import sqlite3
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
SOURCE_DIR = os.path.dirname(os.path.dirname(HERE))


def load_module(name, path):
    module_spec = importlib.util.spec_from_file_location(name, path)
    module = importlib.util.module_from_spec(module_spec)
    module_spec.loader.exec_module(module)
    return module


report = load_module("report", os.path.join(HERE, "report.py"))
sys.path.insert(0, os.path.join(SOURCE_DIR, "tests", "integration"))
import scrape  # noqa: E402  (the integration tests' /metrics reader)

Processes, Table, free_port, wait_port = report.Processes, report.Table, report.free_port, report.wait_port
CREDENTIALS = "VCENTER_USERNAME=checker\nVCENTER_PASSWORD=s3cret\n"


def start_peer(procs, build, machines_per_pool):
    peer = procs.start([os.path.join(build, "tests", "peers", "vcsim", "vcsim"), "-username", "checker",
                        "-password", "s3cret", "-page=false", "-machines", str(machines_per_pool)],
                       signal.SIGINT, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
    return peer, json.loads(peer.stdout.readline())


def service_env(port, extra):
    return (f"BIND_IP=127.0.0.1\nBIND_PORT={port}\nBIND_DISABLE_TLS=true\nLOG_LEVEL=info\nLOG_OUTPUT=json\n"
            + CREDENTIALS + extra)


def migrated_work(procs, binary, parent):
    """A working directory whose database file the service has migrated (and then stopped)."""
    work = tempfile.mkdtemp(dir=parent)
    open(os.path.join(work, "db.sqlite3"), "wb").close()
    port = free_port()
    service = report.start_service(procs, binary, work, service_env(port, "VCENTER_POLLING_SECONDS=1h\n"))
    wait_port(port, service, timeout=120)
    procs.stop(service)
    return work


def insert_events(work, source_and_vm, processed=0, first_key=0):
    with sqlite3.connect(os.path.join(work, "db.sqlite3")) as db:
        db.executemany(
            'INSERT INTO "Events" ("CloudId", "Source", "EventTime", "ChainId", "VmId", "EventKey", "Processed", '
            '"VmName") VALUES (?, ?, ?, ?, ?, ?, ?, ?)',
            ((f"ce-{first_key + i}", source, 1726221600 + first_key + i, str(first_key + i), vm,
              str(first_key + i), processed, f"vm{first_key + i}")
             for i, (source, vm) in enumerate(source_and_vm)))


def runs(port, want, proc, timeout=900.0):
    """(runs, seconds spent in them) once the service has counted `want` runs of the check."""
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if proc.poll() is not None:
            raise SystemExit(f"the service exited with {proc.returncode}")
        found = scrape.scrape(port, tls=False)
        count = found.get("vmledger_check_runs_total", 0)
        if count >= want:
            return count, found["vmledger_check_run_duration_seconds_sum"], found
        time.sleep(0.05)
    raise SystemExit(f"{want} runs not seen")


def one_run(procs, binary, work, mode):
    """The length of the service's first run over what `work`'s database holds, in seconds."""
    port = free_port()
    service = report.start_service(procs, binary, work,
                                   service_env(port, f"VCENTER_POLLING_SECONDS=1h\nINVENTORY_MODE={mode}\n"))
    wait_port(port, service, timeout=120)
    _, seconds, found = runs(port, 1, service)
    procs.stop(service)
    return seconds, found


def empty_runs(procs, binary, work, rounds):
    """The mean length of runs that find nothing to do."""
    port = free_port()
    service = report.start_service(procs, binary, work,
                                   service_env(port, "VCENTER_POLLING_SECONDS=1s\nINVENTORY_MODE=record\n"))
    wait_port(port, service, timeout=120)
    count, seconds, _ = runs(port, rounds, service)
    procs.stop(service)
    return seconds / count


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--build", default=os.path.join(SOURCE_DIR, "build"), help="the build directory")
    parser.add_argument("--events", type=int, default=10000, help="new events of the batched runs")
    parser.add_argument("--per-event", type=int, default=1000, help="events of the per-event run")
    parser.add_argument("--empty-rounds", type=int, default=6, help="runs with nothing new to average")
    args = parser.parse_args()
    args.build = os.path.abspath(args.build)
    binary = os.path.join(args.build, "vmledger")
    parent = tempfile.mkdtemp(prefix="vmledger-check-scale-")
    procs = Processes()
    table = Table()
    notes = []
    try:
        # One vCenter with a machine per event: the simulator puts N machines in each of its two pools.
        peer, inventory = start_peer(procs, args.build, (args.events + 1) // 2)
        machines = inventory["machines"][:args.events]
        url = inventory["url"]

        per_event_work = migrated_work(procs, binary, parent)
        insert_events(per_event_work, [(url, vm) for vm in machines[:args.per_event]])
        per_event_seconds, found = one_run(procs, binary, per_event_work, "simulate")
        per_event = per_event_seconds / args.per_event
        found_machines = found.get('vmledger_check_events_total{outcome="found"}', 0)
        if found_machines != args.per_event:
            notes.append(f"per-event run found {found_machines} of {args.per_event} machines")

        batched_work = migrated_work(procs, binary, parent)
        insert_events(batched_work, [(url, vm) for vm in machines])
        batched_seconds, found = one_run(procs, binary, batched_work, "record")
        batched = batched_seconds / args.events
        if found.get("vmledger_inventory_records_total", 0) != args.events:
            notes.append(f"batched run recorded {found.get('vmledger_inventory_records_total')} of {args.events}")
        table.add(f"record run per event, {args.events} events of one vCenter", batched * 1e3, per_event * 1e3,
                  "ms", None)
        table.add("speed-up per event vs per-event sessions", per_event / batched, float("nan"), "×", 20.0,
                  "≥ 20 × (yardstick: simulate's sessions)")
        procs.stop(peer)

        # Four vCenters, a quarter of the events each.
        quarter = args.events // 4
        peers = [start_peer(procs, args.build, (quarter + 1) // 2) for _ in range(4)]
        four_work = migrated_work(procs, binary, parent)
        insert_events(four_work, [(inv["url"], vm) for _, inv in peers for vm in inv["machines"][:quarter]])
        four_seconds, found = one_run(procs, binary, four_work, "record")
        if found.get("vmledger_inventory_records_total", 0) != 4 * quarter:
            notes.append(f"four-vCenter run recorded {found.get('vmledger_inventory_records_total')} of {4 * quarter}")
        table.add(f"record run, 4 vCenters × {quarter} events", four_seconds * 1e3, batched_seconds * 1e3, "ms",
                  batched_seconds * 1e3, "≤ 1 vCenter with all of them", higher_is_better=False)
        for p, _ in peers:
            procs.stop(p)

        # Runs with nothing new over a processed history of each size.
        empty = {}
        for history, with_index in ((1000, True), (1000000, True), (1000000, False)):
            work = migrated_work(procs, binary, parent)
            insert_events(work, [(url, f"vm-{i}") for i in range(history)], processed=1)
            if not with_index:
                with sqlite3.connect(os.path.join(work, "db.sqlite3")) as db:
                    db.execute('DROP INDEX "EventsUnprocessed"')
            empty[(history, with_index)] = empty_runs(procs, binary, work, args.empty_rounds)
            shutil.rmtree(work, ignore_errors=True)
        small, large, bare = empty[(1000, True)], empty[(1000000, True)], empty[(1000000, False)]
        table.add("empty run, 1,000 rows of history", small * 1e3, float("nan"), "ms")
        # Within noise: a millisecond, or half the smaller figure, whichever is more.
        table.add("empty run, 1,000,000 rows of history", large * 1e3, small * 1e3, "ms",
                  small * 1e3 + max(1.0, small * 1e3 / 2), "≈ 1,000 rows' (± noise)", higher_is_better=False)
        table.add("empty run, 1,000,000 rows, without the partial index", bare * 1e3, small * 1e3, "ms")

        print()
        table.print()
        for note in notes:
            print("note:", note)
    finally:
        procs.stop_all()
        shutil.rmtree(parent, ignore_errors=True)


if __name__ == "__main__":
    main()
