"""Prints the id of every test method of a test file (Class.method), one per line, for the build
to register each as a test of its own. Importing the file runs none of its tests."""
import sys
import unittest


def ids(suite):
    for item in suite:
        if isinstance(item, unittest.TestSuite):
            yield from ids(item)
        else:
            yield item.id()


def main(script):
    module = script[:-3] if script.endswith(".py") else script
    suite = unittest.defaultTestLoader.loadTestsFromName(module)
    found = [test_id.split(".", 1)[1] for test_id in ids(suite)]
    if any(test_id.startswith("_FailedTest") for test_id in found):
        unittest.TextTestRunner(stream=sys.stderr).run(suite)  # shows why the file did not load
        sys.exit(f"{script}: the file does not load")
    if not found:
        sys.exit(f"{script}: no tests found")
    print("\n".join(found))


if __name__ == "__main__":
    main(sys.argv[1])
