"""The event intake as a sender sees it: CloudEvents posted with curl over HTTPS, the stored rows
read back with the sqlite3 shell, and what the service writes to standard output."""
import concurrent.futures
import json
import os
import re
import subprocess
import tempfile
import time
import unittest

import harness
import httpfixture

FIXTURE = os.path.join(harness.SOURCE_DIR, "tests", "testdata", "vm_created_event.json")
CREATE = "/api/event/vm/create"
UPDATE = "/api/event/vm/update"
COLUMNS = ["Eid", "CloudId", "Source", "EventTime", "ChainId", "VmId", "EventKey", "DatacenterName",
           "ComputeResourceName", "UserName", "Processed", "DatacenterId", "ComputeResourceId", "VmName"]


def fixture_event():
    with open(FIXTURE, "rb") as f:
        return f.read()


def post(port, path, body=None, method="POST", body_file=None):
    """(status, headers with lower-case names, body bytes) of one request over TLS."""
    with tempfile.TemporaryDirectory() as tmp:
        head_file, out_file = os.path.join(tmp, "h"), os.path.join(tmp, "b")
        # The test's own throwaway certificate names no IP address, so it cannot be verified
        # against 127.0.0.1; what is under test is the answer, not the certificate.
        args = ["curl", "--silent", "--show-error", "--insecure", "--dump-header", head_file,
                "--output", out_file, "--write-out", "%{http_code}", "--request", method]
        if body is not None:
            data_file = os.path.join(tmp, "data")
            with open(data_file, "wb") as f:
                f.write(body)
            body_file = data_file
        if body_file is not None:
            args += ["--header", "Content-Type: application/json", "--data-binary", "@" + body_file]
        run = subprocess.run(args + [f"https://127.0.0.1:{port}{path}"], capture_output=True, text=True,
                             timeout=60)
        if run.returncode != 0:
            raise AssertionError(run.stderr)
        fields = {}
        with open(head_file) as f:
            for line in f.read().splitlines()[1:]:
                if ":" in line:
                    name, value = line.split(":", 1)
                    fields[name.strip().lower()] = value.strip()
        with open(out_file, "rb") as f:
            return int(run.stdout), fields, f.read()


def rows(service, where="1"):
    """The stored events as dicts, read with the sqlite3 shell while the service runs."""
    query = f'SELECT {", ".join(COLUMNS)} FROM "Events" WHERE {where} ORDER BY "Eid"'
    run = subprocess.run(["sqlite3", "-json", service.path("db.sqlite3"), query],
                         capture_output=True, text=True, check=True, timeout=30)
    return json.loads(run.stdout) if run.stdout.strip() else []


def eid_of(answer):
    m = re.match(rb"Create Request : \{(\d+) ", answer)
    if not m:
        raise AssertionError(answer)
    return int(m.group(1))


def peak_rss_kib(pid):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmHWM:"):
                return int(line.split()[1])
    raise AssertionError("no VmHWM")


def event(cloud=None, data=None):
    body = {"cloudEvent": dict(cloud or {})}
    if data is not None:
        body["cloudEvent"]["data"] = data
    return json.dumps(body).encode()


class Intake(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.service = httpfixture.start("LOG_LEVEL=debug\n")

    @classmethod
    def tearDownClass(cls):
        cls.service.cleanup()

    def create(self, body, **kw):
        return post(self.service.port, CREATE, body, **kw)

    def test_realistic_event_is_stored_as_posted(self):
        status, headers, answer = self.create(fixture_event())
        self.assertEqual(status, 200, answer)
        self.assertEqual(headers["content-type"], "text/plain; charset=utf-8")
        eid = eid_of(answer)
        self.assertEqual(
            answer.decode(),
            f"Create Request : {{{eid} 8f0d4c52-6b1e-4a3e-9d7c-2b9e5a1f3c44 https://vcenter01.lab.example/sdk "
            "{1726279311 true} 8412329 {vm-1042 true} {8412331 true} {DC-Lab true} {Cluster-01 true} "
            "{VSPHERE.LOCAL\\svc-deploy true} 0 {datacenter-3 true} {domain-c8 true} {web-01 true}}\n")
        self.assertEqual(rows(self.service, f'"Eid" = {eid}'), [{
            "Eid": eid, "CloudId": "8f0d4c52-6b1e-4a3e-9d7c-2b9e5a1f3c44",
            "Source": "https://vcenter01.lab.example/sdk", "EventTime": 1726279311, "ChainId": "8412329",
            "VmId": "vm-1042", "EventKey": "8412331", "DatacenterName": "DC-Lab",
            "ComputeResourceName": "Cluster-01", "UserName": "VSPHERE.LOCAL\\svc-deploy", "Processed": 0,
            "DatacenterId": "datacenter-3", "ComputeResourceId": "domain-c8", "VmName": "web-01"}])

        # The console dump of the same event: heading with the caller's location, then the JSON.
        self.service.wait_for('"Value": "vm-1042"')
        out = self.service.stdout()
        self.assertRegex(out, r"\n\[PrettyPrint\] \d\d-\d\d-\d{4} \d\d:\d\d:\d\d -- server/handler/vm_create\.cpp:\d+\n"
                              r"\[PrettyPrint\] \d\d-\d\d-\d{4} \d\d:\d\d:\d\d -- \[\n\t\{\n\t\t\"cloudEvent\": \{\n"
                              r"\t\t\t\"id\": \"8f0d4c52-6b1e-4a3e-9d7c-2b9e5a1f3c44\",\n")

    def test_empty_sources_are_stored_as_null(self):
        status, _, answer = self.create(event(
            {"id": "empty-sources", "source": "", "time": "2024-09-14T02:01:51Z"},
            {"Vm": {"Name": "", "Vm": {"Value": ""}}, "UserName": "", "Datacenter": {"Name": ""}}))
        self.assertEqual(status, 200, answer)
        eid = eid_of(answer)
        self.assertEqual(answer.decode(), f"Create Request : {{{eid} empty-sources  {{1726279311 true}} 0 {{ false}} "
                                          "{0 true} { false} { false} { false} 0 { false} { false} { false}}\n")
        self.assertEqual(rows(self.service, f'"Eid" = {eid}'), [{
            "Eid": eid, "CloudId": "empty-sources", "Source": "", "EventTime": 1726279311, "ChainId": "0",
            "VmId": None, "EventKey": "0", "DatacenterName": None, "ComputeResourceName": None, "UserName": None,
            "Processed": 0, "DatacenterId": None, "ComputeResourceId": None, "VmName": None}])

    def test_event_time_edge_cases(self):
        cases = [
            ("offset", {"time": "2024-09-14T04:01:51.75+02:00"}, 1726279311),
            ("first second", {"time": "1970-01-01T00:00:01Z"}, 1),
            ("the epoch", {"time": "1970-01-01T00:00:00Z"}, None),
            ("before 1970", {"time": "1969-07-20T20:17:40Z"}, None),
            ("absent", {}, "now"),
            ("not a date-time", {"time": "Sat Sep 14 02:01:51 UTC 2024"}, "now"),
        ]
        for name, cloud, want in cases:
            with self.subTest(name):
                marker = f"time-{name}-{time.monotonic_ns()}"
                warnings_before = self.service.stdout().count("unable to convert cloud event time to timestamp")
                before = int(time.time())
                status, _, answer = self.create(event({"id": marker, **cloud}))
                after = int(time.time())
                self.assertEqual(status, 200, answer)
                (row,) = rows(self.service, f'"CloudId" = \'{marker}\'')
                if want == "now":
                    self.assertGreaterEqual(row["EventTime"], before)
                    self.assertLessEqual(row["EventTime"], after)
                    self.service.wait_for("unable to convert cloud event time to timestamp")
                    warnings = self.service.stdout().count("unable to convert cloud event time to timestamp")
                    self.assertEqual(warnings, warnings_before + 1)
                    self.assertRegex(self.service.stdout(),
                                     r"level=WARN source=\S+ msg=\"unable to convert cloud event time to timestamp\" "
                                     r"error=")
                else:
                    self.assertEqual(row["EventTime"], want)

    def test_bodies_that_do_not_decode(self):
        for name, body in [("empty", b""), ("ChainId quoted", event(data={"ChainId": "5"})),
                           ("ChainId 1.5", event(data={"ChainId": 1.5})), ("trailing garbage", b"{} {}"),
                           ("Template a text", event(data={"Template": "yes"}))]:
            with self.subTest(name):
                count = len(rows(self.service))
                status, headers, answer = self.create(body)
                self.assertEqual(status, 400)
                self.assertEqual(answer, b"Invalid JSON body\n")
                self.assertEqual(headers["content-type"], "text/plain; charset=utf-8")
                self.assertEqual(headers["x-content-type-options"], "nosniff")
                self.assertEqual(len(rows(self.service)), count)

    def test_get_without_body(self):
        status, headers, answer = post(self.service.port, CREATE, method="GET")
        self.assertEqual(status, 400)
        self.assertEqual(answer, b"Invalid JSON body\n")
        self.assertEqual(headers["content-type"], "text/plain; charset=utf-8")
        self.assertEqual(headers["x-content-type-options"], "nosniff")

    def test_update_echoes_the_body(self):
        status, headers, answer = post(self.service.port, UPDATE, b"hello", method="PUT")
        self.assertEqual(status, 200)
        self.assertEqual(answer, b"Update Request (5): hello\n")
        self.assertEqual(headers["content-type"], "text/plain; charset=utf-8")
        self.service.wait_for('msg="received update request" body=hello')

    def test_body_cap_is_one_mebibyte(self):
        # The same valid event padded with JSON white space to exactly the cap, and one byte over.
        cap = 1 << 20
        for size, cloud_id, stored in ((cap, "at-the-cap", True), (cap + 1, "over-the-cap", False)):
            with self.subTest(size=size):
                body = event({"id": cloud_id, "source": "vc.example.test", "time": "2024-09-14T02:01:51Z"},
                             {"ChainId": 7, "Key": 11, "Vm": {"Name": "vm-cap", "Vm": {"Type": "VirtualMachine",
                                                                                        "Value": "vm-1"}}})
                path = self.service.path("cap.json")
                with open(path, "wb") as f:
                    f.write(body + b" " * (size - len(body)))
                self.assertEqual(os.path.getsize(path), size)
                status, _, answer = self.create(None, body_file=path)
                if stored:
                    self.assertEqual(status, 200, answer)
                else:
                    self.assertEqual((status, answer), (500, b"Invalid data received"))
                self.assertEqual(len(rows(self.service, f"\"CloudId\" = '{cloud_id}'")), 1 if stored else 0)

    def test_oversized_body_is_refused_without_growing(self):
        big = self.service.path("big.json")
        with open(big, "wb") as f:
            f.write(b'{"cloudEvent":{"id":"' + b"x" * (2 << 20) + b'"}}')
        count = len(rows(self.service))
        status, _, answer = self.create(None, body_file=big)
        self.assertEqual(status, 500)
        self.assertEqual(answer, b"Invalid data received")
        self.service.wait_for('level=ERROR source=server/handler/vm_create.cpp')
        self.assertRegex(self.service.stdout(), r'level=ERROR source=\S+ msg="Invalid data received" error=')
        self.assertEqual(len(rows(self.service)), count)

        # A far larger body: had it been buffered, the peak resident size would show it.
        with open(big, "wb") as f:
            f.write(b'{"cloudEvent":{"id":"' + b"x" * (64 << 20) + b'"}}')
        peak_before = peak_rss_kib(self.service.proc.pid)
        try:
            self.create(None, body_file=big)
        except AssertionError:
            pass  # the service may close before curl has sent everything; only memory matters here
        peak_after = peak_rss_kib(self.service.proc.pid)
        self.assertLess(peak_after - peak_before, 8 << 10, (peak_before, peak_after))
        status, _, _ = post(self.service.port, UPDATE, b"still here")
        self.assertEqual(status, 200)

    def test_parallel_posts_are_all_stored(self):
        prefix = f"parallel-{time.monotonic_ns()}-"

        def one(i):
            return self.create(event({"id": f"{prefix}{i}", "time": "2024-09-14T02:01:51Z"},
                                     {"Key": i, "Vm": {"Name": f"vm-{i}"}}))

        with concurrent.futures.ThreadPoolExecutor(max_workers=64) as pool:
            answers = list(pool.map(one, range(64)))
        self.assertEqual([status for status, _, _ in answers], [200] * 64)
        eids = [eid_of(answer) for _, _, answer in answers]
        self.assertEqual(len(set(eids)), 64)
        stored = rows(self.service, f'"CloudId" LIKE \'{prefix}%\'')
        self.assertEqual(sorted(r["Eid"] for r in stored), sorted(eids))
        self.assertEqual({r["CloudId"]: (r["EventKey"], r["VmName"]) for r in stored},
                         {f"{prefix}{i}": (str(i), f"vm-{i}") for i in range(64)})


class DebugLines(unittest.TestCase):
    def test_one_intake_logs_five_debug_lines_then_the_request(self):
        service = httpfixture.start("LOG_LEVEL=debug\n")
        try:
            status, _, answer = post(service.port, CREATE, fixture_event())
            self.assertEqual(status, 200, answer)
            service.wait_for('msg="Request recieved" method=POST path=/api/event/vm/create')
            messages = re.findall(r'^time=\S+ level=(\w+) source=\S+ msg=("[^"]*"|\S+)', service.stdout(), re.M)
            start = messages.index(("DEBUG", '"received input data"'))
            self.assertEqual(messages[start:start + 6], [
                ("DEBUG", '"received input data"'),
                ("DEBUG", '"successfully decoded JSON"'),
                ("DEBUG", '"Creating database parameters"'),
                ("DEBUG", '"database params"'),
                ("DEBUG", '"created database record"'),
                ("DEBUG", '"Request recieved"'),
            ])
            out = service.stdout()
            self.assertIn(f'msg="received input data" length={len(fixture_event())}\n', out)
            self.assertIn('params="{CloudId:8f0d4c52-6b1e-4a3e-9d7c-2b9e5a1f3c44 ', out)
            self.assertRegex(out, r'insert_result="\{Eid:1 CloudId:8f0d4c52-6b1e-4a3e-9d7c-2b9e5a1f3c44 .* '
                                  r'VmName:\{String:web-01 Valid:true\}\}"\n')
        finally:
            service.cleanup()

    def test_info_level_keeps_the_warning_and_drops_the_debug_lines(self):
        service = httpfixture.start()
        try:
            status, _, _ = post(service.port, CREATE, b"{}")
            self.assertEqual(status, 200)
            service.wait_for("[PrettyPrint]")
            service.wait_for("unable to convert cloud event time to timestamp")
            out = service.stdout()
            self.assertNotIn("level=DEBUG", out)
            self.assertEqual(out.count('level=WARN source=server/handler/vm_create.cpp'), 1)
        finally:
            service.cleanup()

if __name__ == "__main__":
    unittest.main()
