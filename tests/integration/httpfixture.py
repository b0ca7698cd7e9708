"""Starts the service for the HTTP and TLS tests: its own database file, a certificate made by the
test (RSA, quick to make) unless the test wants the generated one, and a loopback port."""
import harness

test_certificate = harness.test_certificate


def start(env="", tls=True, own_cert=True, port=None, wait=True):
    """A started Service. `env` holds extra .env lines."""
    port = port or harness.free_port()
    lines = f"BIND_IP=127.0.0.1\nBIND_PORT={port}\n"
    if not tls:
        lines += "BIND_DISABLE_TLS=true\n"
    service = harness.Service(port=port, env_file=lines + env, test_cert=own_cert)
    # An empty file is an empty database; without it the one beside the binary would be shared.
    open(service.path("db.sqlite3"), "wb").close()
    if wait:
        # A port taken meanwhile makes it start again on another one.
        service.start_serving()
    else:
        service.start()
    return service
