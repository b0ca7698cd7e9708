"""VCENTER_CA_FILE against the vSphere API simulator serving a certificate from a CA of the test's
own: the check's login is verified with the CA's file, refused with the system's roots and with
another CA's file; a file that cannot be used stops start-up with status 1."""
import os
import re
import shutil
import subprocess
import tempfile
import time
import unittest

import harness
import vcsim
from test_vm_check import post_event, records, start_service

CREDENTIALS = {"VCENTER_USERNAME": "checker", "VCENTER_PASSWORD": "s3cret"}
LOGIN_LINES = ("successfully connected to vCenter", "Unable to connect to vCenter")


def openssl(*args, cwd):
    subprocess.run(["openssl", *args], cwd=cwd, check=True, capture_output=True, timeout=60)


def make_ca(d, name):
    openssl("req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "2", "-subj", f"/CN={name}",
            "-addext", "basicConstraints=critical,CA:TRUE", "-addext", "keyUsage=critical,keyCertSign",
            "-keyout", f"{name}.key", "-out", f"{name}.pem", cwd=d)


class CaFileAgainstTheSimulator(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.dir = tempfile.mkdtemp(prefix="vmledger-ca-")
        make_ca(cls.dir, "test-ca")
        make_ca(cls.dir, "other-ca")
        # The simulator's certificate, issued by test-ca for the loopback address it serves on.
        openssl("req", "-newkey", "rsa:2048", "-nodes", "-subj", "/CN=127.0.0.1", "-keyout", "vcenter.key",
                "-out", "vcenter.csr", cwd=cls.dir)
        with open(os.path.join(cls.dir, "san.ext"), "w") as f:
            f.write("subjectAltName=IP:127.0.0.1,DNS:localhost\nextendedKeyUsage=serverAuth\n")
        openssl("x509", "-req", "-in", "vcenter.csr", "-CA", "test-ca.pem", "-CAkey", "test-ca.key",
                "-CAcreateserial", "-days", "2", "-extfile", "san.ext", "-out", "vcenter.pem", cwd=cls.dir)
        cls.peer = vcsim.Peer("-username", "checker", "-password", "s3cret",
                              "-cert", os.path.join(cls.dir, "vcenter.pem"),
                              "-key", os.path.join(cls.dir, "vcenter.key")).start()
        assert cls.peer.url.startswith("https://127.0.0.1:"), cls.peer.url

    @classmethod
    def tearDownClass(cls):
        cls.peer.stop()
        shutil.rmtree(cls.dir, ignore_errors=True)

    def first_login(self, env):
        """The first check's login line: connected, or the ERROR with its cause."""
        service = start_service({**CREDENTIALS, **env})
        self.addCleanup(service.cleanup)
        post_event(service, "ce-ca", self.peer.url, self.peer.vm("one_disk")["value"], "db01", "2024-09-13T10:00:00Z")
        deadline = time.monotonic() + 60
        while time.monotonic() < deadline:
            found = [r for r in records(service) if r["msg"] in LOGIN_LINES]
            if found:
                return found[0]
            if service.proc.poll() is not None:
                break
            time.sleep(0.1)
        raise AssertionError(f"no login seen (exit={service.proc.poll()})\n{service.stdout()}")

    def test_verified_with_the_ca_file(self):
        line = self.first_login({"VCENTER_CA_FILE": os.path.join(self.dir, "test-ca.pem")})
        self.assertEqual(line["msg"], "successfully connected to vCenter", line)

    def test_refused_with_the_system_roots(self):
        line = self.first_login({})
        self.assertEqual(line["msg"], "Unable to connect to vCenter", line)
        self.assertIn("SSL certificate problem", line["error"])

    def test_refused_with_another_ca(self):
        line = self.first_login({"VCENTER_CA_FILE": os.path.join(self.dir, "other-ca.pem")})
        self.assertEqual(line["msg"], "Unable to connect to vCenter", line)
        self.assertIn("SSL certificate problem", line["error"])


class CaFileSetting(unittest.TestCase):
    def test_unusable_files_stop_start_up(self):
        d = tempfile.mkdtemp(prefix="vmledger-ca-")
        self.addCleanup(shutil.rmtree, d, ignore_errors=True)
        openssl("genpkey", "-algorithm", "ed25519", "-out", "key-only.pem", cwd=d)
        with open(os.path.join(d, "garbage.pem"), "w") as f:
            f.write("not a certificate\n")
        unreadable = os.path.join(d, "missing.pem")
        cases = [
            (unreadable, "No such file or directory"),
            (os.path.join(d, "garbage.pem"), "no PEM certificate could be read"),
            (os.path.join(d, "key-only.pem"), "no PEM certificate could be read"),
            (d, "no PEM certificate could be read"),  # a directory
        ]
        for path, reason in cases:
            with self.subTest(path=os.path.basename(path)):
                port = harness.free_port()
                svc = harness.Service(port=port, env_file=f"BIND_IP=127.0.0.1\nBIND_PORT={port}\n"
                                                          f"BIND_DISABLE_TLS=true\nVCENTER_CA_FILE={path}\n",
                                      test_cert=True)
                self.addCleanup(svc.cleanup)
                svc.start()
                self.assertEqual(svc.wait(timeout=60), 1)
                self.assertRegex(svc.stdout(), r'(^|\n)time=\S+ level=ERROR source=main\.cpp:\d+ '
                                 r'msg="Invalid vCenter CA file" variable=VCENTER_CA_FILE '
                                 r'error="unable to use VCENTER_CA_FILE ' + re.escape(path) + ': '
                                 + re.escape(reason) + r'[^"]*"\n$')


if __name__ == "__main__":
    unittest.main()
