"""Record mode at burst scale against the vSphere API simulator: one session per source per run
(counted on the peer), machines read in batches, a machine deleted before the run reported not
found while the rest of its batch is recorded, a session terminated mid-run replaced once, and a
vCenter that never answers holding up only its own events."""
import http.client
import json
import unittest

import vcsim
from ledger import rows, wait_until
from test_vm_check import SlowVcenter, records, start_service

CHECKER = {"VCENTER_POLLING_SECONDS": "2s", "VCENTER_USERNAME": "checker", "VCENTER_PASSWORD": "s3cret",
           "INVENTORY_MODE": "record"}
SUMMARY = "Checked the events of vCenter"


def post_events(service, source, vm_ids, prefix):
    """Posts one VM-created event per machine id over one kept-alive connection; returns the eids."""
    connection = http.client.HTTPConnection("127.0.0.1", service.port, timeout=30)
    eids = []
    try:
        for i, vm_id in enumerate(vm_ids):
            body = {"cloudEvent": {
                "id": f"{prefix}-{i}", "source": source, "specversion": "1.0",
                "type": "com.vmware.event.router/event", "time": f"2024-09-13T10:{i // 60 % 60:02d}:{i % 60:02d}Z",
                "data": {"ChainId": 7, "Key": 1000 + i, "UserName": "VSPHERE.LOCAL\\Administrator",
                         "Vm": {"Name": f"{prefix}{i}", "Vm": {"Type": "VirtualMachine", "Value": vm_id}}}}}
            connection.request("POST", "/api/event/vm/create", body=json.dumps(body).encode())
            reply = connection.getresponse()
            text = reply.read().decode()
            if reply.status != 200:
                raise AssertionError(f"posting {vm_id} failed: {reply.status} {text}")
            eids.append(int(text.split("{", 1)[1].split(" ", 1)[0]))
    finally:
        connection.close()
    return eids


def summaries(service, source):
    return [line for line in records(service) if line["msg"] == SUMMARY and line["vcenter"] == source]


def wait_for_summaries(service, source, count, timeout=90.0):
    wait_until(lambda: len(summaries(service, source)) >= count, service, f"{count} summaries of {source}", timeout)
    return summaries(service, source)


def counts(line):
    return {k: line[k] for k in ("events", "recorded", "known", "not_found", "errors")}


class ManyMachinesOfOneSource(unittest.TestCase):
    def test_one_login_for_the_run_and_a_machine_deleted_before_it(self):
        # 150 machines per resource pool: 300 in all, three batches of the check's 100.
        with vcsim.Peer("-username", "checker", "-password", "s3cret", "-machines", "150") as peer:
            machines = peer.inventory["machines"]
            self.assertEqual(len(machines), 300)
            # One run only (the first, 10 s after start), so the peer's counts are that run's.
            service = start_service({**CHECKER, "VCENTER_POLLING_SECONDS": "1h"})
            db = service.path("db.sqlite3")
            try:
                eids = post_events(service, peer.url, machines, "burst")
                gone = machines[7]
                vcsim.Session(peer.url, "checker", "s3cret").destroy(gone)
                logins_before = peer.stats()["logins"]  # the test's own session

                first = wait_for_summaries(service, peer.url, 1)[0]
                self.assertEqual(counts(first), {"events": 300, "recorded": 299, "known": 0, "not_found": 1,
                                                 "errors": 0}, "every event of the burst in the first run")
                self.assertEqual(first["level"], "INFO")
                stats = peer.stats()
                self.assertEqual(stats["logins"] - logins_before, 1, "one session for the whole run")
                # Reads grow with the batches, not with the machines: three batches, and each pool,
                # folder, host, cluster and datacenter above them read once.
                self.assertLessEqual(stats["requests"]["RetrievePropertiesEx"], 3 + 12, stats)
                self.assertEqual(rows(db, 'SELECT count(*) AS n FROM "Inventory"'), [{"n": 299}])
                self.assertEqual(rows(db, f'SELECT "Processed" FROM "Events" WHERE "VmId" = \'{gone}\''),
                                 [{"Processed": 0}])
                self.assertEqual(rows(db, 'SELECT count(*) AS n FROM "Events" WHERE "Processed" = 1'), [{"n": 299}])
                lines = records(service)
                self.assertEqual([line["vm_id"] for line in lines if line["msg"] == "didn't find VM"], [gone])
                self.assertEqual(sum(1 for line in lines if line["msg"] == "Added to Inventory"), 299)
                self.assertFalse([line for line in lines if line["level"] == "ERROR"])
                self.assertEqual(len(eids), 300)
                self.assertEqual(service.interrupt(), 0)
            finally:
                service.cleanup()

    def test_a_session_terminated_mid_run_is_replaced_once(self):
        # Each reply held back a little, so the run lasts long enough to be cut into.
        with vcsim.Peer("-username", "checker", "-password", "s3cret", "-machines", "150", "-delay", "5ms") as peer:
            machines = peer.inventory["machines"]
            service = start_service(CHECKER)
            db = service.path("db.sqlite3")
            try:
                post_events(service, peer.url, machines, "burst")
                admin = vcsim.Session(peer.url, "checker", "s3cret")
                logins_before = peer.stats()["logins"]
                service.wait_for('"msg":"successfully connected to vCenter"', timeout=60)
                self.assertEqual(admin.terminate_other_sessions(), 1, "the service's session")

                first = wait_for_summaries(service, peer.url, 1)[0]
                self.assertEqual(counts(first), {"events": 300, "recorded": 300, "known": 0, "not_found": 0,
                                                 "errors": 0})
                self.assertEqual(peer.stats()["logins"] - logins_before, 2, "one login, and one after the cut")
                lost = [line for line in records(service) if line["msg"] == "vCenter session lost, logging in again"]
                self.assertEqual(len(lost), 1)
                self.assertEqual((lost[0]["level"], lost[0]["url"]), ("WARN", peer.url))
                self.assertIn("NotAuthenticated", lost[0]["error"])
                self.assertEqual(rows(db, 'SELECT count(*) AS n FROM "Inventory"'), [{"n": 300}])
                self.assertEqual(service.interrupt(), 0)
            finally:
                service.cleanup()


class SourcesSideBySide(unittest.TestCase):
    def test_a_vcenter_that_never_answers_holds_up_only_its_own_events(self):
        silent = SlowVcenter(600)
        with vcsim.Peer("-username", "checker", "-password", "s3cret", "-machines", "10") as peer:
            service = start_service(CHECKER)
            db = service.path("db.sqlite3")
            try:
                # The silent one's events come first in the list, so a check of one source after
                # the other would wait on it before it reached the simulator's.
                post_events(service, silent.url, [f"vm-{i}" for i in range(5)], "silent")
                post_events(service, peer.url, peer.inventory["machines"], "sim")

                answered = wait_for_summaries(service, peer.url, 1, timeout=30)[0]
                self.assertEqual(counts(answered), {"events": 20, "recorded": 20, "known": 0, "not_found": 0,
                                                    "errors": 0})
                self.assertEqual(summaries(service, silent.url), [], "the silent vCenter's run is still waiting")
                self.assertEqual(rows(db, 'SELECT count(*) AS n FROM "Inventory"'), [{"n": 20}])
                self.assertEqual(rows(db, 'SELECT "Source", "Processed", count(*) AS n FROM "Events" '
                                          'GROUP BY "Source", "Processed" ORDER BY "Source" = \'' + peer.url + "'"),
                                 [{"Source": silent.url, "Processed": 0, "n": 5},
                                  {"Source": peer.url, "Processed": 1, "n": 20}])

                # Shutdown still waits for the run, up to its usual deadline, then ends in order.
                self.assertEqual(service.interrupt(timeout=60), 0)
                shutdown = [line["msg"] for line in records(service)]
                self.assertIn("error shutting cron", shutdown)
            finally:
                service.cleanup()
                silent.close()


if __name__ == "__main__":
    unittest.main()
