#!/usr/bin/env python3
"""contrib/run_sanitizers.sh keeps its own exclusion of a test when the user
adds exclusions of their own: ctest obeys only the last -E it is given, so the
script joins them into one (ctest_args_excluding in contrib/common.sh).

Checked with `ctest -N` on a stand-in test list, which lists what a run would
run without building or running anything."""

import os
import shutil
import subprocess
import tempfile
import unittest

ROOT = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", ".."))
COMMON = os.path.join(ROOT, "contrib", "common.sh")
TESTS = ["Chain.Exhaustive", "Slow.One", "Slow.Two", "Fast.One", "Fast.Two"]


@unittest.skipIf(shutil.which("ctest") is None, "ctest is not installed")
class JoinedExclusions(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="sanitizers_tests_")
        with open(os.path.join(self.dir, "CTestTestfile.cmake"), "w", encoding="utf8") as f:
            for name in TESTS:
                f.write(f'add_test({name} "true")\n')

    def tearDown(self):
        shutil.rmtree(self.dir, ignore_errors=True)

    def listed(self, *args):
        script = ('. "$1"; shift; ctest_args_excluding "^Chain\\.Exhaustive$" "$@"; '
                  f'ctest --test-dir "{self.dir}" -N "${{CTEST_ARGS[@]}}"')
        result = subprocess.run(["bash", "-c", script, "bash", COMMON] + list(args), capture_output=True,
                                text=True, timeout=60)
        self.assertEqual(result.returncode, 0, result.stderr)
        return [name for name in TESTS if f": {name}\n" in result.stdout]

    def test_the_scripts_exclusion_stays(self):
        # (arguments the user gives, tests a run would run)
        cases = [
            ([], ["Slow.One", "Slow.Two", "Fast.One", "Fast.Two"]),
            (["-E", "^Slow"], ["Fast.One", "Fast.Two"]),
            (["--exclude-regex", "One$"], ["Slow.Two", "Fast.Two"]),
            (["-E", "^Slow", "-E", "Two$"], ["Fast.One"]),
            (["-R", "^(Chain|Fast)", "-E", "Two"], ["Fast.One"]),
        ]
        for args, expected in cases:
            with self.subTest(args=args):
                self.assertEqual(self.listed(*args), expected)


if __name__ == "__main__":
    unittest.main()
