"""The OpenAPI document at /api/openapi.json against the built service: it is served as built,
and real answers of every endpoint it describes (pages with every column set and every column
NULL, single items with updates, the CSV, the intake's stored, duplicate, ignored and batched
answers, and the errors) are what it says, as a JSON Schema 2020-12 validator from npm (ajv)
judges them."""
import json
import os
import subprocess
import unittest
import urllib.error
import urllib.request

import harness
import httpfixture
from ledger import sql

BUILD_DIR = os.environ.get("VMLEDGER_BUILD_DIR", os.path.join(harness.SOURCE_DIR, "build"))
NODE_MODULES = os.path.join(BUILD_DIR, "assets", "npm", "node_modules")
CHECKER = os.path.join(harness.SOURCE_DIR, "tests", "openapi", "check_answers.cjs")
DOCUMENT = os.path.join(harness.SOURCE_DIR, "server", "handler", "openapi", "openapi.json")
VCENTER = "https://vc.example.com/sdk"


def binary(cls, key, vm="vm-7", ce_id=None):
    """A binary-mode event of the router's current generation: (headers, body)."""
    headers = {"ce-specversion": "1.0", "ce-id": ce_id or str(key), "ce-source": VCENTER,
               "ce-type": f"com.vmware.vsphere.{cls}.v0", "ce-time": "2024-09-13T10:00:01Z",
               "content-type": "application/json"}
    body = {"Key": key, "ChainId": key, "CreatedTime": "2024-09-13T10:00:01Z", "UserName": "VSPHERE.LOCAL\\admin",
            "Vm": {"Name": "web01", "Vm": {"Type": "VirtualMachine", "Value": vm}}}
    return headers, json.dumps(body)


class OpenApiDocument(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        for tool in ("node",):
            if subprocess.run(["sh", "-c", f"command -v {tool}"], capture_output=True).returncode != 0:
                raise AssertionError(f"{tool} is missing (scripts/install-deps.sh installs it)")
        if not os.path.isdir(os.path.join(NODE_MODULES, "ajv")):
            raise AssertionError(f"ajv is not installed in {NODE_MODULES}")
        cls.service = httpfixture.start(tls=False)
        db = cls.service.path("db.sqlite3")
        # Row 1 has every column (removed, resized); row 2 only what the table requires.
        sql(db, 'INSERT INTO "Inventory" ("Iid", "Name", "Vcenter", "VmId", "EventKey", "EventId", "CreationTime", '
                '"DeletionTime", "ResourcePool", "VmType", "Datacenter", "Cluster", "Folder", "ProvisionedDisk", '
                '"InitialVcpus", "InitialRam", "SrmPlaceholder") VALUES (1, \'web01\', \'https://vc.example.com/sdk\', '
                '\'vm-1\', \'4242\', \'ce-1\', 1726221601, 1726300000, \'Resources\', \'vm\', \'DC0\', \'C0\', '
                '\'/vm\', 2.0, 4, 8192, 0);'
                'INSERT INTO "Inventory" ("Name", "Vcenter") VALUES (\'bare\', \'vc\');'
                'INSERT INTO "Updates" ("Uid", "InventoryId", "UpdateTime", "UpdateType", "NewVcpus", "NewRam", '
                '"NewResourcePool", "EventKey", "EventId", "NewName", "NewProvisionedDisk", "NewCluster", '
                '"NewFolder") VALUES (1, 1, 1726250000, \'reconfigure\', 8, 16384, \'Gold\', \'4300\', \'ce-9\', '
                '\'web01-b\', 4.5, \'C1\', \'/vm/B\'), (2, 1, 1726300000, \'remove\', NULL, NULL, NULL, NULL, NULL, '
                'NULL, NULL, NULL, NULL)')
        cls.answers = []

    @classmethod
    def tearDownClass(cls):
        cls.service.cleanup()

    def request(self, template, path, method="GET", headers=None, body=None, status=200):
        """Makes the request, keeps its answer for the check and returns (headers, body)."""
        req = urllib.request.Request(f"http://127.0.0.1:{self.service.port}{path}", method=method,
                                     headers=headers or {}, data=body.encode() if body is not None else None)
        try:
            with urllib.request.urlopen(req, timeout=30) as answer:
                code, got_headers, text = answer.status, answer.headers, answer.read().decode()
        except urllib.error.HTTPError as e:
            code, got_headers, text = e.code, e.headers, e.read().decode()
        self.assertEqual(code, status, f"{method} {path}: {text}")
        self.answers.append({"path": template, "method": method.lower(), "status": code,
                             "contentType": got_headers.get("Content-Type"), "body": text})
        return got_headers, text

    def check(self, answers):
        done = subprocess.run(["node", CHECKER, DOCUMENT], input="\n".join(json.dumps(a) for a in answers),
                              env=dict(os.environ, NODE_PATH=NODE_MODULES), capture_output=True, text=True,
                              timeout=60)
        self.assertEqual(done.returncode, 0, done.stderr)
        return json.loads(done.stdout)

    def test_the_document_is_served_as_built(self):
        headers, text = self.request("/api/openapi.json", "/api/openapi.json")
        self.assertEqual(headers.get("Content-Type"), "application/json")
        with open(DOCUMENT, encoding="utf-8") as f:
            self.assertEqual(text, f.read())
        self.assertEqual(json.loads(text)["openapi"], "3.1.0")
        self.request("/api/openapi.json", "/api/openapi.json?x=1", status=400)

    def test_real_answers_are_what_the_document_says(self):
        answers = self.answers = []
        self.request("/api/inventory", "/api/inventory")
        self.request("/api/inventory", "/api/inventory?state=removed&limit=1")
        self.request("/api/inventory", "/api/inventory?limit=1")  # with a next
        self.request("/api/inventory", "/api/inventory?limit=0", status=400)
        self.request("/api/inventory", "/api/inventory", method="DELETE", status=405)
        self.request("/api/inventory/{iid}", "/api/inventory/1")
        self.request("/api/inventory/{iid}", "/api/inventory/2")
        self.request("/api/inventory/{iid}", "/api/inventory/99", status=404)
        self.request("/api/inventory/{iid}", "/api/inventory/x", status=400)
        self.request("/api/inventory.csv", "/api/inventory.csv")
        self.request("/api/inventory.csv", "/api/inventory.csv?state=none", status=400)

        h, b = binary("VmReconfiguredEvent", 5001)
        self.request("/api/cloudevents", "/api/cloudevents", "POST", h, b)
        self.request("/api/cloudevents", "/api/cloudevents", "POST", h, b)  # a duplicate
        h, b = binary("UserLoginSessionEvent", 5002)
        self.request("/api/cloudevents", "/api/cloudevents", "POST", h, b)  # ignored
        batch = [{"specversion": "1.0", "id": "b-1", "source": VCENTER, "type": "com.vmware.vsphere.VmRenamedEvent.v0",
                  "datacontenttype": "application/json",
                  "data": {"Key": 5003, "OldName": "web01", "NewName": "web02",
                           "Vm": {"Name": "web02", "Vm": {"Type": "VirtualMachine", "Value": "vm-7"}}}},
                 {"specversion": "1.0", "id": "b-2", "source": VCENTER,
                  "type": "com.vmware.vsphere.AlarmStatusChangedEvent.v0", "data": {"Key": 5004}}]
        self.request("/api/cloudevents", "/api/cloudevents", "POST",
                     {"content-type": "application/cloudevents-batch+json"}, json.dumps(batch))
        h, b = binary("VmRemovedEvent", 5005, vm="")
        self.request("/api/cloudevents", "/api/cloudevents", "POST", h, b, status=400)  # no machine
        h, b = binary("VmCreatedEvent", 5006)
        self.request("/api/cloudevents", "/api/cloudevents", "POST", dict(h, **{"content-type": "text/plain"}), b,
                     status=415)
        self.request("/api/cloudevents", "/api/cloudevents", status=405)

        self.request("/api/events", "/api/events")
        self.request("/api/events", "/api/events?processed=0&limit=1")
        self.request("/api/events", "/api/events?processed=2", status=400)

        self.assertEqual(self.check(answers), [])

    def test_an_answer_off_the_document_is_refused(self):
        """The check itself: each way an answer can stray from the document is caught."""
        row = {"Iid": 1, "Name": "web01", "Vcenter": "vc"}
        cases = {
            "a wrong type": ("/api/events", 200, "application/json", json.dumps({"items": [], "next": "7"})),
            "a missing column": ("/api/inventory", 200, "application/json",
                                 json.dumps({"items": [row], "next": None})),
            "an undescribed status": ("/api/inventory", 418, "application/json", json.dumps({"error": "x"})),
            "an undescribed path": ("/api/nothing", 200, "application/json", "{}"),
            "an undescribed media type": ("/api/inventory", 200, "text/html", "<p>"),
            "an error without its message": ("/api/inventory/{iid}", 404, "application/json", "{}"),
            "an unknown state": ("/api/inventory.csv", 400, "application/json", json.dumps({"error": 1})),
        }
        answers = [{"path": p, "method": "get", "status": s, "contentType": t, "body": b} for p, s, t, b in cases.values()]
        failures = self.check(answers)
        self.assertEqual(len(failures), len(cases), failures)
        for failure, (path, status, _, _) in zip(failures, cases.values()):
            self.assertEqual(failure["answer"], f"GET {path} {status}")


if __name__ == "__main__":
    unittest.main()
