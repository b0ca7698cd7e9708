#!/usr/bin/env python3
"""The performance report: the service and its yardsticks side by side in one run on one machine.

  python3 bench/report/report.py [--build build] [--baseline-build DIR] [--duration 5] [--rounds 3]

- keep-alive throughput, p50/p99 latency and the server's CPU time per request (user plus system,
  every thread and worker process) for the page, the script asset and the intake POST at 16 and
  64 connections, next to nginx with the same TLS settings serving the same bytes and a fixed
  answer to the same POST (wrk, rounds alternating between the two servers, medians);
- new TLS connections per second, next to nginx, with `openssl speed rsa4096` (one private-key
  operation per full handshake, on every core) as the ceiling of both;
- the intake at 1, 16, 64 and 256 connections with its p99 and the server CPU time per event
  (both servers' user plus system time over the run, all threads and workers, per request);
- with --baseline-build, the intake at one connection next to that build's service (a build of an
  earlier revision, say the last one that stored each event on the connection's own thread), both
  running at once with databases of their own, rounds alternating;
- the intake's storage ceilings: the raw SQLite insert loop of the storage benchmark, one insert
  per transaction and N = 16 and 64 per transaction with a savepoint each;
- the service's peak resident memory after the load, next to the raw SQLite loop's peak after
  storing as many rows;
- start-up to the first answered request with an existing certificate, next to nginx's;
- one check run's time per event against the vSphere API simulator.

Everything runs from temporary directories on loopback ports of its own; every process it
starts is stopped by its PID. The figures are benchmarks, never pass/fail tests: the table says
which targets this run met.
"""
import argparse
import calendar
import importlib.util
import json
import os
import re
import shutil
import signal
import socket
import sqlite3
import ssl
import statistics
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
BENCH_DIR = os.path.dirname(HERE)
SOURCE_DIR = os.path.dirname(BENCH_DIR)
SCRIPT_PATH = "/assets/js/user@example.com"
INTAKE_PATH = "/api/event/vm/create"
CHECK_EVENTS = 40
# The services under load run no vCenter check: its run over the stored events would count in their
# CPU time and memory. (A build that knows no first-check delay runs its first check over the
# empty database it starts with.)
NO_CHECK = "VCENTER_POLLING_SECONDS=24h\nVCENTER_FIRST_CHECK_DELAY=24h\n"


def load_module(name, path):
    module_spec = importlib.util.spec_from_file_location(name, path)
    module = importlib.util.module_from_spec(module_spec)
    module_spec.loader.exec_module(module)
    return module


# The two load harnesses hold the helpers and the event this report reuses.
http_load = load_module("http_load", os.path.join(BENCH_DIR, "http", "load.py"))
intake_load = load_module("intake_load", os.path.join(BENCH_DIR, "intake", "load.py"))
fetch = http_load.fetch

sys.path.insert(0, BENCH_DIR)
from loadharness import cpu_seconds, free_port, nginx_conf, peak_rss_mib, process_tree, to_ms, wait_port  # noqa: E402

# The locations of both harnesses in one server.
NGINX_LOCATIONS = [
    "root {dir}/www;",
    'location = / {{ default_type "text/html; charset=utf-8"; try_files /index.html =404; }}',
    'location /assets/js/ {{ types {{ }} default_type "text/javascript; charset=utf-8"; }}',
    'location = {intake} {{ default_type "text/plain; charset=utf-8"; return 200 "stored\\n"; }}',
]


class Processes:
    """Every process the report starts, stopped by its PID in reverse order."""

    def __init__(self):
        self._running = []

    def start(self, args, stop_signal, **kwargs):
        proc = subprocess.Popen(args, stdin=subprocess.DEVNULL, **kwargs)
        self._running.append((proc, stop_signal))
        return proc

    def stop(self, proc):
        for entry in list(self._running):
            if entry[0] is proc:
                intake_load.stop(*entry)
                self._running.remove(entry)

    def stop_all(self):
        for proc, _ in reversed(list(self._running)):
            self.stop(proc)


def wrk(port, path, connections, args, close=False, post_file=None, pids=()):
    """(requests per second, p50 ms, p99 ms, server CPU µs per request, error text) of one wrk run;
    the CPU time is that of `pids` (NaN without them)."""
    cmd = ["wrk", f"-t{min(args.wrk_threads, connections)}", f"-c{connections}", f"-d{args.duration}s", "--latency"]
    env = dict(os.environ)
    if close:
        cmd += ["-H", "Connection: close"]
    if post_file:
        cmd += ["-s", os.path.join(BENCH_DIR, "intake", "post.lua")]
        env["EVENT_FILE"] = post_file
    cpu_before = cpu_seconds(pids)
    out = subprocess.run(cmd + [f"https://127.0.0.1:{port}{path}"], capture_output=True, text=True, env=env).stdout
    cpu_used = cpu_seconds(pids) - cpu_before
    rate = re.search(r"Requests/sec:\s+([\d.]+)", out)
    p50 = re.search(r"^\s+50%\s+([\d.]+)(us|ms|s)\s*$", out, re.M)
    p99 = re.search(r"^\s+99%\s+([\d.]+)(us|ms|s)\s*$", out, re.M)
    requests = re.search(r"^\s+(\d+) requests in", out, re.M)
    if not (rate and p50 and p99 and requests):
        raise SystemExit("wrk gave no figure:\n" + out)
    cpu_per_request = cpu_used / int(requests.group(1)) * 1e6 if pids and int(requests.group(1)) else float("nan")
    errors = re.search(r"Non-2xx or 3xx responses: (\d+)|Socket errors: (.*)", out)
    return (float(rate.group(1)), to_ms(*p50.groups()), to_ms(*p99.groups()), cpu_per_request,
            errors.group(0) if errors else "")


def side_by_side(ours_port, theirs_port, path, connections, args, pids=((), ()), names=("vmledger", "nginx"),
                 **kwargs):
    """Medians of --rounds alternating runs: ((rate, p50, p99, CPU µs per request) ours, (...) theirs,
    errors); `pids` are the processes whose CPU time each side counts, `names` name them in errors."""
    ours, theirs, errors = [], [], []
    for _ in range(args.rounds):
        for port, runs, who, counted in ((ours_port, ours, names[0], pids[0]), (theirs_port, theirs, names[1], pids[1])):
            *figures, err = wrk(port, path, connections, args, pids=counted, **kwargs)
            runs.append(figures)
            if err:
                errors.append(f"{who}: {err}")
    med = lambda runs: tuple(statistics.median(r[i] for r in runs) for i in range(4))  # noqa: E731
    return med(ours), med(theirs), errors


def load_average():
    with open("/proc/loadavg") as f:
        return " ".join(f.read().split()[:3])


def wait_first_answer(port, proc, timeout=60.0):
    """Returns once an HTTPS GET / on `port` gets its 200 status line; polled every millisecond."""
    context = ssl.create_default_context()
    context.check_hostname = False
    context.verify_mode = ssl.CERT_NONE
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if proc.poll() is not None:
            raise SystemExit(f"server exited early with {proc.returncode}")
        try:
            with socket.create_connection(("127.0.0.1", port), timeout=2) as raw:
                with context.wrap_socket(raw) as tls:
                    tls.sendall(b"GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n")
                    if tls.recv(12).startswith(b"HTTP/1.1 200"):
                        return
        except OSError:
            pass
        time.sleep(0.001)
    raise SystemExit(f"port {port} never answered")


def start_service(procs, binary, work, env_lines, name="service"):
    with open(os.path.join(work, ".env"), "w") as f:
        f.write(env_lines)
    out = open(os.path.join(work, f"{name}-stdout.log"), "wb")
    err = open(os.path.join(work, f"{name}-stderr.log"), "wb")
    return procs.start([binary], signal.SIGINT, cwd=work, stdout=out, stderr=err)


def start_nginx(procs, work, port):
    conf = os.path.join(work, f"nginx-{port}.conf")
    with open(conf, "w") as f:
        f.write(nginx_conf(os.cpu_count(), work, port, [l.format(dir=work, intake=INTAKE_PATH) for l in NGINX_LOCATIONS]))
    nginx_bin = shutil.which("nginx") or "/usr/sbin/nginx"
    return procs.start([nginx_bin, "-c", conf, "-p", work, "-e", os.path.join(work, "nginx-error.log")],
                       signal.SIGQUIT, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)


def startup_times(procs, binary, work, rounds):
    """Median seconds from exec to the first answered request, service and nginx alternating,
    both with the certificate already on disk and the service with its migrated database."""
    ours, theirs = [], []
    for _ in range(rounds):
        port = free_port()
        begun = time.monotonic()
        service = start_service(procs, binary, work, f"BIND_IP=127.0.0.1\nBIND_PORT={port}\nLOG_LEVEL=info\n",
                                name="startup")
        wait_first_answer(port, service)
        ours.append(time.monotonic() - begun)
        procs.stop(service)
        port = free_port()
        begun = time.monotonic()
        nginx = start_nginx(procs, work, port)
        wait_first_answer(port, nginx)
        theirs.append(time.monotonic() - begun)
        procs.stop(nginx)
    return statistics.median(ours), statistics.median(theirs)


def raw_sqlite(build):
    """The raw loop's inserts per second ({1: one per transaction, 16 and 64: that many per
    transaction, a savepoint each}), and its peak resident MiB for `rows` rows, as functions."""
    binary = os.path.join(build, "bench", "storage", "storage_bench")

    def ceilings():
        out = subprocess.run([binary, "--benchmark_filter=^BM_RawSqlite(InsertReturning|GroupCommit)/",
                              "--benchmark_format=json", "--benchmark_min_time=2"],
                             capture_output=True, text=True, check=True).stdout
        rates = {}
        for bench in json.loads(out)["benchmarks"]:
            group = re.match(r"BM_RawSqliteGroupCommit/(\d+)/", bench["name"])
            rates[int(group.group(1)) if group else 1] = bench["items_per_second"]
        return rates

    def peak_for(rows):
        proc = subprocess.Popen([binary, "--benchmark_filter=^BM_RawSqliteRows"], stdout=subprocess.DEVNULL,
                                stderr=subprocess.DEVNULL, env={**os.environ, "STORAGE_BENCH_ROWS": str(rows)})
        _, status, usage = os.wait4(proc.pid, 0)
        proc.returncode = os.waitstatus_to_exitcode(status)
        if proc.returncode != 0:
            raise SystemExit(f"storage_bench exited with {proc.returncode}")
        return usage.ru_maxrss / 1024

    return ceilings, peak_for


def rsa_sign_ceiling():
    """RSA-4096 private-key operations per second on every core: the most full handshakes any
    server with this certificate can complete."""
    out = subprocess.run(["openssl", "speed", "-seconds", "2", "-multi", str(os.cpu_count()), "rsa4096"],
                         capture_output=True, text=True).stdout
    line = re.search(r"^rsa 4096 bits\s+\S+\s+\S+\s+([\d.]+)\s+([\d.]+)\s*$", out, re.M)
    if not line:
        raise SystemExit("openssl speed gave no figure:\n" + out)
    return float(line.group(1))


def check_seconds_per_event(procs, build, binary, work):
    """One check run over CHECK_EVENTS stored events against the simulator: from the run's first
    line to its last event's outcome, divided by the events."""
    sys.path.insert(0, os.path.join(SOURCE_DIR, "tests", "integration"))
    os.environ["VMLEDGER_BUILD_DIR"] = os.path.abspath(build)
    import vcsim  # noqa: E402  (the peer as the integration tests start it)

    peer = procs.start([vcsim.BIN, "-username", "checker", "-password", "s3cret"], signal.SIGINT,
                       stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
    inventory = json.loads(peer.stdout.readline())
    vm = inventory["vms"]["nested"]
    port = free_port()
    service = start_service(procs, binary, work,
                            f"BIND_IP=127.0.0.1\nBIND_PORT={port}\nBIND_DISABLE_TLS=true\nLOG_LEVEL=debug\n"
                            "LOG_OUTPUT=json\nVCENTER_POLLING_SECONDS=1h\nVCENTER_USERNAME=checker\n"
                            "VCENTER_PASSWORD=s3cret\n", name="check")
    wait_port(port, service)
    for i in range(CHECK_EVENTS):
        body = {"cloudEvent": {
            "id": f"ce-{i}", "source": inventory["url"], "specversion": "1.0",
            "type": "com.vmware.event.router/event", "time": f"2024-09-13T10:{i // 60:02}:{i % 60:02}Z",
            "data": {"ChainId": i, "Key": 4242 + i, "UserName": "VSPHERE.LOCAL\\Administrator",
                     "Vm": {"Name": f"web{i:02}", "Vm": {"Type": "VirtualMachine", "Value": vm["value"]}},
                     "Datacenter": {"Name": "DC0", "Datacenter": {"Type": "Datacenter", "Value": "datacenter-2"}},
                     "ComputeResource": {"Name": "DC0_C0", "ComputeResource": {
                         "Type": "ClusterComputeResource", "Value": "domain-c7"}}}}}
        subprocess.run(["curl", "-sS", "-f", "-o", "/dev/null", "--data-binary", "@-",
                        f"http://127.0.0.1:{port}{INTAKE_PATH}"], input=json.dumps(body).encode(), check=True)
    log = os.path.join(work, "check-stdout.log")
    deadline = time.monotonic() + 120
    while time.monotonic() < deadline:
        lines = []
        with open(log, "rb") as f:
            for raw in f:
                if raw.startswith(b'{"time":'):
                    lines.append(json.loads(raw))
        started = [r for r in lines if r["msg"] == "Started Events processing"]
        ends = [r for r in lines if r["source"]["file"].startswith("internal/tasks/")
                and r["msg"] in ("database params", "Not adding to Inventory due to missing vcenter config property")]
        if started and len(ends) >= CHECK_EVENTS:
            seconds = (parse_time(ends[CHECK_EVENTS - 1]["time"]) - parse_time(started[0]["time"]))
            procs.stop(service)
            procs.stop(peer)
            return seconds / CHECK_EVENTS, sum(1 for r in ends if r["msg"] == "database params")
        time.sleep(0.2)
    raise SystemExit("the check run never dealt with every event")


def start_baseline(procs, baseline_binary, work):
    """The baseline build's service in a directory of its own (its certificate, its database), started
    early so that its first vCenter check has run over its empty database long before it is
    measured. Returns (process, port)."""
    baseline_work = tempfile.mkdtemp(dir=work)
    open(os.path.join(baseline_work, "db.sqlite3"), "wb").close()
    port = free_port()
    proc = start_service(procs, baseline_binary, baseline_work,
                         f"BIND_IP=127.0.0.1\nBIND_PORT={port}\nLOG_LEVEL=info\n{NO_CHECK}", name="baseline")
    wait_port(port, proc, timeout=120)
    return proc, port


def one_connection_beside_baseline(procs, baseline, event_file, port, service, args, table):
    """The one-connection intake of the service and of the baseline build's, rounds alternating, with
    each server's CPU time counted. Stops the baseline; returns error notes."""
    baseline_proc, baseline_port = baseline
    try:
        ours, theirs, errors = side_by_side(port, baseline_port, INTAKE_PATH, 1, args, post_file=event_file,
                                            pids=([service.pid], [baseline_proc.pid]), names=("vmledger", "baseline"))
    finally:
        procs.stop(baseline_proc)
    name = "intake POST, 1 conn, beside the baseline build"
    table.add(f"{name}: keep-alive", ours[0], theirs[0], "req/s")
    table.add(f"{name}: p50", ours[1], theirs[1], "ms", theirs[1], "≤ the baseline build's", higher_is_better=False)
    table.add(f"{name}: p99", ours[2], theirs[2], "ms")
    table.add(f"{name}: server CPU per request", ours[3], theirs[3], "µs")
    return [f"{name}: {e}" for e in errors]


def parse_time(text):
    """Seconds since the epoch of an RFC 3339 time with up to nine fractional digits."""
    match = re.fullmatch(r"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d)(?:\.(\d+))?(Z|[+-]\d\d:\d\d)", text)
    whole = calendar.timegm(time.strptime(match.group(1), "%Y-%m-%dT%H:%M:%S"))
    return whole + float("0." + (match.group(2) or "0"))


def figure(value):
    if value != value:  # no yardstick
        return "-"
    return f"{value:.0f}" if abs(value) >= 100 else f"{value:.3g}"


class Table:
    def __init__(self):
        self.rows = []

    def add(self, measure, ours, theirs, unit, target=None, target_text="", higher_is_better=True):
        ratio = ours / theirs if theirs else float("nan")
        verdict = ""
        if target is not None:
            met = ours >= target if higher_is_better else ours <= target
            verdict = "met" if met else "MISSED"
        self.rows.append((measure, ours, theirs, unit, ratio, target_text, verdict))
        row = self.rows[-1]
        print(f"  {row[0]}: {figure(row[1])} vs {figure(row[2])} {row[3]} {row[6]}", file=sys.stderr)

    def print(self, out=sys.stdout):
        header = ("measure", "vmledger", "yardstick", "unit", "ratio", "target", "")
        widths = [max(len(header[0]), *(len(r[0]) for r in self.rows)), 10, 10, 8, 6, 38, 6]
        fmt = lambda cells: "  ".join(  # noqa: E731
            (f"{c:<{w}}" if i in (0, 3, 5, 6) else f"{c:>{w}}") for i, (c, w) in enumerate(zip(cells, widths)))
        print(fmt(header).rstrip(), file=out)
        for measure, ours, theirs, unit, ratio, target, verdict in self.rows:
            print(fmt((measure, figure(ours), figure(theirs), unit, "-" if ratio != ratio else f"{ratio:.2f}", target, verdict)).rstrip(),
                  file=out)


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--build", default=os.path.join(SOURCE_DIR, "build"), help="the build directory")
    parser.add_argument("--baseline-build", help="a build directory of an earlier revision, whose service the "
                        "one-connection intake is measured beside")
    parser.add_argument("--duration", type=int, default=5, help="seconds per wrk run")
    parser.add_argument("--rounds", type=int, default=3, help="runs per server and case, alternating")
    parser.add_argument("--wrk-threads", type=int, default=4)
    args = parser.parse_args()
    for tool in ("wrk", "curl", "openssl"):
        if shutil.which(tool) is None:
            raise SystemExit(f"{tool} is needed (scripts/install-deps.sh installs it)")
    args.build = os.path.abspath(args.build)
    binary = os.path.join(args.build, "vmledger")
    baseline_binary = os.path.join(os.path.abspath(args.baseline_build), "vmledger") if args.baseline_build else None
    if baseline_binary and not os.access(baseline_binary, os.X_OK):
        raise SystemExit(f"no service binary at {baseline_binary}")
    raw_ceilings, raw_peak_for = raw_sqlite(args.build)

    work = tempfile.mkdtemp(prefix="vmledger-report-")
    os.chmod(work, 0o755)  # nginx workers may run as another user
    procs = Processes()
    table = Table()
    try:
        event_file = os.path.join(work, "event.json")
        with open(event_file, "wb") as f:
            f.write(intake_load.event_body())
        open(os.path.join(work, "db.sqlite3"), "wb").close()
        port = free_port()
        service = start_service(procs, binary, work, f"BIND_IP=127.0.0.1\nBIND_PORT={port}\nLOG_LEVEL=info\n{NO_CHECK}")
        wait_port(port, service, timeout=120)  # generates the certificate and key in `work`
        baseline = start_baseline(procs, baseline_binary, work) if baseline_binary else None

        www = os.path.join(work, "www")
        os.makedirs(os.path.join(www, "assets", "js"))
        with open(os.path.join(www, "index.html"), "wb") as f:
            f.write(fetch(port, "/"))
        with open(os.path.join(www, SCRIPT_PATH.lstrip("/")), "wb") as f:
            f.write(fetch(port, SCRIPT_PATH))
        for root, dirs, files in os.walk(work):
            for name in dirs:
                os.chmod(os.path.join(root, name), 0o755)
            for name in files:
                os.chmod(os.path.join(root, name), 0o644)
        nginx_port = free_port()
        nginx = start_nginx(procs, work, nginx_port)
        wait_port(nginx_port, nginx)
        for path in ("/", SCRIPT_PATH):
            if fetch(port, path) != fetch(nginx_port, path):
                raise SystemExit(f"the two servers answer {path} differently")

        print(f"{args.rounds} rounds of {args.duration} s per server and case; "
              f"event {os.path.getsize(event_file)} bytes; {os.cpu_count()} cores; "
              f"load average {load_average()}", file=sys.stderr)
        load_before = load_average()
        notes = []
        counted = ([service.pid], process_tree(nginx.pid))
        for label, path in (("page GET /", "/"), ("asset GET script", SCRIPT_PATH)):
            for conns in (16, 64):
                ours, theirs, errors = side_by_side(port, nginx_port, path, conns, args, pids=counted)
                name = f"{label}, {conns} conns"
                table.add(f"{name} keep-alive", ours[0], theirs[0], "req/s", theirs[0], "≥ 1.0 × nginx")
                table.add(f"{name} p50", ours[1], theirs[1], "ms")
                table.add(f"{name} p99", ours[2], theirs[2], "ms")
                table.add(f"{name} server CPU per request", ours[3], theirs[3], "µs", 1.2 * theirs[3],
                          "≤ 1.2 × nginx", higher_is_better=False)
                notes += [f"{name}: {e}" for e in errors]

        raw = raw_ceilings()
        for n, rate in sorted(raw.items()):
            table.add(f"raw SQLite loop, {n} per transaction", rate, float("nan"), "rows/s")
        for conns in (1, 16, 64, 256):
            ours, theirs, errors = side_by_side(port, nginx_port, INTAKE_PATH, conns, args, post_file=event_file,
                                                pids=counted)
            name = f"intake POST, {conns} conns"
            targeted = conns in (16, 64)
            table.add(f"{name} keep-alive", ours[0], theirs[0], "req/s")
            if targeted:
                table.add(f"{name} vs raw loop, {conns} per transaction", ours[0], raw[conns], "req/s",
                          0.8 * raw[conns], "≥ 0.8 × raw group commit, N = conns")
                table.add(f"{name} vs raw loop, 1 per transaction", ours[0], raw[1], "req/s")
            table.add(f"{name} p50", ours[1], theirs[1], "ms")
            if targeted:
                table.add(f"{name} p99", ours[2], theirs[2], "ms", 3 * theirs[2], "≤ 3 × nginx", higher_is_better=False)
                table.add(f"{name} server CPU per request", ours[3], theirs[3], "µs", 4.5 * theirs[3],
                          "≤ 4.5 × nginx", higher_is_better=False)
            else:
                table.add(f"{name} p99", ours[2], theirs[2], "ms")
                table.add(f"{name} server CPU per request", ours[3], theirs[3], "µs")
            notes += [f"{name}: {e}" for e in errors]
        if baseline:
            notes += one_connection_beside_baseline(procs, baseline, event_file, port, service, args, table)

        ceiling = rsa_sign_ceiling()
        for conns in (16, 64):
            ours, theirs, errors = side_by_side(port, nginx_port, "/", conns, args, close=True, pids=counted)
            table.add(f"new TLS connections, {conns} conns", ours[0], theirs[0], "conn/s", 0.9 * theirs[0],
                      f"≥ 0.9 × nginx (RSA-4096 ceiling {ceiling:.0f}/s)")
            notes += [f"handshakes, {conns} conns: {e}" for e in errors]

        peak = peak_rss_mib(service.pid)
        procs.stop(service)
        with sqlite3.connect(os.path.join(work, "db.sqlite3")) as db:
            rows = db.execute('SELECT count(*) FROM "Events"').fetchone()[0]
        raw_peak = raw_peak_for(rows)
        table.add(f"peak resident memory after {rows} rows", peak, raw_peak, "MiB", raw_peak + 15,
                  "≤ raw SQLite loop's + 15 MiB", higher_is_better=False)

        procs.stop(nginx)
        ours_start, nginx_start = startup_times(procs, binary, work, args.rounds)
        table.add("start-up to first answer, existing cert", ours_start * 1e3, nginx_start * 1e3, "ms",
                  nginx_start * 1e3, "≤ nginx's", higher_is_better=False)

        check_work = tempfile.mkdtemp(dir=work)
        open(os.path.join(check_work, "db.sqlite3"), "wb").close()
        per_event, stored = check_seconds_per_event(procs, args.build, binary, check_work)
        table.add(f"check run per event ({CHECK_EVENTS} events, simulator)", per_event * 1e3, float("nan"), "ms")
        if stored != CHECK_EVENTS:
            notes.append(f"check run: {stored} of {CHECK_EVENTS} events gave an inventory record")

        print()
        print(f"load average: {load_before} at the start of the load runs, {load_average()} at the end")
        table.print()
        for note in notes:
            print("note:", note)
    finally:
        procs.stop_all()
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
