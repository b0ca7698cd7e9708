"""The TLS listener as openssl s_client sees it: versions, suites and their order, groups, ALPN,
the certificate served, and plain HTTP sent to the TLS port."""
import os
import re
import socket
import ssl
import subprocess
import unittest

import harness
import httpfixture

TREE = os.path.join(os.environ.get("VMLEDGER_BUILD_DIR", os.path.join(harness.SOURCE_DIR, "build")),
                    "assets", "tree")

SUITES = ["ECDHE-RSA-AES256-GCM-SHA384", "ECDHE-RSA-AES256-SHA", "AES256-GCM-SHA384", "AES256-SHA"]
REFUSED_SUITES = ["ECDHE-RSA-AES128-GCM-SHA256", "ECDHE-RSA-CHACHA20-POLY1305", "AES128-SHA",
                  "AES128-GCM-SHA256", "ECDHE-RSA-AES128-SHA256", "ECDHE-RSA-AES256-SHA384"]


def s_client(port, *args):
    """Runs one handshake (and closes); returns (succeeded, negotiated suite, whole output)."""
    run = subprocess.run(
        ["openssl", "s_client", "-connect", f"127.0.0.1:{port}", "-servername", "localhost", *args],
        input=b"", capture_output=True, timeout=30)
    out = run.stdout.decode(errors="replace") + run.stderr.decode(errors="replace")
    match = re.search(r"Cipher is (\S+)", out)
    suite = match.group(1) if match else None
    ok = run.returncode == 0 and suite not in (None, "(NONE)")
    return ok, suite, out


class TlsSettings(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.service = httpfixture.start()

    @classmethod
    def tearDownClass(cls):
        cls.service.cleanup()

    def handshake(self, *args):
        return s_client(self.service.port, *args)

    def test_handshakes(self):
        # (case, s_client arguments, accepted, the suite or protocol expected when accepted)
        cases = [
            ("TLS 1.1 refused", ["-tls1_1", "-cipher", "DEFAULT@SECLEVEL=0"], False, None),
            ("TLS 1.0 refused", ["-tls1", "-cipher", "DEFAULT@SECLEVEL=0"], False, None),
            *[(f"TLS 1.2 {s}", ["-tls1_2", "-cipher", s], True, s) for s in SUITES],
            *[(f"TLS 1.2 {s} refused", ["-tls1_2", "-cipher", s], False, None) for s in REFUSED_SUITES],
            ("server order wins", ["-tls1_2", "-cipher", ":".join(reversed(SUITES))], True, SUITES[0]),
            ("server order wins without ECDHE", ["-tls1_2", "-cipher", "AES256-SHA:AES256-GCM-SHA384"],
             True, "AES256-GCM-SHA384"),
            ("TLS 1.3 with P-521", ["-tls1_3", "-groups", "P-521"], True, None),
            ("TLS 1.3 with P-384", ["-tls1_3", "-groups", "P-384"], True, None),
            ("TLS 1.3 with P-256", ["-tls1_3", "-groups", "P-256"], True, None),
            ("TLS 1.3 with X25519 only", ["-tls1_3", "-groups", "X25519"], False, None),
            ("TLS 1.2 without a shared group", ["-tls1_2", "-groups", "X25519"], True, "AES256-GCM-SHA384"),
            ("TLS 1.2 without a shared group, CBC", ["-tls1_2", "-groups", "X25519", "-cipher", "AES256-SHA"],
             True, "AES256-SHA"),
            ("TLS 1.2 ECDHE only without a shared group",
             ["-tls1_2", "-groups", "X25519", "-cipher", "ECDHE-RSA-AES256-GCM-SHA384"], False, None),
        ]
        for name, args, accepted, expected in cases:
            with self.subTest(name):
                ok, suite, out = self.handshake(*args)
                self.assertEqual(ok, accepted, out)
                if accepted and expected:
                    self.assertEqual(suite, expected, out)
                if accepted and "-tls1_3" in args:
                    self.assertIn("TLSv1.3", out)

    def test_key_exchange_prefers_p521(self):
        ok, _, out = self.handshake("-tls1_3", "-groups", "X25519:P-256:P-384:P-521")
        self.assertTrue(ok, out)
        self.assertRegex(out, r"Server Temp Key: ECDH, (P-521|secp521r1)")

    def test_alpn(self):
        ok, _, out = self.handshake("-alpn", "h2,http/1.1")
        self.assertTrue(ok, out)
        self.assertIn("ALPN protocol: http/1.1", out)

        ok, _, out = self.handshake("-alpn", "h2")
        self.assertFalse(ok, out)
        self.assertIn("no application protocol", out)

        ok, _, out = self.handshake()
        self.assertTrue(ok, out)
        self.assertIn("No ALPN negotiated", out)

    def test_no_client_certificate_requested(self):
        ok, _, out = self.handshake("-tls1_2")
        self.assertTrue(ok, out)
        self.assertIn("No client certificate CA names sent", out)

    def test_served_certificate_is_the_configured_one(self):
        ok, _, out = self.handshake("-showcerts")
        self.assertTrue(ok, out)
        served = re.search(r"-----BEGIN CERTIFICATE-----.*?-----END CERTIFICATE-----", out, re.S).group(0)
        with open(self.service.path("cert.pem")) as f:
            self.assertEqual(served.strip(), f.read().strip())

    def test_failed_handshake_goes_to_the_plain_logger(self):
        # Other cases of the class fail handshakes too: only the line this one causes counts.
        since = self.service.mark("stderr")
        ok, _, out = self.handshake("-tls1_2", "-cipher", "AES128-SHA")
        self.assertFalse(ok, out)
        self.service.wait_for("no shared cipher", stream="stderr", since=since)
        lines = self.service.stderr()[since:].splitlines()
        line = [l for l in lines if "no shared cipher" in l]
        self.assertTrue(line, lines)
        self.assertRegex(line[0], r"^\d{4}/\d\d/\d\d \d\d:\d\d:\d\d http: TLS handshake error from "
                                  r"127\.0\.0\.1:\d+: ")

    def test_renegotiation_is_refused(self):
        # s_client renegotiates on an "R" line; the request after it must not be answered on the
        # renegotiated connection. The sleeps keep its input open until each step is done.
        script = ("sleep 2; echo R; sleep 2; printf 'GET / HTTP/1.1\\r\\nHost: x\\r\\n\\r\\n'; sleep 2")
        run = subprocess.run(["bash", "-c", f"({script}) | openssl s_client -connect 127.0.0.1:{self.service.port} "
                              "-servername localhost -tls1_2"], capture_output=True, timeout=60)
        out = run.stdout.decode(errors="replace") + run.stderr.decode(errors="replace")
        self.assertIn("RENEGOTIATING", out)
        self.assertIn("no renegotiation", out)
        self.assertNotIn("HTTP/1.1 200", out)
        self.assertNotEqual(run.returncode, 0, out)
        ok, _, out = self.handshake("-tls1_2")
        self.assertTrue(ok, out)

    def test_plain_http_to_the_tls_port_gets_the_bare_400(self):
        for request in [b"GET / HTTP/1.1\r\nHost: x\r\n\r\n", b"POST /api/event/vm/create HTTP/1.1\r\n\r\n",
                        b"HEAD / HTTP/1.0\r\n\r\n"]:
            with self.subTest(request=request):
                with socket.create_connection(("127.0.0.1", self.service.port), timeout=10) as s:
                    s.sendall(request)
                    answer = b""
                    while chunk := s.recv(4096):
                        answer += chunk
                self.assertEqual(answer, b"HTTP/1.0 400 Bad Request\r\n\r\nClient sent an HTTP request to an "
                                         b"HTTPS server.\n")

    def test_https_keep_alive(self):
        run = subprocess.run(["curl", "-sk", "-o", "/dev/null", "-o", "/dev/null", "-w", "%{num_connects}\n",
                              f"https://127.0.0.1:{self.service.port}/", f"https://127.0.0.1:{self.service.port}/x"],
                             capture_output=True, text=True, timeout=30)
        self.assertEqual(run.stdout.split(), ["1", "0"], run.stderr)


    def test_answers_arrive_whole_one_after_another_on_one_connection(self):
        # A body larger than a TLS record goes out in several records and writes; each answer
        # must arrive whole, with the next one right behind it.
        with open(os.path.join(TREE, "assets", "js", "user@example.com"), "rb") as f:
            script = f.read()
        with open(os.path.join(TREE, "assets", "css", "output@dev.css"), "rb") as f:
            sheet = f.read()
        requests = [("GET", "/assets/js/user@example.com", "", script),
                    ("GET", "/", "", None),
                    ("HEAD", "/assets/js/user@example.com", "", b""),
                    ("GET", "/assets/css/output@dev.css", "", sheet),
                    ("POST", "/assets/js/user@example.com", "", script),
                    ("GET", "/assets/js/user@example.com", "Range: bytes=16000-40000\r\n", script[16000:40001]),
                    ("GET", "/assets/js/user@example.com", "", script)]
        context = ssl.create_default_context()
        context.check_hostname = False
        context.verify_mode = ssl.CERT_NONE
        with socket.create_connection(("127.0.0.1", self.service.port), timeout=20) as raw:
            with context.wrap_socket(raw) as tls:
                pending = b""
                for method, path, extra, want in requests:
                    with self.subTest(method=method, path=path, extra=extra):
                        tls.sendall(f"{method} {path} HTTP/1.1\r\nHost: x\r\n{extra}\r\n".encode())
                        while b"\r\n\r\n" not in pending:
                            pending += tls.recv(65536)
                        head, pending = pending.split(b"\r\n\r\n", 1)
                        length = int(re.search(rb"\r\nContent-Length: (\d+)", head).group(1))
                        body_length = 0 if method == "HEAD" else length
                        while len(pending) < body_length:
                            pending += tls.recv(65536)
                        body, pending = pending[:body_length], pending[body_length:]
                        self.assertRegex(head, rb"^HTTP/1.1 20[06] ")
                        if want is None:
                            self.assertTrue(body.startswith(b"<!doctype html>") and body.endswith(b"</html>"))
                        else:
                            self.assertEqual(len(body), len(want))
                            self.assertEqual(body, want)
                        if method == "HEAD":
                            self.assertEqual(length, len(script))
                        self.assertEqual(pending, b"")  # nothing beyond the answer


class GeneratedCertificate(unittest.TestCase):
    def test_served_certificate_is_the_generated_rsa_4096_one(self):
        service = httpfixture.start(own_cert=False)
        try:
            ok, _, out = s_client(service.port, "-showcerts")
            self.assertTrue(ok, out)
            self.assertIn("Server public key is 4096 bit", out)
            served = re.search(r"-----BEGIN CERTIFICATE-----.*?-----END CERTIFICATE-----", out, re.S).group(0)
            with open(service.path("cert.pem")) as f:
                self.assertEqual(served.strip(), f.read().strip())
        finally:
            service.cleanup()


class PlainHttp(unittest.TestCase):
    def test_disabled_tls_serves_plain_http_and_refuses_tls(self):
        service = httpfixture.start(tls=False)
        try:
            run = subprocess.run(["curl", "-s", "-o", "/dev/null", "-w", "%{http_code}",
                                  f"http://127.0.0.1:{service.port}/"], capture_output=True, text=True, timeout=30)
            self.assertEqual(run.stdout, "200")
            ok, _, out = s_client(service.port)
            self.assertFalse(ok, out)
        finally:
            service.cleanup()


if __name__ == "__main__":
    unittest.main()
