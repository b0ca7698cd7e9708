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

# How much later than its deadline a timer may fire, or a test see it, on a loaded small machine
# (two cores running the test jobs, the sanitizer builds and the fuzzers side by side).
LOADED_SLACK = 5.0

BIN = os.environ.get("VMLEDGER_BIN", os.path.join(os.path.dirname(__file__), "..", "..", "build", "vmledger"))
SOURCE_DIR = os.environ.get("VMLEDGER_SOURCE_DIR", os.path.join(os.path.dirname(__file__), "..", ".."))


def free_port():
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


_CERT_DIR = None


def test_certificate():
    """A 2048-bit RSA certificate and key (quick to make), made once per test process: for tests
    that need the service to serve TLS but do not look at the pair it would generate itself."""
    global _CERT_DIR
    if _CERT_DIR is None:
        _CERT_DIR = tempfile.mkdtemp(prefix="vmledger-cert-")
        subprocess.run(
            ["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "2",
             "-subj", "/CN=127.0.0.1", "-keyout", os.path.join(_CERT_DIR, "privkey.pem"),
             "-out", os.path.join(_CERT_DIR, "cert.pem")],
            check=True, capture_output=True)
    return os.path.join(_CERT_DIR, "cert.pem"), os.path.join(_CERT_DIR, "privkey.pem")


def _listening_inodes(port):
    """Socket inodes listening on the TCP port (IPv4 or IPv6)."""
    inodes = set()
    for table in ("/proc/net/tcp", "/proc/net/tcp6"):
        try:
            with open(table) as f:
                next(f)
                for line in f:
                    fields = line.split()
                    if fields[3] == "0A" and int(fields[1].rsplit(":", 1)[1], 16) == port:
                        inodes.add(fields[9])
        except OSError:
            pass
    return inodes


def _socket_inodes(pid):
    inodes = set()
    fd_dir = f"/proc/{pid}/fd"
    try:
        for fd in os.listdir(fd_dir):
            try:
                target = os.readlink(os.path.join(fd_dir, fd))
            except OSError:
                continue
            if target.startswith("socket:["):
                inodes.add(target[8:-1])
    except OSError:
        pass
    return inodes


def listener_of(pid, port):
    """Who listens on `port`: "self" when process `pid` does, "other" when only someone else does
    (an open port alone may belong to whoever took it after it was chosen), None when nobody."""
    listening = _listening_inodes(port)
    if not listening:
        return None
    return "self" if listening & _socket_inodes(pid) else "other"


def _connection_entry(port, peer_port):
    """(inode, unread bytes) of the TCP connection from local `port` to loopback `peer_port`, or None."""
    for table in ("/proc/net/tcp", "/proc/net/tcp6"):
        try:
            with open(table) as f:
                next(f)
                for line in f:
                    fields = line.split()
                    local, remote = fields[1].rsplit(":", 1)[1], fields[2].rsplit(":", 1)[1]
                    if fields[3] == "01" and int(local, 16) == port and int(remote, 16) == peer_port:
                        return fields[9], int(fields[4].split(":")[1], 16)
        except OSError:
            pass
    return None


def wait_until_read(pid, port, client, timeout=30.0):
    """Waits until process `pid` has accepted the connection of socket `client` to its `port` and
    read every byte sent on it so far: from then on the request is in progress, not idle."""
    peer_port = client.getsockname()[1]
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        entry = _connection_entry(port, peer_port)
        if entry is not None and entry[1] == 0 and entry[0] in _socket_inodes(pid):
            return
        time.sleep(0.01)
    raise AssertionError(f"the service never read what was sent on port {port} (entry {entry})")


def wait_until_not_listening(pid, port, timeout=30.0):
    """Waits until process `pid` no longer listens on `port` (its shutdown has begun)."""
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if listener_of(pid, port) != "self":
            return
        time.sleep(0.01)
    raise AssertionError(f"still listening on port {port}")


class Service:
    """One run of the binary. Use as a context manager, or call start()/stop()."""

    def __init__(self, env_file=None, environ=None, workdir=None, port=None, binary=BIN, own_database=True,
                 prefix=(), test_cert=False, launcher=None):
        """`launcher`: a function (Service, stdout file, stderr file) that starts the process some
        other way (inside a namespace, say) and returns its Popen. The process must be the service
        itself (exec), with the Service's environment and the two log files it is given, so that
        its PID is the one that listens and start_serving can hand it another port.
        `test_cert`: put the test certificate and key where the service looks by default
        (./cert.pem, ./privkey.pem) unless files are there already, so start-up does not spend
        seconds generating an RSA-4096 pair the test never reads."""
        self.dir = workdir or tempfile.mkdtemp(prefix="vmledger-test-")
        self._own_dir = workdir is None
        self.port = port or free_port()
        self.binary = binary
        self.prefix = list(prefix)  # a command the binary runs under (setpriv ...), if any
        self.launcher = launcher
        if env_file is not None:
            with open(os.path.join(self.dir, ".env"), "w") as f:
                f.write(env_file)
        # Without a database file in the working directory the service falls back to the one beside
        # the binary, which every test of the same build would then share. An empty file is an
        # empty database.
        if own_database and not os.path.exists(self.path("db.sqlite3")):
            open(self.path("db.sqlite3"), "wb").close()
        self.environ = {k: v for k, v in os.environ.items()
                        if not k.startswith(("BIND_", "TLS_", "LOG_", "VCENTER_", "INVENTORY_", "READ_", "WRITE_"))}
        # The test vCenters all listen on loopback; limiting the credentials to it also keeps the
        # start-up warning about an open allow-list out of the lines the tests compare.
        self.environ["VCENTER_ALLOWED_HOSTS"] = "127.0.0.1,localhost"
        self.environ.update(environ or {})
        if test_cert:
            cert, key = test_certificate()
            for source, name in ((cert, "cert.pem"), (key, "privkey.pem")):
                if not os.path.exists(self.path(name)):
                    shutil.copy(source, self.path(name))
        self.proc = None

    def path(self, name):
        return os.path.join(self.dir, name)

    def start(self):
        self._out = open(self.path("stdout.log"), "wb")
        self._err = open(self.path("stderr.log"), "wb")
        if self.launcher is not None:
            self.proc = self.launcher(self, self._out, self._err)
            return self
        self.proc = subprocess.Popen(self.prefix + [self.binary], cwd=self.dir, env=self.environ,
                                     stdin=subprocess.DEVNULL, stdout=self._out, stderr=self._err)
        return self

    def stdout(self):
        with open(self.path("stdout.log"), "rb") as f:
            return f.read().decode("utf-8", "replace")

    def stderr(self):
        with open(self.path("stderr.log"), "rb") as f:
            return f.read().decode("utf-8", "replace")

    def mark(self, stream="stdout"):
        """How much the stream holds now: pass it as `since` to wait for what comes later."""
        return len(self.stdout() if stream == "stdout" else self.stderr())

    def wait_for(self, text, stream="stdout", timeout=30.0, since=0):
        """Waits until `text` appears on the stream (after its first `since` characters); fails
        if the process ends first."""
        read = self.stdout if stream == "stdout" else self.stderr
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            if text in read()[since:]:
                return True
            if self.proc.poll() is not None:
                break
            time.sleep(0.05)
        raise AssertionError(f"{text!r} not seen on {stream} (exit={self.proc.poll()})\n"
                             f"stdout:\n{self.stdout()}\nstderr:\n{self.stderr()}")

    def start_serving(self, timeout=120.0, attempts=5):
        """Starts the service and waits until it listens on its port itself. When the bind fails
        ("failed to start server": the port chosen was taken after it was found free), starts it
        again on another free port, handed over in BIND_PORT, which the environment sets over the
        .env file; `self.port` follows."""
        for attempt in range(attempts):
            self.start()
            deadline = time.monotonic() + timeout
            while time.monotonic() < deadline:
                listener = listener_of(self.proc.pid, self.port)
                if listener == "self":
                    return self
                if listener == "other":
                    break  # the bind can only fail
                if self.proc.poll() is not None:
                    raise AssertionError(f"the service ended with {self.proc.returncode} before it listened\n"
                                         f"stdout:\n{self.stdout()}\nstderr:\n{self.stderr()}")
                if "failed to start server" in self.stdout():
                    break
                time.sleep(0.02)
            else:
                raise AssertionError(f"port {self.port} never listened on\nstdout:\n{self.stdout()}\n"
                                     f"stderr:\n{self.stderr()}")
            self.stop()
            if attempt + 1 < attempts:
                self.port = free_port()
                self.environ["BIND_PORT"] = str(self.port)
        raise AssertionError(f"no free port found in {attempts} attempts\nstdout:\n{self.stdout()}")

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
