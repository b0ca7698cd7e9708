"""Requests at and past the sizes the header container of the HTTP library holds (64 KiB for one
name or value), each sent alone over plain HTTP and over TLS: long values and names, many fields,
a long trailer, a long ce- attribute, a long target and a header block over the 1 MiB limit. Each
must get an HTTP answer, and /healthz must answer 200 after it."""
import json
import os
import socket
import ssl
import subprocess
import unittest

import harness
import httpfixture

KIB = 1024
MIB = 1024 * KIB
LIMIT = MIB  # the largest request header the service takes
FIXTURE = os.path.join(harness.SOURCE_DIR, "tests", "testdata", "vm_created_event.json")


def head(target="/", fields=(), method="GET"):
    lines = [f"{method} {target} HTTP/1.1", "Host: 127.0.0.1"] + list(fields) + ["Connection: close"]
    return ("\r\n".join(lines) + "\r\n\r\n").encode("latin-1")


def chunked(fields, trailer):
    """A chunked POST of "hello" whose trailer holds `trailer` (a list of lines)."""
    body = b"5\r\nhello\r\n0\r\n" + "".join(t + "\r\n" for t in trailer).encode("latin-1") + b"\r\n"
    return head("/", list(fields) + ["Transfer-Encoding: chunked"], method="POST") + body


def many_fields(total):
    """Fields of 16 bytes each ("X-F000000: v\\r\\n" and the like) filling `total` bytes."""
    return [f"X-F{n:06}: vvv" for n in range(total // 16)]


def router_event(event_id):
    with open(FIXTURE) as f:
        data = json.dumps(json.load(f)["cloudEvent"]["data"]).encode()
    fields = ["ce-specversion: 1.0", f"ce-id: {event_id}", "ce-source: https://vcenter01.lab.example/sdk",
              "ce-type: com.vmware.vsphere.VmCreatedEvent.v0", "Content-Type: application/json",
              f"Content-Length: {len(data)}"]
    return head("/api/cloudevents", fields, method="POST") + data


# (what, request bytes, the status it gets)
CASES = [
    ("value of 64 KiB - 1", head(fields=["X-Long: " + "v" * (64 * KIB - 1)]), 200),
    ("value of 64 KiB", head(fields=["X-Long: " + "v" * (64 * KIB)]), 200),
    ("value of 70,000 bytes", head(fields=["X-Long: " + "v" * 70_000]), 200),
    ("value of 1 MiB - 1 KiB", head(fields=["X-Long: " + "v" * (LIMIT - KIB)]), 200),
    ("name of 64 KiB", head(fields=["X" * (64 * KIB) + ": v"]), 200),
    ("name of 70,000 bytes", head(fields=["X" * 70_000 + ": v"]), 200),
    ("many small fields up to the limit", head(fields=many_fields(LIMIT - KIB)), 200),
    ("trailer field of 70,000 bytes", chunked([], ["X-Trailer: " + "t" * 70_000]), 200),
    ("trailer name of 70,000 bytes", chunked([], ["T" * 70_000 + ": t"]), 200),
    ("trailer over the limit", chunked([], many_fields(LIMIT + 64 * KIB)), 431),
    ("ce-id of 70,000 bytes", router_event("e" * 70_000), 200),
    ("target of 70,000 bytes", head(target="/" + "p" * 70_000), 200),
    ("header block just over 1 MiB", head(fields=["X-Long: " + "v" * LIMIT]), 431),
    ("long fields past the limit together", head(fields=["X-A: " + "a" * 70_000] * 16), 431),
]


def client_context():
    ctx = ssl.create_default_context()
    ctx.check_hostname = False
    ctx.verify_mode = ssl.CERT_NONE
    return ctx


def exchange(port, tls, request):
    """The answer's status code and head (as text), or None when the connection ended without one."""
    raw = socket.create_connection(("127.0.0.1", port), timeout=30)
    sock = client_context().wrap_socket(raw, server_hostname="localhost") if tls else raw
    answer = b""
    with sock:
        try:
            sock.sendall(request)
        except (BrokenPipeError, ConnectionResetError, ssl.SSLError):
            pass  # an early answer may already be there to read
        try:
            while chunk := sock.recv(65536):
                answer += chunk
        except (ConnectionResetError, ssl.SSLError):
            pass
    if not answer.startswith(b"HTTP/1.1 "):
        return None, answer[:200].decode("latin-1")
    head_end = answer.find(b"\r\n\r\n")
    return int(answer[9:12]), answer[:head_end].decode("latin-1")


class LongFields(unittest.TestCase):
    def run_cases(self, tls):
        service = httpfixture.start("LOG_LEVEL=error\nVCENTER_POLLING_SECONDS=1h\n", tls=tls)
        self.addCleanup(lambda: service.cleanup())
        for what, request, expected in CASES:
            with self.subTest(what):
                status, answer_head = exchange(service.port, tls, request)
                if status is None:
                    try:  # a process that aborted closes its sockets a moment before it is gone
                        service.proc.wait(timeout=5)
                    except subprocess.TimeoutExpired:
                        pass
                ended = service.proc.poll()
                if ended is not None:
                    stderr = service.stderr()
                    service.stop()
                    service.start_serving()  # so that the next case is tried on its own
                    self.fail(f"the service ended with {ended} on this request\n{stderr[-2000:]}")
                self.assertEqual(status, expected, f"answer: {answer_head!r}")
                if expected == 431:
                    self.assertIn("\r\nConnection: close", answer_head)
                health, _ = exchange(service.port, tls, head("/healthz"))
                self.assertEqual(health, 200)
        # The long ce-id was stored whole.
        stored = subprocess.run(["sqlite3", service.path("db.sqlite3"), 'SELECT length("CloudId") FROM "Events"'],
                                capture_output=True, text=True, check=True, timeout=30).stdout.split()
        self.assertEqual(stored, ["70000"])

    def test_plain_http(self):
        self.run_cases(tls=False)

    def test_tls(self):
        self.run_cases(tls=True)


if __name__ == "__main__":
    unittest.main()
