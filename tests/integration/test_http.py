"""The router, the file server and the request log as curl sees them (plain HTTP, so that the
bytes on the wire are easy to check; the TLS listener serves the same handler)."""
import os
import re
import socket
import subprocess
import tempfile
import time
import unittest

import harness
import httpfixture

TREE = os.path.join(os.environ.get("VMLEDGER_BUILD_DIR", os.path.join(harness.SOURCE_DIR, "build")),
                    "assets", "tree")


def asset(path):
    with open(os.path.join(TREE, path.lstrip("/")), "rb") as f:
        return f.read()


def curl(port, path, method="GET", headers=(), data=None):
    """(status, headers with lower-case names, body) of one request, redirects not followed."""
    with tempfile.TemporaryDirectory() as tmp:
        head_file, body_file = os.path.join(tmp, "h"), os.path.join(tmp, "b")
        args = ["curl", "--silent", "--show-error", "--path-as-is", "--dump-header", head_file,
                "--output", body_file, "--write-out", "%{http_code}"]
        args += ["--head"] if method == "HEAD" else ["--request", method]
        for h in headers:
            args += ["--header", h]
        if data is not None:
            args += ["--data-binary", data]
        run = subprocess.run(args + [f"http://127.0.0.1:{port}{path}"], capture_output=True, text=True, timeout=30)
        if run.returncode != 0:
            raise AssertionError(run.stderr)
        fields = {}
        with open(head_file) as f:
            for line in f.read().splitlines()[1:]:
                if ":" in line:
                    name, value = line.split(":", 1)
                    fields[name.strip().lower()] = value.strip()
        with open(body_file, "rb") as f:
            body = f.read()
        return int(run.stdout), fields, body


LISTING = ('<!doctype html>\n<meta name="viewport" content="width=device-width">\n<pre>\n{}</pre>\n')


class Routes(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.service = httpfixture.start("LOG_LEVEL=debug\n", tls=False)

    @classmethod
    def tearDownClass(cls):
        cls.service.cleanup()

    def get(self, path, **kw):
        return curl(self.service.port, path, **kw)

    def test_redirects(self):
        cases = [
            ("/assets", "/assets/"),
            ("/assets?v=1", "/assets/?v=1"),
            ("/assets/css", "css/"),
            ("/assets/css?x=y", "css/?x=y"),
            ("/assets/js/user@example.com/", "../user@example.com"),
            ("/assets/index.html", "./"),
            ("/assets/../api/event/vm/create", "/api/event/vm/create"),
            ("//anything//x?q=1", "/anything/x?q=1"),
            ("/a/./b/../c", "/a/c"),
        ]
        for path, location in cases:
            with self.subTest(path):
                status, headers, _ = self.get(path)
                self.assertEqual(status, 301)
                self.assertEqual(headers.get("location"), location)

    def test_listings(self):
        for path, entries in [("/assets/", ["css/", "js/"]),
                              ("/assets/css/", ["ledger@0.0.1.css", "ledger@dev.css", "output@0.0.1.css", "output@dev.css"]),
                              ("/assets/js/", ["user@example.com"])]:
            with self.subTest(path):
                status, headers, body = self.get(path)
                self.assertEqual(status, 200)
                self.assertEqual(headers["content-type"], "text/html; charset=utf-8")
                self.assertEqual(body.decode(), LISTING.format("".join(f'<a href="{e}">{e}</a>\n' for e in entries)))

    def test_files_with_their_types_for_any_method(self):
        cases = [
            ("/assets/css/output@dev.css", "text/css; charset=utf-8"),
            ("/assets/css/output@0.0.1.css", "text/css; charset=utf-8"),
            ("/assets/js/user@example.com", "text/javascript; charset=utf-8"),
        ]
        for path, content_type in cases:
            for method in ["GET", "POST", "DELETE"]:
                with self.subTest(path=path, method=method):
                    status, headers, body = self.get(path, method=method)
                    self.assertEqual(status, 200)
                    self.assertEqual(body, asset(path))
                    self.assertEqual(headers["content-type"], content_type)
                    self.assertEqual(headers["content-length"], str(len(body)))
                    self.assertEqual(headers["accept-ranges"], "bytes")
                    self.assertEqual(headers["cache-control"], "no-cache")
                    self.assertNotIn("last-modified", headers)
                    self.assertNotIn("etag", headers)
        self.assertEqual(len(asset("/assets/js/user@example.com")), 49567)

    def test_head_has_the_headers_and_no_body(self):
        status, headers, _ = self.get("/assets/js/user@example.com", method="HEAD")
        self.assertEqual(status, 200)
        self.assertEqual(headers["content-length"], "49567")
        self.assertEqual(headers["content-type"], "text/javascript; charset=utf-8")
        # On one connection the next answer follows the HEAD answer's blank line directly.
        with socket.create_connection(("127.0.0.1", self.service.port), timeout=20) as s:
            s.sendall(b"HEAD /assets/js/user@example.com HTTP/1.1\r\nHost: x\r\n\r\n"
                      b"GET /assets/ HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n")
            answer = b""
            while chunk := s.recv(65536):
                answer += chunk
        first, rest = answer.split(b"\r\n\r\n", 1)
        self.assertIn(b"Content-Length: 49567", first)
        self.assertTrue(rest.startswith(b"HTTP/1.1 200 OK\r\n"), rest[:100])

    def test_not_found_drops_the_cache_header(self):
        status, headers, body = self.get("/assets/nothing.css")
        self.assertEqual(status, 404)
        self.assertEqual(body, b"404 page not found\n")
        self.assertEqual(headers["content-type"], "text/plain; charset=utf-8")
        self.assertEqual(headers["x-content-type-options"], "nosniff")
        self.assertNotIn("cache-control", headers)

    def test_ranges(self):
        script = asset("/assets/js/user@example.com")
        path = "/assets/js/user@example.com"

        status, headers, body = self.get(path, headers=["Range: bytes=0-9"])
        self.assertEqual(status, 206)
        self.assertEqual(body, script[:10])
        self.assertEqual(headers["content-range"], "bytes 0-9/49567")
        self.assertEqual(headers["content-length"], "10")

        status, headers, body = self.get(path, headers=["Range: bytes=0-9,-5"])
        self.assertEqual(status, 206)
        boundary = re.fullmatch(r"multipart/byteranges; boundary=(\S+)", headers["content-type"]).group(1)
        expected = (f"--{boundary}\r\nContent-Range: bytes 0-9/49567\r\n"
                    f"Content-Type: text/javascript; charset=utf-8\r\n\r\n").encode() + script[:10] + \
                   (f"\r\n--{boundary}\r\nContent-Range: bytes 49562-49566/49567\r\n"
                    f"Content-Type: text/javascript; charset=utf-8\r\n\r\n").encode() + script[-5:] + \
                   f"\r\n--{boundary}--\r\n".encode()
        self.assertEqual(body, expected)
        self.assertEqual(headers["content-length"], str(len(expected)))

        status, headers, body = self.get(path, headers=["Range: bytes=50000-"])
        self.assertEqual(status, 416)
        self.assertEqual(headers["content-range"], "bytes */49567")
        self.assertNotIn("cache-control", headers)

    def test_everything_else_is_the_home_page(self):
        for path, method in [("/", "GET"), ("/anything", "GET"), ("/anything", "POST"),
                             ("/api/event/vm/create/", "POST"), ("/assetsx", "GET")]:
            with self.subTest(path=path, method=method):
                status, headers, body = self.get(path, method=method)
                self.assertEqual(status, 200)
                self.assertEqual(headers["content-type"], "text/html; charset=utf-8")
                self.assertTrue(body.startswith(b"<!doctype html>"))
                self.assertNotIn("cache-control", headers)

    def test_oversized_event_body_is_an_unreadable_body(self):
        status, _, body = self.get("/api/event/vm/create", method="POST", data="@" + self._big_file())
        self.assertEqual(status, 500)
        self.assertEqual(body, b"Invalid data received")

    def _big_file(self):
        path = self.service.path("big.json")
        with open(path, "wb") as f:
            f.write(b'{"cloudEvent":{"id":"' + b"x" * (1 << 20) + b'"}}')
        return path

    def test_each_request_is_logged_once_after_its_answer(self):
        marker = "/logged-%d" % time.monotonic_ns()
        self.get(marker + "?q=1", method="PUT")
        self.service.wait_for(marker)
        lines = [l for l in self.service.stdout().splitlines() if marker in l]
        self.assertEqual(len(lines), 1, lines)
        self.assertRegex(lines[0], r'level=DEBUG source=\S+ msg="Request recieved" method=PUT path=' +
                         re.escape(marker) + r' remote=127\.0\.0\.1:\d+ duration=\d+(\.\d+)?(ns|µs|ms|s)$')


class QuietAtInfo(unittest.TestCase):
    def test_no_request_line_at_info(self):
        service = httpfixture.start(tls=False)
        try:
            curl(service.port, "/quiet")
            curl(service.port, "/assets/")
            self.assertNotIn("Request recieved", service.stdout())
        finally:
            service.cleanup()


class Protocol(unittest.TestCase):
    """Raw requests where curl would refuse to send the fault."""

    @classmethod
    def setUpClass(cls):
        cls.service = httpfixture.start(tls=False)

    @classmethod
    def tearDownClass(cls):
        cls.service.cleanup()

    def exchange(self, request):
        with socket.create_connection(("127.0.0.1", self.service.port), timeout=20) as s:
            s.sendall(request)
            answer = b""
            while chunk := s.recv(65536):
                answer += chunk
            return answer

    def test_malformed_request_is_400_and_closed(self):
        self.assertEqual(self.exchange(b"NOT A REQUEST\r\n\r\n"),
                         b"HTTP/1.1 400 Bad Request\r\nContent-Type: text/plain; charset=utf-8\r\n"
                         b"Connection: close\r\n\r\n400 Bad Request")

    def test_headers_above_one_mebibyte_are_431(self):
        answer = self.exchange(b"GET / HTTP/1.1\r\nHost: x\r\nX-Big: " + b"a" * (1 << 20) + b"\r\n\r\n")
        self.assertTrue(answer.startswith(b"HTTP/1.1 431 Request Header Fields Too Large\r\n"), answer[:200])

    def test_keep_alive_answers_carry_date_and_length(self):
        answer = self.exchange(b"GET /assets/ HTTP/1.1\r\nHost: x\r\n\r\n"
                               b"GET /assets/js/ HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n")
        self.assertEqual(answer.count(b"HTTP/1.1 200 OK\r\n"), 2)
        self.assertEqual(len(re.findall(rb"\r\nDate: \w{3}, \d\d \w{3} \d{4} \d\d:\d\d:\d\d GMT\r\n", answer)), 2)
        self.assertIn(b"Content-Length: ", answer)


if __name__ == "__main__":
    unittest.main()
