"""The ledger page in a real browser: Debian's headless Chromium, driven by playwright-core.

The service runs as shipped (TLS on, its self-generated certificate) in record mode against the
vSphere API simulator. The browser loads "/ledger" while nothing is recorded, the test then posts
events, and the page must show the machines the check records by itself, without a reload; names
that carry markup (from the event and from vCenter) show as text. A machine removed in vCenter
shows as removed with its date, outside the totals; the filter form narrows the table and the
totals, and the refreshes keep it. The screenshots of the filled page are kept in this test's
build directory (ledger_page*.png)."""
import json
import os
import shutil
import subprocess
import unittest

import harness
import vcsim
from ledger import rows, wait_until
from test_access import CSP
from test_machine_life import Vsphere, post
from test_vm_check import post_event

BUILD_DIR = os.environ.get("VMLEDGER_BUILD_DIR", os.path.join(harness.SOURCE_DIR, "build"))
NODE_MODULES = os.path.join(BUILD_DIR, "assets", "npm", "node_modules")
DRIVER = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "browser", "ledger_page.cjs")
SCREENSHOT = os.path.join(BUILD_DIR, "tests", "integration", "ledger_page.png")

SCRIPT_IN_EVENT = "<script>window.__pwned = 'event'</script>DC0"
IMG_IN_EVENT = '"><img src=x onerror="window.__pwned = \'img\'">C0'
SCRIPT_IN_VCENTER = "<script>window.__pwned = 'vcenter'</script>db01"


def xml_text(text):
    return text.replace("&", "&amp;").replace("<", "&lt;").replace(">", "&gt;")


class LedgerPageInBrowser(unittest.TestCase):
    def setUp(self):
        for tool in ("node", "chromium"):
            if shutil.which(tool) is None:
                raise AssertionError(f"{tool} is missing (scripts/install-deps.sh installs it)")
        if not os.path.isdir(os.path.join(NODE_MODULES, "playwright-core")):
            raise AssertionError(f"playwright-core is not installed in {NODE_MODULES}")
        self.peer = vcsim.Peer().start()
        self.addCleanup(self.peer.stop)
        # A machine whose name in vCenter carries markup.
        session = vcsim.Session(self.peer.url, "checker", "s3cret")
        session.call(f'<Rename_Task xmlns="urn:vim25"><_this type="VirtualMachine">{self.peer.vm("one_disk")["value"]}'
                     f'</_this><newName>{xml_text(SCRIPT_IN_VCENTER)}</newName></Rename_Task>')

    def start_service(self, extra_env=""):
        port = harness.free_port()
        self.service = harness.Service(
            port=port, env_file=f"BIND_IP=127.0.0.1\nBIND_PORT={port}\nLOG_LEVEL=debug\nINVENTORY_MODE=record\n"
                                "VCENTER_POLLING_SECONDS=2s\nVCENTER_FIRST_CHECK_DELAY=1s\nVCENTER_USERNAME=checker\n"
                                "VCENTER_PASSWORD=s3cret\n" + extra_env, test_cert=True)
        self.addCleanup(self.service.cleanup)
        self.service.start_serving()

    def test_rows_appear_without_a_reload_and_markup_stays_text(self):
        self.start_service()
        self.check_page({}, screenshot=SCREENSHOT)

    def test_behind_basic_auth(self):
        """A person at the browser's prompt: the page and its refreshes pass the read side's check."""
        self.start_service("READ_BASIC_AUTH=operator:op-secret\nWRITE_TOKEN=w-token\n")
        self.check_page({"LEDGER_USER": "operator", "LEDGER_PASSWORD": "op-secret"}, ["Authorization: Bearer w-token"],
                        screenshot=SCREENSHOT.replace(".png", "_basic_auth.png"))

    def test_a_removed_machine_the_filters_and_the_totals(self):
        self.start_service()
        db = self.service.path("db.sqlite3")
        nested, one_disk, plain = self.peer.vm("nested"), self.peer.vm("one_disk"), self.peer.vm("plain")
        for cloud_id, vm, time in (("ce-nested", nested, "2024-09-13T10:00:01Z"),
                                   ("ce-one", one_disk, "2024-09-13T10:00:02Z"),
                                   ("ce-plain", plain, "2024-09-13T10:00:03Z")):
            post_event(self.service, cloud_id, self.peer.url, vm["value"], vm["name"], time, scheme="https")
        wait_until(lambda: rows(db, 'SELECT count(*) AS n FROM "Inventory"') == [{"n": 3}], self.service,
                   "three machines recorded")
        Vsphere(self.peer.url, "checker", "s3cret").destroy(plain["value"])
        answer = post(self.service, self.peer.url, "VmRemovedEvent", 9001, "2024-09-14T08:30:00Z", plain,
                      scheme="https")
        self.assertEqual(answer["duplicate"], False)
        wait_until(lambda: rows(db, 'SELECT count(*) AS n FROM "Inventory" WHERE "DeletionTime" IS NOT NULL')
                   == [{"n": 1}], self.service, "the removal applied")

        host = self.peer.url.split("://", 1)[1].split("/", 1)[0]
        screenshot = SCREENSHOT.replace(".png", "_filtered.png")
        driver = subprocess.Popen(["node", DRIVER, f"https://127.0.0.1:{self.service.port}/ledger", "3", screenshot,
                                   f"vcenter={host}&name=db01"],
                                  env=dict(os.environ, NODE_PATH=NODE_MODULES, LEDGER_REMOVED="1"),
                                  stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        self.addCleanup(lambda: driver.poll() is None and driver.kill())
        out, err = driver.communicate("go\n", timeout=150)
        self.assertEqual(driver.returncode, 0, f"driver failed:\n{err}\nservice:\n{self.service.stdout()[-5000:]}")
        after = json.loads(out.splitlines()[-1])

        names = [row[0] for row in after["rows"]]
        self.assertEqual(names, [plain["name"], SCRIPT_IN_VCENTER, nested["name"]])
        self.assertEqual(after["states"], ["removed", "active", "active"])
        self.assertEqual(after["rows"][0][10], "2024-09-14 08:30:00 UTC")
        self.assertEqual([row[10] for row in after["rows"][1:]], ["—", "—"])
        self.assertEqual(after["totals"], {"machines": "2", "vcpus": str(nested["cpus"] + one_disk["cpus"]),
                                           "ram": str(nested["memory_mb"] + one_disk["memory_mb"]), "disk": "2"})
        self.assertIsNone(after["matching"])
        # The removed machine's history ends with its removal.
        self.assertEqual(after["history"]["heading"], "History of " + plain["name"])
        self.assertEqual(after["history"]["rows"][-1][:2], ["2024-09-14 08:30:00 UTC", "remove"])

        filtered = after["filtered"]
        # The form sends its empty fields too; the refresh asks for the fields given only.
        self.assertEqual(filtered["search"], f"?vcenter={host.replace(':', '%3A')}&datacenter=&cluster=&name=db01")
        self.assertEqual(filtered["filterValues"], {"vcenter": host, "datacenter": "", "cluster": "", "name": "db01"})
        self.assertEqual([row[0] for row in filtered["rows"]], [SCRIPT_IN_VCENTER])
        self.assertEqual(filtered["matching"], "1")
        self.assertEqual(filtered["totals"], {"machines": "1", "vcpus": str(one_disk["cpus"]),
                                              "ram": str(one_disk["memory_mb"]), "disk": "0"})
        self.assertGreaterEqual(len(after["rowsQueries"]), 2)
        self.assertEqual(set(after["rowsQueries"]), {f"?vcenter={host.replace(':', '%3A')}&name=db01"})
        self.assertEqual((filtered["injectedElements"], filtered["pwned"]), (0, None))
        self.assertEqual(after["consoleErrors"], [])

    def check_page(self, credentials, post_headers=(), screenshot=SCREENSHOT):
        if os.path.exists(screenshot):
            os.remove(screenshot)
        driver = subprocess.Popen(["node", DRIVER, f"https://127.0.0.1:{self.service.port}/ledger", "2", screenshot],
                                  env=dict(os.environ, NODE_PATH=NODE_MODULES, **credentials), stdin=subprocess.PIPE,
                                  stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        self.addCleanup(lambda: driver.poll() is None and driver.kill())
        first_line = driver.stdout.readline()
        self.assertTrue(first_line, f"driver failed:\n{driver.stderr.read() if driver.poll() is not None else ''}")
        before = json.loads(first_line)
        self.assertEqual((before["status"], before["title"], before["heading"]), (200, "Ledger", "Ledger"))
        self.assertEqual((before["recorded"], before["waiting"]), ("0", "0"))
        self.assertIn("No machines recorded yet.", before["empty"])
        self.assertEqual(before["rows"], [])
        self.assertEqual(before["htmxVersion"], "2.0.2")
        self.assertEqual(before["contentSecurityPolicy"], CSP)
        # text-3xl of the ledger's own sheet; the browser's default would be 32px.
        self.assertEqual(before["headingFontSize"], "30px")

        nested, one_disk = self.peer.vm("nested"), self.peer.vm("one_disk")
        post_event(self.service, "ce-nested", self.peer.url, nested["value"], "web01", "2024-09-13T10:00:01Z",
                   datacenter=("datacenter-2", SCRIPT_IN_EVENT), cluster=("domain-c7", IMG_IN_EVENT), scheme="https",
                   headers=post_headers)
        post_event(self.service, "ce-one", self.peer.url, one_disk["value"], "db01", "2024-09-13T10:00:02Z",
                   scheme="https", headers=post_headers)
        post_event(self.service, "ce-gone", self.peer.url, "vm-424242", "gone01", "2024-09-13T10:00:03Z",
                   scheme="https", headers=post_headers)
        driver.stdin.write("go\n")
        driver.stdin.flush()
        out, err = driver.communicate(timeout=150)
        self.assertEqual(driver.returncode, 0, f"driver failed:\n{err}\nservice:\n{self.service.stdout()[-5000:]}")
        after = json.loads(out)

        self.assertEqual(after["marker"], "first load", "the page was reloaded")
        self.assertEqual(after["navigations"], 1)
        self.assertEqual((after["recorded"], after["waiting"]), ("2", "1"))
        self.assertIsNone(after["empty"])
        self.assertEqual(after["columns"], ["Name", "vCenter", "Datacenter", "Cluster", "Folder", "Resource pool",
                                            "vCPUs", "Memory (MB)", "Disk (GiB)", "Created (UTC)", "Removed (UTC)", "History"])
        host = self.peer.url.split("://", 1)[1].split("/", 1)[0]
        self.assertEqual(after["rows"], [  # newest first
            [SCRIPT_IN_VCENTER, host, "DC0", "DC0_C0", "/vm", "Resources", str(one_disk["cpus"]),
             str(one_disk["memory_mb"]), "—", "2024-09-13 10:00:02 UTC", "—", "History"],
            [nested["name"], host, SCRIPT_IN_EVENT, IMG_IN_EVENT, "/vm/A/B/C", "Resources", str(nested["cpus"]),
             str(nested["memory_mb"]), "2", "2024-09-13 10:00:01 UTC", "—", "History"],
        ])
        # The newest machine's history: its creation with the values it was recorded with.
        self.assertEqual(after["history"]["heading"], "History of " + SCRIPT_IN_VCENTER)
        self.assertEqual(after["history"]["rows"], [
            ["2024-09-13 10:00:02 UTC", "create",
             f"name {SCRIPT_IN_VCENTER}, vCPUs {one_disk['cpus']}, memory {one_disk['memory_mb']} MB, pool Resources, "
             "cluster DC0_C0, folder /vm"]])
        self.assertEqual(after["history"]["injectedElements"], 0)
        self.assertEqual(after["responses"].get("/ledger/history/2"), 200)
        self.assertEqual((after["injectedElements"], after["pwned"]), (0, None))
        self.assertEqual(after["consoleErrors"], [])
        self.assertEqual(after["responses"].get("/ledger/rows"), 200)
        self.assertEqual(after["responses"].get("/assets/js/user@example.com"), 200)
        self.assertTrue(any(p.startswith("/assets/css/ledger@") and s == 200 for p, s in after["responses"].items()),
                        after["responses"])
        with open(screenshot, "rb") as f:
            self.assertEqual(f.read(8), b"\x89PNG\r\n\x1a\n")


if __name__ == "__main__":
    unittest.main()
