"""A build with a release version serves both pages styled: a scratch build of this source tree
with a third version text (neither "dev" nor "0.0.1") embeds the compact sheets under that
version's names, which the home page and the ledger link, and serves them with the style-sheet
type and the release cache policy. The scratch tree stays below the build tree, so a later run
rebuilds only what changed."""
import os
import re
import subprocess
import unittest
import urllib.request

import harness
from test_http import LISTING

BUILD_DIR = os.environ.get("VMLEDGER_BUILD_DIR", os.path.join(harness.SOURCE_DIR, "build"))
SCRATCH = os.path.join(BUILD_DIR, "scratch-version")
VERSION = "1.0.0-rc.1+build.7"
RELEASE_POLICY = "public, max-age=31536000"


def build_scratch():
    configure = ["cmake", "-S", harness.SOURCE_DIR, "-B", SCRATCH, "-G", "Ninja", "-DCMAKE_BUILD_TYPE=Release",
                 f"-DVMLEDGER_VERSION={VERSION}", "-DVMLEDGER_BUILD_TESTS=OFF", "-DVMLEDGER_BUILD_BENCH=OFF"]
    for step in (configure, ["cmake", "--build", SCRATCH, "--target", "vmledger", "-j", "4"]):
        done = subprocess.run(step, capture_output=True, text=True, timeout=1500)
        if done.returncode != 0:
            raise AssertionError(f"{' '.join(step)} failed:\n{done.stdout[-5000:]}\n{done.stderr[-5000:]}")
    return os.path.join(SCRATCH, "vmledger")


def get(port, path):
    with urllib.request.urlopen(f"http://127.0.0.1:{port}{path}", timeout=30) as resp:
        return resp.status, {k.lower(): v for k, v in resp.headers.items()}, resp.read()


class VersionedSheets(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        binary = build_scratch()
        port = harness.free_port()
        cls.svc = harness.Service(port=port, binary=binary, test_cert=True,
                                  env_file=f"BIND_IP=127.0.0.1\nBIND_PORT={port}\nBIND_DISABLE_TLS=true\n"
                                           "VCENTER_POLLING_SECONDS=1h\n")
        cls.svc.start_serving()

    @classmethod
    def tearDownClass(cls):
        cls.svc.cleanup()

    def test_each_page_links_a_sheet_that_is_served(self):
        _, _, compact_home = get(self.svc.port, "/assets/css/output@0.0.1.css")
        _, _, compact_ledger = get(self.svc.port, "/assets/css/ledger@0.0.1.css")
        for page, sheet, compact in (("/", "output", compact_home), ("/ledger", "ledger", compact_ledger)):
            with self.subTest(page=page):
                status, _, html = get(self.svc.port, page)
                self.assertEqual(status, 200)
                links = re.findall(r'<link href="([^"]+)" rel="stylesheet">', html.decode())
                self.assertEqual(links, [f"/assets/css/{sheet}@{VERSION}.css"])
                status, headers, body = get(self.svc.port, links[0])
                self.assertEqual(status, 200)
                self.assertEqual(headers["content-type"], "text/css; charset=utf-8")
                self.assertEqual(headers["cache-control"], RELEASE_POLICY)
                self.assertEqual(body, compact)
                self.assertGreater(len(body), 1000)

    def test_listing_adds_the_versioned_sheets(self):
        entries = sorted(["ledger@0.0.1.css", "ledger@dev.css", "output@0.0.1.css", "output@dev.css",
                          f"ledger@{VERSION}.css", f"output@{VERSION}.css"])
        status, _, body = get(self.svc.port, "/assets/css/")
        self.assertEqual(status, 200)
        self.assertEqual(body.decode(), LISTING.format("".join(f'<a href="{e}">{e}</a>\n' for e in entries)))


if __name__ == "__main__":
    unittest.main()
