"""Start-up of the built binary: the .env file, the configuration read from the environment,
and the start-up lines on standard output and standard error, in text and JSON."""
import json
import os
import re
import shutil
import subprocess
import tempfile
import time
import unittest

import harness
import needs

PREFIX = r"\d{4}/\d\d/\d\d \d\d:\d\d:\d\d "
DEBUG_LINE = "Setting VM polling cronjob frequency to"


def waiting_for_interrupt(pid):
    """True once the main thread sleeps in sigwait for the interrupt."""
    try:
        with open(f"/proc/{pid}/wchan") as f:
            return "sigtimedwait" in f.read()
    except OSError:
        return False


def startup_lines(out):
    """The configured logger's lines written by start-up itself; the server's come after them."""
    return "".join(line for line in out.splitlines(keepends=True)
                   if "source=main.cpp:" in line or '"file":"main.cpp"' in line)


class StartupTest(unittest.TestCase):
    def setUp(self):
        self.dirs = []

    def tearDown(self):
        for d in self.dirs:
            shutil.rmtree(d, ignore_errors=True)

    def tempdir(self):
        d = tempfile.mkdtemp(prefix="vmledger-startup-")
        self.dirs.append(d)
        return d

    def lone_binary(self, dotenv=None):
        """A copy of the binary in a directory of its own, with an optional .env beside it."""
        d = self.tempdir()
        binary = os.path.join(d, "vmledger")
        shutil.copy2(harness.BIN, binary)
        if dotenv is not None:
            with open(os.path.join(d, ".env"), "w") as f:
                f.write(dotenv)
        return binary

    def service(self, dotenv, environ=None, **kwargs):
        kwargs.setdefault("binary", self.lone_binary())
        # Each copy of the binary has a directory of its own, so the fallback database is private.
        kwargs.setdefault("own_database", False)
        # Generating the pair is what test_certs.py and test_generate_certs.py look at; here it
        # would only cost seconds per start.
        kwargs.setdefault("test_cert", True)
        svc = harness.Service(env_file=dotenv, environ=environ, **kwargs)
        self.addCleanup(svc.cleanup)
        return svc

    def wait_ready(self, svc, timeout=30.0):
        """Waits until start-up is over: the process serves or waits for the interrupt."""
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            if svc.proc.poll() is not None:
                self.fail(f"exited early with {svc.proc.returncode}\nstdout:\n{svc.stdout()}\nstderr:\n{svc.stderr()}")
            # Its own listener: an open port alone may be someone else's.
            if waiting_for_interrupt(svc.proc.pid) or harness.listener_of(svc.proc.pid, svc.port) == "self":
                return
            time.sleep(0.02)
        self.fail("start-up never finished")

    def start_and_interrupt(self, svc):
        svc.start()
        self.wait_ready(svc)
        self.assertEqual(svc.interrupt(), 0)
        return svc.stdout(), svc.stderr()

    def base_env(self, svc, extra=""):
        return f"BIND_IP=127.0.0.1\nBIND_PORT={svc.port}\n" + extra

    def test_missing_dotenv_exits_2(self):
        svc = self.service(None)
        svc.start()
        self.assertEqual(svc.wait(), 2)
        self.assertEqual(svc.stdout(), "")
        lines = svc.stderr().splitlines()
        self.assertEqual(lines[-1], "Error loading .env file")
        # Only the search beside the executable may come before it.
        for line in lines[:-1]:
            self.assertRegex(line, "^" + PREFIX + "INFO File not found, searching in same directory as binary filename=.env$")

    def test_malformed_dotenv_exits_2(self):
        for text in ("BAD-NAME=1\n", "LONELY\nA=1\n", "\ufeffA=1\n", "A=\"open\n"):
            with self.subTest(text=text):
                svc = self.service(text)
                svc.start()
                self.assertEqual(svc.wait(), 2)
                self.assertEqual(svc.stderr(), "Error loading .env file\n")
                self.assertEqual(svc.stdout(), "")

    def test_dotenv_ending_in_export_and_blanks_loads(self):
        # The last statement has the empty name, which is never set: the rest of the file counts.
        svc = self.service("")
        with open(svc.path(".env"), "w") as f:
            f.write(self.base_env(svc, "LOG_LEVEL=debug\nexport \t "))
        out, err = self.start_and_interrupt(svc)
        self.assertIn(f"INFO Will listen on address ip=127.0.0.1 port={svc.port}\n", err)
        self.assertIn(DEBUG_LINE, out)

    def test_make_run_layout_with_the_example_dotenv(self):
        # What "make run" does: the repository root as working directory, .env copied from
        # .env.example, the binary in build/. The root holds no database file, so the rows go to
        # the one beside the executable, as the README says.
        root = self.tempdir()
        os.makedirs(os.path.join(root, "build"))
        binary = os.path.join(root, "build", "vmledger")
        shutil.copy2(harness.BIN, binary)
        with open(os.path.join(harness.SOURCE_DIR, ".env.example")) as f:
            example = f.read()
        svc = self.service(example, binary=binary, workdir=root)
        svc.environ["BIND_PORT"] = str(svc.port)  # the environment wins over the file's 9443
        svc.start_serving()
        err = svc.stderr()
        self.assertIn(f"INFO Will listen on address ip=127.0.0.1 port={svc.port}\n", err)
        self.assertNotRegex(err + svc.stdout(), "ERROR|WARN Specified TLS|Can't convert")
        body = json.dumps({"cloudEvent": {"id": "make-run", "source": "vc.example.test", "time": "2024-09-14T02:01:51Z",
                                          "data": {"ChainId": 7, "Key": 11,
                                                   "Vm": {"Name": "vm-run", "Vm": {"Type": "VirtualMachine",
                                                                                    "Value": "vm-1"}}}}})
        posted = subprocess.run(["curl", "-sS", "-k", "-f", "--data-binary", body,
                                 f"https://127.0.0.1:{svc.port}/api/event/vm/create"],
                                capture_output=True, text=True, timeout=30)
        self.assertEqual(posted.returncode, 0, posted.stderr)
        self.assertEqual(svc.interrupt(), 0)
        self.assertFalse(os.path.exists(os.path.join(root, "db.sqlite3")))
        stored = subprocess.run(["sqlite3", os.path.join(root, "build", "db.sqlite3"),
                                 'SELECT "CloudId", "VmName" FROM "Events"'],
                                capture_output=True, text=True, check=True).stdout
        self.assertEqual(stored, "make-run|vm-run\n")

    def test_empty_dotenv_loads(self):
        svc = self.service("")
        svc.environ.update({"BIND_IP": "127.0.0.1", "BIND_PORT": str(svc.port), "LOG_LEVEL": "debug"})
        out, err = self.start_and_interrupt(svc)
        self.assertIn(f"INFO Will listen on address ip=127.0.0.1 port={svc.port}\n", err)
        self.assertIn(DEBUG_LINE, out)

    def test_text_start_up_lines(self):
        svc = self.service("", test_cert=False)
        with open(svc.path(".env"), "w") as f:
            f.write(self.base_env(svc, "LOG_LEVEL=debug\n"))
        out, err = self.start_and_interrupt(svc)
        out = startup_lines(out)
        # The database file is not in the working directory: it is looked for beside the binary.
        self.assertRegex(err, "^" + PREFIX + "INFO File not found, searching in same directory as binary "
                              "filename=db.sqlite3\n")
        self.assertRegex(err, "\n" + PREFIX + f"INFO Will listen on address ip=127.0.0.1 port={svc.port}\n")
        self.assertRegex(err, "\n" + PREFIX + "WARN Specified TLS certificate or private key do not exist "
                              r"certificate=\./cert\.pem tls-key=\./privkey\.pem\n")
        self.assertNotIn("Can't convert", err)
        self.assertRegex(out, r"^time=\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}(Z|[+-]\d\d:\d\d) level=DEBUG "
                              r"source=main\.cpp:\d+ "
                              r'msg="Setting VM polling cronjob frequency to" frequency=1m0s\n$')

    def test_json_start_up_line(self):
        svc = self.service("")
        with open(svc.path(".env"), "w") as f:
            f.write(self.base_env(svc, "LOG_LEVEL=debug\nLOG_OUTPUT=json\nVCENTER_POLLING_SECONDS=1m30s\n"))
        out, err = self.start_and_interrupt(svc)
        out = startup_lines(out)
        self.assertTrue(out.endswith("}\n"), out)
        self.assertEqual(len(out.splitlines()), 1, out)
        record = json.loads(out)
        self.assertEqual(list(record), ["time", "level", "source", "msg", "frequency"])
        self.assertRegex(record["time"], r"^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d{1,9})?(Z|[+-]\d\d:\d\d)$")
        self.assertEqual(record["level"], "DEBUG")
        self.assertEqual(list(record["source"]), ["function", "file", "line"])
        self.assertEqual(record["source"]["file"], "main.cpp")
        # GCC builds name the function fully ("{anonymous}::Startup::Run"), clang 14 builds plainly.
        self.assertRegex(record["source"]["function"], r"(^|Startup::)Run$")
        self.assertIsInstance(record["source"]["line"], int)
        self.assertEqual(record["msg"], DEBUG_LINE)
        self.assertEqual(record["frequency"], 90_000_000_000)
        # The default logger keeps its own form whatever LOG_OUTPUT says.
        self.assertRegex(err, PREFIX + "INFO Will listen on address ip=127.0.0.1 port=")

    def test_polling_interval(self):
        cases = [
            ("60", "1m0s", 'error="time: missing unit in duration \\"60\\""'),
            ("5x", "1m0s", 'error="time: unknown unit \\"x\\" in duration \\"5x\\""'),
            ("abc", "1m0s", 'error="time: invalid duration \\"abc\\""'),
            ("5m", "5m0s", None),
            ("1.5h", "1h30m0s", None),
            ("", "1m0s", None),
        ]
        for value, frequency, error in cases:
            with self.subTest(value=value):
                svc = self.service("")
                with open(svc.path(".env"), "w") as f:
                    f.write(self.base_env(svc, f"LOG_LEVEL=debug\nVCENTER_POLLING_SECONDS={value}\n"))
                out, err = self.start_and_interrupt(svc)
                self.assertIn(f" frequency={frequency}\n", out)
                if error is None:
                    self.assertNotIn("Can't convert", err)
                else:
                    self.assertRegex(err, PREFIX + re.escape(
                        "ERROR Can't convert VCENTER_POLLING_SECONDS value to time duration. Defaulting to 60s "
                        f"value={value} {error}\n"))

    def test_first_check_delay(self):
        cases = [
            ("10", 'error="time: missing unit in duration \\"10\\""'),
            ("-1s", 'error="the delay must be positive"'),
            ("0s", 'error="the delay must be positive"'),
            ("2s", None),
            ("250ms", None),
        ]
        for value, error in cases:
            with self.subTest(value=value):
                svc = self.service("")
                with open(svc.path(".env"), "w") as f:
                    f.write(self.base_env(svc, f"VCENTER_POLLING_SECONDS=1h\nVCENTER_FIRST_CHECK_DELAY={value}\n"))
                _, err = self.start_and_interrupt(svc)
                if error is None:
                    self.assertNotIn("Can't convert", err)
                else:
                    self.assertRegex(err, PREFIX + re.escape(
                        "ERROR Can't convert VCENTER_FIRST_CHECK_DELAY value to time duration. Defaulting to 10s "
                        f"value={value} {error}\n"))

    def test_http_threads(self):
        """HTTP_THREADS sets the event loops that serve connections; a bad value keeps the default."""
        def threads_serving(value):
            svc = self.service("")
            with open(svc.path(".env"), "w") as f:
                f.write(self.base_env(svc, f"VCENTER_POLLING_SECONDS=1h\nHTTP_THREADS={value}\n"))
            svc.start()
            self.wait_ready(svc)
            # Listening comes before the threads start; an answer comes after they all have.
            subprocess.run(["curl", "-sS", "-k", "-f", "-o", "/dev/null", f"https://127.0.0.1:{svc.port}/"],
                           check=True, timeout=30)
            threads = len(os.listdir(f"/proc/{svc.proc.pid}/task"))
            self.assertEqual(svc.interrupt(), 0)
            return threads, svc.stderr()

        counts = {}
        for value in ("1", "3", "", "0"):
            with self.subTest(value=value):
                counts[value], err = threads_serving(value)
                self.assertNotIn("HTTP_THREADS", err)
        # Everything else the process runs is the same in each start.
        self.assertEqual(counts["3"] - counts["1"], 2)
        self.assertEqual(counts["0"], counts[""])
        self.assertEqual(counts[""] - counts["1"], max(2, os.cpu_count()) - 1)
        for value in ("many", "-2", "1025", "2x"):
            with self.subTest(value=value):
                threads, err = threads_serving(value)
                self.assertEqual(threads, counts[""])
                self.assertRegex(err, PREFIX + re.escape(
                    "ERROR Can't convert HTTP_THREADS value to a thread count. Defaulting to one per processor "
                    f'value={value} allowed="0 to 1024"\n'))

    def test_log_level_and_output(self):
        cases = [
            ("warn", "text", False),
            ("DEBUG", "text", False),
            ("trace", "text", False),
            ("debug", "JSON", True),
        ]
        for level, output, debug_shown in cases:
            with self.subTest(level=level, output=output):
                svc = self.service("")
                with open(svc.path(".env"), "w") as f:
                    f.write(self.base_env(svc, f"LOG_LEVEL={level}\nLOG_OUTPUT={output}\n"))
                out, _ = self.start_and_interrupt(svc)
                out = startup_lines(out)
                if debug_shown:
                    self.assertTrue(out.startswith("time="), out)  # "JSON" is not "json": text form
                    self.assertIn(DEBUG_LINE, out)
                else:
                    self.assertEqual(out, "")

    def test_dotenv_beside_the_executable(self):
        port = harness.free_port()
        binary = self.lone_binary(f"BIND_IP=127.0.0.1\nBIND_PORT={port}\nLOG_LEVEL=debug\n")
        svc = self.service(None, binary=binary, workdir=self.tempdir(), port=port)
        out, err = self.start_and_interrupt(svc)
        lines = err.splitlines()
        self.assertRegex(lines[0], "^" + PREFIX + "INFO File not found, searching in same directory as binary filename=.env$")
        self.assertRegex(lines[1], "^" + PREFIX + "INFO File not found, searching in same directory as binary "
                                   "filename=db.sqlite3$")
        self.assertRegex(err, "\n" + PREFIX + f"INFO Will listen on address ip=127.0.0.1 port={port}\n")
        self.assertIn(DEBUG_LINE, out)

    def test_environment_wins_over_dotenv(self):
        svc = self.service("")
        with open(svc.path(".env"), "w") as f:
            f.write("BIND_IP=127.0.0.1\nBIND_PORT=9000\nLOG_LEVEL=debug\nLOG_OUTPUT=json\n")
        svc.environ.update({"BIND_PORT": str(svc.port), "LOG_OUTPUT": ""})
        out, err = self.start_and_interrupt(svc)
        self.assertIn(f"INFO Will listen on address ip=127.0.0.1 port={svc.port}\n", err)
        # Present with an empty value still counts as present: the file's "json" is not taken.
        self.assertTrue(out.startswith("time="), out)

    def test_listen_host_used_as_given(self):
        # Only the start-up line matters here: whether the listener can use the address is the
        # server's business, so the process is not asked to keep running.
        for host, port in (("0.0.0.0", None), ("::1", "9443")):
            with self.subTest(host=host):
                svc = self.service("")
                port = port or str(svc.port)
                with open(svc.path(".env"), "w") as f:
                    f.write(f"BIND_IP={host}\n" + ("" if port == "9443" else f"BIND_PORT={port}\n"))
                svc.start()
                svc.wait_for("Will listen on address", stream="stderr")
                self.assertIn(f"INFO Will listen on address ip={host} port={port}\n", svc.stderr())

    def test_tls_paths(self):
        binary = self.lone_binary()
        exe_dir = os.path.dirname(binary)
        svc = self.service("", binary=binary, test_cert=False)
        with open(svc.path("mycert.pem"), "w") as f:
            f.write("placeholder")
        with open(svc.path(".env"), "w") as f:
            f.write(self.base_env(svc, "LOG_LEVEL=debug\nTLS_CERT_FILE=mycert.pem\nTLS_KEY_FILE=/nonexistent/key.pem\n"))
        svc.start()
        # The key's directory below the executable does not exist, so the new pair cannot be stored.
        self.assertEqual(svc.wait(timeout=120), 1)
        err = svc.stderr()
        # A set path that exists stays as it is; one that does not goes below the executable.
        self.assertIn(f"INFO File not found, searching in same directory as binary filename=/nonexistent/key.pem\n", err)
        self.assertIn("WARN Specified TLS certificate or private key do not exist certificate=mycert.pem "
                      f"tls-key={exe_dir}/nonexistent/key.pem\n", err)
        self.assertIn("wrote mycert.pem\n", err)
        self.assertRegex(err, PREFIX + f"Failed to open {re.escape(exe_dir)}/nonexistent/key.pem for writing: .*\n$")

    def test_open_vcenter_allow_list_is_warned_about(self):
        for value in ("", None):
            with self.subTest(VCENTER_ALLOWED_HOSTS=value):
                svc = self.service("BIND_IP=127.0.0.1\n")
                svc.environ["BIND_PORT"] = str(svc.port)
                if value is None:
                    del svc.environ["VCENTER_ALLOWED_HOSTS"]
                else:
                    svc.environ["VCENTER_ALLOWED_HOSTS"] = value
                out, _ = self.start_and_interrupt(svc)
                self.assertRegex(out.splitlines()[0], r'^time=\S+ level=WARN source=\S+ msg="vCenter credentials are sent '
                                 r'to whatever host an event names; set VCENTER_ALLOWED_HOSTS to limit them"$')

    def test_no_route_for_the_outbound_address(self):
        needs.require(self, "tool:unshare", "namespaces:user+net", why="a host without routes")
        d = self.tempdir()
        with open(os.path.join(d, ".env"), "w") as f:
            f.write("LOG_LEVEL=debug\n")
        env = {k: v for k, v in os.environ.items() if not k.startswith(("BIND_", "TLS_", "LOG_", "VCENTER_"))}
        env["VCENTER_ALLOWED_HOSTS"] = "127.0.0.1"
        # A fresh network namespace has no route at all, not even through loopback.
        proc = subprocess.run(["unshare", "-rn", self.lone_binary()], cwd=d, env=env,
                              capture_output=True, text=True, timeout=30)
        self.assertEqual(proc.returncode, 1, proc.stderr)
        self.assertRegex(proc.stderr, PREFIX + r"dial udp 8\.8\.8\.8:80: connect: Network is unreachable\n$")
        self.assertEqual(proc.stdout, "")


if __name__ == "__main__":
    unittest.main()
