"""What a test needs of the machine, and the skip that says so.

A test that cannot run here calls `require(self, ...)` with what it needs; when something is
missing it is skipped with the reason "needs: <what>, ..." followed by why. The names are the
ones scripts/check-skips.py probes on its own to tell an allowed skip from one that hides a test
the machine could have run:

  root              the effective user is root
  tool:<name>       the command is on PATH (scripts/install-deps.sh installs every one)
  namespaces:<kind>[+<kind>...]   unshare can make namespaces of these kinds (mount, net, uts; user: as
                    root of a user namespace of its own)
"""
import os
import shutil
import subprocess

_UNSHARE_FLAGS = {"mount": "--mount", "net": "--net", "uts": "--uts", "user": "--map-root-user"}


def _namespaces(kinds):
    if shutil.which("unshare") is None:
        return False
    command = ["unshare", *(_UNSHARE_FLAGS[kind] for kind in kinds)]
    if "mount" in kinds:
        # A mount namespace is only of use when a file system can be mounted in it.
        command += ["--propagation", "private", "sh", "-c", "mount -t tmpfs -o size=64k tmpfs /mnt"]
    else:
        command.append("true")
    return subprocess.run(command, capture_output=True).returncode == 0


def present(need):
    """Whether the machine has `need` (one of the names above)."""
    if need == "root":
        return os.geteuid() == 0
    kind, _, arg = need.partition(":")
    if kind == "tool" and arg:
        return shutil.which(arg) is not None
    if kind == "namespaces" and arg and all(k in _UNSHARE_FLAGS for k in arg.split("+")):
        return _namespaces(arg.split("+"))
    raise ValueError(f"unknown need {need!r}")


def missing(*needs):
    return [need for need in needs if not present(need)]


def skip_reason(lacking, why=""):
    return "needs: " + ", ".join(lacking) + (f" ({why})" if why else "")


def require(test, *needs, why=""):
    """Skips `test` (a unittest.TestCase) unless the machine has every one of `needs`."""
    lacking = missing(*needs)
    if lacking:
        test.skipTest(skip_reason(lacking, why))
