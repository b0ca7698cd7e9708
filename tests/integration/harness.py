"""Starts the built service in a temporary directory of its own and talks to it.

Every test gets a fresh directory holding the .env it asks for; the service runs there on a free
loopback port, its standard output and standard error go to files, and it is stopped by PID.
"""
import os
import shutil
import signal
import socket
import subprocess
import tempfile
import time

BIN = os.environ.get("VMLEDGER_BIN", os.path.join(os.path.dirname(__file__), "..", "..", "build", "vmledger"))
SOURCE_DIR = os.environ.get("VMLEDGER_SOURCE_DIR", os.path.join(os.path.dirname(__file__), "..", ".."))


def free_port():
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class Service:
    """One run of the binary. Use as a context manager, or call start()/stop()."""

    def __init__(self, env_file=None, environ=None, workdir=None, port=None, binary=BIN, own_database=True,
                 prefix=()):
        self.dir = workdir or tempfile.mkdtemp(prefix="vmledger-test-")
        self._own_dir = workdir is None
        self.port = port or free_port()
        self.binary = binary
        self.prefix = list(prefix)  # a command the binary runs under (setpriv ...), if any
        if env_file is not None:
            with open(os.path.join(self.dir, ".env"), "w") as f:
                f.write(env_file)
        # Without a database file in the working directory the service falls back to the one beside
        # the binary, which every test of the same build would then share. An empty file is an
        # empty database.
        if own_database and not os.path.exists(self.path("db.sqlite3")):
            open(self.path("db.sqlite3"), "wb").close()
        self.environ = {k: v for k, v in os.environ.items()
                        if not k.startswith(("BIND_", "TLS_", "LOG_", "VCENTER_", "INVENTORY_"))}
        # The test vCenters all listen on loopback; limiting the credentials to it also keeps the
        # start-up warning about an open allow-list out of the lines the tests compare.
        self.environ["VCENTER_ALLOWED_HOSTS"] = "127.0.0.1,localhost"
        self.environ.update(environ or {})
        self.proc = None

    def path(self, name):
        return os.path.join(self.dir, name)

    def start(self):
        self._out = open(self.path("stdout.log"), "wb")
        self._err = open(self.path("stderr.log"), "wb")
        self.proc = subprocess.Popen(self.prefix + [self.binary], cwd=self.dir, env=self.environ,
                                     stdin=subprocess.DEVNULL, stdout=self._out, stderr=self._err)
        return self

    def stdout(self):
        with open(self.path("stdout.log"), "rb") as f:
            return f.read().decode("utf-8", "replace")

    def stderr(self):
        with open(self.path("stderr.log"), "rb") as f:
            return f.read().decode("utf-8", "replace")

    def wait_for(self, text, stream="stdout", timeout=30.0):
        """Waits until `text` appears on the stream; fails if the process ends first."""
        read = self.stdout if stream == "stdout" else self.stderr
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            if text in read():
                return True
            if self.proc.poll() is not None:
                break
            time.sleep(0.05)
        raise AssertionError(f"{text!r} not seen on {stream} (exit={self.proc.poll()})\n"
                             f"stdout:\n{self.stdout()}\nstderr:\n{self.stderr()}")

    def wait_for_port(self, timeout=30.0):
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            try:
                with socket.create_connection(("127.0.0.1", self.port), timeout=0.5):
                    return
            except OSError:
                if self.proc.poll() is not None:
                    break
                time.sleep(0.05)
        raise AssertionError(f"port {self.port} never opened (exit={self.proc.poll()})\n"
                             f"stdout:\n{self.stdout()}\nstderr:\n{self.stderr()}")

    def wait(self, timeout=30.0):
        return self.proc.wait(timeout=timeout)

    def interrupt(self, timeout=30.0):
        """Sends SIGINT and returns the exit status."""
        self.proc.send_signal(signal.SIGINT)
        return self.proc.wait(timeout=timeout)

    def stop(self):
        if self.proc is not None and self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait()
        for f in (getattr(self, "_out", None), getattr(self, "_err", None)):
            if f:
                f.close()

    def cleanup(self):
        self.stop()
        if self._own_dir:
            shutil.rmtree(self.dir, ignore_errors=True)

    def __enter__(self):
        return self.start()

    def __exit__(self, *exc):
        self.cleanup()
