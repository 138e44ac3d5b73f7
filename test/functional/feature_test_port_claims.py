#!/usr/bin/env python3
"""Test that two tests whose port seeds fall on one range never share it, also
when their suites run with temporary directories of their own, and that the
range is free again once the test holding it has ended."""

import os
import subprocess
import sys
import tempfile

from test_framework.test_framework import QuendalTestFramework, require
from test_framework.util import PORT_MIN, PORTS_PER_TEST

HERE = os.path.dirname(os.path.abspath(__file__))
SEED = 4321
CLAIM = ("import sys; from test_framework.util import PortAllocator; "
         "ports = PortAllocator(int(sys.argv[1])); print(ports.first, flush=True); sys.stdin.read()")


class TestPortClaimsTest(QuendalTestFramework):
    def set_test_params(self):
        self.num_nodes = 0

    def setup_nodes(self):
        pass

    def start_claim(self, seed):
        """A child, with a temporary directory of its own, that claims the range of seed and
        holds it until its input closes; and the first port of what it got."""
        env = dict(os.environ, TMPDIR=tempfile.mkdtemp(dir=self.tmpdir), PYTHONPATH=HERE)
        child = subprocess.Popen([sys.executable, "-c", CLAIM, str(seed)], env=env, text=True,
                                 stdin=subprocess.PIPE, stdout=subprocess.PIPE)
        return child, int(child.stdout.readline())

    @staticmethod
    def end(child):
        child.stdin.close()
        child.wait(timeout=10)

    def run_test(self):
        holder, held = self.start_claim(SEED)
        try:
            second, other = self.start_claim(SEED)
            self.end(second)
            require(other != held, f"two tests at once were both given the range from {held}")
        finally:
            self.end(holder)
        again, freed = self.start_claim((held - PORT_MIN) // PORTS_PER_TEST)
        self.end(again)
        require(freed == held, f"the range from {held} stayed claimed after its test ended (given {freed})")

if __name__ == "__main__":
    TestPortClaimsTest().main()
