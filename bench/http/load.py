#!/usr/bin/env python3
"""Load harness: the service's HTTPS listener next to nginx with the same TLS settings, serving
the same bytes, measured with wrk in one run.

  python3 bench/http/load.py [--binary build/vmledger] [--duration 10]

Measures keep-alive throughput for GET / and GET /assets/js/user@example.com with 16 and 64
connections, and new-connection handshakes per second (every request on a fresh connection).
Both servers run on loopback ports of their own, from a temporary directory, and are stopped by
PID. Each case runs --rounds times per server, alternating; the table shows the medians of
requests per second and of the server's CPU time per request (user plus system, every thread and
worker process of the server), each with its ratio, and the machine's load average, since other
work on the machine shows in the rates far more than in the CPU per request.
"""
import argparse
import os
import re
import shutil
import signal
import statistics
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
SOURCE_DIR = os.path.dirname(os.path.dirname(HERE))
SCRIPT_PATH = "/assets/js/user@example.com"

sys.path.insert(0, os.path.dirname(HERE))
from loadharness import cpu_seconds, free_port, nginx_conf, process_tree, wait_port, stop as stop_server  # noqa: E402

NGINX_LOCATIONS = [
    "root {dir}/www;",
    'location = / {{ default_type "text/html; charset=utf-8"; try_files /index.html =404; }}',
    'location /assets/js/ {{ types {{ }} default_type "text/javascript; charset=utf-8"; }}',
]


def stop(proc):
    stop_server(proc, signal.SIGINT if proc.args[0].endswith("vmledger") else signal.SIGQUIT)


def fetch(port, path):
    return subprocess.run(["curl", "-sk", "--fail", f"https://127.0.0.1:{port}{path}"],
                          check=True, capture_output=True).stdout


def wrk(port, path, connections, duration, threads, close=False):
    """(requests per second, requests, error text) of one wrk run."""
    args = ["wrk", f"-t{min(threads, connections)}", f"-c{connections}", f"-d{duration}s"]
    if close:
        args += ["-H", "Connection: close"]
    out = subprocess.run(args + [f"https://127.0.0.1:{port}{path}"], capture_output=True, text=True).stdout
    match = re.search(r"Requests/sec:\s+([\d.]+)", out)
    total = re.search(r"^\s*(\d+) requests in ", out, re.M)
    errors = re.search(r"Non-2xx or 3xx responses: (\d+)|Socket errors: (.*)", out)
    if not (match and total):
        raise SystemExit("wrk gave no figure:\n" + out)
    return float(match.group(1)), int(total.group(1)), (errors.group(0) if errors else "")


def measured_wrk(server, port, path, connections, duration, threads, close=False):
    """(requests per second, server CPU microseconds per request, error text) of one wrk run."""
    before = cpu_seconds(process_tree(server.pid))
    rate, total, err = wrk(port, path, connections, duration, threads, close)
    used = cpu_seconds(process_tree(server.pid)) - before
    return rate, (used * 1e6 / total if total else float("nan")), err


def load_average():
    with open("/proc/loadavg") as f:
        return " ".join(f.read().split()[:3])


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--binary", default=os.environ.get("VMLEDGER_BIN", os.path.join(SOURCE_DIR, "build", "vmledger")))
    parser.add_argument("--duration", type=int, default=10)
    parser.add_argument("--wrk-threads", type=int, default=4)
    parser.add_argument("--rounds", type=int, default=3,
                        help="runs per server and case, alternating, so that load from elsewhere hits both alike")
    parser.add_argument("--cases", default="", help="run only the cases whose name holds this regular expression")
    args = parser.parse_args()
    for tool in ("wrk", "nginx", "curl", "openssl"):
        if shutil.which(tool) is None and not os.path.exists(f"/usr/sbin/{tool}"):
            raise SystemExit(f"{tool} is needed (scripts/install-deps.sh installs it)")
    nginx_bin = shutil.which("nginx") or "/usr/sbin/nginx"

    work = tempfile.mkdtemp(prefix="vmledger-bench-")
    os.chmod(work, 0o755)  # nginx workers may run as another user
    procs = []
    try:
        port = free_port()
        with open(os.path.join(work, ".env"), "w") as f:
            f.write(f"BIND_IP=127.0.0.1\nBIND_PORT={port}\nLOG_LEVEL=info\n")
        open(os.path.join(work, "db.sqlite3"), "wb").close()
        service = subprocess.Popen([args.binary], cwd=work, stdin=subprocess.DEVNULL,
                                   stdout=open(os.path.join(work, "stdout.log"), "wb"),
                                   stderr=open(os.path.join(work, "stderr.log"), "wb"))
        procs.append(service)
        wait_port(port, service)  # the service generated its certificate and key in `work`

        # nginx serves the very bytes the service serves, with the service's certificate.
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
        conf = os.path.join(work, "nginx.conf")
        with open(conf, "w") as f:
            f.write(nginx_conf(os.cpu_count(), work, nginx_port, [l.format(dir=work) for l in NGINX_LOCATIONS]))
        nginx = subprocess.Popen([nginx_bin, "-c", conf, "-p", work, "-e", os.path.join(work, "nginx-error.log")],
                                 stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        procs.append(nginx)
        wait_port(nginx_port, nginx)
        for path in ("/", SCRIPT_PATH):
            if fetch(port, path) != fetch(nginx_port, path):
                raise SystemExit(f"the two servers answer {path} differently")

        cases = [(f"GET {p} keep-alive, {c} conns", p, c, False)
                 for p in ("/", SCRIPT_PATH) for c in (16, 64)]
        cases += [("handshakes (new connection per request), 16 conns", "/", 16, True),
                  ("handshakes (new connection per request), 64 conns", "/", 64, True)]
        cases = [case for case in cases if re.search(args.cases, case[0])]
        print(f"load average before: {load_average()}")
        print(f"{'case':58} {'vmledger req/s':>15} {'nginx req/s':>13} {'ratio':>7}"
              f" {'vmledger CPU µs/req':>20} {'nginx CPU µs/req':>17} {'ratio':>7}")
        for name, path, conns, close in cases:
            ours_runs, theirs_runs, ours_err, theirs_err = [], [], "", ""
            for _ in range(args.rounds):
                rate, cpu, err = measured_wrk(service, port, path, conns, args.duration, args.wrk_threads, close)
                ours_runs.append((rate, cpu))
                ours_err = ours_err or err
                rate, cpu, err = measured_wrk(nginx, nginx_port, path, conns, args.duration, args.wrk_threads, close)
                theirs_runs.append((rate, cpu))
                theirs_err = theirs_err or err
            ours = [statistics.median(r[i] for r in ours_runs) for i in range(2)]
            theirs = [statistics.median(r[i] for r in theirs_runs) for i in range(2)]
            print(f"{name:58} {ours[0]:15.0f} {theirs[0]:13.0f} {ours[0] / theirs[0]:7.2f}"
                  f" {ours[1]:20.1f} {theirs[1]:17.1f} {ours[1] / theirs[1]:7.2f}"
                  + (f"  [vmledger: {ours_err}]" if ours_err else "")
                  + (f"  [nginx: {theirs_err}]" if theirs_err else ""))
            sys.stdout.flush()
        print(f"load average after: {load_average()}")
    finally:
        for p in reversed(procs):
            stop(p)
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
