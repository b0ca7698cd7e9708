"""Runs inside a private mount namespace (unshare -m): /etc is a copy and /var/lib an empty
directory, so the package's maintainer scripts act on this sandbox rather than the machine.

  python3 package_lifecycle.py <extracted package root> <scratch dir> <port> [<address to reach it on>]

Installs the package's files as dpkg would (the conffile and the unit below the sandboxed /etc and
the extracted binary where it lies; /lib/systemd/system is a copy as well), runs postinst as a fresh install, starts the binary as the
unit does (as the vmledger user, in /var/lib/vmledger, SIGINT to stop) and stores one event through
it, edits the conffile, then runs the scripts of an upgrade, a removal and a purge, reading the
stored events and the conffile back after each. Prints one JSON object of what it observed.
"""
import json
import os
import pwd
import shlex
import shutil
import signal
import ssl
import subprocess
import sys
import time
import urllib.request


def sh(*args, **kw):
    return subprocess.run(list(args), capture_output=True, text=True, timeout=120, **kw)


def script(control, name, *args):
    """A maintainer script with the environment dpkg gives it."""
    env = {**os.environ, "DPKG_MAINTSCRIPT_PACKAGE": "vmledger", "DPKG_MAINTSCRIPT_NAME": name,
           "DPKG_MAINTSCRIPT_ARCH": "amd64", "DPKG_ROOT": ""}
    return sh(os.path.join(control, name), *args, env=env)


def state():
    d = "/var/lib/vmledger"
    if not os.path.isdir(d):
        return None
    st = os.stat(d)
    return {"owner": pwd.getpwuid(st.st_uid).pw_name, "mode": oct(st.st_mode & 0o7777),
            "entries": sorted(os.listdir(d)),
            "env_link": os.readlink(d + "/.env") if os.path.islink(d + "/.env") else None}


WANTS = "/etc/systemd/system/multi-user.target.wants/vmledger.service"


CONFFILE = "/etc/vmledger/vmledger.env"
# The line an administrator adds to the conffile before the upgrade.
EDIT = "# edited by the administrator\nLOG_LEVEL=debug\n"
EVENT = {"cloudEvent": {
    "id": "ce-kept", "source": "https://vc.example/sdk", "specversion": "1.0",
    "type": "com.vmware.event.router/event", "time": "2024-09-13T10:00:01Z",
    "data": {"ChainId": 7, "Key": 4242, "UserName": "VSPHERE.LOCAL\\Administrator",
             "Vm": {"Name": "kept01", "Vm": {"Type": "VirtualMachine", "Value": "vm-7"}},
             "Datacenter": {"Name": "DC0", "Datacenter": {"Type": "Datacenter", "Value": "datacenter-2"}},
             "ComputeResource": {"Name": "DC0_C0", "ComputeResource": {"Type": "ClusterComputeResource",
                                                                      "Value": "domain-c7"}}}}}


def get(host, port, path, body=None):
    ctx = ssl.create_default_context()
    ctx.check_hostname = False
    ctx.verify_mode = ssl.CERT_NONE
    request = urllib.request.Request(f"https://{host}:{port}{path}", data=body)
    with urllib.request.urlopen(request, context=ctx, timeout=10) as r:
        return r.status, r.read().decode()


def kept():
    """The stored events (CloudId list) and the conffile's text, as they are now."""
    events = None
    if os.path.exists("/var/lib/vmledger/db.sqlite3"):
        # Read-only, so that closing it checkpoints nothing and leaves the files as they are; as the
        # service's user, so that it leaves no file of root's behind.
        read = sh("setpriv", "--reuid=vmledger", "--regid=vmledger", "--init-groups", "--",
                  "sqlite3", "-readonly", "/var/lib/vmledger/db.sqlite3",
                  'SELECT "CloudId" FROM "Events" ORDER BY "Eid"')
        events = read.stdout.split() if read.returncode == 0 else "error: " + read.stderr
    conffile = None
    if os.path.exists(CONFFILE):
        with open(CONFFILE) as f:
            conffile = f.read()
    return {"events": events, "conffile": conffile}


def main():
    root, scratch, port = sys.argv[1], sys.argv[2], int(sys.argv[3])
    host = sys.argv[4] if len(sys.argv) > 4 else "127.0.0.1"
    etc, varlib = os.path.join(scratch, "etc"), os.path.join(scratch, "varlib")
    units, system_units = os.path.join(scratch, "units"), os.path.realpath("/lib/systemd/system")
    shutil.copytree("/etc", etc, symlinks=True)
    shutil.copytree(system_units, units, symlinks=True)
    os.makedirs(varlib)
    sh("mount", "--make-rprivate", "/")
    for source, target in ((etc, "/etc"), (varlib, "/var/lib"), (units, system_units)):
        done = sh("mount", "--bind", source, target)
        if done.returncode != 0:
            raise SystemExit(done.stderr)
    # What dpkg unpacks before postinst: the conffile and the unit.
    shutil.copytree(os.path.join(root, "etc", "vmledger"), "/etc/vmledger")
    shutil.copy(os.path.join(root, "lib", "systemd", "system", "vmledger.service"), system_units)
    control = os.path.join(root, "DEBIAN")
    out = {}

    run = script(control, "postinst", "configure", "")
    out["install"] = {"rc": run.returncode, "stderr": run.stderr, "state": state(),
                      "user": sh("getent", "passwd", "vmledger").stdout.strip(), "enabled": os.path.islink(WANTS)}
    conf = os.stat("/etc/vmledger/vmledger.env")
    out["conffile"] = {"group": sh("stat", "-c", "%G", "/etc/vmledger/vmledger.env").stdout.strip(),
                       "mode": oct(conf.st_mode & 0o777)}

    # The unit: User=vmledger, WorkingDirectory=/var/lib/vmledger, ExecStart the binary,
    # KillSignal=SIGINT; no capabilities and no new privileges.
    env = {"PATH": "/usr/bin:/bin", "BIND_PORT": str(port), "VCENTER_ALLOWED_HOSTS": "127.0.0.1"}
    as_unit = ["setpriv", "--reuid=vmledger", "--regid=vmledger", "--init-groups", "--no-new-privs",
               "--bounding-set=-all", "--inh-caps=-all", "--"]
    with open(os.path.join(root, "lib", "systemd", "system", "vmledger.service")) as f:
        unit = f.read().splitlines()
    for line in unit:
        if line.startswith("ExecStartPre="):
            # systemd splits the command line as a shell would for this quoting.
            pre = sh(*as_unit, *shlex.split(line.split("=", 1)[1]), cwd="/var/lib/vmledger", env=env)
            out.setdefault("pre", []).append(pre.returncode)
    log = open(os.path.join(scratch, "service.log"), "wb")
    proc = subprocess.Popen(as_unit + [os.path.join(root, "usr", "bin", "vmledger")],
                            cwd="/var/lib/vmledger", env=env, stdin=subprocess.DEVNULL, stdout=log, stderr=log)
    served = {}
    try:
        deadline = time.monotonic() + 60
        while time.monotonic() < deadline and proc.poll() is None:
            try:
                served["healthz"] = get(host, port, "/healthz")
                served["readyz"] = get(host, port, "/readyz")
                served["stored"] = get(host, port, "/api/event/vm/create", json.dumps(EVENT).encode())[0]
                break
            except OSError:
                time.sleep(0.1)
    finally:
        if proc.poll() is None:
            proc.send_signal(signal.SIGINT)
        try:
            served["exit"] = proc.wait(timeout=30)
        except subprocess.TimeoutExpired:
            proc.kill()
            served["exit"] = "killed"
        log.close()
    with open(os.path.join(scratch, "service.log"), "rb") as f:
        served["log"] = f.read().decode("utf-8", "replace")
    served["state"] = state()
    out["served"] = served

    # The administrator edits the conffile; then an upgrade: the old package's scripts, then the
    # new postinst.
    with open(CONFFILE, "a") as f:
        f.write(EDIT)
    out["edited"] = kept()
    steps = [("prerm", "upgrade", "0~dev"), ("postrm", "upgrade", "0~dev"), ("postinst", "configure", "0~dev")]
    out["upgrade"] = [script(control, s, *a).returncode for s, *a in steps]
    out["after_upgrade"] = state()
    out["kept_after_upgrade"] = kept()
    out["remove"] = [script(control, s, "remove").returncode for s in ("prerm", "postrm")]
    out["after_remove"] = state()
    out["kept_after_remove"] = kept()
    out["purge"] = script(control, "postrm", "purge").returncode
    out["after_purge"] = state()
    out["kept_after_purge"] = kept()
    out["enabled_after_purge"] = os.path.lexists(WANTS)
    print(json.dumps(out))


if __name__ == "__main__":
    main()
