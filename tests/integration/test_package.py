"""The Debian package: built by CPack from this build tree, its contents and control data
checked, its unit verified by systemd-analyze, lintian run on it, and its binary run from the
extracted tree the way the unit runs it, with the maintainer scripts acting on a sandbox."""
import json
import os
import shutil
import subprocess
import tempfile
import unittest

import harness
import needs

BUILD_DIR = os.environ.get("VMLEDGER_BUILD_DIR", os.path.join(harness.SOURCE_DIR, "build"))
HERE = os.path.dirname(os.path.abspath(__file__))

CONTENTS = {
    "./etc/vmledger/vmledger.env": "-rw-r-----",
    "./lib/systemd/system/vmledger.service": "-rw-r--r--",
    "./usr/bin/vmledger": "-rwxr-xr-x",
    "./usr/share/doc/vmledger/README.md": "-rw-r--r--",
    "./usr/share/doc/vmledger/changelog.gz": "-rw-r--r--",
    "./usr/share/doc/vmledger/copyright": "-rw-r--r--",
    "./usr/share/vmledger/vmledger.rules.yml": "-rw-r--r--",
}

# The sandbox's network: a namespace whose only non-loopback address (on one end of a veth pair)
# is where its default route leaves, so the service's outbound address is that one.
SANDBOX_ADDRESS = "198.51.100.7"
SANDBOX_NETWORK = (f"ip link set lo up && ip link add vml0 type veth peer name vml1 && "
                   f"ip addr add {SANDBOX_ADDRESS}/24 dev vml0 && ip link set vml0 up && ip link set vml1 up && "
                   f"ip route add default via 198.51.100.1 dev vml0")


def run(*args, **kw):
    return subprocess.run(list(args), capture_output=True, text=True, timeout=300, **kw)


class Package(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.work = tempfile.mkdtemp(prefix="vmledger-deb-")
        built = run("cpack", "-G", "DEB", "-B", cls.work, cwd=BUILD_DIR)
        assert built.returncode == 0, built.stdout + built.stderr
        debs = [f for f in os.listdir(cls.work) if f.endswith(".deb")]
        assert len(debs) == 1, debs
        cls.deb = os.path.join(cls.work, debs[0])
        cls.root = os.path.join(cls.work, "root")
        assert run("dpkg-deb", "-R", cls.deb, cls.root).returncode == 0  # files and DEBIAN/

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.work, ignore_errors=True)

    def test_contents_and_control(self):
        listing = run("dpkg-deb", "-c", self.deb).stdout.splitlines()
        files = {}
        for line in listing:
            mode, owner, *_, path = line.split()
            self.assertEqual(owner, "root/root", line)
            if not mode.startswith("d"):
                files[path] = mode
        self.assertEqual(files, CONTENTS)

        fields = {k: run("dpkg-deb", "-f", self.deb, k).stdout.strip() for k in ("Package", "Version", "Depends")}
        self.assertEqual(fields["Package"], "vmledger")
        for dependency in ("adduser", "libc6", "libssl3", "libsqlite3-0", "libcurl4"):
            self.assertIn(dependency, fields["Depends"])
        control = os.path.join(self.root, "DEBIAN")
        with open(os.path.join(control, "conffiles")) as f:
            self.assertEqual(f.read().split(), ["/etc/vmledger/vmledger.env"])
        for script in ("postinst", "prerm", "postrm"):
            path = os.path.join(control, script)
            self.assertEqual(os.stat(path).st_mode & 0o777, 0o755, script)
            self.assertEqual(run("sh", "-n", path).returncode, 0, script)
        # The packaged configuration is the package's own, and the binary is stripped.
        with open(os.path.join(harness.SOURCE_DIR, "packaging", "vmledger.env")) as want, \
                open(os.path.join(self.root, "etc", "vmledger", "vmledger.env")) as got:
            packaged = got.read()
            self.assertEqual(packaged, want.read())
        # It sets nothing: BIND_IP stays unset (the outbound address) and the allow-list an example.
        active = [line for line in packaged.splitlines() if line.strip() and not line.lstrip().startswith("#")]
        self.assertEqual(active, [])
        self.assertIn("\n#VCENTER_ALLOWED_HOSTS=", packaged)
        sections = run("readelf", "-S", os.path.join(self.root, "usr", "bin", "vmledger")).stdout
        self.assertFalse(".debug_info" in sections, "the packaged binary is not stripped")

    def test_unit(self):
        with open(os.path.join(self.root, "lib", "systemd", "system", "vmledger.service")) as f:
            unit = f.read()
        settings = dict(line.split("=", 1) for line in unit.splitlines() if "=" in line and not line.startswith("#"))
        self.assertEqual(settings["KillSignal"], "SIGINT")
        self.assertGreater(int(settings["TimeoutStopSec"]), 10 + 12)  # HTTP shutdown + the check's
        self.assertEqual(settings["Restart"], "on-failure")
        self.assertEqual((settings["User"], settings["WorkingDirectory"], settings["StateDirectory"]),
                         ("vmledger", "/var/lib/vmledger", "vmledger"))
        self.assertEqual((settings["ProtectSystem"], settings["NoNewPrivileges"]), ("strict", "yes"))
        # systemd-analyze checks that the command exists: point it at the extracted binary.
        unit_dir = os.path.join(self.work, "unit")
        os.makedirs(unit_dir, exist_ok=True)
        with open(os.path.join(unit_dir, "vmledger.service"), "w") as f:
            f.write(unit.replace("ExecStart=/usr/bin/vmledger",
                                 "ExecStart=" + os.path.join(self.root, "usr", "bin", "vmledger")))
        verify = run("systemd-analyze", "verify", os.path.join(unit_dir, "vmledger.service"))
        self.assertEqual((verify.returncode, verify.stdout + verify.stderr), (0, ""))

    def test_lintian_finds_no_error(self):
        lint = run("lintian", "--tag-display-limit", "0", self.deb)
        errors = [line for line in lint.stdout.splitlines() if line.startswith("E:")]
        self.assertEqual(errors, [], lint.stdout)
        self.assertIn(lint.returncode, (0, 2), lint.stdout + lint.stderr)  # 2: warnings only

    def test_runs_as_the_unit_runs_it_and_data_stays_until_purge(self):
        needs.require(self, "root", "tool:unshare", "tool:setpriv", "tool:ip", "namespaces:mount+net",
                      why="the maintainer scripts act on a sandbox in private mount and network namespaces")
        scratch = os.path.join(self.work, "sandbox")
        os.makedirs(scratch)
        port = harness.free_port()
        lifecycle = [os.path.join(HERE, "package_lifecycle.py"), self.root, scratch, str(port), SANDBOX_ADDRESS]
        done = run("unshare", "-m", "-n", "sh", "-c", SANDBOX_NETWORK + ' && exec python3 "$@"', "sh", *lifecycle)
        self.assertEqual(done.returncode, 0, done.stdout + done.stderr)
        seen = json.loads(done.stdout)

        install = seen["install"]
        self.assertEqual(install["rc"], 0, install["stderr"])
        for word in ("error", "warning", "fail"):
            self.assertNotIn(word, install["stderr"].lower())
        self.assertTrue(install["enabled"], "the unit is enabled on installation")
        self.assertRegex(install["user"], r"^vmledger:x:\d+:\d+:vmledger service[,]*:/var/lib/vmledger:/usr/sbin/nologin$")
        self.assertEqual(install["state"], {"owner": "vmledger", "mode": "0o750", "entries": [".env"],
                                            "env_link": "/etc/vmledger/vmledger.env"})
        self.assertEqual(seen["conffile"], {"group": "vmledger", "mode": "0o640"})

        self.assertEqual(seen["pre"], [0])  # the unit's ExecStartPre: the database file
        served = seen["served"]
        self.assertEqual(served.get("healthz"), [200, "ok\n"], served["log"])
        self.assertEqual(served.get("readyz"), [200, "ok\n"], served["log"])
        self.assertEqual(served["exit"], 0, served["log"])  # SIGINT: the orderly shutdown
        self.assertIn("shutting down", served["log"])
        # The configuration came through the link (it leaves BIND_IP unset: the outbound address,
        # which the probes above reached), and the state the service writes landed in its working
        # directory.
        self.assertIn(f"Will listen on address ip={SANDBOX_ADDRESS} port={port}", served["log"])
        self.assertEqual(served["state"]["entries"],
                         [".env", "cert.pem", "db.sqlite3", "db.sqlite3-shm", "db.sqlite3-wal", "privkey.pem"])

        self.assertEqual(served.get("stored"), 200, served["log"])

        # The event stored and the edited conffile, both intact through the upgrade and the removal.
        edited = seen["edited"]
        self.assertEqual(edited["events"], ["ce-kept"])
        self.assertTrue(edited["conffile"].endswith("\nLOG_LEVEL=debug\n"), edited["conffile"])
        self.assertEqual(seen["upgrade"], [0, 0, 0])
        self.assertEqual(seen["after_upgrade"]["entries"], served["state"]["entries"])
        self.assertEqual(seen["kept_after_upgrade"], edited, "the upgrade keeps the data and the edited conffile")
        self.assertEqual(seen["remove"], [0, 0])
        self.assertEqual(seen["after_remove"]["entries"], served["state"]["entries"], "removal keeps the data")
        self.assertEqual(seen["kept_after_remove"], edited, "removal keeps the data and the edited conffile")
        self.assertEqual(seen["purge"], 0)
        self.assertIsNone(seen["after_purge"], "purge removes the state directory")
        self.assertIsNone(seen["kept_after_purge"]["events"], "purge removes the database")
        self.assertFalse(seen["enabled_after_purge"])


if __name__ == "__main__":
    unittest.main()
