"""Access control as clients meet it, with curl over TLS: each route with no, wrong and right
credentials of either side and either form; the 401 answer and its challenge; the security
headers on the service's own answers and nowhere else; the wrapped intake and the home page
unchanged when access is granted; credentials kept out of the logs; the settings' start-up errors
and warning."""
import base64
import json
import os
import re
import subprocess
import tempfile
import unittest

import harness
import httpfixture

READ_USER, READ_PASSWORD = "operator", "op:secret-1"  # a colon inside the password is allowed
READ_TOKEN = "read-token-4f1c"
WRITE_USER, WRITE_PASSWORD = "router", "rt-secret-2"
WRITE_TOKEN = "write-token-9a7e"
SECRETS = [READ_PASSWORD, READ_TOKEN, WRITE_PASSWORD, WRITE_TOKEN]

CSP = ("default-src 'none'; script-src 'self'; style-src 'self'; img-src 'self'; connect-src 'self'; "
       "base-uri 'none'; form-action 'self'; frame-ancestors 'none'")

WRAPPED_BODY = json.dumps({"cloudEvent": {
    "id": "wrapped-1", "source": "https://vc.example.test/sdk", "specversion": "1.0", "type": "t",
    "time": "2024-09-14T02:01:51Z", "data": {"Key": 1, "ChainId": 1, "Vm": {"Name": "web-01", "Vm": {"Type": "VirtualMachine", "Value": "vm-1"}}}}})


def basic(user, password):
    return "Authorization: Basic " + base64.b64encode(f"{user}:{password}".encode()).decode()


def bearer(token):
    return "Authorization: Bearer " + token


def binary_event(n):
    """The headers and body of a delivery in binary mode, as the event router sends it."""
    return (["Ce-Specversion: 1.0", f"Ce-Id: access-{n}", "Ce-Source: https://vc.example.test/sdk",
             "Ce-Type: com.vmware.vsphere.VmCreatedEvent.v0", "Ce-Subject: VmCreatedEvent",
             "Content-Type: application/json"],
            json.dumps({"Key": n, "ChainId": n, "Vm": {"Name": f"vm{n}", "Vm": {"Type": "VirtualMachine",
                                                                               "Value": f"vm-{n}"}}}))


def curl(port, path, headers=(), method="GET", body=None, extra=()):
    """(status, [(lower-case name, value)...], body text)."""
    with tempfile.TemporaryDirectory() as tmp:
        head_file = os.path.join(tmp, "h")
        args = ["curl", "--silent", "--show-error", "--insecure", "--dump-header", head_file, "--output", "-",
                "--write-out", "\n%{http_code}", "--request", method, *extra]
        for h in headers:
            args += ["--header", h]
        if body is not None:
            args += ["--data-binary", "@-"]
        run = subprocess.run(args + [f"https://127.0.0.1:{port}{path}"], input=(body or "").encode(),
                             capture_output=True, timeout=60)
        if run.returncode != 0:
            raise AssertionError(run.stderr.decode())
        text, _, status = run.stdout.decode().rpartition("\n")
        fields = []
        with open(head_file) as f:
            for line in f.read().splitlines()[1:]:
                if ":" in line:
                    name, value = line.split(":", 1)
                    fields.append((name.strip().lower(), value.strip()))
        return int(status), fields, text


def values(fields, name):
    return [v for n, v in fields if n == name]


class AccessControl(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.secret_dir = tempfile.mkdtemp(prefix="vmledger-secrets-")
        token_file = os.path.join(cls.secret_dir, "read-token")
        with open(token_file, "w") as f:
            f.write(READ_TOKEN + "\n")  # as `echo` leaves it
        cls.svc = httpfixture.start(
            "LOG_LEVEL=debug\nVCENTER_POLLING_SECONDS=1h\n"
            f"READ_BASIC_AUTH={READ_USER}:{READ_PASSWORD}\nREAD_TOKEN_FILE={token_file}\n"
            f"WRITE_TOKEN={WRITE_TOKEN}\nWRITE_BASIC_AUTH={WRITE_USER}:{WRITE_PASSWORD}\n")
        cls.port = cls.svc.port
        cls.events = 0

    @classmethod
    def tearDownClass(cls):
        cls.svc.cleanup()
        subprocess.run(["rm", "-rf", cls.secret_dir])

    def request(self, route, headers):
        method, path, body_kind = route
        if body_kind == "binary":
            AccessControl.events += 1
            event_headers, body = binary_event(AccessControl.events)
            return curl(self.port, path, [*event_headers, *headers], method, body)
        if body_kind == "wrapped":
            return curl(self.port, path, headers, method, WRAPPED_BODY)
        return curl(self.port, path, headers, method)

    def test_each_route_with_no_wrong_and_right_credentials(self):
        credentials = {
            "none": [],
            "wrong token": [bearer("not-the-token")],
            "wrong password": [basic(READ_USER, "guess")],
            "unknown scheme": ["Authorization: Digest " + READ_TOKEN],
            "read token": [bearer(READ_TOKEN)],
            "read basic": [basic(READ_USER, READ_PASSWORD)],
            "write token": [bearer(WRITE_TOKEN)],
            "write basic": [basic(WRITE_USER, WRITE_PASSWORD)],
        }
        # (method, path, body) -> (side, status when granted)
        routes = {
            ("GET", "/api/inventory", None): ("read", 200),
            ("GET", "/api/inventory/1", None): ("read", 404),
            ("GET", "/api/events?processed=0", None): ("read", 200),
            ("GET", "/api/events/1", None): ("read", 404),
            ("GET", "/api/openapi.json", None): ("read", 200),
            ("GET", "/ledger", None): ("read", 200),
            ("GET", "/ledger/rows", None): ("read", 200),
            ("GET", "/metrics", None): ("read", 200),
            ("POST", "/api/cloudevents", "binary"): ("write", 200),
            ("POST", "/api/event/vm/create", "wrapped"): ("write", 200),
            ("POST", "/api/event/vm/update", "wrapped"): ("write", 200),
            ("GET", "/healthz", None): ("open", 200),
            ("GET", "/readyz", None): ("open", 200),
            ("GET", "/", None): ("open", 200),
            ("GET", "/assets/js/user@example.com", None): ("open", 200),
            ("POST", "/api/nope", None): ("open", 404),
            ("POST", "/api/cloudevents/", "binary"): ("open", 404),
        }
        for route, (side, granted) in routes.items():
            for name, headers in credentials.items():
                allowed = side == "open" or name.startswith(side + " ")
                with self.subTest(route=route, credentials=name):
                    status, fields, body = self.request(route, headers)
                    self.assertEqual(status, granted if allowed else 401, body)
                    if status == 401:
                        realm = f'"vmledger {side}"'
                        self.assertEqual(values(fields, "www-authenticate"),
                                         [f'Basic realm={realm}, charset="UTF-8"', f"Bearer realm={realm}"])
                        self.assertEqual(values(fields, "content-type"), ["application/json"])
                        self.assertEqual(json.loads(body), {"error": "unauthorized: this endpoint needs credentials"})

    def test_curl_as_the_router_sends_them(self):
        for name, extra in (("basic", ["--user", f"{WRITE_USER}:{WRITE_PASSWORD}"]),
                            ("bearer", ["--oauth2-bearer", WRITE_TOKEN])):
            with self.subTest(name):
                AccessControl.events += 1
                headers, body = binary_event(AccessControl.events)
                status, _, answer = curl(self.port, "/api/cloudevents", headers, "POST", body, extra)
                self.assertEqual(status, 200, answer)
                self.assertFalse(json.loads(answer)["duplicate"])

    def test_security_headers_on_the_own_answers_only(self):
        read = [basic(READ_USER, READ_PASSWORD)]
        write = [bearer(WRITE_TOKEN)]
        cases = [
            (("GET", "/ledger", None), read, True),
            (("GET", "/ledger/rows", None), read, True),
            (("GET", "/api/inventory", None), read, True),
            (("GET", "/metrics", None), read, True),
            (("GET", "/metrics", None), [], True),  # the 401 too
            (("GET", "/healthz", None), [], True),
            (("GET", "/api/nope", None), [], True),
            (("POST", "/api/cloudevents", "binary"), write, True),
            (("GET", "/", None), [], False),
            (("GET", "/api/event/vm/create/", None), [], False),
            (("GET", "/assets/js/user@example.com", None), [], False),
            (("POST", "/api/event/vm/create", "wrapped"), write, False),
        ]
        for route, headers, expected in cases:
            with self.subTest(route=route, credentials=bool(headers)):
                _, fields, _ = self.request(route, headers)
                self.assertEqual(values(fields, "content-security-policy"), [CSP] if expected else [])
                if expected:
                    self.assertEqual(values(fields, "x-content-type-options"), ["nosniff"])

    def test_no_credential_reaches_the_logs(self):
        for headers in ([bearer(READ_TOKEN)], [basic(READ_USER, READ_PASSWORD)], [bearer("wrong-one")]):
            curl(self.port, "/api/events", headers)
        self.svc.wait_for('path=/api/events remote=', since=0)
        logs = self.svc.stdout() + self.svc.stderr()
        for secret in SECRETS + ["wrong-one", base64.b64encode(f"{READ_USER}:{READ_PASSWORD}".encode()).decode()]:
            self.assertNotIn(secret, logs)
        self.assertNotIn("Authorization", logs)
        self.assertNotIn("Bearer", logs)


class GrantedAnswersStayAsTheyAre(unittest.TestCase):
    """The wrapped intake and the home page, from a service with credentials (sent) and from one
    without: the same status, headers and body."""

    def answers(self, env, headers):
        svc = httpfixture.start("VCENTER_POLLING_SECONDS=1h\n" + env)
        self.addCleanup(svc.cleanup)
        got = []
        for method, path, body in (("POST", "/api/event/vm/create", WRAPPED_BODY), ("GET", "/", None),
                                   ("GET", "/api/event/vm/create/", None)):
            status, fields, text = curl(svc.port, path, headers, method, body)
            got.append((status, [(n, v) for n, v in fields if n != "date"], text))
        return got

    def test_wrapped_intake_and_home_page(self):
        open_answers = self.answers("", [])
        guarded = self.answers(f"WRITE_TOKEN={WRITE_TOKEN}\nREAD_TOKEN={READ_TOKEN}\n", [bearer(WRITE_TOKEN)])
        self.assertEqual(guarded, open_answers)
        self.assertEqual(open_answers[0][0], 200)
        self.assertEqual(open_answers[1][2], open_answers[2][2])  # below /api/event/: the home page


class Settings(unittest.TestCase):
    def service(self, env):
        port = harness.free_port()
        svc = harness.Service(port=port, env_file=f"BIND_IP=127.0.0.1\nBIND_PORT={port}\nBIND_DISABLE_TLS=true\n"
                                                  f"VCENTER_POLLING_SECONDS=1h\n{env}", test_cert=True)
        self.addCleanup(svc.cleanup)
        return svc

    def test_open_sides_are_warned_about(self):
        write = "write (the event endpoints: set WRITE_TOKEN or WRITE_BASIC_AUTH)"
        read = "read (the read API, /ledger and /metrics: set READ_TOKEN or READ_BASIC_AUTH)"
        cases = [
            ("", f"{write}, {read}"),
            (f"WRITE_TOKEN={WRITE_TOKEN}\n", read),
            (f"READ_BASIC_AUTH={READ_USER}:{READ_PASSWORD}\n", write),
            (f"WRITE_TOKEN={WRITE_TOKEN}\nREAD_TOKEN={READ_TOKEN}\n", None),
        ]
        for env, open_sides in cases:
            with self.subTest(env=env):
                svc = self.service(env)
                svc.start_serving()
                self.assertEqual(svc.interrupt(), 0)
                warnings = [line for line in svc.stdout().splitlines() if "Access needs no credentials" in line]
                if open_sides is None:
                    self.assertEqual(warnings, [])
                else:
                    self.assertEqual(len(warnings), 1, svc.stdout())
                    self.assertRegex(warnings[0], r"^time=\S+ level=WARN source=\S+ "
                                     r'msg="Access needs no credentials" open="' + re.escape(open_sides) + '"$')

    def test_bad_settings_stop_start_up(self):
        missing = os.path.join(tempfile.gettempdir(), "vmledger-no-such-secret")
        secrets = tempfile.mkdtemp(prefix="vmledger-secrets-")
        self.addCleanup(subprocess.run, ["rm", "-rf", secrets])
        blanks, empty = os.path.join(secrets, "blanks"), os.path.join(secrets, "empty")
        with open(blanks, "w") as f:
            f.write("two words\n")
        with open(empty, "w") as f:
            f.write("\n")
        cases = [
            (f"WRITE_TOKEN_FILE={blanks}\n",
             "WRITE_TOKEN_FILE: the token must not contain blanks or control characters"),
            (f"READ_BASIC_AUTH_FILE={empty}\n", f"READ_BASIC_AUTH_FILE: {empty} is empty"),
            (f"READ_TOKEN_FILE={missing}\n",
             f"READ_TOKEN_FILE: unable to read {missing}: No such file or directory"),
            (f"WRITE_TOKEN={WRITE_TOKEN}\nWRITE_TOKEN_FILE={missing}\n",
             "set either WRITE_TOKEN or WRITE_TOKEN_FILE, not both"),
            (f"WRITE_BASIC_AUTH={WRITE_TOKEN}\n", "WRITE_BASIC_AUTH: must be user:password"),
            (f"READ_BASIC_AUTH=:{READ_PASSWORD}\n", "READ_BASIC_AUTH: the user must not be empty"),
            ("READ_TOKEN='two words'\n", "READ_TOKEN: the token must not contain blanks or control characters"),
        ]
        for env, error in cases:
            with self.subTest(error=error):
                svc = self.service(env)
                svc.start()
                self.assertEqual(svc.wait(timeout=60), 1)
                out = svc.stdout()
                self.assertRegex(out, r'(^|\n)time=\S+ level=ERROR source=main\.cpp:\d+ msg="Invalid access setting" '
                                 r'error="' + re.escape(error) + '"\n$')
                for secret in (WRITE_TOKEN, READ_PASSWORD):
                    self.assertNotIn(secret, out + svc.stderr())


if __name__ == "__main__":
    unittest.main()
