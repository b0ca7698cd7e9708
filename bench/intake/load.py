#!/usr/bin/env python3
"""Load harness of the event intake: wrk posts a realistic VM-created event of about 3 KB over TLS
keep-alive to the service and, in the same run, to nginx with the same TLS settings answering the
same POST with a fixed 200 after reading the body. Two cases: the wrapped form at
/api/event/vm/create, and the same event in binary CloudEvents mode at /api/cloudevents (each
request with an id of its own, so each is stored), which skips the wrapper and the console dump.

  python3 bench/intake/load.py [--binary build/vmledger] [--duration 10] [--rounds 3]

Each case runs --rounds times per server, alternating, so that load from elsewhere on the machine
hits both alike; the table shows the median requests per second, the median 99th-percentile
latency and their ratios. The service's standard output (the console dump of every event) goes
to a file. After the runs it prints the service's peak resident memory and the rows stored.
Both servers run from a temporary directory on loopback ports of their own, stopped by PID.
"""
import argparse
import json
import os
import re
import shutil
import signal
import sqlite3
import statistics
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
SOURCE_DIR = os.path.dirname(os.path.dirname(HERE))
PATH = "/api/event/vm/create"
CLOUDEVENTS_PATH = "/api/cloudevents"

sys.path.insert(0, os.path.dirname(HERE))
from loadharness import free_port, nginx_conf, peak_rss_mib, stop, to_ms, wait_port  # noqa: E402

# nginx reads the body, then gives a fixed answer.
NGINX_LOCATIONS = ['location = ' + PATH + ' { default_type "text/plain; charset=utf-8"; return 200 "stored\\n"; }',
                   'location = ' + CLOUDEVENTS_PATH + ' { default_type "application/json"; '
                   'return 200 \'{"eid": 1, "duplicate": false}\'; }']
# (name, path, wrk script, the file the script reads, under the variable it reads)
CASES = [("wrapped", PATH, "post.lua", "EVENT_FILE"), ("binary", CLOUDEVENTS_PATH, "cloudevents.lua", "DATA_FILE")]


def event_body():
    """The test fixture with a machine configuration under configSpec, to about 3 KB."""
    with open(os.path.join(SOURCE_DIR, "tests", "testdata", "vm_created_event.json")) as f:
        event = json.load(f)
    devices = [{"operation": "add", "fileOperation": "create",
                "device": {"_typeName": "VirtualDisk", "key": -100 - i, "controllerKey": 1000, "unitNumber": i,
                           "capacityInKB": 41943040, "backing": {"fileName": "[vsanDatastore] web-01/web-01_%d.vmdk" % i,
                                                                 "diskMode": "persistent", "thinProvisioned": True}}}
               for i in range(4)]
    event["cloudEvent"]["data"]["configSpec"] = {
        "name": "web-01", "guestId": "ubuntu64Guest", "numCPUs": 4, "numCoresPerSocket": 2, "memoryMB": 8192,
        "files": {"vmPathName": "[vsanDatastore] web-01/web-01.vmx"}, "deviceChange": devices,
        "extraConfig": [{"key": "guestinfo.owner", "value": "platform-team"}]}
    return json.dumps(event, indent=1).encode()


def wrk(port, connections, duration, threads, case, bodies, run_id):
    _, path, script, variable = case
    args = ["wrk", f"-t{min(threads, connections)}", f"-c{connections}", f"-d{duration}s", "--latency",
            "-s", os.path.join(HERE, script), f"https://127.0.0.1:{port}{path}"]
    env = {**os.environ, variable: bodies[variable], "RUN_ID": str(run_id)}
    out = subprocess.run(args, capture_output=True, text=True, env=env).stdout
    rate = re.search(r"Requests/sec:\s+([\d.]+)", out)
    p99 = re.search(r"^\s+99%\s+([\d.]+)(us|ms|s)\s*$", out, re.M)
    if not rate or not p99:
        raise SystemExit("wrk gave no figure:\n" + out)
    errors = re.search(r"Non-2xx or 3xx responses: (\d+)|Socket errors: (.*)", out)
    return float(rate.group(1)), to_ms(*p99.groups()), (errors.group(0) if errors else "")


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--binary", default=os.environ.get("VMLEDGER_BIN", os.path.join(SOURCE_DIR, "build", "vmledger")))
    parser.add_argument("--duration", type=int, default=10)
    parser.add_argument("--wrk-threads", type=int, default=4)
    parser.add_argument("--rounds", type=int, default=3)
    args = parser.parse_args()
    for tool in ("wrk", "curl"):
        if shutil.which(tool) is None:
            raise SystemExit(f"{tool} is needed (scripts/install-deps.sh installs it)")
    nginx_bin = shutil.which("nginx") or "/usr/sbin/nginx"

    work = tempfile.mkdtemp(prefix="vmledger-bench-")
    os.chmod(work, 0o755)  # nginx workers may run as another user
    procs = []
    try:
        event_file = os.path.join(work, "event.json")
        with open(event_file, "wb") as f:
            f.write(event_body())
        data_file = os.path.join(work, "data.json")
        with open(data_file, "w") as f:
            json.dump(json.loads(event_body())["cloudEvent"]["data"], f, indent=1)
        bodies = {"EVENT_FILE": event_file, "DATA_FILE": data_file}
        port = free_port()
        with open(os.path.join(work, ".env"), "w") as f:
            # No vCenter check during the load: its run over the stored events would count too.
            f.write(f"BIND_IP=127.0.0.1\nBIND_PORT={port}\nLOG_LEVEL=info\n"
                    "VCENTER_POLLING_SECONDS=24h\nVCENTER_FIRST_CHECK_DELAY=24h\n")
        open(os.path.join(work, "db.sqlite3"), "wb").close()
        service = subprocess.Popen([args.binary], cwd=work, stdin=subprocess.DEVNULL,
                                   stdout=open(os.path.join(work, "stdout.log"), "wb"),
                                   stderr=open(os.path.join(work, "stderr.log"), "wb"))
        procs.append((service, signal.SIGINT))
        wait_port(port, service)  # the service has generated its certificate and key in `work`
        check = subprocess.run(["curl", "-sk", "--fail", "--data-binary", "@" + event_file,
                                f"https://127.0.0.1:{port}{PATH}"], capture_output=True, check=True).stdout
        if not check.startswith(b"Create Request : {"):
            raise SystemExit(f"unexpected answer: {check[:200]!r}")
        check = subprocess.run(["curl", "-sk", "--fail", "-H", "Content-Type: application/json",
                                "-H", "Ce-Specversion: 1.0", "-H", "Ce-Id: check", "-H", "Ce-Source: bench",
                                "-H", "Ce-Type: t", "--data-binary", "@" + data_file,
                                f"https://127.0.0.1:{port}{CLOUDEVENTS_PATH}"], capture_output=True, check=True).stdout
        if not check.startswith(b'{"eid": '):
            raise SystemExit(f"unexpected answer: {check[:200]!r}")

        for root, dirs, files in os.walk(work):
            for name in dirs:
                os.chmod(os.path.join(root, name), 0o755)
            for name in files:
                os.chmod(os.path.join(root, name), 0o644)
        nginx_port = free_port()
        conf = os.path.join(work, "nginx.conf")
        with open(conf, "w") as f:
            f.write(nginx_conf(os.cpu_count(), work, nginx_port, NGINX_LOCATIONS))
        nginx = subprocess.Popen([nginx_bin, "-c", conf, "-p", work, "-e", os.path.join(work, "nginx-error.log")],
                                 stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        procs.append((nginx, signal.SIGQUIT))
        wait_port(nginx_port, nginx)

        print(f"event: {os.path.getsize(event_file)} bytes; {args.rounds} rounds of {args.duration}s per server and case")
        print(f"{'case':30} {'vmledger req/s':>15} {'nginx req/s':>12} {'ratio':>6} "
              f"{'vmledger p99':>13} {'nginx p99':>10} {'ratio':>6}")
        run_id = 0
        rates = {}
        for conns in (16, 64):
            for case in CASES:
                ours, theirs, errors = [], [], []
                for _ in range(args.rounds):
                    run_id += 1
                    rate, p99, err = wrk(port, conns, args.duration, args.wrk_threads, case, bodies, run_id)
                    ours.append((rate, p99))
                    errors += [f"vmledger: {err}"] if err else []
                    rate, p99, err = wrk(nginx_port, conns, args.duration, args.wrk_threads, case, bodies, run_id)
                    theirs.append((rate, p99))
                    errors += [f"nginx: {err}"] if err else []
                o_rate, t_rate = statistics.median(r for r, _ in ours), statistics.median(r for r, _ in theirs)
                o_p99, t_p99 = statistics.median(p for _, p in ours), statistics.median(p for _, p in theirs)
                rates[(case[0], conns)] = o_rate
                print(f"{'POST %s, %d conns' % (case[0], conns):30} {o_rate:15.0f} {t_rate:12.0f} "
                      f"{o_rate / t_rate:6.2f} {o_p99:11.2f}ms {t_p99:8.2f}ms {o_p99 / t_p99:6.2f}"
                      + ("  " + "; ".join(errors) if errors else ""))
                sys.stdout.flush()
        for conns in (16, 64):
            print(f"binary mode / wrapped form, {conns} conns: "
                  f"{rates[('binary', conns)] / rates[('wrapped', conns)]:.2f} of the requests per second")

        peak = peak_rss_mib(service.pid)
        with sqlite3.connect(os.path.join(work, "db.sqlite3")) as db:
            stored = db.execute('SELECT count(*) FROM "Events"').fetchone()[0]
        print(f"vmledger peak resident memory {peak:.1f} MiB after {stored} rows stored "
              f"(database file {os.path.getsize(os.path.join(work, 'db.sqlite3')) / 2**20:.1f} MiB)")
    finally:
        for proc, sig in reversed(procs):
            stop(proc, sig)
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
