"""The vSphere API simulator peer (tests/peers/vcsim) as a process of the test, and a few vSphere
calls of our own to reshape its inventory before the service looks at it."""
import http.cookiejar
import json
import os
import re
import select
import signal
import subprocess
import time
import urllib.error
import urllib.request
import xml.etree.ElementTree as ET

BUILD_DIR = os.environ.get("VMLEDGER_BUILD_DIR", os.path.join(os.path.dirname(__file__), "..", "..", "build"))
BIN = os.path.join(BUILD_DIR, "tests", "peers", "vcsim", "vcsim")

_XSI_TYPE = "{http://www.w3.org/2001/XMLSchema-instance}type"
_VIM = "{urn:vim25}"


class Peer:
    """One simulator on a free loopback port; `inventory` is the JSON line it printed."""

    def __init__(self, *args):
        self.args = list(args)
        self.proc = None
        self.inventory = None

    def start(self, timeout=60.0):
        self.proc = subprocess.Popen([BIN, *self.args], stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                     stderr=subprocess.DEVNULL)
        ready, _, _ = select.select([self.proc.stdout], [], [], timeout)
        if not ready:
            self.stop()
            raise AssertionError("the vSphere simulator printed no inventory")
        self.inventory = json.loads(self.proc.stdout.readline())
        return self

    @property
    def url(self):
        return self.inventory["url"]

    def vm(self, role):
        return self.inventory["vms"][role]

    def stats(self):
        """{"requests": {operation: n}, "logins": n}: what the peer has been asked so far."""
        base = self.url[:-len("/sdk")]
        with urllib.request.urlopen(base + "/stats", timeout=10) as reply:
            return json.loads(reply.read().decode())

    def stop(self):
        if self.proc is not None and self.proc.poll() is None:
            self.proc.send_signal(signal.SIGINT)
            try:
                self.proc.wait(timeout=10)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        if self.proc is not None and self.proc.stdout:
            self.proc.stdout.close()

    def __enter__(self):
        return self.start()

    def __exit__(self, *exc):
        self.stop()


class Session:
    """A logged-in vSphere session of the test's own on the peer (plain HTTP only)."""

    def __init__(self, url, username="", password=""):
        self.url = url
        self._opener = urllib.request.build_opener(urllib.request.HTTPCookieProcessor(http.cookiejar.CookieJar()))
        self.call('<Login xmlns="urn:vim25"><_this type="SessionManager">SessionManager</_this>'
                  f'<userName>{username}</userName><password>{password}</password></Login>')

    def call(self, body):
        envelope = ('<?xml version="1.0" encoding="UTF-8"?>\n'
                    '<soapenv:Envelope xmlns:soapenv="http://schemas.xmlsoap.org/soap/envelope/" '
                    'xmlns:xsi="http://www.w3.org/2001/XMLSchema-instance"><soapenv:Body>'
                    f'{body}</soapenv:Body></soapenv:Envelope>')
        request = urllib.request.Request(self.url, data=envelope.encode(),
                                         headers={"Content-Type": 'text/xml; charset="utf-8"',
                                                  "SOAPAction": "urn:vim25/8.0.3.0"})
        try:
            with self._opener.open(request, timeout=30) as reply:
                text = reply.read().decode()
        except urllib.error.HTTPError as e:
            raise AssertionError(f"vSphere call failed: {e.read().decode()[:500]}") from e
        return text

    # The type of the configuration object each method called through configure() takes. The
    # method's parameter for it is named after the type's last word, lower-cased.
    CONFIGURATION_TYPES = {
        "ReconfigVM_Task": "VirtualMachineConfigSpec",
        "CreateResourcePool": "ResourceConfigSpec",
        "RelocateVM_Task": "VirtualMachineRelocateSpec",
    }

    def configure(self, method, this_type, this, config, before=""):
        """Calls `method` of object `this` with `config` as the configuration object the method takes
        (after the parameters in `before`); returns the reply text."""
        parameter = re.findall(r"[A-Z][a-z]*", self.CONFIGURATION_TYPES[method])[-1].lower()
        return self.call(f'<{method} xmlns="urn:vim25"><_this type="{this_type}">{this}</_this>{before}'
                         f'<{parameter}>{config}</{parameter}></{method}>')

    def retrieve(self, obj_type, value, path):
        """The reply texts of a read of one property of one object, continuations followed."""
        text = self.call('<RetrievePropertiesEx xmlns="urn:vim25"><_this type="PropertyCollector">propertyCollector'
                         f'</_this><specSet><propSet><type>{obj_type}</type><pathSet>{path}</pathSet></propSet>'
                         f'<objectSet><obj type="{obj_type}">{value}</obj></objectSet></specSet><options></options>'
                         '</RetrievePropertiesEx>')
        texts = [text]
        while token := re.search(r"<token>([^<]+)</token>", text):
            text = self.call('<ContinueRetrievePropertiesEx xmlns="urn:vim25"><_this type="PropertyCollector">'
                             f'propertyCollector</_this><token>{token.group(1)}</token>'
                             '</ContinueRetrievePropertiesEx>')
            texts.append(text)
        return texts

    def terminate_other_sessions(self):
        """Ends every session on the peer but this one (TerminateSession); returns how many."""
        current = re.findall(r"<key>([^<]+)</key>", "".join(self.retrieve("SessionManager", "SessionManager",
                                                                          "currentSession")))
        keys = [k for k in re.findall(r"<key>([^<]+)</key>", "".join(self.retrieve("SessionManager", "SessionManager",
                                                                                   "sessionList")))
                if k not in current]
        if keys:
            ids = "".join(f"<sessionId>{k}</sessionId>" for k in keys)
            self.call('<TerminateSession xmlns="urn:vim25"><_this type="SessionManager">SessionManager</_this>'
                      f'{ids}</TerminateSession>')
        return len(keys)

    def destroy(self, vm_value):
        """Powers the machine off and destroys it; returns once the peer no longer has it."""
        this = f'<_this type="VirtualMachine">{vm_value}</_this>'
        self.call(f'<PowerOffVM_Task xmlns="urn:vim25">{this}</PowerOffVM_Task>')
        deadline = time.monotonic() + 30
        while time.monotonic() < deadline:
            if "poweredOff" in "".join(self.retrieve("VirtualMachine", vm_value, "runtime.powerState")):
                break
            time.sleep(0.05)
        self.call(f'<Destroy_Task xmlns="urn:vim25">{this}</Destroy_Task>')
        while time.monotonic() < deadline:
            try:
                self.retrieve("VirtualMachine", vm_value, "name")
            except AssertionError:  # the peer answers ManagedObjectNotFound once it is gone
                return
            time.sleep(0.05)
        raise AssertionError(f"{vm_value} is still there")

    def devices(self, vm_value):
        """(xsi type, key) of each entry of the machine's config.hardware.device."""
        text = self.call('<RetrievePropertiesEx xmlns="urn:vim25"><_this type="PropertyCollector">propertyCollector'
                         '</_this><specSet><propSet><type>VirtualMachine</type><pathSet>config.hardware.device'
                         f'</pathSet></propSet><objectSet><obj type="VirtualMachine">{vm_value}</obj></objectSet>'
                         '</specSet><options></options></RetrievePropertiesEx>')
        found = []
        while True:
            root = ET.fromstring(text)
            for el in root.iter():
                key = el.find(_VIM + "key")
                if el.tag == _VIM + "VirtualDevice" and key is not None:
                    found.append((el.get(_XSI_TYPE), key.text))
            token = re.search(r"<token>([^<]+)</token>", text)
            if not token:
                return found
            text = self.call('<ContinueRetrievePropertiesEx xmlns="urn:vim25"><_this type="PropertyCollector">'
                             f'propertyCollector</_this><token>{token.group(1)}</token>'
                             '</ContinueRetrievePropertiesEx>')

    def remove_disks(self, vm_value):
        """Takes every disk off the machine; the simulator runs the reconfiguration at once."""
        disks = [key for kind, key in self.devices(vm_value) if kind == "VirtualDisk"]
        changes = "".join('<deviceChange><operation>remove</operation><device xsi:type="VirtualDisk">'
                          f'<key>{key}</key><capacityInKB>0</capacityInKB></device></deviceChange>' for key in disks)
        self.configure("ReconfigVM_Task", "VirtualMachine", vm_value, changes)
        remaining = [kind for kind, _ in self.devices(vm_value) if kind == "VirtualDisk"]
        if remaining:
            raise AssertionError(f"disks left on {vm_value}: {remaining}")
