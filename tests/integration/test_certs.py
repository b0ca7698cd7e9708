"""Start-up provisions a certificate and key when either file is missing, TLS on or off."""
import os
import re
import stat
import unittest

import certcheck
from harness import Service, free_port

WARN_LINE = re.compile(r"^\d{4}/\d\d/\d\d \d\d:\d\d:\d\d WARN Specified TLS certificate or private key do not exist "
                       r"certificate=\./cert\.pem tls-key=\./privkey\.pem$", re.MULTILINE)


def env_file(port, disable_tls=False):
    lines = ["BIND_IP=127.0.0.1", f"BIND_PORT={port}", "LOG_LEVEL=debug"]
    if disable_tls:
        lines.append("BIND_DISABLE_TLS=true")
    return "\n".join(lines) + "\n"


class StartUpCertificates(unittest.TestCase):
    def start(self, disable_tls=False, before_start=None):
        port = free_port()
        service = Service(env_file=env_file(port, disable_tls), port=port)
        self.addCleanup(service.cleanup)
        if before_start:
            before_start(service)
        service.start()
        # The key is written last; once its line is out, both files are complete.
        service.wait_for("wrote ./privkey.pem", stream="stderr", timeout=120)
        return service

    def assert_pair_written(self, service):
        self.assertRegex(service.stderr(), WARN_LINE)
        self.assertIn("wrote ./cert.pem", service.stderr())
        cert, key = service.path("cert.pem"), service.path("privkey.pem")
        self.assertIn("Subject: O = Quorlin", certcheck.cert_text(cert))
        self.assertTrue(certcheck.key_matches_cert(key, cert))
        self.assertEqual(stat.S_IMODE(os.stat(key).st_mode), 0o600 & ~self.umask)

    def setUp(self):
        self.umask = os.umask(0)
        os.umask(self.umask)

    def test_certificate_present_key_missing_writes_both_anew(self):
        def old_certificate(service):
            with open(service.path("cert.pem"), "w") as f:
                f.write("not a certificate, and longer than any PEM block that replaces it\n" * 100)
            os.chmod(service.path("cert.pem"), 0o604)

        service = self.start(before_start=old_certificate)
        self.assert_pair_written(service)
        with open(service.path("cert.pem"), "rb") as f:
            self.assertEqual(certcheck.pem_shape_errors(f.read(), "CERTIFICATE"), [])
        self.assertEqual(stat.S_IMODE(os.stat(service.path("cert.pem")).st_mode), 0o604)  # kept, not reset

    def test_tls_off_without_certificate_still_generates_the_pair(self):
        service = self.start(disable_tls=True)
        self.assert_pair_written(service)
        self.assertEqual(stat.S_IMODE(os.stat(service.path("cert.pem")).st_mode), 0o666 & ~self.umask)

    def test_both_present_are_left_alone(self):
        port = free_port()
        service = Service(env_file=env_file(port), port=port)
        self.addCleanup(service.cleanup)
        for name in ("cert.pem", "privkey.pem"):
            with open(service.path(name), "w") as f:
                f.write("kept as it is\n")
        service.start()
        # Logged after the TLS files were looked at.
        service.wait_for("Setting VM polling cronjob frequency to", stream="stdout")
        self.assertNotIn("Specified TLS certificate", service.stderr())
        self.assertNotIn("GenerateCerts", service.stderr())
        for name in ("cert.pem", "privkey.pem"):
            with open(service.path(name)) as f:
                self.assertEqual(f.read(), "kept as it is\n")


if __name__ == "__main__":
    unittest.main()
