"""Slow, idle and malformed clients are cut or answered, and never stop the service serving others."""
import http.client
import json
import os
import socket
import subprocess
import ssl
import sys
import threading
import time
import unittest

import harness

SLOW = 200
IDLE = 200
CUT_AFTER = 15.0  # the request and idle deadline


def client_context():
    ctx = ssl.create_default_context()
    ctx.check_hostname = False
    ctx.verify_mode = ssl.CERT_NONE
    return ctx


def tls_socket(port):
    raw = socket.create_connection(("127.0.0.1", port), timeout=30)
    return client_context().wrap_socket(raw, server_hostname="localhost")


def get_home(port):
    conn = http.client.HTTPSConnection("127.0.0.1", port, context=client_context(), timeout=10)
    try:
        conn.request("GET", "/")
        resp = conn.getresponse()
        return resp.status, resp.read()
    finally:
        conn.close()


def closed_by_peer(sock):
    """True once the peer closed the connection (EOF, reset, or a failed send)."""
    try:
        sock.setblocking(False)
        data = sock.recv(1024)
        return data == b""
    except (ssl.SSLWantReadError, BlockingIOError):
        return False
    except OSError:
        return True
    finally:
        sock.setblocking(True)


class HeldConnections(threading.Thread):
    """Opens SLOW connections that trickle a request a byte at a time and IDLE ones that send
    nothing, and notes how long after its opening the server cut each. Every TLS operation runs on
    this one thread, and opening and watching interleave, so a cut is seen within one round."""

    REQUEST = b"GET / HTTP/1.1\r\nHost: localhost\r\nX-Slow: " + b"x" * 4096 + b"\r\n\r\n"

    def __init__(self, port):
        super().__init__(daemon=True)
        self.port = port
        self.all_open = threading.Event()
        self.cut_after = []

    def run(self):
        open_ = []  # [socket, opened at, bytes sent or None for an idle one]
        to_open = [0] * SLOW + [None] * IDLE
        last_trickle = 0.0
        deadline = time.monotonic() + 120 + CUT_AFTER * 2
        while (to_open or open_) and time.monotonic() < deadline:
            if to_open:
                # The server's deadline runs from the accept, before the handshake: so does ours,
                # or a handshake slowed by a loaded machine shortens the time measured.
                opened = time.monotonic()
                open_.append([tls_socket(self.port), opened, to_open.pop()])
                if not to_open:
                    self.all_open.set()
            now = time.monotonic()
            trickle = now - last_trickle >= 0.25
            if trickle:
                last_trickle = now
            for held in list(open_):
                sock, opened, sent = held
                if trickle and sent is not None and sent < len(self.REQUEST):
                    try:
                        sock.send(self.REQUEST[sent:sent + 1])
                        held[2] += 1
                    except OSError:
                        pass
                if closed_by_peer(sock):
                    self.cut_after.append(time.monotonic() - opened)
                    sock.close()
                    open_.remove(held)
            if not to_open:
                time.sleep(0.02)
        for sock, _, _ in open_:
            sock.close()


class HostileClients(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.svc = harness.Service(env_file="", test_cert=True)
        open(cls.svc.path("db.sqlite3"), "w").close()  # the service's database is this directory's
        with open(cls.svc.path(".env"), "w") as f:
            f.write(f"BIND_IP=127.0.0.1\nBIND_PORT={cls.svc.port}\nLOG_LEVEL=error\nVCENTER_POLLING_SECONDS=1h\n")
        cls.svc.start_serving()

    @classmethod
    def tearDownClass(cls):
        cls.svc.cleanup()

    def assert_still_serving(self):
        status, body = get_home(self.svc.port)
        self.assertEqual(status, 200)
        self.assertTrue(body.startswith(b"<!doctype html>"))

    def test_slow_and_idle_connections_are_cut_and_do_not_block_others(self):
        held = HeldConnections(self.svc.port)
        held.start()
        self.assertTrue(held.all_open.wait(timeout=120), "could not open the held connections")
        started = time.monotonic()
        status, _ = get_home(self.svc.port)
        latency_ms = (time.monotonic() - started) * 1000
        self.assertEqual(status, 200)
        print(f"normal client served in {latency_ms:.1f} ms beside {SLOW} slow and {IDLE} idle connections",
              file=sys.stderr)
        held.join(timeout=CUT_AFTER + 60)
        self.assertFalse(held.is_alive(), "held connections were never all cut")
        self.assertEqual(len(held.cut_after), SLOW + IDLE)
        self.assertGreaterEqual(min(held.cut_after), CUT_AFTER - 1)
        self.assertLessEqual(max(held.cut_after), CUT_AFTER + harness.LOADED_SLACK)
        self.assert_still_serving()

    def test_garbage_on_the_tls_port_is_dropped(self):
        with socket.create_connection(("127.0.0.1", self.svc.port), timeout=20) as raw:
            raw.sendall(os.urandom(4096))
            raw.settimeout(20)
            try:
                while raw.recv(4096):
                    pass
            except ConnectionResetError:
                pass
        self.assert_still_serving()

    def test_truncated_handshake_is_dropped(self):
        # The first bytes of a real ClientHello, then the client goes away.
        incoming, outgoing = ssl.MemoryBIO(), ssl.MemoryBIO()
        tls = client_context().wrap_bio(incoming, outgoing, server_hostname="localhost")
        with self.assertRaises(ssl.SSLWantReadError):
            tls.do_handshake()
        hello = outgoing.read()
        with socket.create_connection(("127.0.0.1", self.svc.port), timeout=20) as raw:
            raw.sendall(hello[: len(hello) // 2])
        self.assert_still_serving()

    def test_request_line_of_two_mebibytes_is_refused(self):
        with tls_socket(self.svc.port) as sock:
            started = time.monotonic()
            try:
                sock.sendall(b"GET /" + b"a" * (2 << 20) + b" HTTP/1.1\r\nHost: localhost\r\n\r\n")
            except OSError:
                pass  # the server may answer and close before the whole line is sent
            answer, closed = read_until_closed(sock, 30)
            waited = time.monotonic() - started
        # An answer that refuses the line, or at least a close, and well before the read deadline.
        self.assertTrue(answer or closed, "neither an answer nor a close")
        self.assertLess(waited, CUT_AFTER - 5)
        if answer:
            self.assertRegex(answer.split(b"\r\n", 1)[0], rb"^HTTP/1\.[01] (400|414|431) ")
        self.assert_still_serving()

    def test_body_shorter_than_announced_is_cut_and_not_stored(self):
        # A whole, valid event, announced as longer than it is: only the cut makes it fail.
        event = json.dumps({"cloudEvent": {
            "id": "short-body", "source": "vc.example.test", "time": "2024-09-14T02:01:51Z",
            "data": {"ChainId": 7, "Key": 11, "UserName": "short@example.test",
                     "Vm": {"Name": "vm-short", "Vm": {"Type": "VirtualMachine", "Value": "vm-1"}}}}}).encode()
        started = time.monotonic()  # the read deadline runs from the accept, before the handshake
        with tls_socket(self.svc.port) as sock:
            sock.sendall(b"POST /api/event/vm/create HTTP/1.1\r\nHost: localhost\r\n"
                         b"Content-Length: %d\r\n\r\n" % (len(event) + 100) + event)
            answer, closed = read_until_closed(sock, CUT_AFTER + 30)
            waited = time.monotonic() - started
        # The read deadline ends the wait for the rest, and the handler refuses what it got.
        self.assertTrue(closed, answer[:200])
        self.assertTrue(answer.startswith(b"HTTP/1.1 500 "), answer[:200])
        self.assertTrue(answer.endswith(b"Invalid data received"), answer[-200:])
        self.assertGreaterEqual(waited, CUT_AFTER - 1)
        self.assertLessEqual(waited, CUT_AFTER + harness.LOADED_SLACK)
        self.assert_still_serving()
        self.assertEqual(stored_count(self.svc, "short-body"), 0)
        # The same event with its true length is stored: the count above could tell.
        with tls_socket(self.svc.port) as sock:
            sock.sendall(b"POST /api/event/vm/create HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n"
                         b"Content-Length: %d\r\n\r\n" % len(event) + event)
            answer, _ = read_until_closed(sock, 30)
        self.assertTrue(answer.startswith(b"HTTP/1.1 200 "), answer[:200])
        self.assertEqual(stored_count(self.svc, "short-body"), 1)


def read_until_closed(sock, timeout):
    """Every byte until the peer closes (EOF or reset); (bytes, closed). `closed` is False when
    `timeout` seconds pass without a byte."""
    sock.settimeout(timeout)
    data = b""
    try:
        while chunk := sock.recv(4096):
            data += chunk
    except socket.timeout:
        return data, False
    except OSError:
        pass
    return data, True


def stored_count(svc, cloud_id):
    out = subprocess.run(["sqlite3", svc.path("db.sqlite3"),
                          f"SELECT count(*) FROM \"Events\" WHERE \"CloudId\"='{cloud_id}'"],
                         capture_output=True, text=True, check=True).stdout
    return int(out.strip())

if __name__ == "__main__":
    unittest.main()
