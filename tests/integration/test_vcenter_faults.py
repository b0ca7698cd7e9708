"""vCenter faults during the periodic check of the built service: the simulator killed in the middle
of a run, a vCenter that accepts connections and never answers, and a vCenter that answers calls
with a fault. In each, every event of the run still ends with its outcome lines, the next run
starts on the schedule's grid, the process goes on serving, and every ERROR line whose format has
an "error" attribute carries a cause in it. Lines are read in their JSON form."""
import datetime
import socket
import subprocess
import threading
import unittest

import httpfixture
import vcsim
from harness import LOADED_SLACK
from test_vm_check import (FIRST_CHECK_DELAY, NOT_ADDING, check_records, is_event_end, messages, parse_time,
                           post_event, records, split_runs, start_service, wait_for_record, wait_for_runs)

LOGIN_FAILED = ["Checking event", "connecting to vcenter", "Unable to connect to vCenter", "Can't locate vm in vCenter",
                "vcenter client is not valid", NOT_ADDING]
LOOKUP_FAILED = ["Checking event", "connecting to vcenter", "successfully connected to vCenter", "searching for vm id",
                 "Couldn't find vm in datacenter", "didn't find VM", "unable to logout of vcenter", NOT_ADDING]
# The machine was read, then the peer died while its folders were: the path below the folder that
# could not be read is all there is, and the machine still counts as found.
WALK_CUT = ["Checking event", "connecting to vcenter", "successfully connected to vCenter", "searching for vm id",
            "Found VM", "Found resource pool name", "Commencing vm folder path search", "parent is",
            "Failed to get object for parent reference", "Found vm folder path", "found VM",
            "unable to logout of vcenter", "Simulate adding to Inventory", "database params"]
# ERROR lines whose format has no "error" attribute, with the attribute that must be set instead.
WITHOUT_CAUSE = {"Failed to get object for parent reference": "ref", "Empty VM config": None}
# The simulator turns an empty user name away; any other pair gets in.
CREDENTIALS = {"VCENTER_USERNAME": "checker", "VCENTER_PASSWORD": "s3cret"}
# How far a run's first line may lie after its slot: the dispatch and the first log line take a
# few milliseconds when the machine is idle, and up to the shared slack when it is loaded.
SLOT_SLACK = datetime.timedelta(seconds=LOADED_SLACK)


def events_of(run):
    """The run's lines cut per event, from "Checking event" up to and including the event's end."""
    events = []
    for line in run:
        if line["msg"] == "Checking event":
            events.append([])
        if events:
            events[-1].append(line)
    return events


def wait_until(condition, service, what, timeout=60.0, poll=0.1):
    deadline = datetime.datetime.now() + datetime.timedelta(seconds=timeout)
    while datetime.datetime.now() < deadline:
        if condition():
            return
        if service.proc.poll() is not None:
            break
        threading.Event().wait(poll)
    raise AssertionError(f"{what} not seen (exit={service.proc.poll()})\nstdout:\n{service.stdout()}\n"
                         f"stderr:\n{service.stderr()}")


def count(service, msg):
    return sum(1 for line in check_records(service) if line["msg"] == msg)


def home_page_status(service):
    done = subprocess.run(["curl", "-sS", "-o", "/dev/null", "-w", "%{http_code}", "--max-time", "10",
                           f"http://127.0.0.1:{service.port}/"], capture_output=True, timeout=30)
    return done.stdout.decode()


class SilentVcenter:
    """A loopback listener that accepts every connection, reads nothing and never answers.
    close() stops listening and drops the connections it holds."""

    def __init__(self):
        self._listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        self._listener.bind(("127.0.0.1", 0))
        self._listener.listen(16)
        self._listener.settimeout(0.1)
        self._held = []
        self._stop = threading.Event()
        self.url = f"http://127.0.0.1:{self._listener.getsockname()[1]}"
        self._thread = threading.Thread(target=self._accept, daemon=True)
        self._thread.start()

    def _accept(self):
        while not self._stop.is_set():
            try:
                conn, _ = self._listener.accept()
            except socket.timeout:
                continue
            except OSError:
                return
            self._held.append(conn)

    def close(self):
        self._stop.set()
        self._thread.join()
        self._listener.close()
        for conn in self._held:
            conn.close()


class FaultsDuringACheck(unittest.TestCase):
    def assert_runs_end_normally(self, runs, events):
        """Every run dealt with each of `events` events and ended each with its outcome."""
        for run in runs:
            per_event = events_of(run)
            self.assertEqual(len(per_event), events, messages(run))
            for lines in per_event:
                self.assertTrue(is_event_end(lines[-1]), messages(lines))
                self.assertEqual(sum(1 for line in lines if is_event_end(line)), 1, messages(lines))

    def assert_on_the_grid(self, service, runs, interval):
        """The first run comes FIRST_CHECK_DELAY after registration; every later one on the first
        slot of the grid (first slot + k x interval) that is not before the end of the run before
        it. No run starts before its slot; a run may start up to SLOT_SLACK after it."""
        registered = parse_time(wait_for_record(service, "Setting VM polling cronjob frequency to")["time"])
        # The line is logged just before the start instant is taken, so the true grid lies at most
        # moments after this one: a run on time is never seen before its slot here.
        origin = registered + datetime.timedelta(seconds=FIRST_CHECK_DELAY)
        starts = [parse_time(run[0]["time"]) for run in runs]
        self.assertGreaterEqual(starts[0], origin - datetime.timedelta(milliseconds=100), "the first run came early")
        self.assertLess(starts[0], origin + SLOT_SLACK, "the first run came late")
        step = datetime.timedelta(seconds=interval)
        for before, start in zip(runs, starts[1:]):
            ended = parse_time(before[-1]["time"])
            self.assertGreaterEqual(start, ended, "two runs at once")
            # The first slot not before the end of the previous run is where this one belongs.
            due = origin + step * max(0, -((origin - ended) // step))
            self.assertGreaterEqual(start, due - datetime.timedelta(milliseconds=100), "a run before its slot")
            self.assertLess(start, due + SLOT_SLACK, f"a slot passed without a run: run ended {ended}, "
                                                     f"next was due {due}, began {start}")

    def assert_errors_carry_their_cause(self, service):
        errors = [line for line in records(service) if line["level"] == "ERROR"]
        self.assertTrue(errors, "the fault left no ERROR line at all")
        for line in errors:
            if line["msg"] in WITHOUT_CAUSE:
                self.assertNotIn("error", line)
                if WITHOUT_CAUSE[line["msg"]]:
                    self.assertTrue(line[WITHOUT_CAUSE[line["msg"]]], line)
                continue
            self.assertIsInstance(line.get("error"), str, line)
            self.assertNotEqual(line["error"].strip(), "", line)

    def assert_still_serving(self, service):
        self.assertIsNone(service.proc.poll(), "the fault ended the process")
        self.assertEqual(home_page_status(service), "200")

    # The simulator killed in the middle of a run: kill_after is the line of the second event after
    # which the peer dies, and the outcome what that event logs then. One test each, so that they
    # wait side by side.
    def test_simulator_killed_during_a_lookup_over_http(self):
        self.kill_simulator_in_the_middle_of_a_run([], "searching for vm id", LOOKUP_FAILED)

    def test_simulator_killed_during_a_lookup_over_https(self):
        cert, key = httpfixture.test_certificate()
        self.kill_simulator_in_the_middle_of_a_run(["-cert", cert, "-key", key], "searching for vm id", LOOKUP_FAILED)

    def test_simulator_killed_during_the_folder_walk(self):
        self.kill_simulator_in_the_middle_of_a_run([], "parent is", WALK_CUT)

    def kill_simulator_in_the_middle_of_a_run(self, tls_flags, kill_after, outcome):
        # Each reply waits a second, so the kill lands while the second event waits for its next reply.
        peer = vcsim.Peer("-delay", "1s", "-page=false", *tls_flags).start()
        service = start_service({"VCENTER_POLLING_SECONDS": "2s", "VCENTER_INSECURE": "true", **CREDENTIALS})
        try:
            names = ["first01", "second01", "third01"]
            for i, (name, role) in enumerate(zip(names, ["plain", "one_disk", "nested"])):
                post_event(service, f"ce-{name}", peer.url, peer.vm(role)["value"], name, f"2024-09-13T10:00:0{i}Z")

            wait_until(lambda: count(service, kill_after) >= 2, service, f"the second {kill_after!r}", timeout=60,
                       poll=0.02)
            self.assertEqual(count(service, "unable to logout of vcenter"), 0, "the kill came too late")
            peer.proc.kill()
            peer.proc.wait()

            first, second = wait_for_runs(service, 2, events=3)
            self.assert_runs_end_normally([first, second], 3)
            found, cut, refused = events_of(first)
            self.assertEqual(messages(found)[-2:], ["Simulate adding to Inventory", "database params"])
            self.assertEqual(messages(cut), outcome)
            self.assertIn(peer.url, next(line for line in cut if line["msg"] == "unable to logout of vcenter")["error"])
            self.assertEqual(messages(refused), LOGIN_FAILED)
            for lines in events_of(second):
                self.assertEqual(messages(lines), LOGIN_FAILED)
                self.assertIn(f'Post "{peer.url}": Failed to connect', lines[2]["error"])
            self.assertEqual([lines[-1]["vm_name"] for lines in events_of(second)], names)

            # The first run took several seconds: its slots passed, the next run came on the grid.
            self.assertGreater(parse_time(first[-1]["time"]) - parse_time(first[0]["time"]),
                               datetime.timedelta(seconds=4))
            self.assert_on_the_grid(service, [first, second], 2)
            self.assert_errors_carry_their_cause(service)
            self.assert_still_serving(service)
            self.assertEqual(service.interrupt(), 0)
        finally:
            service.cleanup()
            peer.stop()

    def test_vcenter_that_never_answers(self):
        silent = SilentVcenter()
        service = start_service({"VCENTER_POLLING_SECONDS": "3s"})
        try:
            post_event(service, "ce-silent", silent.url, "vm-1", "silent01", "2024-09-13T10:00:01Z")
            (first,) = wait_for_runs(service, 1, events=1, timeout=100)
            # The second run hangs the same way; the service serves meanwhile.
            wait_until(lambda: count(service, "connecting to vcenter") >= 2, service, "the second run", timeout=10)
            self.assertEqual(home_page_status(service), "200")
            silent.close()  # the second run fails at once now, and the third finds nobody listening
            runs = wait_for_runs(service, 3, events=1, timeout=30)

            self.assert_runs_end_normally(runs, 1)
            (lines,) = events_of(first)
            self.assertEqual(messages(lines), LOGIN_FAILED)
            unable = lines[2]
            self.assertIn("timed out", unable["error"])
            self.assertEqual(lines[3]["error"], "unable to connect to vCenter : " + unable["error"])
            # The request limit of 60 s cut the exchange, not something sooner or much later.
            waited = (parse_time(unable["time"]) - parse_time(lines[1]["time"])).total_seconds()
            self.assertGreaterEqual(waited, 59.9)
            self.assertLess(waited, 65)
            for run in runs[1:]:
                self.assertEqual(messages(events_of(run)[0]), LOGIN_FAILED)

            self.assert_on_the_grid(service, runs, 3)
            self.assert_errors_carry_their_cause(service)
            self.assert_still_serving(service)
            self.assertEqual(service.interrupt(), 0)
        finally:
            service.cleanup()
            silent.close()

    def test_fault_on_every_call(self):
        # Nothing gets through: the service content already fails.
        self.fault_on_every_call("*", LOGIN_FAILED, "RetrieveServiceContent failed on purpose")

    def test_fault_on_every_read_and_the_logout(self):
        # Logged in, then every read and the Logout fail.
        self.fault_on_every_call("RetrievePropertiesEx,ContinueRetrievePropertiesEx,Logout", LOOKUP_FAILED,
                                 "Logout failed on purpose")

    def fault_on_every_call(self, faults, outcome, cause):
        peer = vcsim.Peer("-fault", faults).start()
        service = start_service({"VCENTER_POLLING_SECONDS": "2s", **CREDENTIALS})
        try:
            post_event(service, "ce-a", peer.url, peer.vm("nested")["value"], "faulty01",
                       "2024-09-13T10:00:01Z")
            post_event(service, "ce-b", peer.url, peer.vm("plain")["value"], "faulty02",
                       "2024-09-13T10:00:02Z")
            runs = wait_for_runs(service, 2, events=2)

            self.assert_runs_end_normally(runs, 2)
            for run in runs:
                for lines in events_of(run):
                    self.assertEqual(messages(lines), outcome)
                    failed = [line for line in lines if line["level"] == "ERROR"]
                    self.assertIn(cause, failed[-1]["error"])
                    self.assertIn("ServerFaultCode: A general system error occurred", failed[-1]["error"])
            self.assert_on_the_grid(service, runs, 2)
            self.assert_errors_carry_their_cause(service)
            self.assert_still_serving(service)
            self.assertEqual(service.interrupt(), 0)
        finally:
            service.cleanup()
            peer.stop()


if __name__ == "__main__":
    unittest.main()
