#!/usr/bin/env python3
"""-version, -help and -help-debug: the version line, the description and the
option help on standard output, exit status 0, and no file touched, even with
an empty or unwritable home directory."""

import os
import re
import stat
import subprocess

from test_framework.test_framework import QuendalTestFramework
from test_framework.util import assert_equal, TestFailure, tree_files

VERSION_LINE = re.compile(r"^Zolta Core daemon version v\d+\.\d+\.\d+\S* quendald$")


class HelpTest(QuendalTestFramework):
    def set_test_params(self):
        self.num_nodes = 0

    def run_quendald(self, args, home):
        result = subprocess.run([self.quendald] + args, capture_output=True, text=True,
                                env={**os.environ, "HOME": home}, timeout=30 * self.timeout_factor)
        assert_equal(result.returncode, 0)
        assert_equal(result.stderr, "")
        return result.stdout

    def run_test(self):
        home = os.path.join(self.tmpdir, "home")
        os.mkdir(home)

        version = self.run_quendald(["-version"], home)
        lines = version.splitlines()
        if not VERSION_LINE.match(lines[0]):
            raise TestFailure(f"unexpected version line {lines[0]!r}")
        if "Usage:" in version or "-datadir" in version:
            raise TestFailure("-version printed help text")
        if len(lines) < 2 or any(len(line) > 79 for line in lines[1:]):
            raise TestFailure("the licence paragraph is missing or not wrapped to 79 columns")

        help_text = self.run_quendald(["-help"], home)
        assert VERSION_LINE.match(help_text.splitlines()[0])
        for text in ("\nThe Zolta Core daemon (quendald) is a headless program", "Usage: quendald [options]\n",
                     "\n  -datadir=<dir>", "\n  -chain=<chain>"):
            if text not in help_text:
                raise TestFailure(f"{text!r} missing from -help")

        debug_help = self.run_quendald(["-help-debug"], home)
        if "\n  -regtest\n" in help_text or "\n  -regtest\n" not in debug_help:
            raise TestFailure("the debug-only -regtest is listed by -help or not by -help-debug")
        options = set(re.findall(r"^  (-[a-z0-9]+)", help_text, re.M))
        debug_options = set(re.findall(r"^  (-[a-z0-9]+)", debug_help, re.M))
        if not options < debug_options:
            raise TestFailure("-help-debug does not list more options than -help, or lacks some of them: "
                              f"{sorted(options - debug_options)}")
        self.log(f"-help lists {len(options)} options, -help-debug {len(debug_options)}")

        for args in (["-h"], ["-?"], ["-version", "-regtest"], ["-help", "-datadir=/nonexistent"]):
            self.run_quendald(args, home)
        assert_equal(tree_files(home), [])

        # An unwritable home: nothing would be created anyway, and help does not fail.
        if os.geteuid() != 0:
            os.chmod(home, stat.S_IRUSR | stat.S_IXUSR)
            try:
                self.run_quendald(["-help"], home)
                self.run_quendald(["-version"], home)
            finally:
                os.chmod(home, stat.S_IRWXU)
        assert_equal(tree_files(home), [])


if __name__ == "__main__":
    HelpTest().main()
