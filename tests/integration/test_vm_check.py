"""The periodic VM check of the built service against the vSphere API simulator: events posted
with curl, the first run 10 s after start and then every polling interval, each run checking every
stored event in event-time order; failures that leave the run and the process going; an interrupt
during a run; polling intervals that stop start-up. Lines are read in their JSON form."""
import datetime
import http.server
import json
import subprocess
import threading
import unittest

import httpfixture
import vcsim

POLLING = "2s"
NOT_ADDING = "Not adding to Inventory due to missing vcenter config property"
SHUTDOWN_LINES = ["runing cron shutdown", "runing cancel", "shutting down"]


def records(service):
    """Every configured-logger line of the service's standard output, parsed."""
    out = []
    text = service.stdout()
    # A line the service is still writing is read whole next time.
    for line in text[:text.rfind("\n") + 1].splitlines():
        if not line.startswith('{"time":'):
            continue  # the console dump of received events is indented JSON over many lines
        out.append(json.loads(line))
    return out


def check_records(service):
    """The lines of the check itself and of its vCenter sessions."""
    return [r for r in records(service) if r["source"]["file"].startswith(("internal/tasks/", "internal/vcenter/"))]


def first_line_pairs(service, msg):
    """The (key, value) pairs of the first line with this message, in order, duplicates kept."""
    for line in service.stdout().splitlines():
        if line.startswith('{"time":') and f'"msg":{json.dumps(msg)}' in line:
            return json.loads(line, object_pairs_hook=lambda pairs: pairs)
    raise AssertionError(f"{msg!r} not logged")


def split_runs(lines):
    """The check's lines cut into runs, each beginning with "Started Events processing"."""
    runs = []
    for line in lines:
        if line["msg"] == "Started Events processing":
            runs.append([])
        if runs:
            runs[-1].append(line)
    return runs


def is_event_end(line):
    return line["source"]["file"].startswith("internal/tasks/") and line["msg"] in (NOT_ADDING, "database params")


def wait_for_runs(service, count, events, timeout=60.0):
    """The first `count` runs, once each has dealt with `events` events."""
    deadline = datetime.datetime.now() + datetime.timedelta(seconds=timeout)
    while datetime.datetime.now() < deadline:
        runs = split_runs(check_records(service))
        done = [r for r in runs if sum(1 for line in r if is_event_end(line)) >= events]
        if len(done) >= count:
            return done[:count]
        if service.proc.poll() is not None:
            break
        threading.Event().wait(0.1)
    raise AssertionError(f"{count} runs over {events} events not seen (exit={service.proc.poll()})\n"
                         f"stdout:\n{service.stdout()}\nstderr:\n{service.stderr()}")


def wait_for_record(service, msg, timeout=60.0):
    deadline = datetime.datetime.now() + datetime.timedelta(seconds=timeout)
    while datetime.datetime.now() < deadline:
        found = [r for r in records(service) if r["msg"] == msg]
        if found:
            return found[0]
        if service.proc.poll() is not None:
            break
        threading.Event().wait(0.05)
    raise AssertionError(f"{msg!r} not logged (exit={service.proc.poll()})\nstdout:\n{service.stdout()}")


def parse_time(text):
    # Python reads at most six fractional digits; the lines carry up to nine.
    head, _, rest = text.partition(".")
    if not rest:
        return datetime.datetime.fromisoformat(text.replace("Z", "+00:00"))
    digits = "".join(c for c in rest if c.isdigit())
    zone = rest[len(digits):]
    return datetime.datetime.fromisoformat(f"{head}.{digits[:6].ljust(6, '0')}{zone.replace('Z', '+00:00')}")


def post_event(service, cloud_id, source, vm_value, vm_name, time, datacenter=("datacenter-2", "DC0"),
               cluster=("domain-c7", "DC0_C0"), scheme="http", headers=()):
    """Posts to the wrapped intake; `headers` are extra request headers (credentials)."""
    body = {"cloudEvent": {
        "id": cloud_id, "source": source, "specversion": "1.0", "type": "com.vmware.event.router/event",
        "time": time,
        "data": {"ChainId": 7, "Key": 4242, "UserName": "VSPHERE.LOCAL\\Administrator",
                 "Vm": {"Name": vm_name, "Vm": {"Type": "VirtualMachine", "Value": vm_value}},
                 "Datacenter": {"Name": datacenter[1], "Datacenter": {"Type": "Datacenter", "Value": datacenter[0]}},
                 "ComputeResource": {"Name": cluster[1], "ComputeResource": {"Type": "ClusterComputeResource",
                                                                             "Value": cluster[0]}}}}}
    extra = [arg for h in headers for arg in ("-H", h)]
    done = subprocess.run(["curl", "-sS", "-f", "-k", "-X", "POST", "--data-binary", "@-", *extra,
                           f"{scheme}://127.0.0.1:{service.port}/api/event/vm/create"],
                          input=json.dumps(body).encode(), capture_output=True, timeout=30)
    if done.returncode != 0:
        raise AssertionError(f"posting {cloud_id} failed: {done.stderr.decode()}")
    # The answer prints the stored row, which starts with its Eid.
    return int(done.stdout.decode().split("{", 1)[1].split(" ", 1)[0])


# The first run of the services that these tests start, unless a test keeps the default 10 s
# (start_service(..., first_check_delay=None)): long enough for the events a test posts right after
# start-up to be stored before it, short enough not to spend the default's 10 s on each service.
FIRST_CHECK_DELAY = 4


def start_service(env, first_check_delay=FIRST_CHECK_DELAY):
    if first_check_delay is not None:
        env = {"VCENTER_FIRST_CHECK_DELAY": f"{first_check_delay}s", **env}
    lines = "LOG_LEVEL=debug\nLOG_OUTPUT=json\n" + "".join(f"{k}={v}\n" for k, v in env.items())
    return httpfixture.start(env=lines, tls=False)


def messages(lines):
    return [line["msg"] for line in lines]


def absent(kind, zero):
    return {kind: zero, "Valid": False}


def present(kind, value):
    return {kind: value, "Valid": True}


class VmCheckAgainstTheSimulator(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.peer = vcsim.Peer("-username", "checker", "-password", "s3cret").start()
        # "plain" loses its only disk, so one machine has none at all.
        vcsim.Session(cls.peer.url, "checker", "s3cret").remove_disks(cls.peer.vm("plain")["value"])

    @classmethod
    def tearDownClass(cls):
        cls.peer.stop()

    def test_every_run_checks_every_event_in_event_time_order(self):
        peer = self.peer
        # The default delay before the first run, as shipped.
        service = start_service({"VCENTER_POLLING_SECONDS": POLLING, "VCENTER_USERNAME": "checker",
                                 "VCENTER_PASSWORD": "s3cret"}, first_check_delay=None)
        try:
            nested, one_disk, plain = peer.vm("nested"), peer.vm("one_disk"), peer.vm("plain")
            # Posted out of event-time order; the check goes by event time.
            eid_nested = post_event(service, "ce-nested", peer.url, nested["value"], "web01", "2024-09-13T10:00:02Z")
            eid_one = post_event(service, "ce-one", peer.url, one_disk["value"], "db01", "2024-09-13T10:00:01Z")
            eid_gone = post_event(service, "ce-gone", peer.url, "vm-424242", "gone01", "2024-09-13T10:00:03Z")
            eid_plain = post_event(service, "", peer.url, plain["value"], "nodisk01", "2024-09-13T10:00:04Z")
            order = [eid_one, eid_nested, eid_gone, eid_plain]

            first, second = wait_for_runs(service, 2, events=4)

            # The first run comes 10 s after the job was registered, the second one interval later.
            registered = parse_time(wait_for_record(service, "Setting VM polling cronjob frequency to")["time"])
            started = [parse_time(run[0]["time"]) for run in (first, second)]
            # Each on its slot or after it (a loaded machine may start the first one late, which
            # leaves less than an interval before the second).
            self.assertGreaterEqual((started[0] - registered).total_seconds(), 9.9)
            self.assertGreaterEqual((started[1] - registered).total_seconds(), 11.9)
            # Every line starts with the logger's "time"; the run's first line adds its own after the
            # message: the time the run began, which the logger's stamp follows within moments.
            pairs = first_line_pairs(service, "Started Events processing")
            self.assertEqual([k for k, _ in pairs], ["time", "level", "source", "msg", "time"], pairs)
            stamped, own = parse_time(pairs[0][1]), parse_time(pairs[4][1])
            self.assertGreaterEqual(own, registered + datetime.timedelta(seconds=9.9))
            self.assertGreaterEqual(stamped, own)
            self.assertLess(stamped - own, datetime.timedelta(seconds=1))
            self.assertEqual(first[0]["level"], "DEBUG")

            for run in (first, second):
                self.assertEqual([line["event"]["Eid"] for line in run if line["msg"] == "Checking event"], order)

            adding = [line for line in first if line["msg"] == "Simulate adding to Inventory"]
            self.assertEqual([{k: a[k] for k in ("vm_name", "vcpus", "ram", "dc")} for a in adding], [
                {"vm_name": "db01", "vcpus": one_disk["cpus"], "ram": one_disk["memory_mb"], "dc": "datacenter-2"},
                {"vm_name": "web01", "vcpus": nested["cpus"], "ram": nested["memory_mb"], "dc": "datacenter-2"},
                {"vm_name": "nodisk01", "vcpus": plain["cpus"], "ram": plain["memory_mb"], "dc": "datacenter-2"},
            ])
            self.assertNotEqual((one_disk["cpus"], one_disk["memory_mb"]), (nested["cpus"], nested["memory_mb"]),
                                "the simulator's machines must differ for this test to mean anything")

            params = [line["params"] for line in first if is_event_end(line) and line["msg"] == "database params"]
            self.assertEqual(len(params), 3)
            one_rec, nested_rec, plain_rec = params
            self.assertEqual(nested_rec, {
                "Name": nested["name"], "Vcenter": peer.url,
                "VmId": present("String", nested["value"]), "EventKey": present("String", "4242"),
                "EventId": present("String", "ce-nested"), "CreationTime": present("Int64", 1726221602),
                "ResourcePool": absent("String", ""), "VmType": absent("String", ""),
                "Datacenter": present("String", "DC0"), "Cluster": present("String", "DC0_C0"),
                "Folder": absent("String", ""),
                # two disks of 1.5 GiB: each truncated to 1 before the sum
                "ProvisionedDisk": present("Float64", 2), "InitialVcpus": present("Int64", nested["cpus"]),
                "InitialRam": present("Int64", nested["memory_mb"]), "SrmPlaceholder": absent("Int64", 0)})
            self.assertEqual(list(nested_rec), ["Name", "Vcenter", "VmId", "EventKey", "EventId", "CreationTime",
                                                "ResourcePool", "VmType", "Datacenter", "Cluster", "Folder",
                                                "ProvisionedDisk", "InitialVcpus", "InitialRam", "SrmPlaceholder"])
            # one byte short of a GiB counts 0, and the first machine's disks do not carry over
            self.assertEqual(one_disk["disks"], [1073741823])
            self.assertEqual(one_rec["ProvisionedDisk"], absent("Float64", 0))
            self.assertEqual(one_rec["InitialVcpus"], present("Int64", one_disk["cpus"]))
            self.assertEqual(one_rec["Name"], one_disk["name"])
            # no disk at all, and an empty cloud id
            self.assertEqual(plain_rec["ProvisionedDisk"], absent("Float64", 0))
            self.assertEqual(plain_rec["EventId"], absent("String", ""))

            # The machine the simulator does not have.
            gone = [line for line in first if line.get("vm_id") == "vm-424242" or line.get("vm_name") == "gone01"]
            self.assertEqual(messages(gone), ["searching for vm id", "Couldn't find vm in datacenter",
                                              "didn't find VM", NOT_ADDING])

            # Each event: connect, a session of its own, logout, then its outcome.
            per_event = messages(first)
            self.assertEqual(per_event.count("connecting to vcenter"), 4)
            self.assertEqual(per_event.count("successfully connected to vCenter"), 4)
            self.assertNotIn("unable to logout of vcenter", per_event)
            self.assertFalse([line for line in first if line["level"] == "ERROR"], first)

            # The second run checks the same events again, with the same records.
            self.assertEqual([line["params"] for line in second if is_event_end(line) and line["msg"] == "database params"],
                             params)
            self.assertEqual(service.interrupt(), 0)
        finally:
            service.cleanup()

    def test_failures_leave_the_run_and_the_process_going(self):
        open_peer = vcsim.Peer().start()  # accepts every user name and password
        service = start_service({"VCENTER_POLLING_SECONDS": POLLING, "VCENTER_USERNAME": "checker",
                                 "VCENTER_PASSWORD": "wrong"})
        try:
            post_event(service, "ce-bad-source", "https://vc example", "vm-1", "badsource01", "2024-09-13T10:00:01Z")
            post_event(service, "ce-bad-login", self.peer.url, self.peer.vm("nested")["value"], "badlogin01",
                       "2024-09-13T10:00:02Z")
            post_event(service, "ce-good", open_peer.url, open_peer.vm("nested")["value"], "good01",
                       "2024-09-13T10:00:03Z")
            first, second = wait_for_runs(service, 2, events=3)

            def lines_of(run, vm_name, vm_id):
                start = next(i for i, line in enumerate(run)
                             if line["msg"] == "Checking event" and line["event"]["VmName"]["String"] == vm_name)
                end = next(i for i in range(start, len(run)) if is_event_end(run[i]))
                return run[start:end + 1]

            for run in (first, second):
                bad_login = lines_of(run, "badlogin01", self.peer.vm("nested")["value"])
                self.assertEqual(messages(bad_login), ["Checking event", "connecting to vcenter",
                                                       "Unable to connect to vCenter", "Can't locate vm in vCenter",
                                                       "vcenter client is not valid", NOT_ADDING])
                cant = bad_login[3]
                self.assertEqual(cant["level"], "ERROR")
                self.assertEqual(cant["vmID"], self.peer.vm("nested")["value"])
                self.assertTrue(cant["error"].startswith("unable to connect to vCenter : "), cant)
                self.assertIn("incorrect user name or password", cant["error"])
                self.assertNotIn("wrong", json.dumps(bad_login), "the password reached the log")
                self.assertEqual(bad_login[-1]["vm_name"], "badlogin01")

                bad_source = lines_of(run, "badsource01", "vm-1")
                self.assertEqual(messages(bad_source), ["Checking event", "connecting to vcenter",
                                                        "Unable to connect to vCenter", "Can't locate vm in vCenter",
                                                        "vcenter client is not valid", NOT_ADDING])

                good = lines_of(run, "good01", open_peer.vm("nested")["value"])
                self.assertEqual(messages(good)[-2:], ["Simulate adding to Inventory", "database params"])

            self.assertIn("Error parsing vCenter URL", service.stderr())
            self.assertIsNone(service.proc.poll(), "an event's source ended the process")
            self.assertEqual(service.interrupt(), 0)
        finally:
            service.cleanup()
            open_peer.stop()


class SlowVcenter:
    """A vCenter that takes `delay` seconds to answer anything, and then answers 503."""

    def __init__(self, delay):
        self.release = threading.Event()
        release, wait = self.release, delay

        class Handler(http.server.BaseHTTPRequestHandler):
            def do_POST(self):
                self.rfile.read(int(self.headers.get("Content-Length", "0")))
                release.wait(wait)
                self.send_response(503)
                self.send_header("Content-Length", "0")
                self.end_headers()

            def log_message(self, *args):
                pass

        self.server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self.server.daemon_threads = True
        self.url = f"http://127.0.0.1:{self.server.server_address[1]}"
        self.thread = threading.Thread(target=self.server.serve_forever, daemon=True)
        self.thread.start()

    def close(self):
        self.release.set()
        self.server.shutdown()
        self.server.server_close()


class InterruptDuringARun(unittest.TestCase):
    def interrupt_during_slow_run(self, delay):
        """Starts a run that waits `delay` s on its vCenter, interrupts it, returns the lines and status."""
        slow = SlowVcenter(delay)
        service = start_service({"VCENTER_POLLING_SECONDS": "1m"})
        try:
            post_event(service, "ce-slow", slow.url, "vm-1", "slow01", "2024-09-13T10:00:01Z")
            wait_for_record(service, "connecting to vcenter")
            status = service.interrupt(timeout=60)
            return records(service), status
        finally:
            service.cleanup()
            slow.close()

    def test_shutdown_waits_for_a_run_that_ends_within_the_wait(self):
        lines, status = self.interrupt_during_slow_run(3)
        lines = messages(lines)
        self.assertEqual(status, 0)
        tail = lines[lines.index("runing cron shutdown"):]
        # The run ends between the scheduler's shutdown and the cancel.
        self.assertEqual([m for m in tail if m in SHUTDOWN_LINES or m in ("Unable to connect to vCenter", NOT_ADDING)],
                         ["runing cron shutdown", "Unable to connect to vCenter", NOT_ADDING, "runing cancel",
                          "shutting down"])
        self.assertNotIn("error shutting cron", lines)

    def test_shutdown_gives_up_on_a_run_that_needs_longer(self):
        lines, status = self.interrupt_during_slow_run(20)
        self.assertEqual(status, 0)
        tail = lines[messages(lines).index("runing cron shutdown"):]
        self.assertEqual(messages(tail), ["runing cron shutdown", "error shutting cron", "runing cancel", "shutting down"])
        self.assertEqual(tail[1]["level"], "ERROR")
        self.assertIn("timed out waiting for running jobs", tail[1]["error"])
        # The wait took the scheduler's 10 s, not the 20 s the run needed.
        waited = parse_time(tail[1]["time"]) - parse_time(tail[0]["time"])
        self.assertGreaterEqual(waited.total_seconds(), 9.9)


class IntakeDuringAHeldRun(unittest.TestCase):
    def test_event_posted_and_page_fetched_while_a_run_waits_on_its_vcenter(self):
        # Every reply of this vCenter is held back far longer than the posting needs, so the run
        # is still waiting for its first one when the answers below come.
        peer = vcsim.Peer("-delay", "30s").start()
        service = start_service({"VCENTER_POLLING_SECONDS": "1h", "VCENTER_USERNAME": "checker",
                                 "VCENTER_PASSWORD": "s3cret"})
        try:
            post_event(service, "ce-held", peer.url, peer.vm("nested")["value"], "held01", "2024-09-13T10:00:01Z")
            wait_for_record(service, "connecting to vcenter")

            eid = post_event(service, "ce-during", peer.url, peer.vm("plain")["value"], "during01",
                             "2024-09-13T10:00:02Z")
            page = subprocess.run(["curl", "-sS", "-o", "/dev/null", "-w", "%{http_code}", "--max-time", "20",
                                   f"http://127.0.0.1:{service.port}/"], capture_output=True, text=True, timeout=30)
            self.assertEqual(page.stdout, "200", page.stderr)
            # Both answers came while the run was held: its session has not got a reply yet.
            after_connect = messages(check_records(service))
            after_connect = after_connect[after_connect.index("connecting to vcenter") + 1:]
            self.assertEqual(after_connect, [], "the run went on before the answers came")

            out = subprocess.run(["sqlite3", service.path("db.sqlite3"),
                                  'SELECT "Eid", "CloudId", "Processed" FROM "Events" ORDER BY "Eid"'],
                                 capture_output=True, text=True, check=True).stdout
            self.assertEqual(out.split(), [f"{eid - 1}|ce-held|0", f"{eid}|ce-during|0"])
        finally:
            service.cleanup()
            peer.stop()


class PollingIntervalsThatStopStartUp(unittest.TestCase):
    def test_zero_and_negative_intervals(self):
        for value, why in (("0", "interval is 0"), ("0s", "interval is 0"), ("0m", "interval is 0"),
                           ("-5s", "negative"), ("-1m30s", "negative")):
            with self.subTest(value=value):
                service = httpfixture.start(env=f"LOG_LEVEL=debug\nLOG_OUTPUT=json\nVCENTER_POLLING_SECONDS={value}\n",
                                            tls=False, wait=False)
                try:
                    self.assertEqual(service.wait(timeout=30), 1)
                    failed = [r for r in records(service) if r["msg"] == "failed to start cron jobs"]
                    self.assertEqual(len(failed), 1, service.stdout())
                    self.assertEqual(failed[0]["level"], "ERROR")
                    self.assertIn(why, failed[0]["error"])
                    self.assertNotIn("starting server", service.stdout())
                finally:
                    service.cleanup()


if __name__ == "__main__":
    unittest.main()
