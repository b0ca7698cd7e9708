"""Paths below /api/ that no endpoint takes answer 404 in JSON and store nothing, so a sender with
a mistyped URL learns of it; below /api/event/, and at /api itself, the home page stays."""
import json
import subprocess
import unittest

import httpfixture
from test_access import binary_event, curl


def events_stored(svc):
    done = subprocess.run(["sqlite3", svc.path("db.sqlite3"), "SELECT count(*) FROM Events"],
                          capture_output=True, text=True, check=True, timeout=30)
    return int(done.stdout)


class ApiPaths(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.svc = httpfixture.start("VCENTER_POLLING_SECONDS=1h\n")

    @classmethod
    def tearDownClass(cls):
        cls.svc.cleanup()

    def test_unknown_paths_below_api_answer_404_json_and_store_nothing(self):
        headers, body = binary_event(1)
        before = events_stored(self.svc)
        cases = [
            ("GET", "/api/nope", None),
            ("POST", "/api/nope", body),
            ("POST", "/api/cloudevents/", body),   # a trailing slash
            ("POST", "/api/cloudevent", body),     # a letter short
            ("POST", "/api/cloudevents/x", body),
            ("POST", "/api/event", body),
            ("GET", "/api/inventoryx", None),
            ("GET", "/api/%7Bid%7D", None),
        ]
        for method, path, data in cases:
            with self.subTest(method=method, path=path):
                status, fields, text = curl(self.svc.port, path, headers if data else (), method, data)
                self.assertEqual(status, 404, text)
                self.assertIn(("content-type", "application/json"), fields)
                self.assertEqual(json.loads(text), {"error": f"no endpoint at {path}"})
        self.assertEqual(events_stored(self.svc), before)

    def test_home_page_stays_below_api_event_and_at_api(self):
        before = events_stored(self.svc)
        home = curl(self.svc.port, "/")
        self.assertEqual(home[0], 200)
        for method, path in (("GET", "/api/event/vm/create/"), ("POST", "/api/event/vm/create/"),
                             ("GET", "/api/event/x"), ("GET", "/api")):
            with self.subTest(method=method, path=path):
                status, fields, text = curl(self.svc.port, path, (), method, "{}" if method == "POST" else None)
                self.assertEqual((status, text), (200, home[2]))
                self.assertIn(("content-type", "text/html; charset=utf-8"), fields)
        self.assertEqual(events_stored(self.svc), before)

    def test_endpoints_still_answer(self):
        headers, body = binary_event(2)
        before = events_stored(self.svc)
        self.assertEqual(curl(self.svc.port, "/api/cloudevents", headers, "POST", body)[0], 200)
        self.assertEqual(events_stored(self.svc), before + 1)
        self.assertEqual(curl(self.svc.port, "/api/inventory")[0], 200)
        self.assertEqual(curl(self.svc.port, "/api/events")[0], 200)


if __name__ == "__main__":
    unittest.main()
