"""vmledger --version and --help print and exit 0 before anything else runs: in an empty
directory, without a .env, they create no file and touch no database; an argument the command
line does not take ends the program with status 2. Without arguments the service starts (every
other test runs it that way)."""
import os
import re
import subprocess
import tempfile
import unittest

import harness


def run(*args):
    with tempfile.TemporaryDirectory() as d:
        done = subprocess.run([harness.BIN, *args], cwd=d, capture_output=True, text=True, timeout=30,
                              env={"PATH": os.environ.get("PATH", "/usr/bin:/bin")})
        return done, sorted(os.listdir(d))


def exe_dir_entries():
    return sorted(os.listdir(os.path.dirname(os.path.abspath(harness.BIN))))


class CommandLine(unittest.TestCase):
    def test_version(self):
        before = exe_dir_entries()
        done, left = run("--version")
        self.assertEqual((done.returncode, done.stderr, left), (0, "", []))
        self.assertRegex(done.stdout, r"^vmledger \S+\ncommit ([0-9a-f]{40}|unknown)\n"
                                      r"built \d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ\ncompiler (g|clang)\+\+ \S+ / \S+ \S+\n$")
        self.assertEqual(exe_dir_entries(), before)  # no database beside the binary either

    def test_help(self):
        for flag in ("--help", "-h"):
            with self.subTest(flag):
                done, left = run(flag)
                self.assertEqual((done.returncode, done.stderr, left), (0, "", []))
                self.assertTrue(done.stdout.startswith("usage: vmledger [--version | --help]\n"), done.stdout)
                # Every variable .env.example documents is listed.
                with open(os.path.join(harness.SOURCE_DIR, ".env.example")) as f:
                    documented = set(re.findall(r"^#?([A-Z][A-Z_]+)=", f.read(), re.M))
                # A setting's line starts with its names, two blanks in.
                listed = {name for line in done.stdout.splitlines() if re.match(r"  [A-Z]", line)
                          for name in re.findall(r"[A-Z][A-Z_]+", line.split("  ")[1])}
                self.assertTrue(documented)
                self.assertEqual(sorted(documented - listed), [])

    def test_unknown_arguments(self):
        for args in (["--verbose"], ["serve"], ["--version", "--help"]):
            with self.subTest(args=args):
                done, left = run(*args)
                self.assertEqual((done.returncode, done.stdout, left), (2, "", []))
                self.assertEqual(done.stderr, f"vmledger: unknown arguments: {' '.join(args)}\n"
                                              "usage: vmledger [--version | --help]\n")


if __name__ == "__main__":
    unittest.main()
