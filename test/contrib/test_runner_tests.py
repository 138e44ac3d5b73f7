#!/usr/bin/env python3
"""test/functional/test_runner.py names a kept directory only when a test kept
one, and the directory it names exists after the run.

The runner is copied beside stand-in tests (one passes, one is skipped, one
fails) with the real test framework linked in; a build directory with an
empty quendald satisfies its check for the daemon.
"""

import os
import re
import shutil
import subprocess
import sys
import tempfile
import unittest

ROOT = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", ".."))
FUNCTIONAL = os.path.join(ROOT, "test", "functional")

STAND_INS = {
    "passes.py": "import sys; sys.exit(0)\n",
    "skipped.py": "import sys; sys.exit(77)\n",
    "fails.py": "import sys; print('the stand-in failed'); sys.exit(1)\n",
}


class KeptDirectories(unittest.TestCase):
    def setUp(self):
        self.work = tempfile.mkdtemp(prefix="runner_test_")
        self.addCleanup(shutil.rmtree, self.work)
        self.here = os.path.join(self.work, "functional")
        os.makedirs(self.here)
        shutil.copy(os.path.join(FUNCTIONAL, "test_runner.py"), self.here)
        os.symlink(os.path.join(FUNCTIONAL, "test_framework"), os.path.join(self.here, "test_framework"))
        for name, body in STAND_INS.items():
            with open(os.path.join(self.here, name), "w", encoding="utf8") as f:
                f.write(body)
        self.build = os.path.join(self.work, "build")
        os.makedirs(os.path.join(self.build, "bin"))
        open(os.path.join(self.build, "bin", "quendald"), "w").close()
        self.kept = os.path.join(self.work, "kept")
        os.makedirs(self.kept)

    def run_tests(self, *names):
        result = subprocess.run([sys.executable, os.path.join(self.here, "test_runner.py"), "--build-dir", self.build,
                                 "--tmpdir", self.kept, "-j", "2", *names],
                                stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True, timeout=120)
        return result.returncode, result.stdout

    def test_a_run_that_passes_names_no_directory(self):
        code, out = self.run_tests("passes", "skipped")
        self.assertEqual(code, 0, out)
        self.assertNotIn(self.kept, out)
        self.assertNotIn("quendal_functional_", out)
        self.assertEqual(os.listdir(self.kept), [])

    def test_a_failed_test_names_the_directories_it_kept(self):
        code, out = self.run_tests("passes", "fails")
        self.assertEqual(code, 1, out)
        named = set(re.findall(re.escape(self.kept) + r"[^\s)]*", out))
        self.assertTrue(named, out)
        for path in named:
            self.assertTrue(os.path.isdir(path), f"{path} is named but missing:\n{out}")
        (run_dir,) = os.listdir(self.kept)
        self.assertEqual(os.listdir(os.path.join(self.kept, run_dir)), ["fails_1"])
        self.assertIn("the stand-in failed", out)


if __name__ == "__main__":
    unittest.main()
