"""The connection deadlines at their real values, seen from plain sockets: the keep-alive idle limit
between two requests on one connection, and the write time-out of a response to a client that
stops reading. Each case needs a quarter of a minute of waiting, so each is a CTest entry of its
own and they run side by side."""
import socket
import threading
import time
import unittest

import harness
import httpfixture

LIMIT = 15.0  # the read, idle and write time-out
SCRIPT = "/assets/js/user@example.com"  # the largest answer the service gives (about 49 KB)


def read_response(sock):
    """One whole response with a Content-Length from a blocking socket; (head, body)."""
    data = b""
    while b"\r\n\r\n" not in data:
        chunk = sock.recv(4096)
        if not chunk:
            raise AssertionError(f"connection ended inside the headers: {data[:200]!r}")
        data += chunk
    head, _, body = data.partition(b"\r\n\r\n")
    length = next(int(line.split(b":", 1)[1]) for line in head.split(b"\r\n")
                  if line.lower().startswith(b"content-length:"))
    while len(body) < length:
        chunk = sock.recv(65536)
        if not chunk:
            raise AssertionError(f"connection ended inside the body ({len(body)} of {length})")
        body += chunk
    return head, body


def read_until_closed(sock, timeout):
    """Every byte until the peer closes (EOF or reset); (bytes, closed)."""
    sock.settimeout(timeout)
    data = b""
    try:
        while chunk := sock.recv(65536):
            data += chunk
    except ConnectionResetError:
        pass
    except socket.timeout:
        return data, False
    return data, True


class Deadlines(unittest.TestCase):
    def setUp(self):
        self.service = httpfixture.start(tls=False)
        self.addCleanup(self.service.cleanup)

    def test_idle_keep_alive_connection_is_closed_at_the_limit(self):
        with socket.create_connection(("127.0.0.1", self.service.port), timeout=30) as s:
            s.sendall(b"GET / HTTP/1.1\r\nHost: x\r\n\r\n")
            head, _ = read_response(s)
            self.assertTrue(head.startswith(b"HTTP/1.1 200 "), head)
            idle_from = time.monotonic()
            # Still open after two thirds of the limit: a second request on it is answered.
            time.sleep(LIMIT * 2 / 3)
            s.sendall(b"GET / HTTP/1.1\r\nHost: x\r\n\r\n")
            head, _ = read_response(s)
            self.assertTrue(head.startswith(b"HTTP/1.1 200 "), head)
            idle_from = time.monotonic()
            rest, closed = read_until_closed(s, LIMIT + 30)
            idle = time.monotonic() - idle_from
        self.assertTrue(closed, "the idle connection was never closed")
        self.assertEqual(rest, b"")
        self.assertGreaterEqual(idle, LIMIT - 0.5)
        self.assertLessEqual(idle, LIMIT + harness.LOADED_SLACK)

    def test_response_to_a_client_that_stops_reading_is_cut_at_the_write_limit(self):
        # Many pipelined requests for the script into a small receive window: the service's
        # writes soon block. One client starts reading well before the limit and gets every
        # answer; the other reads only well after it and finds the connection cut.
        count = 200
        request = f"GET {SCRIPT} HTTP/1.1\r\nHost: x\r\n\r\n".encode()

        def stalled_client(stall, outcome):
            s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
            s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
            try:
                s.connect(("127.0.0.1", self.service.port))
                s.sendall(request * count)
                time.sleep(stall)
                data, closed = read_until_closed(s, 10)
                outcome.update(answers=data.count(b"HTTP/1.1 200 "), closed=closed)
            finally:
                s.close()

        early, late = {}, {}
        threads = [threading.Thread(target=stalled_client, args=(LIMIT - 5, early)),
                   threading.Thread(target=stalled_client, args=(LIMIT + harness.LOADED_SLACK + 2, late))]
        for t in threads:
            t.start()
        for t in threads:
            t.join(timeout=LIMIT * 4)
        # Reading within the limit: every answer comes.
        self.assertEqual(early.get("answers"), count, early)
        # Reading after it: the answer being written was cut, and no later one came.
        self.assertTrue(late["closed"], late)
        self.assertLess(late["answers"], count, late)
        self.assertEqual(page_status(self.service.port), 200)


def page_status(port):
    with socket.create_connection(("127.0.0.1", port), timeout=30) as s:
        s.sendall(b"GET / HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n")
        head, _ = read_response(s)
    return int(head.split(b" ", 2)[1])


if __name__ == "__main__":
    unittest.main()
