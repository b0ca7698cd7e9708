"""Starts the service for the HTTP and TLS tests: its own database file, a certificate made by the
test (RSA, quick to make) unless the test wants the generated one, and a loopback port."""
import os
import shutil
import subprocess
import tempfile

import harness

_CERT_DIR = None


def test_certificate():
    """A 2048-bit RSA certificate and key, made once per test process."""
    global _CERT_DIR
    if _CERT_DIR is None:
        _CERT_DIR = tempfile.mkdtemp(prefix="vmledger-cert-")
        subprocess.run(
            ["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "2",
             "-subj", "/CN=127.0.0.1", "-keyout", os.path.join(_CERT_DIR, "privkey.pem"),
             "-out", os.path.join(_CERT_DIR, "cert.pem")],
            check=True, capture_output=True)
    return os.path.join(_CERT_DIR, "cert.pem"), os.path.join(_CERT_DIR, "privkey.pem")


def start(env="", tls=True, own_cert=True, port=None, wait=True):
    """A started Service. `env` holds extra .env lines."""
    port = port or harness.free_port()
    lines = f"BIND_IP=127.0.0.1\nBIND_PORT={port}\n"
    if not tls:
        lines += "BIND_DISABLE_TLS=true\n"
    service = harness.Service(port=port, env_file=lines + env)
    # An empty file is an empty database; without it the one beside the binary would be shared.
    open(service.path("db.sqlite3"), "wb").close()
    if own_cert:
        cert, key = test_certificate()
        shutil.copy(cert, service.path("cert.pem"))
        shutil.copy(key, service.path("privkey.pem"))
    service.start()
    if wait:
        service.wait_for("starting")
        service.wait_for_port()
    return service
