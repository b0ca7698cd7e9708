"""A real Prometheus server (Debian's package) scrapes the service over HTTPS every second while
events are posted; its query API then gives the number of events stored."""
import http.client
import json
import os
import shutil
import signal
import subprocess
import tempfile
import threading
import time
import unittest
import urllib.parse
import urllib.request

import harness
import needs
import httpfixture
import scrape

STORED = 'vmledger_events_received_total{endpoint="/api/event/vm/create",outcome="stored"}'

CONFIG = """global:
  scrape_interval: 1s
  scrape_timeout: 1s
scrape_configs:
  - job_name: vmledger
    scheme: https
    tls_config:
      insecure_skip_verify: true
    static_configs:
      - targets: ["127.0.0.1:{port}"]
"""


class Prometheus:
    """One Prometheus server on a loopback port of its own, with its data in a temporary directory."""

    def __init__(self, target_port, config=CONFIG, files=None):
        """`config` with "{port}" for the service's port and "{dir}" for this server's directory,
        which holds `files` ({name: text})."""
        self.dir = tempfile.mkdtemp(prefix="vmledger-prometheus-")
        self.port = harness.free_port()
        for name, text in (files or {}).items():
            with open(os.path.join(self.dir, name), "w") as f:
                f.write(text)
        with open(os.path.join(self.dir, "prometheus.yml"), "w") as f:
            f.write(config.replace("{port}", str(target_port)).replace("{dir}", self.dir))
        self.log = open(os.path.join(self.dir, "prometheus.log"), "wb")
        self.proc = subprocess.Popen(
            ["prometheus", "--config.file=" + os.path.join(self.dir, "prometheus.yml"),
             "--storage.tsdb.path=" + os.path.join(self.dir, "data"),
             f"--web.listen-address=127.0.0.1:{self.port}", "--log.level=warn"],
            stdin=subprocess.DEVNULL, stdout=self.log, stderr=self.log)

    def get(self, path):
        with urllib.request.urlopen(f"http://127.0.0.1:{self.port}{path}", timeout=10) as resp:
            return resp.read().decode()

    def wait_ready(self, timeout=60):
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            if self.proc.poll() is not None:
                break
            try:
                self.get("/-/ready")
                return
            except OSError:
                time.sleep(0.2)
        raise AssertionError(f"Prometheus never became ready:\n{self.logs()}")

    def query(self, expr):
        """The value of an instant query with one series, or None when it has none."""
        answer = json.loads(self.get("/api/v1/query?" + urllib.parse.urlencode({"query": expr})))
        assert answer["status"] == "success", answer
        result = answer["data"]["result"]
        return float(result[0]["value"][1]) if result else None

    def logs(self):
        with open(os.path.join(self.dir, "prometheus.log"), "rb") as f:
            return f.read().decode("utf-8", "replace")

    def stop(self):
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGTERM)
            try:
                self.proc.wait(timeout=20)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        self.log.close()
        shutil.rmtree(self.dir, ignore_errors=True)


class ScrapedByPrometheus(unittest.TestCase):
    def test_stored_events_through_the_query_api(self):
        needs.require(self, "tool:prometheus", why="the metrics scraper, from scripts/install-deps.sh")
        svc = httpfixture.start("LOG_LEVEL=error\nVCENTER_POLLING_SECONDS=1h\n")
        self.addCleanup(svc.cleanup)
        prom = Prometheus(svc.port)
        self.addCleanup(prom.stop)
        prom.wait_ready()

        stored = 0
        stop = threading.Event()

        def post():
            nonlocal stored
            conn = http.client.HTTPSConnection("127.0.0.1", svc.port, context=scrape.insecure_context(), timeout=30)
            n = 0
            while not stop.is_set():
                conn.request("POST", "/api/event/vm/create",
                             body=json.dumps({"cloudEvent": {"id": f"p-{n}", "source": "vc.example.test"}}))
                resp = conn.getresponse()
                resp.read()
                stored += resp.status == 200
                n += 1
                time.sleep(0.005)
            conn.close()

        poster = threading.Thread(target=post)
        poster.start()
        try:
            # Posting spans several scrapes: Prometheus sees the count grow.
            deadline = time.monotonic() + 30
            seen = set()
            while time.monotonic() < deadline and len(seen) < 3:
                value = prom.query(STORED)
                if value:
                    seen.add(value)
                time.sleep(0.5)
        finally:
            stop.set()
            poster.join()
        self.assertGreaterEqual(len(seen), 3, f"Prometheus saw {sorted(seen)}\n{prom.logs()}")

        # After the last post, a scrape or two later the query gives exactly the number stored.
        deadline = time.monotonic() + 30
        value = None
        while time.monotonic() < deadline:
            value = prom.query(STORED)
            if value == stored:
                break
            time.sleep(0.5)
        self.assertEqual(value, stored, prom.logs())
        self.assertGreater(stored, 0)
        self.assertEqual(prom.query('up{job="vmledger"}'), 1)
        # The HTTPS scrapes themselves show up in the service's own series.
        self.assertGreaterEqual(prom.query('vmledger_http_requests_total{route="/metrics",code="200"}'), 3)


RULES = os.path.join(harness.SOURCE_DIR, "packaging", "vmledger.rules.yml")

# The README's scrape configuration with credentials, once per form, once without; and the
# package's alert rules, loaded as the README shows.
CREDENTIALS_CONFIG = """global:
  scrape_interval: 1s
  scrape_timeout: 1s
  evaluation_interval: 1s
rule_files:
  - {rules}
scrape_configs:
  - job_name: vmledger
    scheme: https
    tls_config:
      insecure_skip_verify: true
    basic_auth:
      username: prometheus
      password_file: {dir}/read-password
    static_configs:
      - targets: ["127.0.0.1:{port}"]
  - job_name: vmledger-token
    scheme: https
    tls_config:
      insecure_skip_verify: true
    authorization:
      credentials_file: {dir}/read-token
    static_configs:
      - targets: ["127.0.0.1:{port}"]
  - job_name: vmledger-none
    scheme: https
    tls_config:
      insecure_skip_verify: true
    static_configs:
      - targets: ["127.0.0.1:{port}"]
""".replace("{rules}", RULES)


class ScrapedWithCredentials(unittest.TestCase):
    def test_each_form_scrapes_and_none_is_refused(self):
        needs.require(self, "tool:prometheus", why="the metrics scraper, from scripts/install-deps.sh")
        svc = httpfixture.start("LOG_LEVEL=error\nVCENTER_POLLING_SECONDS=1h\n"
                                "READ_BASIC_AUTH=prometheus:scrape-pw\nREAD_TOKEN=scrape-token\n")
        self.addCleanup(svc.cleanup)
        prom = Prometheus(svc.port, CREDENTIALS_CONFIG, {"read-password": "scrape-pw\n", "read-token": "scrape-token\n"})
        self.addCleanup(prom.stop)
        prom.wait_ready()
        refused = 'vmledger_http_requests_total{job="vmledger",route="/metrics",code="401"}'
        # The scrapes with credentials read the series; the one without is refused, and a later
        # scrape shows its 401.
        want = {"vmledger": 1, "vmledger-token": 1, "vmledger-none": 0, "refused": True}
        deadline = time.monotonic() + 30
        seen = {}
        while time.monotonic() < deadline:
            seen = {job: prom.query(f'up{{job="{job}"}}') for job in ("vmledger", "vmledger-token", "vmledger-none")}
            seen["refused"] = (prom.query(refused) or 0) >= 1
            if seen == want:
                break
            time.sleep(0.5)
        self.assertEqual(seen, want, prom.logs())
        self.assertEqual(prom.query('vmledger_build_info{job="vmledger-token"}'), 1)
        self.assertIsNone(prom.query('vmledger_build_info{job="vmledger-none"}'))
        # The rules load and evaluate (health "unknown" until their first evaluation).
        deadline = time.monotonic() + 30
        while time.monotonic() < deadline:
            groups = json.loads(prom.get("/api/v1/rules"))["data"]["groups"]
            loaded = [(g["name"], len(g["rules"]), {r["health"] for r in g["rules"]}) for g in groups]
            if loaded == [("vmledger", 5, {"ok"})]:
                break
            time.sleep(0.5)
        self.assertEqual(loaded, [("vmledger", 5, {"ok"})], prom.logs())


if __name__ == "__main__":
    unittest.main()
