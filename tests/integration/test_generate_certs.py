"""GenerateCerts, run in a process of its own (tests/internal/utils/generate_certs), checked with the
openssl command line. RSA-4096 generation takes a second or more, so the read-only checks share
one generated pair."""
import datetime
import os
import shutil
import socket
import stat
import subprocess
import tempfile
import time
import unittest

import certcheck
import needs

BUILD_DIR = os.environ.get("VMLEDGER_BUILD_DIR", os.path.join(os.path.dirname(__file__), "..", "..", "build"))
GENERATOR = os.path.join(BUILD_DIR, "tests", "internal", "utils", "generate_certs")
RELATIVE_PATH_LINE = "GenerateCerts relative path for file creation is '{}'"
CREATING_LINE = "Certificate path does not exist, creating {} before generating certificate"


def generate(workdir, cert, key, umask=0o022, wrapper=()):
    """Runs the generator in `workdir` and returns (status, plain-logger texts, elapsed seconds)."""
    started = time.monotonic()
    result = subprocess.run([*wrapper, GENERATOR, cert, key], cwd=workdir, capture_output=True,
                            preexec_fn=lambda: os.umask(umask), timeout=120)
    elapsed = time.monotonic() - started
    return result.returncode, certcheck.plain_lines(result.stderr.decode("utf-8", "replace")), elapsed


class TempDirTest(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="vmledger-certs-")
        self.addCleanup(shutil.rmtree, self.dir, True)

    def path(self, *names):
        return os.path.join(self.dir, *names)


class DefaultPathsPair(unittest.TestCase):
    """One pair generated with the default relative paths, read by every test of the class."""

    @classmethod
    def setUpClass(cls):
        cls.dir = tempfile.mkdtemp(prefix="vmledger-certs-")
        cls.before = datetime.datetime.now(datetime.timezone.utc).replace(microsecond=0)
        cls.status, cls.lines, elapsed = generate(cls.dir, "./cert.pem", "./privkey.pem", umask=0o027)
        cls.after = datetime.datetime.now(datetime.timezone.utc)
        print(f"\nRSA-4096 pair generated in {elapsed:.2f} s", flush=True)
        cls.cert = os.path.join(cls.dir, "cert.pem")
        cls.key = os.path.join(cls.dir, "privkey.pem")

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.dir, ignore_errors=True)

    def test_lines_name_the_current_directory_and_both_files(self):
        self.assertEqual(self.status, 0, self.lines)
        self.assertEqual(self.lines, [RELATIVE_PATH_LINE.format("."), "wrote ./cert.pem", "wrote ./privkey.pem"])

    def test_subject_key_and_signature(self):
        text = certcheck.cert_text(self.cert)
        for expected in ["Version: 3 (0x2)", "Signature Algorithm: sha256WithRSAEncryption",
                         "Issuer: O = Quorlin\n", "Subject: O = Quorlin\n", "Public Key Algorithm: rsaEncryption",
                         "Public-Key: (4096 bit)", "Exponent: 65537 (0x10001)"]:
            self.assertIn(expected, text)
        self.assertLess(certcheck.serial(self.cert), 2 ** 128)

    def test_extensions_in_order_with_criticality(self):
        text = certcheck.cert_text(self.cert)
        self.assertEqual(certcheck.extensions(text), [
            ("X509v3 Key Usage", True),
            ("X509v3 Extended Key Usage", False),
            ("X509v3 Basic Constraints", True),
            ("X509v3 Subject Key Identifier", False),
            ("X509v3 Subject Alternative Name", False),
        ])
        self.assertEqual(certcheck.extension_value(text, "X509v3 Key Usage"),
                         "Digital Signature, Key Encipherment, Certificate Sign")
        self.assertEqual(certcheck.extension_value(text, "X509v3 Extended Key Usage"), "TLS Web Server Authentication")
        self.assertEqual(certcheck.extension_value(text, "X509v3 Basic Constraints"), "CA:TRUE")
        self.assertEqual(certcheck.extension_value(text, "X509v3 Subject Key Identifier"),
                         certcheck.key_identifier_by_method_1(self.cert))

    def test_names_the_host_and_its_ipv4_addresses(self):
        ip = subprocess.run(["ip", "-o", "addr", "show"], capture_output=True, text=True, check=True).stdout
        expected = ["DNS:" + socket.gethostname()] + ["IP Address:" + a for a in certcheck.expected_addresses(ip)]
        self.assertEqual(certcheck.subject_alt_names(self.cert), expected)

    def test_valid_for_exactly_365_days_from_generation(self):
        not_before, not_after = certcheck.validity(self.cert)
        self.assertGreaterEqual(not_before, self.before)
        self.assertLessEqual(not_before, self.after)
        self.assertEqual(not_after - not_before, datetime.timedelta(days=365))

    def test_verifies_as_its_own_authority(self):
        out = certcheck.openssl("verify", "-CAfile", self.cert, "-purpose", "sslserver", self.cert).decode()
        self.assertEqual(out.strip(), f"{self.cert}: OK")

    def test_key_file_is_private_valid_and_matches(self):
        with open(self.key, "rb") as f:
            data = f.read()
        self.assertTrue(data.startswith(b"-----BEGIN PRIVATE KEY-----\n"))
        self.assertEqual(certcheck.pem_shape_errors(data, "PRIVATE KEY"), [])
        self.assertEqual(stat.S_IMODE(os.stat(self.key).st_mode), 0o600)
        self.assertIn("Key is valid", certcheck.openssl("pkey", "-check", "-noout", "-in", self.key).decode())
        self.assertTrue(certcheck.key_matches_cert(self.key, self.cert))

    def test_key_is_unencrypted_pkcs8_with_every_crt_value(self):
        parsed = certcheck.openssl("asn1parse", "-in", self.key).decode()
        self.assertRegex(parsed, r"OBJECT\s+:rsaEncryption\s*\n.*NULL")
        self.assertNotIn("PBES2", parsed)
        text = certcheck.openssl("pkey", "-noout", "-text", "-in", self.key).decode()
        for part in ["privateExponent:", "prime1:", "prime2:", "exponent1:", "exponent2:", "coefficient:"]:
            self.assertIn(part, text)

    def test_certificate_file_shape_and_mode(self):
        with open(self.cert, "rb") as f:
            self.assertEqual(certcheck.pem_shape_errors(f.read(), "CERTIFICATE"), [])
        self.assertEqual(stat.S_IMODE(os.stat(self.cert).st_mode), 0o640)  # 0666 less umask 027


class Directories(TempDirTest):
    def test_missing_certificate_directory_is_created_with_parents(self):
        status, lines, _ = generate(self.dir, "tls/./b//cert.pem", "privkey.pem")
        self.assertEqual(status, 0, lines)
        self.assertEqual(lines, [RELATIVE_PATH_LINE.format("tls/b"), CREATING_LINE.format("tls/b"),
                                 "wrote tls/./b//cert.pem", "wrote privkey.pem"])
        for directory in ["tls", "tls/b"]:
            self.assertEqual(stat.S_IMODE(os.stat(self.path(directory)).st_mode), 0o755)  # 0777 less 022
        self.assertTrue(certcheck.key_matches_cert(self.path("privkey.pem"), self.path("tls", "b", "cert.pem")))

    def test_missing_key_directory_fails_after_the_certificate_was_written(self):
        status, lines, _ = generate(self.dir, "cert.pem", "keys/privkey.pem")
        self.assertEqual(status, 1)
        self.assertEqual(lines, [RELATIVE_PATH_LINE.format("."), "wrote cert.pem",
                                 "Failed to open keys/privkey.pem for writing: "
                                 "open keys/privkey.pem: No such file or directory"])
        self.assertFalse(os.path.exists(self.path("keys")))
        self.assertIn("Subject: O = Quorlin", certcheck.cert_text(self.path("cert.pem")))

    def test_uncreatable_certificate_directory_fails_on_open(self):
        # /proc takes no new directories, so the creation fails silently and the open reports it.
        status, lines, _ = generate(self.dir, "/proc/vmledger-absent/cert.pem", "privkey.pem")
        self.assertEqual(status, 1)
        self.assertEqual(lines[:2], [RELATIVE_PATH_LINE.format("/proc/vmledger-absent"),
                                     CREATING_LINE.format("/proc/vmledger-absent")])
        self.assertEqual(len(lines), 3, lines)
        self.assertTrue(lines[2].startswith("Failed to open /proc/vmledger-absent/cert.pem for writing: "
                                            "open /proc/vmledger-absent/cert.pem: "), lines[2])
        self.assertFalse(os.path.exists(self.path("privkey.pem")))

    def test_failed_write_is_fatal(self):
        status, lines, _ = generate(self.dir, "/dev/full", "privkey.pem")
        self.assertEqual(status, 1)
        self.assertEqual(lines, [RELATIVE_PATH_LINE.format("/dev"),
                                 "Failed to write data to /dev/full: write /dev/full: No space left on device"])
        self.assertFalse(os.path.exists(self.path("privkey.pem")))

    def test_existing_files_are_truncated_and_keep_their_modes(self):
        for name, mode in [("cert.pem", 0o604), ("privkey.pem", 0o640)]:
            with open(self.path(name), "wb") as f:
                f.write(b"x" * 20000)
            os.chmod(self.path(name), mode)
        status, lines, _ = generate(self.dir, "cert.pem", "privkey.pem")
        self.assertEqual(status, 0, lines)
        with open(self.path("cert.pem"), "rb") as f:
            self.assertEqual(certcheck.pem_shape_errors(f.read(), "CERTIFICATE"), [])
        with open(self.path("privkey.pem"), "rb") as f:
            self.assertEqual(certcheck.pem_shape_errors(f.read(), "PRIVATE KEY"), [])
        self.assertEqual(stat.S_IMODE(os.stat(self.path("cert.pem")).st_mode), 0o604)
        self.assertEqual(stat.S_IMODE(os.stat(self.path("privkey.pem")).st_mode), 0o640)
        self.assertTrue(certcheck.key_matches_cert(self.path("privkey.pem"), self.path("cert.pem")))


class HostsOfTheirOwn(TempDirTest):
    """Runs the generator in fresh network and UTS namespaces, where the test decides the host
    name and every interface address."""

    def setUp(self):
        needs.require(self, "tool:unshare", "tool:ip", "namespaces:net+uts",
                      why="the test sets the host name and the interfaces")
        super().setUp()

    def generate_in_namespace(self, setup, host_name=b"ledger-test.example"):
        script = (f"python3 -c 'import socket, sys; socket.sethostname(bytes.fromhex(sys.argv[1]))' {host_name.hex()}"
                  f" && {setup} && ip -o addr show > addresses.txt && exec \"$0\" \"$@\"")
        return generate(self.dir, "cert.pem", "privkey.pem", wrapper=["unshare", "--net", "--uts", "sh", "-ec", script])

    def test_ipv4_addresses_of_every_interface_in_order(self):
        setup = " && ".join([
            "ip link set lo up",
            "ip link add a0 type veth peer name a1",  # both stay down: state does not matter
            "ip addr add 169.254.3.4/16 dev a1",
            "ip addr add 10.1.0.1/24 dev a1",
            "ip -6 addr add ::ffff:10.9.8.7/128 dev a1",
            "ip -6 addr add fd00::5/64 dev a1",
            "ip addr add 127.0.0.5/8 dev a0",
            "ip addr add 10.1.0.1/24 dev a0",
            "ip addr add 10.2.0.1/24 dev a0 label a0:web",
        ])
        status, lines, _ = self.generate_in_namespace(setup)
        self.assertEqual(status, 0, lines)
        with open(self.path("addresses.txt")) as f:
            expected = certcheck.expected_addresses(f.read())
        # The fixture must really hold what is being tested.
        self.assertEqual(sorted(expected), sorted(["169.254.3.4", "10.1.0.1", "10.9.8.7", "10.1.0.1", "10.2.0.1"]))
        self.assertEqual(certcheck.subject_alt_names(self.path("cert.pem")),
                         ["DNS:ledger-test.example"] + ["IP Address:" + a for a in expected])

    def test_only_loopback_leaves_the_name_alone(self):
        status, lines, _ = self.generate_in_namespace("ip link set lo up")
        self.assertEqual(status, 0, lines)
        self.assertEqual(certcheck.subject_alt_names(self.path("cert.pem")), ["DNS:ledger-test.example"])

    def test_host_name_outside_ascii_fails_certificate_creation(self):
        status, lines, _ = self.generate_in_namespace("true", host_name="hôte".encode())
        self.assertEqual(status, 1)
        self.assertEqual(lines, [RELATIVE_PATH_LINE.format("."), 'Failed to create certificate: '
                                 'DNS name "h\\xc3\\xb4te" cannot be encoded as an IA5String'])
        self.assertFalse(os.path.exists(self.path("cert.pem")))
        self.assertFalse(os.path.exists(self.path("privkey.pem")))


if __name__ == "__main__":
    unittest.main()
