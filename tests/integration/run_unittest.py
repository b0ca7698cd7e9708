"""Runs test files or test ids as `python3 -m unittest -v` does, with one difference in the exit
status: 77 when every test that ran passed and at least one was skipped, so that CTest (which
registers 77 as the skip code) reports the test as not run instead of passed. Each skip is
printed as "SKIPPED <test id>: <reason>"; the reason of a test that lacks something of the
machine says what, in the form needs.py makes ("needs: root, tool:unshare")."""
import os
import sys
import unittest

SKIPPED = 77


def main(names):
    if not names:
        sys.exit("usage: run_unittest.py test_file.py | module.Class.method ...")
    sys.path.insert(0, os.getcwd())  # the tests' own directory, as `python3 -m unittest` has it
    modules = [name[:-3] if name.endswith(".py") else name for name in names]
    suite = unittest.defaultTestLoader.loadTestsFromNames(modules)
    result = unittest.TextTestRunner(verbosity=2).run(suite)
    for test, reason in result.skipped:
        print(f"SKIPPED {test.id()}: {reason}", flush=True)
    if not result.wasSuccessful() or result.testsRun == 0:
        return 1
    return SKIPPED if result.skipped else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
