#!/usr/bin/env python3
"""Reads the JUnit report of a ctest run and decides about every test it skipped.

A test may skip only when this machine lacks what the skip says it needs: its output names that
as "needs: <need>, ..." (tests/integration/needs.py for the Python tests; a GoogleTest skip
message says the same). Each need is probed here, on its own, and a skip is allowed only when
every need it names is really missing. Prints every allowed skip; exits 1 after naming each skip
that is not allowed: one that names no need, a need this script does not know, or a need the
machine has.

  check-skips.py <junit.xml>
"""
import os
import re
import shutil
import subprocess
import sys
import xml.etree.ElementTree as ET

NEED = r"[a-z]+(?::[A-Za-z0-9_.+-]+)?"
NEEDS = re.compile(rf"needs: ({NEED}(?:, {NEED})*)")
NAMESPACE_FLAGS = {"mount": ["--mount", "--propagation", "private"], "net": ["--net"], "uts": ["--uts"],
                   "user": ["--map-root-user"]}


def probe_namespaces(kinds):
    if shutil.which("unshare") is None:
        return False
    command = ["unshare"]
    for kind in kinds:
        command += NAMESPACE_FLAGS[kind]
    command += ["sh", "-c", "mount -t tmpfs -o size=64k tmpfs /mnt" if "mount" in kinds else "true"]
    return subprocess.run(command, capture_output=True).returncode == 0


def machine_has(need):
    """True or False for a known need, None for one this script does not know."""
    if need == "root":
        return os.geteuid() == 0
    kind, _, arg = need.partition(":")
    if kind == "tool" and arg:
        return shutil.which(arg) is not None
    if kind == "namespaces" and arg and all(k in NAMESPACE_FLAGS for k in arg.split("+")):
        return probe_namespaces(arg.split("+"))
    return None


def skipped_tests(report):
    for case in ET.parse(report).getroot().iter("testcase"):
        if case.find("skipped") is not None or case.get("status") in ("notrun", "disabled"):
            yield case.get("name"), case.findtext("system-out") or ""


def verdict(output):
    """(allowed, why) for one skipped test's output."""
    lists = [match.group(1).split(", ") for match in NEEDS.finditer(output)]
    if not lists:
        return False, "the skip names no need (\"needs: ...\")"
    for listed in lists:
        for need in listed:
            has = machine_has(need)
            if has is None:
                return False, f"unknown need {need!r}"
            if has:
                return False, f"this machine has {need}"
    return True, "this machine lacks " + ", ".join(sorted({n for listed in lists for n in listed}))


def main(report):
    refused = 0
    for name, output in skipped_tests(report):
        allowed, why = verdict(output)
        reasons = sorted(set(re.findall(r"^SKIPPED (.*)$", output, re.M))) or [output.strip()[-300:]]
        print(f"{'skip allowed' if allowed else 'SKIP NOT ALLOWED'}: {name}: {why}", file=sys.stderr)
        for reason in reasons:
            print(f"    {reason}", file=sys.stderr)
        refused += not allowed
    if refused:
        print(f"check-skips: {refused} test(s) skipped that this machine can run", file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    if len(sys.argv) != 2:
        sys.exit(__doc__)
    sys.exit(main(sys.argv[1]))
