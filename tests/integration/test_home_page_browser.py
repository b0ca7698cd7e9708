"""The home page in a real browser: Debian's headless Chromium, driven by playwright-core.

The service runs as shipped (TLS on, its self-generated certificate); the browser loads "/" and
the test checks what the style sheet and the script did to the page, and that nothing went wrong
on the way (no console errors, every asset answered 200).
"""
import json
import os
import shutil
import subprocess
import unittest

import harness

BUILD_DIR = os.environ.get("VMLEDGER_BUILD_DIR", os.path.join(harness.SOURCE_DIR, "build"))
# playwright-core is one of the asset packages, which the build installs here.
NODE_MODULES = os.path.join(BUILD_DIR, "assets", "npm", "node_modules")
DRIVER = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "browser", "home_page.cjs")


class HomePageInBrowser(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        for tool in ("node", "chromium"):
            if shutil.which(tool) is None:
                raise AssertionError(f"{tool} is missing (scripts/install-deps.sh installs it)")
        if not os.path.isdir(os.path.join(NODE_MODULES, "playwright-core")):
            raise AssertionError(f"playwright-core is not installed in {NODE_MODULES}")
        port = harness.free_port()
        # One service for the class: it generates its certificate on the first start.
        cls.service = harness.Service(
            port=port, env_file=f"BIND_IP=127.0.0.1\nBIND_PORT={port}\nLOG_LEVEL=debug\n")
        try:
            cls.service.start_serving()
        except BaseException:
            cls.service.cleanup()
            raise

    @classmethod
    def tearDownClass(cls):
        cls.service.cleanup()

    def load(self, path):
        env = dict(os.environ, NODE_PATH=NODE_MODULES)
        run = subprocess.run(
            ["node", DRIVER, f"https://127.0.0.1:{self.service.port}{path}",
             *([os.environ["VMLEDGER_SCREENSHOT"]] if os.environ.get("VMLEDGER_SCREENSHOT") else [])],
            env=env, capture_output=True, text=True, timeout=120)
        self.assertEqual(run.returncode, 0, f"driver failed:\n{run.stderr}\nservice:\n{self.service.stdout()}")
        return json.loads(run.stdout)

    def test_heading_is_styled_by_the_sheet_and_htmx_is_loaded(self):
        page = self.load("/")
        self.assertEqual(page["status"], 200)
        self.assertEqual(page["title"], "Test Page")
        self.assertEqual(page["heading"], "Build Information")
        # Browser defaults would give 32px; 48px and 700 come from text-5xl and font-bold (the
        # base reset sets headings to inherit, so the weight is the sheet's too).
        self.assertEqual(page["fontSize"], "48px")
        self.assertEqual(page["fontWeight"], "700")
        self.assertRegex(page["headingRuleSheet"] or "", r"^/assets/css/output@.+\.css$")
        self.assertEqual(page["htmxVersion"], "2.0.2")
        self.assertEqual(page["consoleErrors"], [])
        self.assertEqual(page["responses"].get(page["headingRuleSheet"]), 200)
        self.assertEqual(page["responses"].get("/assets/js/user@example.com"), 200)

    def test_any_other_path_shows_the_same_page(self):
        page = self.load("/anything/else?x=1")
        self.assertEqual((page["status"], page["heading"], page["fontSize"], page["htmxVersion"]),
                         (200, "Build Information", "48px", "2.0.2"))
        self.assertEqual(page["consoleErrors"], [])


if __name__ == "__main__":
    unittest.main()
