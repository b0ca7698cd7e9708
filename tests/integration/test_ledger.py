"""The ledger against the vSphere API simulator: in record mode each check stores the machines it
found (once per vCenter and machine id) and marks their events processed, so the next run checks
only what is left; a failing write leaves nothing behind and the run goes on; simulate mode keeps
both tables as they are; an unknown INVENTORY_MODE stops start-up."""
import unittest

import harness
import scrape
import vcsim
from ledger import is_outcome, is_simulated_outcome, rows, sql, unix, wait_for_runs, wait_until
from test_vm_check import NOT_ADDING, messages, post_event, records, start_service

POLLING = "2s"
CHECKER = {"VCENTER_POLLING_SECONDS": POLLING, "VCENTER_USERNAME": "checker", "VCENTER_PASSWORD": "s3cret"}
INVENTORY_COLUMNS = ["Iid", "Name", "Vcenter", "VmId", "EventKey", "EventId", "CreationTime", "DeletionTime",
                     "ResourcePool", "VmType", "Datacenter", "Cluster", "Folder", "ProvisionedDisk", "InitialVcpus",
                     "InitialRam", "SrmPlaceholder", "CurrentName", "CurrentVcpus", "CurrentRam",
                     "CurrentProvisionedDisk", "CurrentResourcePool", "CurrentCluster", "CurrentFolder"]
CURRENT_COLUMNS = INVENTORY_COLUMNS[17:]


class RecordMode(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        # "plain" loses its configuration: found, but nothing to record.
        cls.peer = vcsim.Peer("-no-config", "plain").start()

    @classmethod
    def tearDownClass(cls):
        cls.peer.stop()

    def expected_row(self, iid, role, cloud_id, time, folder, pool, disk):
        vm = self.peer.vm(role)
        return {"Iid": iid, "Name": vm["name"], "Vcenter": self.peer.url, "VmId": vm["value"], "EventKey": "4242",
                "EventId": cloud_id, "CreationTime": unix(time), "DeletionTime": None, "ResourcePool": pool,
                "VmType": None, "Datacenter": "DC0", "Cluster": "DC0_C0", "Folder": folder, "ProvisionedDisk": disk,
                "InitialVcpus": vm["cpus"], "InitialRam": vm["memory_mb"], "SrmPlaceholder": None,
                # stored as NULL until a later step of the machine's life writes its values
                **{c: None for c in CURRENT_COLUMNS}}

    def test_found_machines_are_recorded_once_and_their_events_marked(self):
        peer = self.peer
        service = start_service({**CHECKER, "INVENTORY_MODE": "record"})
        db = service.path("db.sqlite3")
        try:
            events = [  # (cloud id, role or machine id, event name, time), posted out of time order
                ("ce-one", "one_disk", "db01", "2024-09-13T10:00:02Z"),
                ("ce-nested", "nested", "web01", "2024-09-13T10:00:01Z"),
                ("ce-nopool", "no_pool", "tmpl01", "2024-09-13T10:00:03Z"),
                ("ce-gone", None, "gone01", "2024-09-13T10:00:04Z"),
                ("ce-noconfig", "plain", "plain01", "2024-09-13T10:00:05Z"),
                ("ce-nested-again", "nested", "web01", "2024-09-13T10:00:06Z"),
            ]
            eid = {}
            for cloud_id, role, name, time in events:
                vm_id = peer.vm(role)["value"] if role else "vm-424242"
                eid[cloud_id] = post_event(service, cloud_id, peer.url, vm_id, name, time)

            first, second = wait_for_runs(service, [6, 2])

            # Rows in the order of the first run (event time), every column as the check found it.
            self.assertEqual(rows(db, 'SELECT * FROM "Inventory" ORDER BY "Iid"'), [
                self.expected_row(1, "nested", "ce-nested", "2024-09-13T10:00:01Z", "/vm/A/B/C", "Resources", 2.0),
                # one byte short of a GiB: no disk size
                self.expected_row(2, "one_disk", "ce-one", "2024-09-13T10:00:02Z", "/vm", "Resources", None),
                # a template: no resource pool
                self.expected_row(3, "no_pool", "ce-nopool", "2024-09-13T10:00:03Z", "/vm", None, None),
            ])
            self.assertEqual(list(rows(db, 'SELECT * FROM "Inventory" LIMIT 1')[0]), INVENTORY_COLUMNS)
            self.assertEqual(rows(db, 'SELECT typeof("ProvisionedDisk") AS t FROM "Inventory" WHERE "Iid" = 1'),
                             [{"t": "real"}])
            self.assertEqual({r["CloudId"]: r["Processed"] for r in rows(db, 'SELECT "CloudId", "Processed" FROM "Events"')},
                             {"ce-one": 1, "ce-nested": 1, "ce-nopool": 1, "ce-gone": 0, "ce-noconfig": 0,
                              "ce-nested-again": 1})

            outcomes = [line for line in first if is_outcome(line)]
            self.assertEqual(messages(outcomes), ["Added to Inventory", "Added to Inventory", "Added to Inventory",
                                                  NOT_ADDING, NOT_ADDING, "Already in Inventory"])
            added = outcomes[0]
            self.assertEqual((added["level"], added["iid"], added["vm_id"], added["vcenter"]),
                             ("INFO", 1, peer.vm("nested")["value"], peer.url))
            self.assertEqual([o["iid"] for o in outcomes[:3]], [1, 2, 3])
            self.assertEqual((outcomes[5]["level"], outcomes[5]["iid"]), ("INFO", 1))
            self.assertNotIn("Simulate adding to Inventory", messages(first))
            self.assertIn("Empty VM config", messages(first))
            # The record logged before the write carries the folder and the pool it stores.
            params = [line["params"] for line in first if line["msg"] == "database params"]
            self.assertEqual(params[0]["Folder"], {"String": "/vm/A/B/C", "Valid": True})
            self.assertEqual(params[0]["ResourcePool"], {"String": "Resources", "Valid": True})

            # The second run checks only what is left, and the third again.
            for run in (second, wait_for_runs(service, [6, 2, 2])[2]):
                self.assertEqual([line["event"]["Eid"] for line in run if line["msg"] == "Checking event"],
                                 [eid["ce-gone"], eid["ce-noconfig"]])
                self.assertEqual(messages([line for line in run if is_outcome(line)]), [NOT_ADDING, NOT_ADDING])
            self.assertEqual(rows(db, 'SELECT count(*) AS n FROM "Inventory"'), [{"n": 3}])

            # A machine reported again later, after its row exists: no second row.
            again = post_event(service, "ce-nested-third", peer.url, peer.vm("nested")["value"], "web01",
                               "2024-09-13T10:00:07Z")
            run = wait_for_runs(service, [6, 2, 2, 3])[3]
            self.assertEqual(messages([line for line in run if is_outcome(line)]),
                             [NOT_ADDING, NOT_ADDING, "Already in Inventory"])
            self.assertEqual(rows(db, f'SELECT "Processed" FROM "Events" WHERE "Eid" = {again}'), [{"Processed": 1}])
            self.assertEqual(rows(db, 'SELECT count(*) AS n FROM "Inventory"'), [{"n": 3}])
            self.assertFalse([line for line in records(service) if line["level"] == "ERROR"
                              and line["msg"] not in ("Empty VM config",)])
            # The records stored, and the events still waiting, as the tables hold them.
            found = scrape.scrape(service.port, tls=False)
            self.assertEqual(found["vmledger_inventory_records_total"], 3)
            self.assertEqual(found["vmledger_events_unprocessed"], 2)
            # Found with a configuration: four in the first run, the one reported again in the fourth;
            # later runs only look for the two that stay.
            self.assertEqual(found['vmledger_check_events_total{outcome="found"}'], 5)
            self.assertEqual(service.interrupt(), 0)
        finally:
            service.cleanup()

    def test_a_failing_write_leaves_neither_row_nor_mark_and_the_run_goes_on(self):
        peer = self.peer
        one_disk = peer.vm("one_disk")["value"]
        refusals = [
            # The row goes in, then the mark fails: the write must take the row back with it.
            ("mark", 'CREATE TRIGGER "refuse" BEFORE UPDATE OF "Processed" ON "Events" '
                     f'WHEN NEW."VmId" = \'{one_disk}\' BEGIN SELECT RAISE(ABORT, \'refused by the test\'); END;'),
            # The row is refused: the event must not be marked on its own.
            ("insert", 'CREATE TRIGGER "refuse" BEFORE INSERT ON "Inventory" '
                       f'WHEN NEW."VmId" = \'{one_disk}\' BEGIN SELECT RAISE(ABORT, \'refused by the test\'); END;'),
        ]
        for refused_step, trigger in refusals:
            with self.subTest(refused=refused_step):
                service = start_service({**CHECKER, "INVENTORY_MODE": "record"})
                db = service.path("db.sqlite3")
                try:
                    sql(db, trigger)
                    refused = post_event(service, "ce-one", peer.url, one_disk, "db01", "2024-09-13T10:00:01Z")
                    post_event(service, "ce-nested", peer.url, peer.vm("nested")["value"], "web01",
                               "2024-09-13T10:00:02Z")

                    first, second = wait_for_runs(service, [2, 1])
                    outcomes = [line for line in first if is_outcome(line)]
                    self.assertEqual(messages(outcomes), ["Unable to add to Inventory", "Added to Inventory"])
                    failed = outcomes[0]
                    self.assertEqual(failed["level"], "ERROR")
                    self.assertIn("refused by the test", failed["error"])
                    self.assertEqual((failed["eid"], failed["vm_id"]), (refused, one_disk))
                    self.assertEqual([r["VmId"] for r in rows(db, 'SELECT "VmId" FROM "Inventory"')],
                                     [peer.vm("nested")["value"]])
                    self.assertEqual(rows(db, f'SELECT "Processed" FROM "Events" WHERE "Eid" = {refused}'),
                                     [{"Processed": 0}])
                    # The next run tries the refused event again, and only that one.
                    self.assertEqual([line["event"]["Eid"] for line in second if line["msg"] == "Checking event"],
                                     [refused])
                    self.assertEqual(messages([line for line in second if is_outcome(line)]),
                                     ["Unable to add to Inventory"])
                    # Counted: the one record committed; the refused event still waits.
                    found = scrape.scrape(service.port, tls=False)
                    self.assertEqual(found["vmledger_inventory_records_total"], 1)
                    self.assertEqual(found["vmledger_events_unprocessed"], 1)

                    # Once the database takes writes again, a later run records it.
                    sql(db, 'DROP TRIGGER "refuse"')
                    wait_until(lambda: rows(db, 'SELECT count(*) AS n FROM "Inventory"') == [{"n": 2}], service,
                               "the second row")
                    self.assertEqual(sorted(r["VmId"] for r in rows(db, 'SELECT "VmId" FROM "Inventory"')),
                                     sorted([peer.vm("nested")["value"], one_disk]))
                    self.assertEqual(rows(db, 'SELECT count(*) AS n FROM "Events" WHERE "Processed" = 0'),
                                     [{"n": 0}])
                    wait_until(lambda: scrape.scrape(service.port, tls=False)["vmledger_inventory_records_total"] == 2,
                               service, "the second record counted")
                    self.assertEqual(scrape.scrape(service.port, tls=False)["vmledger_events_unprocessed"], 0)
                    self.assertEqual(service.interrupt(), 0)
                finally:
                    service.cleanup()

    def test_simulate_mode_leaves_both_tables_as_they_are(self):
        for mode in ("simulate", None):
            with self.subTest(mode=mode):
                env = dict(CHECKER)
                if mode:
                    env["INVENTORY_MODE"] = mode
                service = start_service(env)
                db = service.path("db.sqlite3")
                try:
                    post_event(service, "ce-nested", self.peer.url, self.peer.vm("nested")["value"], "web01",
                               "2024-09-13T10:00:01Z")
                    post_event(service, "ce-gone", self.peer.url, "vm-424242", "gone01", "2024-09-13T10:00:02Z")
                    first, second = wait_for_runs(service, [2, 2], outcome=is_simulated_outcome)
                    for run in (first, second):
                        self.assertEqual(messages([line for line in run if line["msg"] in (
                            "Simulate adding to Inventory", "Added to Inventory", NOT_ADDING)]),
                            ["Simulate adding to Inventory", NOT_ADDING])
                    self.assertEqual(rows(db, 'SELECT count(*) AS n FROM "Inventory"'), [{"n": 0}])
                    self.assertEqual(rows(db, 'SELECT count(*) AS n FROM "Updates"'), [{"n": 0}])
                    self.assertEqual(rows(db, 'SELECT "Processed" FROM "Events"'), [{"Processed": 0}] * 2)
                    self.assertEqual(service.interrupt(), 0)
                finally:
                    service.cleanup()


class InventoryModeThatStopsStartUp(unittest.TestCase):
    def test_unknown_values(self):
        for value in ("Record", "recorded", "simulate ", "yes"):
            with self.subTest(value=value):
                port = harness.free_port()
                service = harness.Service(port=port, environ={"INVENTORY_MODE": value},
                                          env_file=f"BIND_IP=127.0.0.1\nBIND_PORT={port}\nBIND_DISABLE_TLS=true\n"
                                                   "LOG_OUTPUT=json\n")
                service.start()
                try:
                    self.assertEqual(service.wait(timeout=30), 1)
                    lines = records(service)
                    failed = [r for r in lines if r["level"] == "ERROR"]
                    self.assertEqual(len(failed), 1, service.stdout())
                    self.assertEqual((failed[0]["msg"], failed[0]["variable"], failed[0]["value"], failed[0]["allowed"]),
                                     ("Invalid inventory mode", "INVENTORY_MODE", value, "simulate, record"))
                    self.assertNotIn("starting server", service.stdout())
                    self.assertNotIn("schema:", service.stderr())  # stopped before the database
                finally:
                    service.cleanup()


if __name__ == "__main__":
    unittest.main()
