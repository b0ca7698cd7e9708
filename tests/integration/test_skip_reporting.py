"""How skips reach the CI: run_unittest.py turns a skip into CTest's skip status (77) without
hiding a failure, and scripts/check-skips.py refuses every skip except one whose named needs
this machine really lacks."""
import os
import subprocess
import sys
import tempfile
import textwrap
import unittest
from xml.sax.saxutils import escape

import harness

HERE = os.path.dirname(os.path.abspath(__file__))
RUNNER = os.path.join(HERE, "run_unittest.py")
CHECKER = os.path.join(harness.SOURCE_DIR, "scripts", "check-skips.py")
ABSENT_TOOL = "tool:vmledger-no-such-tool"


class Runner(unittest.TestCase):
    def run_module(self, body):
        with tempfile.TemporaryDirectory() as d:
            with open(os.path.join(d, "test_sample.py"), "w") as f:
                f.write("import unittest\n\n\nclass Sample(unittest.TestCase):\n" + textwrap.indent(body, "    "))
            return subprocess.run([sys.executable, RUNNER, "test_sample.py"], cwd=d, capture_output=True,
                                  text=True, timeout=60)

    def test_exit_status_by_outcome(self):
        passes = "def test_a(self):\n    pass\n"
        skips = "def test_b(self):\n    self.skipTest('needs: root (why)')\n"
        fails = "def test_c(self):\n    self.fail('broken')\n"
        cases = [("a pass", passes, 0), ("a pass and a skip", passes + skips, 77),
                 ("a failure beside a skip", fails + skips, 1), ("only a failure", fails, 1),
                 ("no test at all", "pass\n", 1)]
        for name, body, status in cases:
            with self.subTest(name):
                done = self.run_module(body)
                self.assertEqual(done.returncode, status, done.stdout + done.stderr)
                if "skipTest" in body:
                    self.assertIn("SKIPPED test_sample.Sample.test_b: needs: root (why)\n", done.stdout)


class Checker(unittest.TestCase):
    def check(self, cases):
        """Runs the checker on a report of the skipped tests `cases` ({name: output}) beside one
        that passed; returns (status, standard error)."""
        items = "".join(
            f'<testcase name="{name}" status="notrun"><skipped message="SKIP_RETURN_CODE=77"/>'
            f"<system-out>{escape(out)}</system-out></testcase>" for name, out in cases.items())
        report = ('<?xml version="1.0" encoding="UTF-8"?><testsuite name="t" tests="1">'
                  '<testcase name="passed" status="run"><system-out>SKIPPED but not really</system-out></testcase>'
                  f"{items}</testsuite>")
        with tempfile.NamedTemporaryFile("w", suffix=".xml") as f:
            f.write(report)
            f.flush()
            done = subprocess.run([sys.executable, CHECKER, f.name], capture_output=True, text=True, timeout=60)
        return done.returncode, done.stderr

    def test_skips_allowed_only_for_what_the_machine_lacks(self):
        has_root = os.geteuid() == 0
        cases = [
            ("nothing skipped", {}, 0),
            ("a tool that is missing", {"t": f"SKIPPED m.C.t: needs: {ABSENT_TOOL} (why)\n"}, 0),
            ("a tool that is here", {"t": "SKIPPED m.C.t: needs: tool:sh\n"}, 1),
            ("one of two needs here", {"t": f"SKIPPED m.C.t: needs: {ABSENT_TOOL}, tool:sh\n"}, 1),
            ("no need named", {"t": "SKIPPED m.C.t: cannot run here\n"}, 1),
            ("an unknown need", {"t": "SKIPPED m.C.t: needs: luck\n"}, 1),
            ("a GoogleTest skip", {"t": f"[  SKIPPED ] A.B\nneeds: {ABSENT_TOOL}\n"}, 0),
            ("root", {"t": "SKIPPED m.C.t: needs: root\n"}, 1 if has_root else 0),
            ("an allowed and a refused test", {"a": f"needs: {ABSENT_TOOL}", "b": "needs: tool:sh"}, 1),
        ]
        for name, skipped, status in cases:
            with self.subTest(name):
                code, err = self.check(skipped)
                self.assertEqual(code, status, err)
                for test in skipped:
                    self.assertRegex(err, rf"(?m)^(skip allowed|SKIP NOT ALLOWED): {test}: ")
                self.assertNotIn("passed", err)


if __name__ == "__main__":
    unittest.main()
