"""The intake under load as its senders see it: every event answered 200 is stored as answered, an
event refused with 500 is not stored at all, and an interrupt during the load loses nothing that
was answered. Events are posted over plain HTTP keep-alive connections; the file is read back
with the sqlite3 shell."""
import errno
import http.client
import json
import os
import re
import shutil
import signal
import subprocess
import tempfile
import threading
import time
import unittest

import harness
import httpfixture
import needs

CREATE = "/api/event/vm/create"


def event_body(cloud_id):
    return json.dumps({"cloudEvent": {
        "id": cloud_id, "source": "vc.example.test", "time": "2024-09-14T02:01:51Z",
        "data": {"ChainId": 7, "Key": 11, "Vm": {"Name": "vm-" + cloud_id, "Vm": {"Value": "vm-1"}}}}})


def post(conn, cloud_id):
    """(status, body text) of one event posted on `conn`."""
    conn.request("POST", CREATE, body=event_body(cloud_id), headers={"Content-Type": "application/json"})
    resp = conn.getresponse()
    return resp.status, resp.read().decode()


def eid_of(text):
    m = re.match(r"Create Request : \{(\d+) (\S+) ", text)
    return (int(m.group(1)), m.group(2)) if m else None


def stored(db, namespace_of=None):
    """CloudId -> Eid of every row; read inside the mount namespace of process `namespace_of`."""
    enter = ["nsenter", "--mount", "--target", str(namespace_of)] if namespace_of else []
    run = subprocess.run(enter + ["sqlite3", "-json", db, 'SELECT "CloudId", "Eid" FROM "Events"'],
                         capture_output=True, text=True, timeout=30)
    if run.returncode != 0:
        raise AssertionError(f"sqlite3 {db}: {run.stderr}")
    out = run.stdout
    return {r["CloudId"]: r["Eid"] for r in json.loads(out)} if out.strip() else {}


class Poster(threading.Thread):
    """Posts events on one keep-alive connection until told to stop or the service goes away."""

    def __init__(self, port, prefix):
        super().__init__(daemon=True)
        self.port, self.prefix = port, prefix
        self.answers = {}  # CloudId -> (status, body)
        self.stop = threading.Event()

    def run(self):
        conn = http.client.HTTPConnection("127.0.0.1", self.port, timeout=30)
        n = 0
        try:
            while not self.stop.is_set():
                cloud_id = f"{self.prefix}-{n}"
                self.answers[cloud_id] = post(conn, cloud_id)
                n += 1
        except (OSError, http.client.HTTPException):
            return


class GroupCommit(unittest.TestCase):
    def check_answers(self, answers, rows):
        """Every 200 names its own event and is stored with the Eid it gave; nothing else is stored."""
        for cloud_id, (status, text) in answers.items():
            if status == 200:
                self.assertEqual(eid_of(text), (rows.get(cloud_id), cloud_id), text)
            else:
                self.assertEqual(status, 500, text)
                self.assertTrue(text.startswith("Error : "), text)
                self.assertNotIn(cloud_id, rows)

    def test_interrupt_under_load_keeps_every_answered_event(self):
        service = httpfixture.start("LOG_LEVEL=error\nVCENTER_POLLING_SECONDS=1h\n", tls=False)
        try:
            posters = [Poster(service.port, f"c{i}") for i in range(16)]
            for p in posters:
                p.start()
            time.sleep(1.5)
            self.assertEqual(service.interrupt(), 0)
            for p in posters:
                p.join(timeout=30)
            answers = {k: v for p in posters for k, v in p.answers.items()}
            rows = stored(service.path("db.sqlite3"))
            self.assertGreater(sum(1 for s, _ in answers.values() if s == 200), 100)
            self.check_answers(answers, rows)
            # Nothing was stored that no one was told about, beyond the one request per connection
            # that may have been committed as the connection closed.
            self.assertLessEqual(len(set(rows) - set(answers)), len(posters))
        finally:
            service.cleanup()

    def test_a_full_disk_refuses_events_until_there_is_room(self):
        # The service runs in a mount namespace of its own with its working directory on a tiny
        # tmpfs; the test fills it through /proc/<pid>/root and reads the database from inside
        # (SQLite resolves that magic link, so it would open the directory outside).
        needs.require(self, "tool:unshare", "tool:nsenter", "namespaces:mount",
                      why="the service runs on a tmpfs of its own in a private mount namespace")
        cert, key = httpfixture.test_certificate()
        outside = tempfile.mkdtemp(prefix="vmledger-full-")
        mount = os.path.join(outside, "disk")
        os.mkdir(mount)
        port = harness.free_port()
        with open(os.path.join(outside, ".env"), "w") as f:
            f.write(f"BIND_IP=127.0.0.1\nBIND_PORT={port}\nBIND_DISABLE_TLS=true\nLOG_LEVEL=error\n"
                    f"VCENTER_POLLING_SECONDS=1h\nTLS_CERT_FILE={cert}\nTLS_KEY_FILE={key}\n")
        script = ('mount -t tmpfs -o size=2m tmpfs "$1" && cp "$2/.env" "$1/" && : > "$1/db.sqlite3" '
                  '&& cd "$1" && exec "$3"')

        def in_namespace(service, stdout, stderr):
            # unshare and sh both exec: the PID is the service's.
            return subprocess.Popen(["unshare", "--mount", "--propagation", "private", "sh", "-c", script, "sh",
                                     mount, outside, service.binary],
                                    env=service.environ, stdin=subprocess.DEVNULL, stdout=stdout, stderr=stderr)

        svc = harness.Service(workdir=outside, port=port, own_database=False, launcher=in_namespace)
        try:
            svc.start_serving()
            proc, port = svc.proc, svc.port
            inside = f"/proc/{proc.pid}/root{mount}"
            conn = http.client.HTTPConnection("127.0.0.1", port, timeout=30)
            answers = {f"before-{i}": post(conn, f"before-{i}") for i in range(5)}
            self.assertEqual([s for s, _ in answers.values()], [200] * 5)

            filler = os.path.join(inside, "filler")
            with open(filler, "wb", buffering=0) as f:
                try:
                    while True:
                        f.write(b"\0" * 4096)
                except OSError as e:
                    self.assertEqual(e.errno, errno.ENOSPC)
            # The log may still have room for a frame or two; past that every commit fails.
            for i in range(200):
                answers[f"full-{i}"] = post(conn, f"full-{i}")
                if answers[f"full-{i}"][0] == 500:
                    break
            self.assertEqual(answers[f"full-{i}"], (500, "Error : database or disk is full (13)\n"))
            # A burst while full: each event of it is refused on its own connection.
            burst = [Poster(port, f"burst{i}") for i in range(8)]
            for p in burst:
                p.start()
            time.sleep(0.5)
            for p in burst:
                p.stop.set()
            for p in burst:
                p.join(timeout=30)
                answers.update(p.answers)
            burst_statuses = [s for p in burst for s, _ in p.answers.values()]
            self.assertTrue(burst_statuses)
            self.assertEqual(set(burst_statuses), {500})

            os.remove(filler)
            conn = http.client.HTTPConnection("127.0.0.1", port, timeout=30)
            answers["after"] = post(conn, "after")
            self.assertEqual(answers["after"][0], 200, answers["after"])
            rows = stored(os.path.join(mount, "db.sqlite3"), namespace_of=proc.pid)
            self.check_answers(answers, rows)
            self.assertIn("after", rows)
            self.assertEqual(len(rows), sum(1 for s, _ in answers.values() if s == 200))
            check = subprocess.run(["nsenter", "--mount", "--target", str(proc.pid), "sqlite3",
                                    os.path.join(mount, "db.sqlite3"), "PRAGMA integrity_check"],
                                   capture_output=True, text=True)
            self.assertEqual(check.stdout.strip(), "ok", check.stderr)
            proc.send_signal(signal.SIGINT)
            self.assertEqual(proc.wait(timeout=30), 0)
        finally:
            svc.stop()
            shutil.rmtree(outside, ignore_errors=True)


if __name__ == "__main__":
    unittest.main()
