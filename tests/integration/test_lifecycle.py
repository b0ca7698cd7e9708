"""The server's life as a process: its start lines, a failed start that leaves the process
running, the interrupt-driven shutdown, other signals, and the deadline on a stalled client."""
import signal
import socket
import time
import unittest

import harness
import httpfixture

SHUTDOWN_LINES = ["runing cron shutdown", "runing cancel", "shutting down"]


def messages(stdout):
    return [line.split('msg=', 1)[1] for line in stdout.splitlines() if 'msg=' in line]


class Shutdown(unittest.TestCase):
    def assert_orderly_exit(self, service, status):
        self.assertEqual(status, 0, service.stderr())
        out = service.stdout()
        found = [m.strip('"') for m in messages(out) if m.strip('"') in SHUTDOWN_LINES]
        self.assertEqual(found, SHUTDOWN_LINES, out)
        for line in SHUTDOWN_LINES:
            self.assertRegex(out, rf'level=INFO source=\S+ msg="{line}"\n')
        self.assertNotIn("failed to start server", out)

    def test_interrupt_while_idle(self):
        for tls in (True, False):
            with self.subTest(tls=tls):
                service = httpfixture.start(tls=tls)
                try:
                    self.assert_orderly_exit(service, service.interrupt())
                finally:
                    service.cleanup()

    def test_start_lines(self):
        service = httpfixture.start()
        try:
            self.assertRegex(service.stdout(), r'level=INFO source=\S+ msg="starting TLS server" '
                             rf'port=127\.0\.0\.1:{service.port} cert=\./cert\.pem key=\./privkey\.pem\n')
        finally:
            service.cleanup()
        service = httpfixture.start(tls=False)
        try:
            self.assertRegex(service.stdout(), rf'level=INFO source=\S+ msg="starting server" '
                             rf'port=127\.0\.0\.1:{service.port}\n')
        finally:
            service.cleanup()

    def test_second_interrupt_changes_nothing(self):
        service = httpfixture.start()
        try:
            service.proc.send_signal(signal.SIGINT)
            service.proc.send_signal(signal.SIGINT)
            self.assert_orderly_exit(service, service.wait())
        finally:
            service.cleanup()

    def test_terminate_keeps_its_default_effect(self):
        service = httpfixture.start()
        try:
            service.proc.send_signal(signal.SIGTERM)
            self.assertEqual(service.wait(), -signal.SIGTERM)
            self.assertNotIn("runing cron shutdown", service.stdout())
        finally:
            service.cleanup()

    def test_request_in_progress_finishes_before_the_exit(self):
        service = httpfixture.start(tls=False)
        try:
            with socket.create_connection(("127.0.0.1", service.port), timeout=20) as s:
                # The body is held back after two bytes: the request stays in progress until the
                # rest comes.
                s.sendall(b"POST /api/event/vm/update HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\n\r\nab")
                harness.wait_until_read(service.proc.pid, service.port, s)
                service.proc.send_signal(signal.SIGINT)
                harness.wait_until_not_listening(service.proc.pid, service.port)
                self.assertIsNone(service.proc.poll(), "exited with a request in progress")
                s.sendall(b"cde")
                answer = b""
                while chunk := s.recv(4096):
                    answer += chunk
            self.assertTrue(answer.startswith(b"HTTP/1.1 200 OK\r\n"), answer)
            self.assertIn(b"Connection: close\r\n", answer)
            self.assertTrue(answer.endswith(b"Update Request (5): abcde\n"), answer)
            self.assert_orderly_exit(service, service.wait())
        finally:
            service.cleanup()


class FailedStart(unittest.TestCase):
    def assert_keeps_running_after_one_warning(self, service):
        service.wait_for("failed to start server")
        time.sleep(1.0)
        self.assertIsNone(service.proc.poll())
        out = service.stdout()
        self.assertEqual(out.count("failed to start server"), 1, out)
        self.assertEqual(service.interrupt(), 0)
        self.assertIn("shutting down", service.stdout())

    def test_port_in_use(self):
        with socket.socket() as taken:
            taken.bind(("127.0.0.1", 0))
            taken.listen()
            port = taken.getsockname()[1]
            service = httpfixture.start(port=port, wait=False)
            try:
                self.assert_keeps_running_after_one_warning(service)
                self.assertRegex(service.stdout(), r'level=WARN source=\S+ msg="failed to start server" '
                                 rf'error="listen tcp 127\.0\.0\.1:{port}: bind: address already in use"')
            finally:
                service.cleanup()

    def test_unreadable_certificate(self):
        service = httpfixture.start(own_cert=False, wait=False)
        try:
            service.wait_for("starting TLS server")
            service.proc.kill()
            service.wait()
        finally:
            service.stop()
        # The generated pair is replaced by a certificate that does not parse.
        with open(service.path("cert.pem"), "w") as f:
            f.write("not a certificate\n")
        again = harness.Service(workdir=service.dir, port=service.port)
        again.start()
        try:
            self.assert_keeps_running_after_one_warning(again)
        finally:
            again.cleanup()
            service.cleanup()


class Deadlines(unittest.TestCase):
    def test_stalled_request_line_is_cut_after_the_read_timeout(self):
        service = httpfixture.start(tls=False)
        try:
            with socket.create_connection(("127.0.0.1", service.port), timeout=30) as s:
                s.sendall(b"GET /assets/ HT")
                start = time.monotonic()
                self.assertEqual(s.recv(4096), b"")
                elapsed = time.monotonic() - start
            self.assertGreaterEqual(elapsed, 14.5)
            self.assertLessEqual(elapsed, 15.0 + harness.LOADED_SLACK)
        finally:
            service.cleanup()


if __name__ == "__main__":
    unittest.main()
