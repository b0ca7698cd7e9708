"""The home page over HTTPS with curl: its exact bytes, its content type, and the paths it takes."""
import os
import re
import shutil
import subprocess
import tempfile
import unittest

import harness

# The page with its four variable places as groups: style-sheet version, build time, revision,
# runtime version. Everything else is matched byte for byte.
PAGE = re.compile(re.escape(
    '<!doctype html><html lang="en"><head><meta charset="UTF-8"><meta name="viewport" '
    'content="width=device-width, initial-scale=1.0"><meta name="description" content="Hello '
    'world"><title>Test Page</title><script src="/assets/js/user@example.com"></script><link '
    'href="/assets/css/output@\0.css" rel="stylesheet"></head><body class="flex flex-col '
    'min-h-screen"><main class="flex-grow"><div><h1 class="text-5xl font-bold">Build '
    'Information</h1><p class="mt-4"><strong>Build Time:</strong> \0</p><p '
    'class="mt-4"><strong>SHA1 Version:</strong> \0</p><p class="mt-4"><strong>C++ Runtime '
    'Version:</strong> \0</p></div></main></body><footer class="fixed p-1 bottom-0 bg-gray-100 '
    'w-full border-t"><div class="rounded-lg p-4 text-xs italic text-gray-700 '
    'text-center">&copy; vmledger authors</div></footer></html>').replace("\0", "([^<]*)"))


def source_head():
    if shutil.which("git") is None:
        return ""
    run = subprocess.run(["git", "-C", harness.SOURCE_DIR, "rev-parse", "HEAD"],
                         capture_output=True, text=True)
    return run.stdout.strip() if run.returncode == 0 else ""


class HomePage(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        port = harness.free_port()
        cls.service = harness.Service(
            port=port, env_file=f"BIND_IP=127.0.0.1\nBIND_PORT={port}\nLOG_LEVEL=debug\n", test_cert=True)
        try:
            cls.service.start_serving()
        except BaseException:
            cls.service.cleanup()
            raise

    @classmethod
    def tearDownClass(cls):
        cls.service.cleanup()

    def fetch(self, path, method="GET"):
        with tempfile.TemporaryDirectory() as tmp:
            headers, body = os.path.join(tmp, "headers"), os.path.join(tmp, "body")
            run = subprocess.run(
                ["curl", "--silent", "--show-error", "--insecure", "--request", method,
                 "--dump-header", headers, "--output", body, "--write-out", "%{http_code}",
                 f"https://127.0.0.1:{self.service.port}{path}"],
                capture_output=True, text=True, timeout=30)
            self.assertEqual(run.returncode, 0, run.stderr)
            with open(headers) as f:
                fields = {}
                for line in f.read().splitlines()[1:]:
                    if ":" in line:
                        name, value = line.split(":", 1)
                        fields[name.strip().lower()] = value.strip()
            with open(body, "rb") as f:
                return int(run.stdout), fields, f.read()

    def test_page_bytes_and_build_values(self):
        status, headers, body = self.fetch("/")
        self.assertEqual(status, 200)
        self.assertEqual(headers.get("content-type"), "text/html; charset=utf-8")
        self.assertEqual(headers.get("content-length"), str(len(body)))
        page = body.decode("utf-8")
        self.assertNotIn("\n", page)
        match = PAGE.fullmatch(page)
        self.assertIsNotNone(match, page)
        style_version, build_time, revision, runtime = match.groups()
        self.assertTrue(style_version)
        self.assertRegex(build_time, r"^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ$")
        self.assertEqual(revision, source_head())
        self.assertRegex(runtime, r"^(g\+\+|clang\+\+) \d+\.\d+\.\d+ / lib")
        # The linked sheet is one the service serves.
        status, headers, _ = self.fetch(f"/assets/css/output@{style_version}.css")
        if style_version in ("dev", "0.0.1"):
            self.assertEqual(status, 200)
            self.assertEqual(headers.get("content-type"), "text/css; charset=utf-8")

    def test_every_path_outside_the_routes_gets_the_page(self):
        _, _, home = self.fetch("/")
        for method, path in [("GET", "/anything"), ("POST", "/anything"), ("GET", "/a/b/c?x=<y>"),
                             ("PUT", "/"), ("POST", "/api/event/vm/create/"), ("GET", "/assetsx")]:
            with self.subTest(method=method, path=path):
                status, headers, body = self.fetch(path, method)
                self.assertEqual((status, headers.get("content-type"), body),
                                 (200, "text/html; charset=utf-8", home))


if __name__ == "__main__":
    unittest.main()
