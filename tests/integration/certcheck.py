"""Reads certificates and keys back with the openssl command line, for the certificate tests."""
import datetime
import hashlib
import re
import subprocess

PLAIN_LINE = re.compile(r"^\d{4}/\d\d/\d\d \d\d:\d\d:\d\d (.*)$")


def openssl(*args, input=None):
    result = subprocess.run(["openssl", *args], input=input, capture_output=True,
                            env={"LC_ALL": "C", "PATH": "/usr/bin:/bin"})
    if result.returncode != 0:
        raise AssertionError(f"openssl {' '.join(args)} failed: {result.stderr.decode()}")
    return result.stdout


def plain_lines(stderr_text):
    """The texts of the plain logger's lines, without their date-time prefix."""
    texts = []
    for line in stderr_text.splitlines():
        match = PLAIN_LINE.match(line)
        if not match:
            raise AssertionError(f"not a plain logger line: {line!r}")
        texts.append(match.group(1))
    return texts


def cert_text(path):
    return openssl("x509", "-noout", "-text", "-in", path).decode()


def extensions(text):
    """(name, critical) of each extension, in the order the certificate holds them."""
    block = text.split("X509v3 extensions:\n", 1)[1].split("    Signature Algorithm:", 1)[0]
    found = []
    for line in block.splitlines():
        match = re.match(r"^ {12}(\S[^:]*):( critical)?\s*$", line)
        if match:
            found.append((match.group(1), match.group(2) is not None))
    return found


def extension_value(text, name):
    lines = text.splitlines()
    for i, line in enumerate(lines):
        if line.strip().startswith(name + ":"):
            return lines[i + 1].strip()
    raise AssertionError(f"no {name} in certificate")


def subject_alt_names(path):
    return extension_value(cert_text(path), "X509v3 Subject Alternative Name").split(", ")


def validity(path):
    """(not before, not after) as aware datetimes."""
    out = openssl("x509", "-noout", "-startdate", "-enddate", "-in", path).decode()
    values = dict(line.split("=", 1) for line in out.splitlines())

    def parse(value):
        return datetime.datetime.strptime(value, "%b %d %H:%M:%S %Y GMT").replace(tzinfo=datetime.timezone.utc)
    return parse(values["notBefore"]), parse(values["notAfter"])


def serial(path):
    return int(openssl("x509", "-noout", "-serial", "-in", path).decode().strip().split("=", 1)[1], 16)


def _der_element(der, pos):
    """(tag, content start, content end) of the DER element at pos."""
    tag = der[pos]
    length = der[pos + 1]
    pos += 2
    if length & 0x80:
        count = length & 0x7F
        length = int.from_bytes(der[pos:pos + count], "big")
        pos += count
    return tag, pos, pos + length


def key_identifier_by_method_1(cert_path):
    """SHA-1 of the subjectPublicKey BIT STRING contents (RFC 5280, 4.2.1.2, method 1), as 'AA:BB:..'."""
    pem = openssl("x509", "-noout", "-pubkey", "-in", cert_path)
    spki = openssl("pkey", "-pubin", "-outform", "DER", input=pem)
    tag, start, _ = _der_element(spki, 0)
    assert tag == 0x30
    tag, _, algorithm_end = _der_element(spki, start)
    assert tag == 0x30
    tag, bits_start, bits_end = _der_element(spki, algorithm_end)
    assert tag == 0x03 and spki[bits_start] == 0
    digest = hashlib.sha1(spki[bits_start + 1:bits_end]).hexdigest().upper()
    return ":".join(digest[i:i + 2] for i in range(0, len(digest), 2))


def key_matches_cert(key_path, cert_path):
    return (openssl("pkey", "-pubout", "-in", key_path) ==
            openssl("x509", "-noout", "-pubkey", "-in", cert_path))


def pem_shape_errors(data, label):
    """What breaks RFC 7468's strict form in `data` (bytes); empty when nothing does."""
    errors = []
    if b"\r" in data:
        errors.append("carriage return")
    if not data.endswith(b"\n"):
        errors.append("no line feed at the end")
    lines = data.decode("ascii").split("\n")[:-1]
    if lines[:1] != [f"-----BEGIN {label}-----"]:
        errors.append(f"begin line {lines[:1]}")
    if lines[-1:] != [f"-----END {label}-----"]:
        errors.append(f"end line {lines[-1:]}")
    body = lines[1:-1]
    if not body or any(len(line) != 64 for line in body[:-1]) or not 0 < len(body[-1]) <= 64:
        errors.append("base64 lines are not 64 characters with a shorter last one")
    if any(not re.fullmatch(r"[A-Za-z0-9+/]+=*", line) for line in body):
        errors.append("a line that is not base64 (headers?)")
    return errors


def expected_addresses(ip_o_addr_output):
    """The IPv4 addresses a certificate for this host names, from `ip -o addr` output: interface
    by interface, IPv4 and IPv4-mapped IPv6 addresses, loopback 127/8 left out."""
    found = []
    for line in ip_o_addr_output.splitlines():
        fields = line.split()
        family, address = fields[2], fields[3].split("/")[0]
        if family == "inet6":
            if not re.fullmatch(r"::ffff:\d+\.\d+\.\d+\.\d+", address):
                continue
            address = address[len("::ffff:"):]
        elif family != "inet":
            continue
        if address.split(".")[0] == "127":
            continue
        found.append(address)
    return found
