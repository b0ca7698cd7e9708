"""A machine's whole life against the vSphere API simulator, in record mode: the test changes the
machine through the vSphere API and posts each event to /api/cloudevents as the event router's
current generation does (binary mode, ce-id = the event's key). vCenter's answer decides what is
recorded; redeliveries, changes that change nothing and forged removals leave the ledger as it is.
A machine the ledger meets first through a change is adopted with its vCenter creation date."""
import json
import re
import subprocess
import time
import unittest
import uuid

import scrape
import vcsim
from ledger import rows, unix, wait_until
from test_vm_check import records, start_service

CHECKER = {"VCENTER_POLLING_SECONDS": "1s", "VCENTER_USERNAME": "checker", "VCENTER_PASSWORD": "s3cret",
           "INVENTORY_MODE": "record"}


class Vsphere(vcsim.Session):
    """The vSphere calls that make a machine's life happen on the simulator."""

    def task(self, body):
        return self.task_of(self.call(body))

    @staticmethod
    def task_of(text):
        task = re.search(r'<returnval type="Task">([^<]+)</returnval>', text)
        if not task:
            raise AssertionError(f"no task in {text[:500]}")
        return task.group(1)

    def prop(self, vm, path):
        """The text of property `path` of machine `vm` (None when it has none)."""
        found = re.search(r"<val[^>]*>([^<]*)</val>", "".join(self.retrieve("VirtualMachine", vm, path)))
        return found.group(1) if found else None

    def gone(self, vm):
        """Whether vCenter no longer has machine `vm`: reading it faults."""
        try:
            self.prop(vm, "name")
        except AssertionError as e:
            return "Fault" in str(e) or "fault" in str(e) or "<?xml" in str(e)
        return False

    def reconfigure(self, vm, cpus, memory_mb):
        self.task_of(self.configure("ReconfigVM_Task", "VirtualMachine", vm,
                                    f"<numCPUs>{cpus}</numCPUs><memoryMB>{memory_mb}</memoryMB>"))

    def rename(self, vm, name):
        self.task(f'<Rename_Task xmlns="urn:vim25"><_this type="VirtualMachine">{vm}</_this>'
                  f'<newName>{name}</newName></Rename_Task>')

    def create_pool(self, parent, name):
        allocation = ("<reservation>0</reservation><expandableReservation>true</expandableReservation>"
                      "<limit>-1</limit><shares><shares>4000</shares><level>normal</level></shares>")
        text = self.configure("CreateResourcePool", "ResourcePool", parent,
                              f"<cpuAllocation>{allocation}</cpuAllocation>"
                              f"<memoryAllocation>{allocation}</memoryAllocation>", before=f"<name>{name}</name>")
        return re.search(r'<returnval type="ResourcePool">([^<]+)</returnval>', text).group(1)

    def relocate(self, vm, pool):
        self.task_of(self.configure("RelocateVM_Task", "VirtualMachine", vm,
                                    f'<pool type="ResourcePool">{pool}</pool>'))

    def until(self, predicate, what):
        for _ in range(200):
            if predicate():
                return
            time.sleep(0.05)
        raise AssertionError(f"the simulator never got {what}")


def post(service, vcenter, cls, key, time, vm, data=None, ce_id=None, scheme="http"):
    """Posts one event in binary mode; returns the JSON answer."""
    body = {"Key": key, "ChainId": key, "CreatedTime": time, "UserName": "VSPHERE.LOCAL\\Administrator",
            "Vm": {"Name": vm["name"], "Vm": {"Type": "VirtualMachine", "Value": vm["value"]}},
            "Datacenter": {"Name": "DC0", "Datacenter": {"Type": "Datacenter", "Value": "datacenter-2"}},
            "ComputeResource": {"Name": "DC0_C0",
                                "ComputeResource": {"Type": "ClusterComputeResource", "Value": "domain-c7"}},
            **(data or {})}
    headers = ["ce-specversion: 1.0", f"ce-id: {ce_id or key}", f"ce-source: {vcenter}",
               f"ce-type: com.vmware.vsphere.{cls}.v0", f"ce-time: {time}", "content-type: application/json"]
    args = ["curl", "-sS", "-f", "-k", "-X", "POST", "--data-binary", "@-"]
    for h in headers:
        args += ["-H", h]
    done = subprocess.run(args + [f"{scheme}://127.0.0.1:{service.port}/api/cloudevents"],
                          input=json.dumps(body).encode(), capture_output=True, timeout=30)
    if done.returncode != 0:
        raise AssertionError(f"posting {cls} {key} failed: {done.stderr.decode()}")
    return json.loads(done.stdout)


def processed(db, key):
    return rows(db, f'SELECT "Processed" FROM "Events" WHERE "EventKey" = \'{key}\'') == [{"Processed": 1}]


def lines(service, msg):
    return [r for r in records(service) if r["msg"] == msg]


class MachineLife(unittest.TestCase):
    def setUp(self):
        self.peer = vcsim.Peer("-username", "checker", "-password", "s3cret").start()
        self.vsphere = Vsphere(self.peer.url, "checker", "s3cret")
        self.service = start_service(CHECKER)
        self.db = self.service.path("db.sqlite3")

    def tearDown(self):
        self.service.cleanup()
        self.peer.stop()

    def wait(self, predicate, what):
        wait_until(predicate, self.service, what, timeout=60)

    def test_one_life_from_creation_to_removal(self):
        db, url, vm = self.db, self.peer.url, dict(self.peer.vm("one_disk"))
        vid, first, renamed = vm["value"], vm["name"], vm["name"] + "-renamed"
        post(self.service, url, "VmCreatedEvent", 1001, "2024-09-13T10:00:00Z", vm)
        self.wait(lambda: processed(db, 1001), "the creation recorded")
        [row] = rows(db, 'SELECT * FROM "Inventory"')
        self.assertEqual((row["Name"], row["InitialVcpus"], row["InitialRam"]), (vm["name"], vm["cpus"],
                                                                                 vm["memory_mb"]))

        self.vsphere.reconfigure(vid, 4, 8192)
        self.vsphere.until(lambda: self.vsphere.prop(vid, "config.hardware.numCPU") == "4", "4 vCPUs")
        post(self.service, url, "VmReconfiguredEvent", 1002, "2024-09-13T10:01:00Z", vm,
             {"ConfigSpec": {"NumCPUs": 4, "MemoryMB": 8192}})
        self.wait(lambda: processed(db, 1002), "the change taken")

        self.vsphere.rename(vid, renamed)
        self.vsphere.until(lambda: self.vsphere.prop(vid, "name") == renamed, "the new name")
        post(self.service, url, "VmRenamedEvent", 1003, "2024-09-13T10:02:00Z", vm,
             {"OldName": first, "NewName": renamed})
        self.wait(lambda: processed(db, 1003), "the rename taken")
        vm["name"] = renamed

        gold = self.vsphere.create_pool(self.peer.inventory["pool"]["value"], "Gold")
        self.vsphere.relocate(vid, gold)
        self.vsphere.until(lambda: self.vsphere.prop(vid, "resourcePool") == gold, "the new pool")
        post(self.service, url, "VmRelocatedEvent", 1004, "2024-09-13T10:03:00Z", vm)
        self.wait(lambda: processed(db, 1004), "the move taken")

        # The same event again under a new random id, as the older router redelivers: a duplicate.
        again = post(self.service, url, "VmRelocatedEvent", 1004, "2024-09-13T10:03:00Z", vm,
                     ce_id=str(uuid.uuid4()))
        self.assertTrue(again["duplicate"], again)
        # A change that changes nothing, and a forged removal of the running machine.
        post(self.service, url, "VmReconfiguredEvent", 1005, "2024-09-13T10:04:00Z", vm,
             {"ConfigSpec": {"NumCPUs": 16}})
        post(self.service, url, "VmRemovedEvent", 1006, "2024-09-13T10:05:00Z", vm)
        self.wait(lambda: processed(db, 1005) and processed(db, 1006), "the idle change and the forged removal")
        self.assertEqual(rows(db, 'SELECT "DeletionTime" FROM "Inventory"'), [{"DeletionTime": None}])
        [refused] = lines(self.service, "Removal not applied: vCenter still has the machine")
        self.assertEqual((refused["level"], refused["vm_id"]), ("WARN", vid))
        self.assertEqual([r["kind"] for r in lines(self.service, "Unchanged in Inventory")], ["change"])

        self.vsphere.destroy(vid)
        self.vsphere.until(lambda: self.vsphere.gone(vid), "the machine gone")
        post(self.service, url, "VmRemovedEvent", 1007, "2024-09-13T10:06:00Z", vm)
        self.wait(lambda: processed(db, 1007), "the removal taken")

        [row] = rows(db, 'SELECT * FROM "Inventory"')
        self.assertEqual(row["DeletionTime"], unix("2024-09-13T10:06:00Z"))
        self.assertEqual((row["Name"], row["InitialVcpus"], row["InitialRam"], row["ResourcePool"]),
                         (first, vm["cpus"], vm["memory_mb"], "Resources"))
        self.assertEqual((row["CurrentName"], row["CurrentVcpus"], row["CurrentRam"], row["CurrentResourcePool"]),
                         (renamed, 4, 8192, "Gold"))
        updates = rows(db, 'SELECT "InventoryId", "UpdateTime", "UpdateType", "NewVcpus", "NewRam", '
                           '"NewResourcePool", "NewName", "EventKey" FROM "Updates" ORDER BY "Uid"')
        self.assertEqual(updates, [
            {"InventoryId": 1, "UpdateTime": unix("2024-09-13T10:01:00Z"), "UpdateType": "reconfigure",
             "NewVcpus": 4, "NewRam": 8192, "NewResourcePool": "Resources", "NewName": None, "EventKey": "1002"},
            {"InventoryId": 1, "UpdateTime": unix("2024-09-13T10:02:00Z"), "UpdateType": "rename",
             "NewVcpus": None, "NewRam": None, "NewResourcePool": None, "NewName": renamed,
             "EventKey": "1003"},
            {"InventoryId": 1, "UpdateTime": unix("2024-09-13T10:03:00Z"), "UpdateType": "relocate",
             "NewVcpus": None, "NewRam": None, "NewResourcePool": "Gold", "NewName": None, "EventKey": "1004"},
            {"InventoryId": 1, "UpdateTime": unix("2024-09-13T10:06:00Z"), "UpdateType": "remove",
             "NewVcpus": None, "NewRam": None, "NewResourcePool": None, "NewName": None, "EventKey": "1007"},
        ])
        self.assertEqual(rows(db, 'SELECT count(*) AS n FROM "Events" WHERE "EventKey" = \'1004\''), [{"n": 1}])
        changed = [(r["update"], r["changes"]) for r in lines(self.service, "Updated in Inventory")]
        self.assertEqual(changed, [("reconfigure", f"vcpus {vm['cpus']} -> 4, ram {vm['memory_mb']} -> 8192"),
                                   ("rename", f'name "{first}" -> "{renamed}"'),
                                   ("relocate", 'pool "Resources" -> "Gold"')])
        self.assertEqual([r["level"] for r in lines(self.service, "Removed from Inventory")], ["INFO"])
        found = scrape.scrape(self.service.port, tls=False)
        self.assertEqual({t: found[f'vmledger_inventory_updates_total{{type="{t}"}}']
                          for t in ("reconfigure", "relocate", "rename", "remove")},
                         {"reconfigure": 1, "relocate": 1, "rename": 1, "remove": 1})
        self.assertEqual((found['vmledger_inventory_machines{state="active"}'],
                          found['vmledger_inventory_machines{state="removed"}']), (0, 1))
        self.assertEqual(found["vmledger_events_unprocessed"], 0)
        self.assertEqual(self.service.interrupt(), 0)

    def test_a_change_of_a_machine_created_before_the_service_adopts_it(self):
        db, vm = self.db, self.peer.vm("nested")
        post(self.service, self.peer.url, "VmReconfiguredEvent", 2001, "2024-09-13T11:00:00Z", vm,
             {"ConfigSpec": {"MemoryMB": 1024}})
        self.wait(lambda: processed(db, 2001), "the change taken")
        [row] = rows(db, 'SELECT * FROM "Inventory"')
        self.assertEqual({k: row[k] for k in ("Name", "VmId", "CreationTime", "EventKey", "EventId", "InitialVcpus",
                                              "InitialRam", "ResourcePool", "Folder", "Datacenter", "Cluster")},
                         {"Name": vm["name"], "VmId": vm["value"], "CreationTime": vm["create_date"],
                          "EventKey": None, "EventId": None, "InitialVcpus": vm["cpus"],
                          "InitialRam": vm["memory_mb"], "ResourcePool": "Resources", "Folder": "/vm/A/B/C",
                          "Datacenter": "DC0", "Cluster": "DC0_C0"})
        # Built from vCenter as it is now: nothing left to update.
        self.assertEqual(rows(db, 'SELECT count(*) AS n FROM "Updates"'), [{"n": 0}])
        [adopted] = lines(self.service, "Adopted into Inventory")
        self.assertEqual((adopted["level"], adopted["vm_id"], adopted["kind"]), ("INFO", vm["value"], "change"))

        # A removal of a machine the ledger never saw marks its event and records nothing.
        gone = {"name": "ghost", "value": "vm-424242"}
        post(self.service, self.peer.url, "VmRemovedEvent", 2002, "2024-09-13T11:01:00Z", gone)
        self.wait(lambda: processed(db, 2002), "the removal taken")
        self.assertEqual(rows(db, 'SELECT count(*) AS n FROM "Inventory"'), [{"n": 1}])
        self.assertEqual([r["vm_id"] for r in lines(self.service, "Neither in Inventory nor in vCenter")],
                         ["vm-424242"])
        self.assertEqual(self.service.interrupt(), 0)


if __name__ == "__main__":
    unittest.main()
