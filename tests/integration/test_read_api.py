"""The read API of the built service over tables filled with the sqlite3 shell: pages and their
"next", limits, single rows, 404, 400 for each malformed parameter, 405, HEAD, and values typed
as the table stores them (NULL as null, INTEGER as whole numbers, REAL as reals)."""
import concurrent.futures
import csv
import io
import json
import subprocess
import unittest
import urllib.error
import urllib.request

import dbprobe
import httpfixture
from ledger import sql
from test_vm_check import post_event

INVENTORY_COLUMNS = ["Iid", "Name", "Vcenter", "VmId", "EventKey", "EventId", "CreationTime", "DeletionTime",
                     "ResourcePool", "VmType", "Datacenter", "Cluster", "Folder", "ProvisionedDisk", "InitialVcpus",
                     "InitialRam", "SrmPlaceholder", "CurrentName", "CurrentVcpus", "CurrentRam",
                     "CurrentProvisionedDisk", "CurrentResourcePool", "CurrentCluster", "CurrentFolder", "State"]
EVENT_COLUMNS = ["Eid", "CloudId", "Source", "EventTime", "ChainId", "VmId", "EventKey", "DatacenterName",
                 "ComputeResourceName", "UserName", "Processed", "DatacenterId", "ComputeResourceId", "VmName",
                 "EventClass", "EventKind", "NewName", "NewVcpus", "NewMemoryMB", "Vcenter"]


class ReadApi(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.service = httpfixture.start(tls=False)
        db = cls.service.path("db.sqlite3")
        # Row 1 has every column; row 2 only what the table requires; the rest are numbered machines.
        sql(db, 'INSERT INTO "Inventory" ("Iid", "Name", "Vcenter", "VmId", "EventKey", "EventId", "CreationTime", '
                '"DeletionTime", "ResourcePool", "VmType", "Datacenter", "Cluster", "Folder", "ProvisionedDisk", '
                '"InitialVcpus", "InitialRam", "SrmPlaceholder") VALUES (1, \'web<01>\', \'https://vc.example.com/sdk\', \'vm-1\', \'4242\', '
                '\'ce-1\', 1726221601, 1726300000, \'Resources\', \'vm\', \'DC0\', \'C0\', \'/vm/A "B"\', 2.0, 4, 8192, 0);'
                'INSERT INTO "Inventory" ("Name", "Vcenter") VALUES (\'bare\', \'vc\');'
                'WITH RECURSIVE n(i) AS (SELECT 3 UNION ALL SELECT i + 1 FROM n WHERE i < 250) '
                'INSERT INTO "Inventory" ("Iid", "Name", "Vcenter", "ProvisionedDisk") '
                'SELECT i, \'m\' || i, \'vc\', i / 2.0 FROM n;')
        sql(db, 'WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 7) '
                'INSERT INTO "Events" ("CloudId", "Source", "ChainId", "Processed", "EventTime") '
                'SELECT \'ce-\' || i, \'src\', \'7\', i % 2, CASE WHEN i = 3 THEN NULL ELSE 1000 + i END FROM n;')

    @classmethod
    def tearDownClass(cls):
        cls.service.cleanup()

    def request(self, path, method="GET"):
        """(status, headers, body text)."""
        req = urllib.request.Request(f"http://127.0.0.1:{self.service.port}{path}", method=method)
        try:
            with urllib.request.urlopen(req, timeout=30) as answer:
                return answer.status, answer.headers, answer.read().decode()
        except urllib.error.HTTPError as e:
            return e.code, e.headers, e.read().decode()

    def get(self, path, status=200):
        code, headers, body = self.request(path)
        self.assertEqual(code, status, body)
        self.assertEqual(headers["Content-Type"], "application/json")
        return json.loads(body)

    def test_inventory_pages_follow_next_to_the_end(self):
        seen, after, pages = [], None, 0
        while True:
            page = self.get("/api/inventory?limit=60" + (f"&after={after}" if after is not None else ""))
            self.assertEqual(list(page), ["items", "next"])
            seen += [item["Iid"] for item in page["items"]]
            pages += 1
            if page["next"] is None:
                break
            self.assertEqual(page["next"], page["items"][-1]["Iid"])
            after = page["next"]
        self.assertEqual(seen, list(range(1, 251)))
        self.assertEqual(pages, 5)  # 60 + 60 + 60 + 60 + 10
        # Exactly a page's worth left: no further page is promised.
        self.assertEqual(self.get("/api/inventory?after=200&limit=50")["next"], None)
        self.assertEqual(self.get("/api/inventory?after=199&limit=50")["next"], 249)
        self.assertEqual(self.get("/api/inventory?after=250"), {"items": [], "next": None})

    def test_limits(self):
        default = self.get("/api/inventory")
        self.assertEqual((len(default["items"]), default["next"]), (100, 100))
        self.assertEqual(len(self.get("/api/inventory?limit=1000")["items"]), 250)
        self.assertEqual([i["Iid"] for i in self.get("/api/inventory?limit=1&after=7")["items"]], [8])

    def test_values_are_typed_as_the_table_stores_them(self):
        code, _, text = self.request("/api/inventory/1")
        self.assertEqual(code, 200)
        full = json.loads(text)
        self.assertEqual(list(full), INVENTORY_COLUMNS + ["updates"])
        self.assertEqual(full, {"Iid": 1, "Name": "web<01>", "Vcenter": "https://vc.example.com/sdk", "VmId": "vm-1",
                                "EventKey": "4242", "EventId": "ce-1", "CreationTime": 1726221601,
                                "DeletionTime": 1726300000, "ResourcePool": "Resources", "VmType": "vm",
                                "Datacenter": "DC0", "Cluster": "C0", "Folder": '/vm/A "B"', "ProvisionedDisk": 2.0,
                                "InitialVcpus": 4, "InitialRam": 8192, "SrmPlaceholder": 0,
                                # nothing happened to it after its creation: current = initial
                                "CurrentName": "web<01>", "CurrentVcpus": 4, "CurrentRam": 8192,
                                "CurrentProvisionedDisk": 2.0, "CurrentResourcePool": "Resources",
                                "CurrentCluster": "C0", "CurrentFolder": '/vm/A "B"', "State": "removed",
                                "updates": []})
        # A REAL stays a real even when it is whole; INTEGERs are whole numbers.
        self.assertIn('"ProvisionedDisk":2.0,', text)
        self.assertIsInstance(full["InitialRam"], int)
        self.assertEqual(self.get("/api/inventory/5")["ProvisionedDisk"], 2.5)

        bare = self.get("/api/inventory/2")
        self.assertEqual(bare, {**{c: None for c in INVENTORY_COLUMNS}, "Iid": 2, "Name": "bare", "Vcenter": "vc",
                                "CurrentName": "bare", "State": "active", "updates": []})

        events = self.get("/api/events")["items"]
        self.assertEqual(list(events[0]), EVENT_COLUMNS)
        self.assertEqual(events[0], {**{c: None for c in EVENT_COLUMNS}, "Eid": 1, "CloudId": "ce-1", "Source": "src",
                                     "EventTime": 1001, "ChainId": "7", "Processed": 1})
        self.assertIsNone(events[2]["EventTime"])

    def test_inventory_by_state(self):
        # Row 1 alone has a DeletionTime.
        self.assertEqual([i["Iid"] for i in self.get("/api/inventory?state=removed")["items"]], [1])
        active = self.get("/api/inventory?state=active&limit=3")
        self.assertEqual(([i["Iid"] for i in active["items"]], active["next"]), ([2, 3, 4], 4))
        self.assertEqual({i["State"] for i in self.get("/api/inventory?state=active&limit=1000")["items"]}, {"active"})
        self.assertEqual(len(self.get("/api/inventory?state=active&limit=1000")["items"]), 249)
        self.assertEqual([i["Iid"] for i in self.get("/api/inventory?state=all&limit=2")["items"]], [1, 2])
        self.assertEqual(self.get("/api/inventory?state=removed&after=1"), {"items": [], "next": None})

    def test_an_item_lists_its_updates_oldest_first(self):
        db = self.service.path("db.sqlite3")
        sql(db, 'INSERT INTO "Updates" ("Uid", "InventoryId", "UpdateTime", "UpdateType", "NewName") VALUES '
                '(40, 7, 300, \'rename\', \'m7-b\'), (30, 7, 200, \'rename\', \'m7-a\'), '
                '(35, 8, 250, \'rename\', \'other\')')
        updates = self.get("/api/inventory/7")["updates"]
        self.assertEqual([(u["Uid"], u["NewName"]) for u in updates], [(30, "m7-a"), (40, "m7-b")])
        self.assertEqual(list(updates[0]), ["Uid", "InventoryId", "UpdateTime", "UpdateType", "NewVcpus", "NewRam",
                                            "NewResourcePool", "EventKey", "EventId", "NewName",
                                            "NewProvisionedDisk", "NewCluster", "NewFolder"])
        # A listing carries no history.
        self.assertNotIn("updates", self.get("/api/inventory?after=6&limit=1")["items"][0])

    def test_csv_export_reads_back_in_the_csv_module(self):
        code, headers, body = self.request("/api/inventory.csv")
        self.assertEqual(code, 200)
        self.assertEqual(headers["Content-Type"], "text/csv; charset=utf-8; header=present")
        self.assertEqual(headers["Content-Disposition"], 'attachment; filename="inventory.csv"')
        self.assertTrue(body.endswith("\r\n"))
        table = list(csv.DictReader(io.StringIO(body, newline="")))
        self.assertEqual(len(table), 250)
        self.assertEqual(table[0], {
            "Iid": "1", "Vcenter": "https://vc.example.com/sdk", "VmId": "vm-1", "State": "removed",
            "Name": "web<01>", "CurrentName": "web<01>", "InitialVcpus": "4", "CurrentVcpus": "4",
            "InitialRam": "8192", "CurrentRam": "8192", "ProvisionedDisk": "2.0", "CurrentProvisionedDisk": "2.0",
            "ResourcePool": "Resources", "CurrentResourcePool": "Resources", "Cluster": "C0", "CurrentCluster": "C0",
            "Folder": '/vm/A "B"', "CurrentFolder": '/vm/A "B"', "Datacenter": "DC0",
            "CreationTime": "2024-09-13T10:00:01Z", "DeletionTime": "2024-09-14T07:46:40Z"})
        self.assertEqual((table[1]["Name"], table[1]["State"], table[1]["CreationTime"]), ("bare", "active", ""))
        self.assertEqual([r["Iid"] for r in table], [str(i) for i in range(1, 251)])
        # The state filter applies as in the JSON listing.
        removed = list(csv.DictReader(io.StringIO(self.request("/api/inventory.csv?state=removed")[2], newline="")))
        self.assertEqual([r["Iid"] for r in removed], ["1"])
        self.assertEqual(len(list(csv.reader(io.StringIO(self.request("/api/inventory.csv?state=active")[2],
                                                         newline="")))), 250)  # the header and 249
        self.assertEqual(self.get("/api/inventory.csv?limit=5", status=400)["error"],
                         'unknown query parameter "limit"')

    def test_ledger_history_of_a_recorded_machine_only(self):
        code, headers, body = self.request("/ledger/history/1")
        self.assertEqual((code, headers["Content-Type"]), (200, "text/html; charset=utf-8"))
        self.assertIn("History of web&lt;01&gt;</h2>", body)
        self.assertIn(">create</td>", body)
        for path in ("/ledger/history/251", "/ledger/history/abc", "/ledger/history/", "/ledger/history/-1"):
            with self.subTest(path=path):
                self.assertEqual(self.request(path)[0], 404)
        self.assertEqual(self.request("/ledger/history/1", "POST")[0], 405)

    def test_events_by_processed_mark(self):
        self.assertEqual([e["Eid"] for e in self.get("/api/events")["items"]], [1, 2, 3, 4, 5, 6, 7])
        self.assertEqual([e["Eid"] for e in self.get("/api/events?processed=0")["items"]], [2, 4, 6])
        page = self.get("/api/events?processed=1&limit=2")
        self.assertEqual(([e["Eid"] for e in page["items"]], page["next"]), ([1, 3], 3))
        page = self.get("/api/events?processed=1&limit=2&after=3")
        self.assertEqual(([e["Eid"] for e in page["items"]], page["next"]), ([5, 7], None))

    def test_missing_rows_are_404(self):
        for path in ("/api/inventory/251", "/api/inventory/0", "/api/inventory/999999999999999999",
                     "/api/inventory/", "/api/inventory/1/x", "/api/events/1"):
            with self.subTest(path=path):
                self.assertIn("error", self.get(path, status=404))

    def test_malformed_parameters_are_400_naming_them(self):
        cases = [
            ("/api/inventory?after=-1", "after"), ("/api/inventory?after=abc", "after"),
            ("/api/inventory?after=1.5", "after"), ("/api/inventory?after=", "after"),
            ("/api/inventory?after", "after"), ("/api/inventory?after=+1", "after"),
            ("/api/inventory?after=1e3", "after"), ("/api/inventory?after=%20%31", "after"),
            ("/api/inventory?after=9999999999999999999", "after"),
            ("/api/inventory?limit=0", "limit"), ("/api/inventory?limit=1001", "limit"),
            ("/api/inventory?limit=ten", "limit"), ("/api/inventory?after=1&after=2", "after"),
            ("/api/inventory?offset=5", "offset"), ("/api/inventory?processed=1", "processed"),
            ("/api/inventory/abc", "abc"), ("/api/inventory/-1", "-1"), ("/api/inventory/1?limit=5", "limit"),
            ("/api/events?processed=2", "processed"), ("/api/events?processed=", "processed"),
            ("/api/events?processed=true", "processed"), ("/api/events?limit=-5", "limit"),
            ("/api/events?after=x", "after"), ("/api/events?page=2", "page"),
            ("/api/events?%zz=1", "%zz"), ("/api/inventory?state=gone", "state"),
            ("/api/inventory?state=", "state"), ("/api/inventory?state=ACTIVE", "state"),
            ("/api/events?state=active", "state"),
        ]
        for path, name in cases:
            with self.subTest(path=path):
                error = self.get(path, status=400)
                self.assertEqual(list(error), ["error"])
                self.assertIn(f'"{name}"', error["error"])

    def test_only_get_and_head(self):
        for method in ("POST", "PUT", "DELETE", "PATCH"):
            for path in ("/api/inventory", "/api/inventory/1", "/api/events"):
                with self.subTest(method=method, path=path):
                    code, headers, body = self.request(path, method)
                    self.assertEqual(code, 405)
                    self.assertEqual(headers["Allow"], "GET, HEAD")
                    self.assertIn("error", json.loads(body))
        code, headers, body = self.request("/api/inventory/1", "HEAD")
        self.assertEqual((code, headers["Content-Type"], body), (200, "application/json", ""))
        self.assertEqual(int(headers["Content-Length"]), len(self.request("/api/inventory/1")[2].encode()))

    def test_curl_sees_the_json_type(self):
        done = subprocess.run(["curl", "-sS", "-o", "/dev/null", "-w", "%{http_code} %{content_type}",
                               f"http://127.0.0.1:{self.service.port}/api/events?limit=1"],
                              capture_output=True, text=True, timeout=30)
        self.assertEqual(done.stdout, "200 application/json")


class ReadsBesideTheWriter(unittest.TestCase):
    def test_a_write_group_still_open_is_not_visible_to_the_api(self):
        service = httpfixture.start(tls=False)
        self.addCleanup(service.cleanup)
        db = service.path("db.sqlite3")
        dbprobe.add_spin(db, "held")
        before = post_event(service, "before", "https://vc.example/sdk", "vm-1", "before01", "2024-09-13T10:00:01Z")
        with concurrent.futures.ThreadPoolExecutor(1) as pool:
            held = pool.submit(post_event, service, "held", "https://vc.example/sdk", "vm-2", "held01",
                               "2024-09-13T10:00:02Z")
            dbprobe.wait_until_write_open(db, held)
            listed = self.get_events(service)
            # The group was open the whole time the listing was read: it saw the write lock
            # before and after.
            still_open = dbprobe.write_lock_held(db)
            self.assertEqual([e["CloudId"] for e in listed], ["before"], "the listing saw the held write")
            self.assertTrue(still_open, "the held write ended while the listing was read: the listing waited "
                                        "for it, or the trigger spins too briefly on this machine")
            eid = held.result(timeout=120)
        self.assertEqual([e["Eid"] for e in self.get_events(service)], [before, eid])

    def get_events(self, service):
        with urllib.request.urlopen(f"http://127.0.0.1:{service.port}/api/events", timeout=60) as answer:
            return json.loads(answer.read())["items"]


if __name__ == "__main__":
    unittest.main()
