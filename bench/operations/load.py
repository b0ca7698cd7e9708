#!/usr/bin/env python3
"""Intake throughput of the service with and without a Prometheus-style scrape of /metrics every
second, and what one scrape costs over HTTPS.

  python3 bench/operations/load.py [--binary build/vmledger] [--duration 10] [--rounds 3]

wrk posts the intake harness's realistic event of about 3 KB over TLS keep-alive (bench/intake);
each round runs once without and once with a scraper thread that GETs /metrics every second on a
connection of its own, alternating, so that load from elsewhere hits both alike. The table shows
the median requests per second of each case and their difference, and the median and largest
scrape latency seen under load; before the rounds, the service's own CPU time for one scrape.
The service runs from a temporary directory on a loopback port, stopped by
PID.
"""
import argparse
import http.client
import importlib.util
import os
import re
import shutil
import signal
import ssl
import statistics
import subprocess
import sys
import tempfile
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
BENCH = os.path.dirname(HERE)
SOURCE_DIR = os.path.dirname(BENCH)
sys.path.insert(0, BENCH)
from loadharness import free_port, stop, wait_port  # noqa: E402

# The intake harness's event, from bench/intake/load.py (whose module name this file shares).
_found = importlib.util.spec_from_file_location("intake_load", os.path.join(BENCH, "intake", "load.py"))
_intake = importlib.util.module_from_spec(_found)
_found.loader.exec_module(_intake)
event_body = _intake.event_body

PATH = "/api/event/vm/create"


def wrk(port, connections, duration, threads, event_file):
    args = ["wrk", f"-t{min(threads, connections)}", f"-c{connections}", f"-d{duration}s",
            "-s", os.path.join(BENCH, "intake", "post.lua"), f"https://127.0.0.1:{port}{PATH}"]
    out = subprocess.run(args, capture_output=True, text=True, env={**os.environ, "EVENT_FILE": event_file}).stdout
    rate = re.search(r"Requests/sec:\s+([\d.]+)", out)
    if not rate:
        raise SystemExit("wrk gave no figure:\n" + out)
    if "Non-2xx" in out:
        raise SystemExit("wrk saw failed requests:\n" + out)
    return float(rate.group(1))


class Scraper(threading.Thread):
    """GETs /metrics once a second until stopped; keeps each scrape's latency."""

    def __init__(self, port):
        super().__init__(daemon=True)
        self.port, self.latencies, self.halt = port, [], threading.Event()

    def run(self):
        ctx = ssl.create_default_context()
        ctx.check_hostname = False
        ctx.verify_mode = ssl.CERT_NONE
        conn = http.client.HTTPSConnection("127.0.0.1", self.port, context=ctx, timeout=10)
        while not self.halt.is_set():
            start = time.perf_counter()
            conn.request("GET", "/metrics")
            resp = conn.getresponse()
            resp.read()
            self.latencies.append(time.perf_counter() - start)
            if resp.status != 200:
                raise SystemExit(f"/metrics answered {resp.status}")
            self.halt.wait(max(0.0, 1.0 - (time.perf_counter() - start)))


def cpu_seconds(pid):
    """User and system CPU time of a process, from /proc."""
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--binary", default=os.environ.get("VMLEDGER_BIN", os.path.join(SOURCE_DIR, "build", "vmledger")))
    parser.add_argument("--duration", type=int, default=10)
    parser.add_argument("--connections", type=int, default=64)
    parser.add_argument("--wrk-threads", type=int, default=4)
    parser.add_argument("--rounds", type=int, default=3)
    args = parser.parse_args()
    if shutil.which("wrk") is None:
        raise SystemExit("wrk is needed (scripts/install-deps.sh installs it)")

    work = tempfile.mkdtemp(prefix="vmledger-bench-")
    service = None
    try:
        event_file = os.path.join(work, "event.json")
        with open(event_file, "wb") as f:
            f.write(event_body())
        port = free_port()
        with open(os.path.join(work, ".env"), "w") as f:
            f.write(f"BIND_IP=127.0.0.1\nBIND_PORT={port}\nLOG_LEVEL=info\nVCENTER_POLLING_SECONDS=1h\n")
        open(os.path.join(work, "db.sqlite3"), "wb").close()
        service = subprocess.Popen([args.binary], cwd=work, stdin=subprocess.DEVNULL,
                                   stdout=open(os.path.join(work, "stdout.log"), "wb"),
                                   stderr=open(os.path.join(work, "stderr.log"), "wb"))
        wait_port(port, service)

        # The service's own CPU time for back-to-back scrapes on one keep-alive connection.
        ctx = ssl.create_default_context()
        ctx.check_hostname = False
        ctx.verify_mode = ssl.CERT_NONE
        conn = http.client.HTTPSConnection("127.0.0.1", port, context=ctx, timeout=10)
        scrapes, quiet = 500, []
        cpu_before = cpu_seconds(service.pid)
        for _ in range(scrapes):
            start = time.perf_counter()
            conn.request("GET", "/metrics")
            conn.getresponse().read()
            quiet.append(time.perf_counter() - start)
        cpu_per_scrape = (cpu_seconds(service.pid) - cpu_before) / scrapes
        conn.close()

        plain, scraped, latencies = [], [], []
        print(f"{args.rounds} rounds of {args.duration}s, {args.connections} connections, event "
              f"{os.path.getsize(event_file)} bytes")
        for round_no in range(args.rounds):
            # Throughput falls as the table grows, so the two cases take turns going first.
            for scraping in ((False, True) if round_no % 2 == 0 else (True, False)):
                scraper = Scraper(port) if scraping else None
                if scraper:
                    scraper.start()
                rate = wrk(port, args.connections, args.duration, args.wrk_threads, event_file)
                if scraper:
                    scraper.halt.set()
                    scraper.join()
                    latencies += scraper.latencies
                (scraped if scraping else plain).append(rate)
            print(f"  round: {plain[-1]:8.0f} req/s without, {scraped[-1]:8.0f} req/s with a scrape every second")
            sys.stdout.flush()
        p, s = statistics.median(plain), statistics.median(scraped)
        rows = subprocess.run(["sqlite3", os.path.join(work, "db.sqlite3"), 'SELECT count(*) FROM "Events"'],
                              capture_output=True, text=True).stdout.strip()
        print(f"intake without scrape  {p:10.0f} req/s (median)")
        print(f"intake with 1 s scrape {s:10.0f} req/s (median)   difference {100 * (s - p) / p:+.2f} %  (target within 2 %)")
        paired = statistics.median(100 * (b - a) / a for a, b in zip(plain, scraped))
        print(f"median of the rounds' own differences {paired:+.2f} %")
        print(f"one scrape under load  median {1000 * statistics.median(latencies):.2f} ms, "
              f"largest {1000 * max(latencies):.2f} ms over {len(latencies)} scrapes; {rows} rows stored at the end")
        print(f"one scrape, idle, keep-alive: median {1000 * statistics.median(quiet):.3f} ms, "
              f"{1e6 * cpu_per_scrape:.0f} us of the service's CPU time "
              f"({100 * cpu_per_scrape:.3f} % of one core at one scrape a second)")
    finally:
        if service is not None:
            stop(service, signal.SIGINT)
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
