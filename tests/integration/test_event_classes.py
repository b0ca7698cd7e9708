"""Every vCenter event at /api/cloudevents taken for what it is: the classes of a machine's life
stored with their class, kind and carried values (JSON in either key style, or XML), every other
class answered as ignored and stored nowhere, a redelivery known by its vCenter and key whatever its
id; and the feedback loop of the check's own logins gone, in record and simulate mode."""
import json
import unittest
import urllib.error
import urllib.request

import httpfixture
import scrape
import vcsim
from ledger import rows, wait_until

ENDPOINT = "/api/cloudevents"
SOURCE = "https://vc01.lab.example/sdk"
CLASS_COLUMNS = '"EventClass", "EventKind", "VmId", "EventKey", "NewName", "NewVcpus", "NewMemoryMB", "Vcenter"'


def post(port, headers, body):
    """(status, decoded JSON answer) of one POST over plain HTTP."""
    request = urllib.request.Request(f"http://127.0.0.1:{port}{ENDPOINT}", data=body.encode(), method="POST",
                                     headers=headers)
    try:
        with urllib.request.urlopen(request, timeout=60) as resp:
            return resp.status, json.loads(resp.read())
    except urllib.error.HTTPError as e:
        return e.code, json.loads(e.read())


def current(event_class, key, content_type="application/json", source=SOURCE):
    """The headers of the current router generation: the class in the type, the key as the id."""
    return {"ce-specversion": "1.0", "ce-id": str(key), "ce-source": source,
            "ce-type": f"com.vmware.vsphere.{event_class}.v0", "ce-eventclass": "event",
            "Content-Type": content_type}


def older(event_class, delivery, source="https://vc01.lab.example:443/sdk"):
    """The headers of the older generation: the class in the subject, a new id for every delivery."""
    return {"ce-specversion": "1.0", "ce-id": delivery, "ce-source": source,
            "ce-type": "com.vmware.event.router/event", "ce-subject": event_class,
            "Content-Type": "application/json"}


def vm_event(key, vm="vm-42", name="web-01", **extra):
    return json.dumps({"Key": key, "ChainId": key, "CreatedTime": "2024-09-14T02:01:51Z",
                       "Vm": {"Name": name, "Vm": {"Type": "VirtualMachine", "Value": vm}}, **extra})


def xml_event(event_class, key, inner=""):
    return (f'<?xml version="1.0" encoding="UTF-8"?><{event_class} xmlns="urn:vim25">'
            f"<key>{key}</key><chainId>{key}</chainId><createdTime>2024-09-14T02:01:51Z</createdTime>"
            f'<vm><name>web-01</name><vm type="VirtualMachine">vm-42</vm></vm>{inner}</{event_class}>')


class Intake(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.service = httpfixture.start("VCENTER_POLLING_SECONDS=1h\n", tls=False)
        cls.db = cls.service.path("db.sqlite3")

    @classmethod
    def tearDownClass(cls):
        cls.service.cleanup()

    def post(self, headers, body):
        return post(self.service.port, headers, body)

    def count(self):
        return rows(self.db, 'SELECT count(*) AS n FROM "Events"')[0]["n"]

    def test_each_kind_is_stored_with_its_class_and_what_it_carries(self):
        posts = [
            (current("VmCreatedEvent", 1101, "application/xml"), xml_event("VmCreatedEvent", 1101)),
            (older("VmReconfiguredEvent", "d-1102"),
             json.dumps({"key": 1102, "chainId": 1102, "createdTime": "2024-09-14T02:01:51.75Z",
                         "vm": {"name": "web-01", "vm": {"value": "vm-42"}},
                         "configSpec": {"numCPUs": 4, "memoryMB": 0, "annotation": "x"}})),
            (current("VmRenamedEvent", 1103, "text/xml"),
             xml_event("VmRenamedEvent", 1103, "<oldName>web-01</oldName><newName>web &amp; db</newName>")),
            (current("VmRelocatedEvent", 1104), vm_event(1104)),
            (older("VmRemovedEvent", "d-1105"), vm_event(1105)),
        ]
        eids = []
        for headers, body in posts:
            status, answer = self.post(headers, body)
            self.assertEqual(status, 200, answer)
            self.assertEqual(answer["duplicate"], False)
            eids.append(answer["eid"])
        stored = rows(self.db, f'SELECT "Eid", "EventTime", {CLASS_COLUMNS} FROM "Events" '
                               'WHERE "EventKey" BETWEEN 1101 AND 1105 ORDER BY "Eid"')
        self.assertEqual([r.pop("Eid") for r in stored], eids)
        # Without a time attribute, the time is the one vCenter gave the event.
        self.assertEqual([r.pop("EventTime") for r in stored], [1726279311] * 5)
        vc = "vc01.lab.example"
        self.assertEqual(stored, [
            {"EventClass": "VmCreatedEvent", "EventKind": "creation", "VmId": "vm-42", "EventKey": "1101",
             "NewName": None, "NewVcpus": None, "NewMemoryMB": None, "Vcenter": vc},
            # 0 in a figure means unchanged, so it is not kept
            {"EventClass": "VmReconfiguredEvent", "EventKind": "change", "VmId": "vm-42", "EventKey": "1102",
             "NewName": None, "NewVcpus": 4, "NewMemoryMB": None, "Vcenter": vc},
            {"EventClass": "VmRenamedEvent", "EventKind": "rename", "VmId": "vm-42", "EventKey": "1103",
             "NewName": "web & db", "NewVcpus": None, "NewMemoryMB": None, "Vcenter": vc},
            {"EventClass": "VmRelocatedEvent", "EventKind": "move", "VmId": "vm-42", "EventKey": "1104",
             "NewName": None, "NewVcpus": None, "NewMemoryMB": None, "Vcenter": vc},
            {"EventClass": "VmRemovedEvent", "EventKind": "removal", "VmId": "vm-42", "EventKey": "1105",
             "NewName": None, "NewVcpus": None, "NewMemoryMB": None, "Vcenter": vc},
        ])
        # The read API shows each event's class and kind.
        status, _, body = scrape.get(self.service.port, f"/api/events?after={eids[0] - 1}&limit=5", tls=False)
        self.assertEqual(status, 200)
        self.assertEqual([(e["EventClass"], e["EventKind"]) for e in json.loads(body)["items"]],
                         [("VmCreatedEvent", "creation"), ("VmReconfiguredEvent", "change"),
                          ("VmRenamedEvent", "rename"), ("VmRelocatedEvent", "move"), ("VmRemovedEvent", "removal")])

    def test_other_classes_are_answered_as_ignored_and_stored_nowhere(self):
        before = self.count()
        single = [
            (current("UserLoginSessionEvent", 1201), json.dumps({"Key": 1201, "UserName": "svc", "IpAddress": "::1"}),
             {"ignored": True, "class": "UserLoginSessionEvent",
              "reason": "not a creation, change, rename, move or removal of a virtual machine"}),
            (older("VmBeingCreatedEvent", "d-1202"), vm_event(1202),
             {"ignored": True, "class": "VmBeingCreatedEvent",
              "reason": "a task still in progress: the event of its outcome is the one taken"}),
            (older("", "d-1203"), "{}",
             {"ignored": True, "class": None, "reason": "the event names no class (subject is empty)"}),
            # Nothing of an ignored event's data is read, not even to refuse it.
            (current("AlarmStatusChangedEvent", 1204, "application/xml"), "<!DOCTYPE a><a>&x;</a>",
             {"ignored": True, "class": "AlarmStatusChangedEvent",
              "reason": "not a creation, change, rename, move or removal of a virtual machine"}),
        ]
        for headers, body, want in single:
            with self.subTest(want["class"]):
                self.assertEqual(self.post(headers, body), (200, want))
        self.assertEqual(self.count(), before)

        # In a batch, an ignored event is answered in its place.
        batch = [
            {"specversion": "1.0", "id": "1211", "source": SOURCE, "type": "com.vmware.vsphere.VmClonedEvent.v0",
             "data": json.loads(vm_event(1211, vm="vm-43"))},
            {"specversion": "1.0", "id": "1212", "source": SOURCE,
             "type": "com.vmware.vsphere.UserLogoutSessionEvent.v0", "data": {"Key": 1212}},
            {"specversion": "1.0", "id": "1213", "source": SOURCE, "type": "com.vmware.vsphere.VmRegisteredEvent.v0",
             "datacontenttype": "application/xml", "data": xml_event("VmRegisteredEvent", 1213)},
        ]
        status, answer = self.post({"Content-Type": "application/cloudevents-batch+json"}, json.dumps(batch))
        self.assertEqual(status, 200, answer)
        self.assertEqual(answer[1], {"ignored": True, "class": "UserLogoutSessionEvent",
                                     "reason": "not a creation, change, rename, move or removal of a virtual machine"})
        self.assertEqual([a["duplicate"] for a in (answer[0], answer[2])], [False, False])
        self.assertEqual(rows(self.db, f'SELECT "EventKey", "EventClass" FROM "Events" WHERE "Eid" IN '
                                       f'({answer[0]["eid"]}, {answer[2]["eid"]}) ORDER BY "Eid"'),
                         [{"EventKey": "1211", "EventClass": "VmClonedEvent"},
                          {"EventKey": "1213", "EventClass": "VmRegisteredEvent"}])
        self.assertEqual(self.count(), before + 2)

    def test_a_redelivery_is_known_by_its_vcenter_and_key_whatever_its_id(self):
        status, first = self.post(older("VmRemovedEvent", "d-1301-a"), vm_event(1301))
        self.assertEqual((status, first["duplicate"]), (200, False))
        # The older generation again, with a new random id; then the current one (its id the key,
        # the vCenter written without the port): the same event each time.
        for headers in (older("VmRemovedEvent", "d-1301-b"), current("VmRemovedEvent", 1301)):
            with self.subTest(headers["ce-type"]):
                self.assertEqual(self.post(headers, vm_event(1301)), (200, {"eid": first["eid"], "duplicate": True}))
        # The same key from another vCenter is another event.
        status, other = self.post(current("VmRemovedEvent", 1301, source="https://vc02.lab.example/sdk"),
                                  vm_event(1301))
        self.assertEqual((status, other["duplicate"]), (200, False))
        self.assertEqual(len(rows(self.db, 'SELECT "Eid" FROM "Events" WHERE "EventKey" = \'1301\'')), 2)

    def test_refusals(self):
        cases = [
            ("XML with a DTD", current("VmRemovedEvent", 1401, "application/xml"),
             '<!DOCTYPE r [<!ENTITY x SYSTEM "file:///etc/passwd">]><VmRemovedEvent><userName>&x;</userName>'
             "</VmRemovedEvent>", "data: a document type declaration (DTD) is refused"),
            ("XML with an entity", current("VmRemovedEvent", 1402, "application/xml"),
             "<VmRemovedEvent><userName>&x;</userName></VmRemovedEvent>",
             'data.userName: entity reference "&x;" refused: only the predefined entities and character references '
             "are read"),
            ("a removal without its machine", older("VmRemovedEvent", "d-1403"), json.dumps({"Key": 1403}),
             "data.Vm.Vm.Value: required and must not be empty: a VmRemovedEvent names the virtual machine it is "
             "about"),
        ]
        for name, headers, body, message in cases:
            with self.subTest(name):
                before = self.count()
                self.assertEqual(self.post(headers, body), (400, {"error": message}))
                self.assertEqual(self.count(), before)


class FeedbackLoop(unittest.TestCase):
    """Every vCenter login is itself an event that the router posts back; none of those may lead
    the check to log in again."""

    @classmethod
    def setUpClass(cls):
        cls.peer = vcsim.Peer("-username", "checker", "-password", "s3cret").start()

    @classmethod
    def tearDownClass(cls):
        cls.peer.stop()

    def run_mode(self, mode):
        service = httpfixture.start(
            f"LOG_LEVEL=info\nVCENTER_POLLING_SECONDS=1s\nVCENTER_USERNAME=checker\nVCENTER_PASSWORD=s3cret\n"
            f"INVENTORY_MODE={mode}\n", tls=False)
        self.addCleanup(service.cleanup)
        port = service.port
        metrics = lambda: scrape.scrape(port, tls=False)
        logins = lambda m: sum(m[f'vmledger_vcenter_logins_total{{outcome="{o}"}}'] for o in ("ok", "error", "refused"))

        # 1,000 of them, as the router posts them: one batch of 100 after the other, of both
        # generations, and some one at a time.
        classes = ["UserLoginSessionEvent", "UserLogoutSessionEvent", "AlarmStatusChangedEvent"]
        events = [{"specversion": "1.0", "id": str(key), "source": self.peer.url,
                   "type": f"com.vmware.vsphere.{classes[key % 3]}.v0",
                   "data": {"Key": key, "UserName": "VSPHERE.LOCAL\\checker",
                            "Vm": {"Name": "web-01", "Vm": {"Type": "VirtualMachine", "Value": "vm-42"}}}}
                  if key % 2 else
                  {"specversion": "1.0", "id": f"delivery-{key}", "source": self.peer.url,
                   "type": "com.vmware.event.router/event", "subject": classes[key % 3], "data": {"Key": key}}
                  for key in range(1, 991)]
        for start in range(0, len(events), 100):
            status, answer = post(port, {"Content-Type": "application/cloudevents-batch+json"},
                                  json.dumps(events[start:start + 100]))
            self.assertEqual(status, 200, answer)
            self.assertTrue(all(a["ignored"] for a in answer), answer)
        for key in range(991, 1001):
            status, answer = post(port, current(classes[key % 3], key, source=self.peer.url), json.dumps({"Key": key}))
            self.assertEqual((status, answer["ignored"]), (200, True))

        # Two whole runs of the check after the last of them.
        runs = metrics()["vmledger_check_runs_total"]
        wait_until(lambda: metrics()["vmledger_check_runs_total"] >= runs + 2, service, "two runs of the check")
        after = metrics()
        self.assertEqual(rows(service.path("db.sqlite3"), 'SELECT count(*) AS n FROM "Events"'), [{"n": 0}])
        self.assertEqual(logins(after), 0)
        self.assertEqual(after['vmledger_events_received_total{endpoint="/api/cloudevents",outcome="ignored"}'], 1000)
        self.assertEqual(after['vmledger_cloudevents_kinds_total{kind="ignored"}'], 1000)

        # A creation, by contrast, is looked up: the check does log in when an event calls for it.
        status, answer = post(port, current("VmCreatedEvent", 2001, source=self.peer.url),
                              vm_event(2001, vm=self.peer.vm("nested")["value"]))
        self.assertEqual((status, answer["duplicate"]), (200, False))
        wait_until(lambda: metrics()['vmledger_vcenter_logins_total{outcome="ok"}'] >= 1, service,
                   "a login for the creation")

    def test_record_mode(self):
        self.run_mode("record")

    def test_simulate_mode(self):
        self.run_mode("simulate")


if __name__ == "__main__":
    unittest.main()
