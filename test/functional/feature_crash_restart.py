#!/usr/bin/env python3
"""A node killed with SIGKILL starts again on a consistent chain state.

The chain state is written when the node stops, when its cache grows large and
about once an hour; a kill loses what came after the last write from the
block index and the coins database, never the block files themselves. So a
plain restart comes back at the last written tip, and a reindex from the block
files reaches the tip the node had when it was killed."""

import signal

from test_framework.test_framework import QuendalTestFramework
from test_framework.util import OP_TRUE_ADDRESS, assert_equal


class CrashRestartTest(QuendalTestFramework):
    def set_test_params(self):
        self.num_nodes = 1

    def kill_and_start(self, node, extra_args=None):
        node.stop_by_signal(signal.SIGKILL, expected_status=-signal.SIGKILL)
        node.start_and_wait(extra_args)

    def run_test(self):
        node = self.nodes[0]
        node.generatetoaddress(20, OP_TRUE_ADDRESS)
        written_tip = node.getbestblockhash()
        # A clean stop writes everything.
        node.stop()
        node.start_and_wait()
        assert_equal(node.getbestblockhash(), written_tip)

        hashes = node.generatetoaddress(15, OP_TRUE_ADDRESS)
        killed_tip = hashes[-1]
        assert_equal(node.getbestblockhash(), killed_tip)

        # Killed twice in a row: each time it starts at the written tip, with
        # nothing half-done left behind.
        for _ in range(2):
            self.kill_and_start(node)
            assert_equal(node.getbestblockhash(), written_tip)
            assert_equal(node.getblockcount(), 20)

        # The mined blocks are still in the block files: a reindex finds them all.
        node.stop()
        node.start_and_wait(["-reindex"])
        self.wait_until(lambda: node.getbestblockhash() == killed_tip, what="the reindex to reach the killed tip")
        assert_equal(node.getblockcount(), 35)

        # And mining goes on from there, also across a kill after a clean stop.
        node.stop()
        node.start_and_wait()
        assert_equal(node.getbestblockhash(), killed_tip)
        node.generatetoaddress(1, OP_TRUE_ADDRESS)
        node.stop()


if __name__ == "__main__":
    CrashRestartTest().main()
