#!/usr/bin/env python3
"""A node killed with SIGKILL starts again and reaches the same tip."""

import signal

from test_framework.authproxy import JSONRPCException
from test_framework.test_framework import QuendalTestFramework
from test_framework.util import OP_TRUE_ADDRESS, assert_equal


class CrashRestartTest(QuendalTestFramework):
    def set_test_params(self):
        self.num_nodes = 1

    def run_test(self):
        node = self.nodes[0]
        try:
            node.generatetoaddress(10, OP_TRUE_ADDRESS)
        except JSONRPCException as e:
            if e.code != -32601:
                raise
            self.log("no mining RPCs yet: the chain stays at its genesis block")
        tip, height = node.getbestblockhash(), node.getblockcount()

        for _ in range(2):
            node.stop_by_signal(signal.SIGKILL, expected_status=-signal.SIGKILL)
            node.start_and_wait()
            assert_equal(node.getbestblockhash(), tip)
            assert_equal(node.getblockcount(), height)
        node.stop()


if __name__ == "__main__":
    CrashRestartTest().main()
