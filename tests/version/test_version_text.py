"""The version text travels from the CMake variable into the program unchanged, whatever it holds:
a scratch project builds version/ with an awkward text and prints the constant."""
import os
import shutil
import subprocess
import tempfile
import unittest

SOURCE_DIR = os.environ.get("VMLEDGER_SOURCE_DIR", os.path.join(os.path.dirname(__file__), "..", ".."))

# Quotes, backslashes (one before a quote, one before a letter), a tab, a line feed, and text that
# CMake or the C++ compiler would read as their own if the value were pasted without escaping.
AWKWARD = '1.0 "rc" \\"x\\n \t??= ${NOT_A_VARIABLE} @VMLEDGER_VERSION@ ;\nsecond line\\'

WRAPPER = """cmake_minimum_required(VERSION 3.25)
project(version_text CXX)
set(CMAKE_CXX_STANDARD 20)
include_directories({source})
set(VMLEDGER_VERSION [==[{text}]==])
add_subdirectory({source}/version version)
add_executable(print_version print_version.cpp)
target_link_libraries(print_version PRIVATE vml_version)
"""

PROGRAM = """#include <cstdio>
#include "version/version.h"
int main() {
  std::fwrite(vmledger::version::Value.data(), 1, vmledger::version::Value.size(), stdout);
  return 0;
}
"""


class VersionText(unittest.TestCase):
    def test_awkward_text_reaches_the_program_unchanged(self):
        scratch = tempfile.mkdtemp(prefix="vmledger-version-")
        self.addCleanup(shutil.rmtree, scratch, True)
        source = os.path.abspath(SOURCE_DIR)
        with open(os.path.join(scratch, "CMakeLists.txt"), "w") as f:
            f.write(WRAPPER.format(source=source, text=AWKWARD))
        with open(os.path.join(scratch, "print_version.cpp"), "w") as f:
            f.write(PROGRAM)
        build = os.path.join(scratch, "build")
        for command in (["cmake", "-S", scratch, "-B", build, "-G", "Ninja"], ["cmake", "--build", build]):
            done = subprocess.run(command, capture_output=True, text=True, timeout=240)
            self.assertEqual(done.returncode, 0, done.stdout + done.stderr)
        printed = subprocess.run([os.path.join(build, "print_version")], capture_output=True, check=True,
                                 timeout=30).stdout
        self.assertEqual(printed.decode(), AWKWARD)


if __name__ == "__main__":
    unittest.main()
