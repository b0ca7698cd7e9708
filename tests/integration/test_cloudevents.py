"""The CloudEvents intake at /api/cloudevents as the event router and other senders use it: events
built by the CloudEvents JavaScript SDK in binary, structured and batched mode, curl in binary mode
with the headers as the router sends them, every refusal, redelivery, and the rows read back with
the sqlite3 shell."""
import concurrent.futures
import itertools
import json
import os
import re
import subprocess
import tempfile
import time
import unittest

import dbprobe
import harness
import httpfixture
import scrape

ENDPOINT = "/api/cloudevents"
WRAPPED = "/api/event/vm/create"
BUILD_DIR = os.environ.get("VMLEDGER_BUILD_DIR", os.path.join(harness.SOURCE_DIR, "build"))
# The SDK is one of the asset packages, which the build installs here.
NODE_MODULES = os.path.join(BUILD_DIR, "assets", "npm", "node_modules")
SENDER = os.path.join(harness.SOURCE_DIR, "tests", "cloudevents", "post_events.cjs")
FIXTURE = os.path.join(harness.SOURCE_DIR, "tests", "testdata", "vm_created_event.json")
COLUMNS = ["Eid", "CloudId", "Source", "EventTime", "ChainId", "VmId", "EventKey", "DatacenterName",
           "ComputeResourceName", "UserName", "Processed", "DatacenterId", "ComputeResourceId", "VmName"]
SOURCE = "https://vcenter01.lab.example/sdk"
# vCenter's event keys identify an event of one vCenter whatever its id: a test that means a new
# event takes a key no other test has used.
NEW_KEYS = itertools.count(900000)
COUNTED = 'vmledger_events_received_total{endpoint="/api/cloudevents",outcome="%s"}'


def fixture():
    with open(FIXTURE) as f:
        return json.load(f)["cloudEvent"]


def data(key, vm="web-01"):
    return {"Key": key, "ChainId": key - 2, "UserName": "VSPHERE.LOCAL\\svc-deploy",
            "Vm": {"Name": vm, "Vm": {"Type": "VirtualMachine", "Value": f"vm-{key}"}},
            "Datacenter": {"Name": "DC-Lab", "Datacenter": {"Type": "Datacenter", "Value": "datacenter-3"}}}


def curl(port, headers=(), body=None, method="POST", body_file=None):
    """(status, headers with lower-case names, body bytes) of one request over TLS."""
    with tempfile.TemporaryDirectory() as tmp:
        head_file, out_file = os.path.join(tmp, "h"), os.path.join(tmp, "b")
        # The test's throwaway certificate names no IP address; the answer is under test, not it.
        args = ["curl", "--silent", "--show-error", "--insecure", "--dump-header", head_file,
                "--output", out_file, "--write-out", "%{http_code}", "--request", method]
        for h in headers:
            args += ["--header", h]
        if body is not None:
            body_file = os.path.join(tmp, "data")
            with open(body_file, "wb") as f:
                f.write(body if isinstance(body, bytes) else body.encode())
        if body_file is not None:
            args += ["--data-binary", "@" + body_file]
        run = subprocess.run(args + [f"https://127.0.0.1:{port}{ENDPOINT}"], capture_output=True, text=True,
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


def binary_headers(event_id, source=SOURCE, cases=("Ce-Id", "Ce-Source", "Ce-Specversion", "Ce-Type")):
    """The headers the router sends, with the four required names spelt as `cases` gives them."""
    id_name, source_name, version_name, type_name = cases
    return [f"{version_name}: 1.0", f"{id_name}: {event_id}", f"{source_name}: {source}",
            f"{type_name}: com.vmware.vsphere.VmCreatedEvent.v0", "Ce-Subject: VmCreatedEvent",
            "Ce-Time: 2024-09-14T02:01:51.123456Z", "Content-Type: application/json"]


def rows(service, where="1"):
    query = f'SELECT {", ".join(COLUMNS)} FROM "Events" WHERE {where} ORDER BY "Eid"'
    run = subprocess.run(["sqlite3", "-json", service.path("db.sqlite3"), query],
                         capture_output=True, text=True, check=True, timeout=30)
    return json.loads(run.stdout) if run.stdout.strip() else []


class CloudEvents(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        if not os.path.isdir(os.path.join(NODE_MODULES, "cloudevents")):
            raise AssertionError(f"the cloudevents package is not installed in {NODE_MODULES}")
        cls.service = httpfixture.start("LOG_LEVEL=debug\n")

    @classmethod
    def tearDownClass(cls):
        cls.service.cleanup()

    def sdk(self, mode, events):
        """The answers to the SDK's requests, as dicts with status, contentType and body."""
        run = subprocess.run(["node", SENDER, f"https://127.0.0.1:{self.service.port}{ENDPOINT}", mode],
                             input=json.dumps(events), env=dict(os.environ, NODE_PATH=NODE_MODULES),
                             capture_output=True, text=True, timeout=120)
        self.assertEqual(run.returncode, 0, run.stderr)
        return [json.loads(line) for line in run.stdout.splitlines()]

    def post(self, headers=(), body=None, **kw):
        return curl(self.service.port, headers, body, **kw)

    def unique(self, name):
        return f"{name}-{time.monotonic_ns()}"

    def counted(self, outcome):
        return scrape.scrape(self.service.port)[COUNTED % outcome]

    def sql(self, statements):
        subprocess.run(["sqlite3", self.service.path("db.sqlite3"), statements], check=True, timeout=30)

    def test_sdk_messages_in_every_mode_are_stored(self):
        base = self.unique("sdk")
        event = lambda n, key: {"id": f"{base}-{n}", "source": SOURCE, "type": "com.vmware.vsphere.VmCreatedEvent.v0",
                                "subject": "VmCreatedEvent", "time": "2024-09-14T02:01:51.500Z",
                                "datacontenttype": "application/json", "data": data(key, f"vm-{n}")}
        binary = self.sdk("binary", [event("b1", 101), event("b2", 102)])
        structured = self.sdk("structured", [event("s1", 103)])
        batch = self.sdk("batch", [event("t1", 104), event("t2", 105), event("t3", 106)])
        for answer in binary + structured + batch:
            self.assertEqual(answer["status"], 200, answer)
            self.assertEqual(answer["contentType"], "application/json")
        singles = [json.loads(a["body"]) for a in binary + structured]
        (batched,) = [json.loads(a["body"]) for a in batch]
        self.assertEqual([s["duplicate"] for s in singles] + [s["duplicate"] for s in batched], [False] * 6)
        self.assertRegex(batch[0]["body"], r'^\[\{"eid": \d+, "duplicate": false\}(, \{"eid": \d+, "duplicate": false\}){2}\]$')
        eids = [s["eid"] for s in singles + batched]

        stored = rows(self.service, f"\"CloudId\" LIKE '{base}-%'")
        self.assertEqual([r["Eid"] for r in stored], eids)  # stored in the order sent, batch members in order
        self.assertEqual([(r["CloudId"], r["EventKey"], r["VmName"], r["VmId"]) for r in stored],
                         [(f"{base}-{n}", str(k), f"vm-{n}", f"vm-{k}")
                          for n, k in [("b1", 101), ("b2", 102), ("s1", 103), ("t1", 104), ("t2", 105), ("t3", 106)]])
        for r in stored:
            self.assertEqual((r["Source"], r["EventTime"], r["DatacenterId"], r["Processed"]),
                             (SOURCE, 1726279311, "datacenter-3", 0))

        # Sent again, as a router that got no answer would: the same rows come back, marked.
        again = self.sdk("batch", [event("b2", 102), event("t3", 106)])
        self.assertEqual(json.loads(again[0]["body"]), [{"eid": eids[1], "duplicate": True},
                                                        {"eid": eids[5], "duplicate": True}])
        self.assertEqual(len(rows(self.service, f"\"CloudId\" LIKE '{base}-%'")), 6)

    def test_curl_in_binary_mode_with_header_names_in_any_case(self):
        event_id = self.unique("curl")
        body = json.dumps(fixture()["data"])
        spellings = [("Ce-Id", "Ce-Source", "Ce-Specversion", "Ce-Type"),
                     ("ce-id", "ce-source", "ce-specversion", "ce-type"),
                     ("CE-ID", "CE-SOURCE", "CE-SPECVERSION", "CE-TYPE"),
                     ("cE-iD", "Ce-SoUrCe", "CE-specversion", "ce-Type")]
        answers = [self.post(binary_headers(event_id, cases=c), body) for c in spellings]
        status, headers, first = answers[0]
        self.assertEqual(status, 200, first)
        self.assertEqual(headers["content-type"], "application/json")
        eid = json.loads(first)["eid"]
        self.assertEqual(first.decode(), f'{{"eid": {eid}, "duplicate": false}}')
        for status, _, answer in answers[1:]:
            self.assertEqual((status, answer.decode()), (200, f'{{"eid": {eid}, "duplicate": true}}'))
        (row,) = rows(self.service, f"\"CloudId\" = '{event_id}'")
        self.assertEqual(row, {
            "Eid": eid, "CloudId": event_id, "Source": SOURCE, "EventTime": 1726279311, "ChainId": "8412329",
            "VmId": "vm-1042", "EventKey": "8412331", "DatacenterName": "DC-Lab", "ComputeResourceName": "Cluster-01",
            "UserName": "VSPHERE.LOCAL\\svc-deploy", "Processed": 0, "DatacenterId": "datacenter-3",
            "ComputeResourceId": "domain-c8", "VmName": "web-01"})

    def test_one_event_through_both_endpoints_gives_the_same_row(self):
        event = fixture()
        event["id"] = self.unique("both")
        event["data"]["Key"] = next(NEW_KEYS)
        status, _, answer = self.post(binary_headers(event["id"]), json.dumps(event["data"]))
        self.assertEqual(status, 200, answer)
        ours = json.loads(answer)["eid"]
        wrapped = subprocess.run(
            ["curl", "--silent", "--insecure", "--header", "Content-Type: application/json", "--data-binary",
             json.dumps({"cloudEvent": event}), f"https://127.0.0.1:{self.service.port}{WRAPPED}"],
            capture_output=True, text=True, check=True, timeout=60)
        self.assertTrue(wrapped.stdout.startswith("Create Request : {"), wrapped.stdout)
        first, second = rows(self.service, f"\"CloudId\" = '{event['id']}'")  # the wrapped form stores every post
        self.assertEqual(first["Eid"], ours)
        self.assertEqual({**first, "Eid": 0}, {**second, "Eid": 0})
        # A redelivery is answered with the first of them.
        status, _, answer = self.post(binary_headers(event["id"]), json.dumps(event["data"]))
        self.assertEqual(json.loads(answer), {"eid": ours, "duplicate": True})

    def test_copies_arriving_at_once_give_one_row(self):
        event_id = self.unique("race")
        headers, body = binary_headers(event_id), json.dumps(data(7))
        with concurrent.futures.ThreadPoolExecutor(max_workers=24) as pool:
            answers = list(pool.map(lambda _: self.post(headers, body), range(24)))
        self.assertEqual([status for status, _, _ in answers], [200] * 24)
        decoded = [json.loads(answer) for _, _, answer in answers]
        (row,) = rows(self.service, f"\"CloudId\" = '{event_id}'")
        self.assertEqual({d["eid"] for d in decoded}, {row["Eid"]})
        self.assertEqual(sorted(d["duplicate"] for d in decoded), [False] + [True] * 23)

    def test_refusals(self):
        def structured(**members):
            event = {"specversion": "1.0", "id": self.unique("refused"), "source": SOURCE, "type": "t", "data": {}}
            event.update(members)
            return json.dumps({k: v for k, v in event.items() if v is not None})

        ok_headers = binary_headers("refused-1")
        cases = [
            ("GET", dict(method="GET"), 405,
             "method GET not allowed: events are posted"),
            ("PUT in binary mode", dict(method="PUT", headers=ok_headers, body="{}"), 405,
             "method PUT not allowed: events are posted"),
            ("text without ce headers", dict(headers=["Content-Type: text/plain"], body="hi"), 415,
             'Content-Type "text/plain" is neither application/cloudevents+json, application/cloudevents-batch+json '
             "nor JSON data with ce- headers (binary mode)"),
            ("JSON without ce headers", dict(headers=["Content-Type: application/json"], body="{}"), 400,
             "not a CloudEvent: no ce-specversion header (binary mode) and Content-Type is neither "
             "application/cloudevents+json nor application/cloudevents-batch+json"),
            ("binary text data", dict(headers=ok_headers[:-1] + ["Content-Type: text/plain"], body="hi"), 415,
             'Content-Type "text/plain" is neither JSON nor XML: this service reads JSON data (application/json or a '
             "+json type) or XML data (application/xml, text/xml or a +xml type)"),
            ("binary without id", dict(headers=[h for h in ok_headers if not h.startswith("Ce-Id")], body="{}"), 400,
             "id: required and must not be empty"),
            ("binary specversion 0.3", dict(headers=["ce-specversion: 0.3"] + ok_headers[1:], body="{}"), 400,
             'specversion: must be "1.0", not "0.3"'),
            ("binary time", dict(headers=[h for h in ok_headers if not h.startswith("Ce-Time")] + ["ce-time: yesterday"],
                                 body="{}"), 400, 'time: "yesterday" is not an RFC 3339 date-time'),
            ("binary id twice", dict(headers=ok_headers + ["CE-ID: other"], body="{}"), 400,
             "ce-id header: given more than once"),
            ("binary empty body", dict(headers=ok_headers, body=""), 400, "data: required"),
            ("binary ChainId quoted", dict(headers=ok_headers, body='{"ChainId": "5"}'), 400,
             "data.ChainId: expected a 64-bit integer, found a text"),
            ("structured time", dict(headers=["Content-Type: application/cloudevents+json"],
                                     body=structured(time="2024-09-14T02:01:51")), 400,
             'time: "2024-09-14T02:01:51" is not an RFC 3339 date-time'),
            ("structured empty source", dict(headers=["Content-Type: application/cloudevents+json"],
                                             body=structured(source="")), 400,
             "source: required and must not be empty"),
            ("structured without type", dict(headers=["Content-Type: application/cloudevents+json"],
                                             body=structured(type=None)), 400,
             "type: required and must not be empty"),
            ("structured datacontenttype", dict(headers=["Content-Type: application/cloudevents+json"],
                                                body=structured(datacontenttype="text/plain")), 400,
             "datacontenttype: must be application/json, application/xml, text/xml or a +json or +xml type, "
             'not "text/plain"'),
            ("structured data an array", dict(headers=["Content-Type: application/cloudevents+json"],
                                              body=structured(data=[1])), 400,
             "data: must be a JSON object, found an array"),
            ("structured data_base64", dict(headers=["Content-Type: application/cloudevents+json"],
                                            body=structured(data=None, data_base64="e30=")), 415,
             "data_base64: this service reads JSON or XML data only"),
            ("batch with one bad event",
             dict(headers=["Content-Type: application/cloudevents-batch+json"],
                  body=f"[{structured()}, {structured()}, {structured(data={'Key': 1.5})}, {structured(id='')}]"), 400,
             "event 2: data.Key: expected a 64-bit integer, found the number 1.5"),
            ("XML event format", dict(headers=["Content-Type: application/cloudevents+xml"], body="<e/>"), 415,
             'Content-Type "application/cloudevents+xml": only the JSON event format is supported '
             "(application/cloudevents+json, application/cloudevents-batch+json)"),
        ]
        for name, request, status, message in cases:
            with self.subTest(name):
                before = len(rows(self.service))
                got, headers, answer = self.post(**request)
                self.assertEqual(got, status, answer)
                self.assertEqual(headers["content-type"], "application/json")
                self.assertEqual(json.loads(answer), {"error": message})
                if status == 405:
                    self.assertEqual(headers["allow"], "POST")
                self.assertEqual(len(rows(self.service)), before)

    def test_the_one_mebibyte_cap(self):
        headers = binary_headers(self.unique("cap"))
        prefix, suffix = b'{"Vm": {"Vm": {"Value": "vm-cap"}}, "FullFormattedMessage": "', b'"}'
        exact = prefix + b"x" * ((1 << 20) - len(prefix) - len(suffix)) + suffix
        self.assertEqual(len(exact), 1 << 20)
        status, _, answer = self.post(headers, exact)
        self.assertEqual(status, 200, answer[:200])
        for name, extra in (("one byte over", 1), ("far over", 8 << 20)):
            with self.subTest(name):
                before = len(rows(self.service))
                big = os.path.join(self.service.dir, "big.json")
                with open(big, "wb") as f:
                    f.write(prefix + b"x" * ((1 << 20) - len(prefix) - len(suffix) + extra) + suffix)
                status, headers, answer = self.post(binary_headers(self.unique("cap")), body_file=big)
                self.assertEqual(status, 413)
                self.assertEqual(headers["content-type"], "application/json")
                self.assertEqual(json.loads(answer), {"error": "request body larger than the limit of 1048576 bytes"})
                self.assertEqual(len(rows(self.service)), before)

    def test_a_failed_write_stores_nothing_of_the_batch(self):
        base = self.unique("fail")
        # The table refuses one id, as a full disk or a broken file would refuse every one.
        subprocess.run(["sqlite3", self.service.path("db.sqlite3"),
                        f"CREATE TRIGGER refuse BEFORE INSERT ON \"Events\" WHEN NEW.CloudId = '{base}-bad' "
                        "BEGIN SELECT RAISE(ABORT, 'refused by the test'); END"], check=True, timeout=30)
        keys = {n: next(NEW_KEYS) for n in ("ok", "bad", "after")}
        try:
            errors = self.counted("error")
            batch = json.dumps([{"specversion": "1.0", "id": f"{base}-{n}", "source": SOURCE, "type": "t",
                                 "data": data(keys[n])} for n in ("ok", "bad", "after")])
            status, headers, answer = self.post(["Content-Type: application/cloudevents-batch+json"], batch)
            self.assertEqual(status, 500, answer)
            self.assertEqual(headers["content-type"], "application/json")
            self.assertRegex(json.loads(answer)["error"], r"^unable to store the events: .*refused by the test")
            self.assertEqual(rows(self.service, f"\"CloudId\" LIKE '{base}-%'"), [])
            self.assertEqual(self.counted("error") - errors, 3, "one error per event of the batch")
            self.service.wait_for('level=ERROR source=server/handler/cloud_events.cpp')
        finally:
            subprocess.run(["sqlite3", self.service.path("db.sqlite3"), "DROP TRIGGER refuse"], check=True, timeout=30)
        status, _, answer = self.post(binary_headers(f"{base}-ok"), json.dumps(data(keys["ok"])))
        self.assertEqual((status, json.loads(answer)["duplicate"]), (200, False))

    def test_a_failing_commit_refuses_every_event_of_its_group(self):
        base = self.unique("commit")
        poison = f"{base}-poison"
        # A deferred foreign key is checked at COMMIT only: the poisoned insert succeeds on its own
        # and the commit of the group that holds it fails.
        self.sql('CREATE TABLE "test_parent" (id INTEGER PRIMARY KEY); '
                 'CREATE TABLE "test_child" (pid INTEGER REFERENCES "test_parent"(id) DEFERRABLE INITIALLY DEFERRED); '
                 f'CREATE TRIGGER "poison" AFTER INSERT ON "Events" WHEN NEW."CloudId" = \'{poison}\' '
                 'BEGIN INSERT INTO "test_child" VALUES (42); END')
        try:
            with self.subTest("one batch"):
                errors, stored = self.counted("error"), self.counted("stored")
                ids = [f"{base}-first", poison, f"{base}-last"]
                batch = json.dumps([{"specversion": "1.0", "id": i, "source": SOURCE, "type": "t",
                                     "data": data(next(NEW_KEYS))} for i in ids])
                status, headers, answer = self.post(["Content-Type: application/cloudevents-batch+json"], batch)
                self.assertEqual(status, 500, answer)
                self.assertEqual(headers["content-type"], "application/json")
                self.assertRegex(json.loads(answer)["error"],
                                 r"^unable to store the events: .*FOREIGN KEY constraint failed")
                self.assertEqual(rows(self.service, f"\"CloudId\" LIKE '{base}-%'"), [])
                self.assertEqual(self.counted("error") - errors, len(ids), "one error per event of the batch")
                self.assertEqual(self.counted("stored") - stored, 0)

            with self.subTest("one group of requests"):
                # A write that spins holds the writer while the requests queue up behind it; they
                # are then committed as one group with the poisoned one, and each fails with it.
                db = self.service.path("db.sqlite3")
                spin = f"{base}-spin"
                dbprobe.add_spin(db, spin)
                try:
                    errors, stored = self.counted("error"), self.counted("stored")
                    ids = [f"{base}-side-{n}" for n in range(8)] + [poison]
                    post = lambda i: self.post(binary_headers(i), json.dumps(data(next(NEW_KEYS))))[0::2]
                    with concurrent.futures.ThreadPoolExecutor(len(ids) + 1) as pool:
                        held = pool.submit(post, spin)
                        dbprobe.wait_until_write_open(db, held)
                        answers = dict(zip(ids, pool.map(post, ids)))
                        self.assertEqual(held.result()[0], 200)
                finally:
                    dbprobe.remove_spin(db)
                refused = {i for i, (status, _) in answers.items() if status == 500}
                self.assertEqual({status for status, _ in answers.values()} - {200, 500}, set(), answers)
                self.assertIn(poison, refused)
                self.assertGreater(len(refused), 1, "no request shared the poisoned group: the spin was too "
                                                     "short for the requests to queue on this machine")
                for i in refused:
                    self.assertRegex(json.loads(answers[i][1])["error"], "FOREIGN KEY constraint failed")
                kept = {r["CloudId"] for r in rows(self.service, f"\"CloudId\" LIKE '{base}-side-%' "
                                                                 f"OR \"CloudId\" = '{poison}'")}
                self.assertEqual(kept, set(ids) - refused, "stored exactly the events answered 200")
                self.assertEqual(self.counted("error") - errors, len(refused))
                self.assertEqual(self.counted("stored") - stored, len(ids) - len(refused) + 1)  # and the spin
        finally:
            self.sql('DROP TRIGGER "poison"; DROP TABLE "test_child"; DROP TABLE "test_parent"')
        # The failed commits left nothing behind: the first event of the batch is new.
        status, _, answer = self.post(binary_headers(f"{base}-first"), json.dumps(data(next(NEW_KEYS))))
        self.assertEqual((status, json.loads(answer)["duplicate"]), (200, False))

    def test_empty_batch(self):
        status, headers, answer = self.post(["Content-Type: application/cloudevents-batch+json"], "[]")
        self.assertEqual((status, headers["content-type"], answer), (200, "application/json", b"[]"))


class Logging(unittest.TestCase):
    def test_one_debug_line_per_event_and_no_dump(self):
        service = httpfixture.start("LOG_LEVEL=debug\n")
        try:
            batch = json.dumps([{"specversion": "1.0", "id": f"log-{n}", "source": SOURCE, "type": "t",
                                 "data": data(n)} for n in (1, 2)])
            status, _, answer = curl(service.port, ["Content-Type: application/cloudevents-batch+json"], batch)
            self.assertEqual(status, 200, answer)
            service.wait_for(f'msg="Request recieved" method=POST path={ENDPOINT}')
            out = service.stdout()
            self.assertNotIn("[PrettyPrint]", out)
            lines = out.splitlines()
            lines = lines[next(i for i, l in enumerate(lines) if "stored cloud event" in l):]
            self.assertEqual(len(lines), 3, out)
            self.assertRegex(lines[0], r'msg="stored cloud event" eid=1 duplicate=false id=log-1 source=https://\S+$')
            self.assertRegex(lines[1], r'msg="stored cloud event" eid=2 duplicate=false id=log-2 ')
            self.assertIn('msg="Request recieved" method=POST path=/api/cloudevents ', lines[2])

            # A refusal: one WARN line with the status and the message the sender got.
            status, _, _ = curl(service.port, ["Content-Type: application/cloudevents+json"], "[]")
            self.assertEqual(status, 400)
            service.wait_for('msg="refused cloud events" status=400 ')
            # Besides the start-up warning that no credentials are asked for.
            self.assertEqual(service.stdout().count("level=WARN"), 2)
            self.assertEqual(service.stdout().count('level=WARN source=server/middleware/access_settings.cpp'), 1)
            self.assertRegex(service.stdout(), r'level=WARN source=server/handler/cloud_events\.cpp:\d+ '
                                               r'msg="refused cloud events" status=400 '
                                               r'error="body: must be a JSON object, found an array"\n')
        finally:
            service.cleanup()


if __name__ == "__main__":
    unittest.main()
