"""The build step that records the source revision (version/revision.cmake), run on scratch
git repositories: it must follow the checkout, and leave its output alone while nothing changed
so that a rebuild compiles nothing."""
import os
import re
import shutil
import subprocess
import tempfile
import unittest

import needs  # beside the test runner, tests/integration/run_unittest.py

SOURCE_DIR = os.environ.get("VMLEDGER_SOURCE_DIR", os.path.join(os.path.dirname(__file__), "..", ".."))
SCRIPT = os.path.join(SOURCE_DIR, "version", "revision.cmake")
GIT = shutil.which("git")


class RevisionScript(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="vmledger-revision-")
        self.addCleanup(shutil.rmtree, self.dir, True)
        self.output = os.path.join(self.dir, "out", "revision.cpp")
        os.makedirs(os.path.dirname(self.output))
        self.repo = os.path.join(self.dir, "repo")
        os.makedirs(self.repo)

    def git(self, *args):
        env = dict(os.environ, GIT_AUTHOR_NAME="t", GIT_AUTHOR_EMAIL="t@t", GIT_COMMITTER_NAME="t",
                   GIT_COMMITTER_EMAIL="t@t")
        return subprocess.run([GIT, "-C", self.repo, *args], env=env, check=True,
                              capture_output=True, text=True).stdout.strip()

    def commit(self, n):
        with open(os.path.join(self.repo, "f"), "w") as f:
            f.write(str(n))
        self.git("add", "f")
        self.git("commit", "-q", "-m", f"c{n}")
        return self.git("rev-parse", "HEAD")

    def run_script(self, source_dir=None, git=None, environ=None):
        env = {k: v for k, v in os.environ.items() if k != "SOURCE_DATE_EPOCH"}
        env.update(environ or {})
        subprocess.run(["cmake", f"-DGIT={GIT if git is None else git}",
                        f"-DSOURCE_DIR={source_dir or self.repo}", f"-DOUTPUT={self.output}",
                        "-P", SCRIPT], env=env, check=True, capture_output=True)
        with open(self.output) as f:
            text = f.read()
        values = dict(re.findall(r'std::string_view (\w+) = "([^"]*)";', text))
        return values, os.stat(self.output).st_mtime_ns

    def test_follows_the_checkout_and_rewrites_only_on_change(self):
        needs.require(self, "tool:git")
        self.git("init", "-q")
        first = self.commit(1)
        values, written = self.run_script()
        self.assertEqual(values["SHA1Ver"], first)
        self.assertRegex(values["SHA1Ver"], r"^[0-9a-f]{40}$")
        self.assertRegex(values["BuildTime"], r"^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ$")

        again, rewritten = self.run_script()
        self.assertEqual((again, rewritten), (values, written))

        second = self.commit(2)
        values, _ = self.run_script()
        self.assertEqual(values["SHA1Ver"], second)

        self.git("checkout", "-q", first)
        values, _ = self.run_script()
        self.assertEqual(values["SHA1Ver"], first)

    def test_outside_a_checkout_the_revision_is_empty(self):
        for git in ([GIT] if GIT else []) + [""]:
            with self.subTest(git=git):
                values, _ = self.run_script(git=git)
                self.assertEqual(values["SHA1Ver"], "")

    def test_source_date_epoch_fixes_the_build_time(self):
        values, _ = self.run_script(git="", environ={"SOURCE_DATE_EPOCH": "1766212769"})
        self.assertEqual(values["BuildTime"], "2025-12-20T06:39:29Z")


if __name__ == "__main__":
    unittest.main()
