"""The alerting rules shipped with the package: promtool checks them and runs their unit tests
(tests/alerts), and every series they read is one the service exports."""
import os
import re
import shutil
import subprocess
import unittest

import harness
import httpfixture
import scrape

RULES = os.path.join(harness.SOURCE_DIR, "packaging", "vmledger.rules.yml")
RULE_TESTS = os.path.join(harness.SOURCE_DIR, "tests", "alerts", "vmledger.rules.test.yml")
# Series of Prometheus itself, not of the service.
PROMETHEUS_SERIES = {"up"}


def promtool(*args):
    if shutil.which("promtool") is None:
        raise AssertionError("promtool is missing (scripts/install-deps.sh installs prometheus)")
    return subprocess.run(["promtool", *args], capture_output=True, text=True, timeout=120)


def series_names(text):
    """Names that look like vmledger's or Prometheus's series in a rules or rule-test file."""
    return set(re.findall(r"\b(vmledger_[a-z_]+|up)\{", text))


class AlertRules(unittest.TestCase):
    def test_promtool_checks_the_rules(self):
        done = promtool("check", "rules", RULES)
        self.assertEqual(done.returncode, 0, done.stdout + done.stderr)
        self.assertIn("SUCCESS: 5 rules found", done.stdout)

    def test_promtool_runs_the_rule_tests(self):
        done = promtool("test", "rules", RULE_TESTS)
        self.assertEqual(done.returncode, 0, done.stdout + done.stderr)
        self.assertIn("SUCCESS", done.stdout)

    def test_rules_read_only_series_the_service_exports(self):
        svc = httpfixture.start("VCENTER_POLLING_SECONDS=1h\n")
        self.addCleanup(svc.cleanup)
        status, _, body = scrape.get(svc.port, "/metrics")
        self.assertEqual(status, 200)
        exported = {re.split(r"[{ ]", line, maxsplit=1)[0] for line in body.splitlines() if line and line[0] != "#"}
        for path in (RULES, RULE_TESTS):
            with open(path) as f:
                names = series_names(f.read())
            with self.subTest(path=os.path.basename(path)):
                self.assertTrue(names - PROMETHEUS_SERIES)
                self.assertEqual(sorted(names - PROMETHEUS_SERIES - exported), [])


if __name__ == "__main__":
    unittest.main()
