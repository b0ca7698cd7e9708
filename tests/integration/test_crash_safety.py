"""Events acknowledged with 200 survive a SIGKILL at any moment of continuous intake."""
import http.client
import json
import os
import random
import re
import ssl
import subprocess
import sys
import threading
import time
import unittest

import harness

CLIENTS = 16
ROUNDS = 3


def post_event(conn, cloud_id):
    body = json.dumps({"cloudEvent": {
        "id": cloud_id, "source": "vc.example.test", "time": "2024-09-14T02:01:51Z",
        "data": {"ChainId": 7, "Key": 11, "UserName": "crash@example.test",
                 "Vm": {"Name": "vm-" + cloud_id, "Vm": {"Type": "VirtualMachine", "Value": "vm-1"}}}}})
    conn.request("POST", "/api/event/vm/create", body=body, headers={"Content-Type": "application/json"})
    resp = conn.getresponse()
    return resp.status, resp.read().decode()


class Poster(threading.Thread):
    """Posts events on one keep-alive connection until the service goes away."""

    def __init__(self, port, name):
        super().__init__(daemon=True)
        self.port, self.name_prefix = port, name
        self.acked = {}  # CloudId -> Eid from the answer

    def run(self):
        ctx = ssl.create_default_context()
        ctx.check_hostname = False
        ctx.verify_mode = ssl.CERT_NONE
        conn = http.client.HTTPSConnection("127.0.0.1", self.port, context=ctx, timeout=10)
        n = 0
        try:
            while True:
                cloud_id = f"{self.name_prefix}-{n}"
                status, text = post_event(conn, cloud_id)
                if status != 200:
                    return
                m = re.match(r"Create Request : \{(\d+) ", text)
                if m:
                    self.acked[cloud_id] = int(m.group(1))
                n += 1
        except (OSError, http.client.HTTPException):
            return


def query(db, sql):
    out = subprocess.run(["sqlite3", "-json", db, sql], check=True, capture_output=True, text=True).stdout
    return json.loads(out) if out.strip() else []


class CrashSafety(unittest.TestCase):
    def test_acknowledged_events_survive_sigkill(self):
        env = ("BIND_IP=127.0.0.1\nBIND_PORT={port}\nLOG_LEVEL=error\n"
               "VCENTER_POLLING_SECONDS=1h\n")
        svc = harness.Service(env_file="", test_cert=True)
        open(svc.path("db.sqlite3"), "w").close()  # the service's database is this directory's
        with open(svc.path(".env"), "w") as f:
            f.write(env.format(port=svc.port))
        # The kill times are random; a failure is replayed with the seed it prints.
        seed = int(os.environ.get("VMLEDGER_CRASH_SEED") or random.randrange(1 << 32))
        print(f"kill times from VMLEDGER_CRASH_SEED={seed}", file=sys.stderr)
        rng = random.Random(seed)
        acked = {}
        try:
            for round_no in range(ROUNDS):
                svc.start_serving()
                posters = [Poster(svc.port, f"r{round_no}c{i}") for i in range(CLIENTS)]
                for p in posters:
                    p.start()
                # The kill comes at a random moment once the intake is under way (the handshakes
                # of a sanitizer build take a while).
                deadline = time.monotonic() + 60
                while not any(p.acked for p in posters) and time.monotonic() < deadline:
                    time.sleep(0.05)
                time.sleep(rng.uniform(0.3, 2.0))
                svc.proc.kill()
                svc.proc.wait()
                svc.stop()
                for p in posters:
                    p.join(timeout=15)
                    acked.update(p.acked)
                self.assertTrue(any(p.acked for p in posters), "no event was acknowledged before the kill")

            # One more start: the file must open, check out, hold every acknowledged row, and serve.
            svc.start_serving()
            db = svc.path("db.sqlite3")
            self.assertEqual(query(db, "PRAGMA integrity_check"), [{"integrity_check": "ok"}])
            rows = {r["CloudId"]: r for r in query(
                db, 'SELECT "Eid","CloudId","Source","EventTime","ChainId","VmId","EventKey",'
                    '"UserName","VmName","Processed" FROM "Events"')}
            missing = sorted(set(acked) - set(rows))
            self.assertEqual(missing, [], f"acknowledged events lost (VMLEDGER_CRASH_SEED={seed})")
            for cloud_id, eid in acked.items():
                row = rows[cloud_id]
                self.assertEqual(row["Eid"], eid)
                self.assertEqual((row["Source"], row["EventTime"], row["ChainId"], row["VmId"], row["EventKey"],
                                  row["UserName"], row["VmName"], row["Processed"]),
                                 ("vc.example.test", 1726279311, "7", "vm-1", "11",
                                  "crash@example.test", "vm-" + cloud_id, 0))
            ctx = ssl.create_default_context()
            ctx.check_hostname = False
            ctx.verify_mode = ssl.CERT_NONE
            conn = http.client.HTTPSConnection("127.0.0.1", svc.port, context=ctx, timeout=10)
            status, text = post_event(conn, "after-restart")
            self.assertEqual(status, 200, text)
        finally:
            svc.cleanup()


if __name__ == "__main__":
    unittest.main()
