"""The endpoints for those who run the service: /healthz, /readyz and /metrics, read with real
clients; the exposition checked by Prometheus's own promtool."""
import concurrent.futures
import http.client
import json
import os
import shutil
import subprocess
import time
import unittest

import harness
import httpfixture
import scrape

CREATE = "/api/event/vm/create"
STORED = 'vmledger_events_received_total{endpoint="/api/event/vm/create",outcome="stored"}'
INVALID = 'vmledger_events_received_total{endpoint="/api/event/vm/create",outcome="invalid"}'


class Endpoints(unittest.TestCase):
    def setUp(self):
        self.svc = httpfixture.start("LOG_LEVEL=error\nVCENTER_POLLING_SECONDS=1h\n")
        self.addCleanup(self.svc.cleanup)

    def test_health_ready_and_a_clean_exposition(self):
        self.assertEqual(scrape.get(self.svc.port, "/healthz"), (200, "text/plain; charset=utf-8", "ok\n"))
        self.assertEqual(scrape.get(self.svc.port, "/readyz"), (200, "text/plain; charset=utf-8", "ok\n"))
        status, content_type, body = scrape.get(self.svc.port, "/metrics")
        self.assertEqual((status, content_type), (200, "text/plain; version=0.0.4; charset=utf-8"))
        check = subprocess.run(["promtool", "check", "metrics"], input=body, capture_output=True, text=True,
                               timeout=60)
        self.assertEqual((check.returncode, check.stdout + check.stderr), (0, ""))
        found = scrape.samples(body)
        for name in ("process_cpu_seconds_total", "process_resident_memory_bytes", "process_open_fds",
                     "process_max_fds", "process_start_time_seconds", "vmledger_events_unprocessed",
                     "vmledger_check_runs_total", "vmledger_inventory_records_total", STORED):
            self.assertIn(name, found)
        self.assertGreater(found["process_resident_memory_bytes"], 1 << 20)
        self.assertLess(abs(found["process_start_time_seconds"] - time.time()), 120)
        # The scrapes before this one are counted under their pattern.
        self.assertEqual(found['vmledger_http_requests_total{route="/healthz",code="200"}'], 1)
        self.assertEqual(found['vmledger_http_requests_total{route="/readyz",code="200"}'], 1)
        build = [k for k in found if k.startswith("vmledger_build_info{")]
        self.assertEqual(len(build), 1, build)
        self.assertRegex(build[0], r'^vmledger_build_info\{version="[^"]+",commit="[0-9a-f]{40}"\}$')

    def test_counters_are_exact_after_concurrent_posts(self):
        # A mix of stored and refused posts from many keep-alive connections at once; every
        # answer is counted once, under its outcome and under the route with its status.
        def client(n):
            conn = http.client.HTTPSConnection("127.0.0.1", self.svc.port, context=scrape.insecure_context(),
                                               timeout=60)
            statuses = []
            for i in range(40):
                body = b"{not json" if (n + i) % 4 == 0 else json.dumps(
                    {"cloudEvent": {"id": f"c{n}-{i}", "source": "vc.example.test"}}).encode()
                conn.request("POST", CREATE, body=body)
                resp = conn.getresponse()
                resp.read()
                statuses.append(resp.status)
            conn.close()
            return statuses

        with concurrent.futures.ThreadPoolExecutor(12) as pool:
            statuses = [s for batch in pool.map(client, range(12)) for s in batch]
        ok, refused = statuses.count(200), statuses.count(400)
        self.assertEqual(ok + refused, len(statuses))
        found = scrape.scrape(self.svc.port)
        self.assertEqual(found[STORED], ok)
        self.assertEqual(found[INVALID], refused)
        self.assertEqual(found['vmledger_http_requests_total{route="/api/event/vm/create",code="200"}'], ok)
        self.assertEqual(found['vmledger_http_requests_total{route="/api/event/vm/create",code="400"}'], refused)
        self.assertEqual(found['vmledger_http_request_duration_seconds_count{route="/api/event/vm/create"}'],
                         len(statuses))
        rows = subprocess.run(["sqlite3", self.svc.path("db.sqlite3"),
                               'SELECT count(*) FROM "Events" WHERE "Processed" = 0'],
                              capture_output=True, text=True, check=True).stdout
        self.assertEqual(found["vmledger_events_unprocessed"], int(rows))
        self.assertEqual(found["vmledger_events_unprocessed"], ok)

    def test_cloudevents_outcomes_are_counted_per_event(self):
        conn = http.client.HTTPSConnection("127.0.0.1", self.svc.port, context=scrape.insecure_context(), timeout=60)

        def post(headers, body):
            conn.request("POST", "/api/cloudevents", body=body, headers=headers)
            resp = conn.getresponse()
            resp.read()
            return resp.status

        def binary(event_id, event_class="VmCreatedEvent"):
            return {"ce-specversion": "1.0", "ce-id": event_id, "ce-source": "vc.example.test",
                    "ce-type": f"com.vmware.vsphere.{event_class}.v0", "Content-Type": "application/json"}

        def data(key):
            return json.dumps({"Key": key, "Vm": {"Name": "a", "Vm": {"Type": "VirtualMachine", "Value": "vm-1"}}})

        self.assertEqual(post(binary("e1"), data(1)), 200)
        self.assertEqual(post(binary("e2"), data(2)), 200)
        self.assertEqual(post(binary("e1"), data(1)), 200)  # redelivered
        self.assertEqual(post(binary("r1"), data(1)), 200)  # redelivered with a new id
        self.assertEqual(post(binary(""), data(5)), 400)
        self.assertEqual(post(binary("x1", "VmRemovedEvent"), data(6)), 200)
        self.assertEqual(post(binary("l1", "UserLoginSessionEvent"), "{}"), 200)
        batch = json.dumps([dict(specversion="1.0", id=i, source="vc.example.test", type="t", data={"Key": k})
                            for i, k in (("e2", 2), ("e3", 3), ("e4", 4))] +
                           [dict(specversion="1.0", id="l2", source="vc.example.test",
                                 type="com.vmware.event.router/event", subject="AlarmStatusChangedEvent", data={})])
        self.assertEqual(post({"Content-Type": "application/cloudevents-batch+json"}, batch), 200)
        conn.close()

        found = scrape.scrape(self.svc.port)
        series = 'vmledger_events_received_total{endpoint="/api/cloudevents",outcome="%s"}'
        self.assertEqual({o: found[series % o] for o in ("stored", "duplicate", "invalid", "error", "ignored")},
                         {"stored": 5, "duplicate": 3, "invalid": 1, "error": 0, "ignored": 2})
        kinds = 'vmledger_cloudevents_kinds_total{kind="%s"}'
        self.assertEqual({k: found[kinds % k] for k in ("creation", "change", "rename", "move", "removal", "ignored")},
                         {"creation": 7, "change": 0, "rename": 0, "move": 0, "removal": 1, "ignored": 2})
        self.assertEqual(found["vmledger_events_unprocessed"], 5)


class Readiness(unittest.TestCase):
    def test_not_ready_while_the_database_directory_is_unreadable(self):
        # Root reads any directory whatever its mode, so the service runs as an unprivileged user.
        port = harness.free_port()
        prefix = []
        if os.geteuid() == 0:
            prefix = ["setpriv", "--reuid=nobody", "--regid=nogroup", "--clear-groups", "--"]
        svc = harness.Service(port=port, prefix=prefix, env_file=(
            f"BIND_IP=127.0.0.1\nBIND_PORT={port}\nLOG_LEVEL=error\nVCENTER_POLLING_SECONDS=1h\n"))
        self.addCleanup(svc.cleanup)
        cert, key = httpfixture.test_certificate()
        shutil.copy(cert, svc.path("cert.pem"))
        shutil.copy(key, svc.path("privkey.pem"))
        if prefix:
            for name in [".", ".env", "cert.pem", "privkey.pem", "db.sqlite3"]:
                shutil.chown(svc.path(name), "nobody", "nogroup")
        svc.start_serving()
        port = svc.port
        self.assertEqual(scrape.get(port, "/readyz")[0::2], (200, "ok\n"))

        os.chmod(svc.dir, 0)
        try:
            status, _, body = scrape.get(port, "/readyz")
            self.assertEqual(status, 503, body)
            self.assertTrue(body.startswith("not ready: database: "), body)
            self.assertTrue(body.endswith("\n") and body.count("\n") == 1, body)
            self.assertEqual(scrape.get(port, "/healthz")[0::2], (200, "ok\n"))  # alive all the same
        finally:
            os.chmod(svc.dir, 0o755)
        self.assertEqual(scrape.get(port, "/readyz")[0::2], (200, "ok\n"))


if __name__ == "__main__":
    unittest.main()
