#!/usr/bin/env python3
"""Test the node control commands on a running regtest node: mock time and
the mock scheduler, logging categories including libevent, memory reports,
the index list and the echo commands."""

from test_framework.test_framework import QuendalTestFramework
from test_framework.util import assert_equal, assert_raises_rpc_error


class RpcNodeTest(QuendalTestFramework):
    def set_test_params(self):
        self.num_nodes = 1
        self.extra_args = [["-rpcdoccheck=1"]]

    def run_test(self):
        node = self.nodes[0]
        node.setmocktime(2_000_000_000)
        assert_equal(node.getblocktemplate({"rules": ["segwit"]})["curtime"], 2_000_000_000)
        node.setmocktime(0)
        assert_equal(node.mockscheduler(3600), None)
        assert_raises_rpc_error(-1, "delta_time must be between 1 and 3600 seconds (1 hr)", node.mockscheduler, 3601)

        categories = node.logging(["libevent", "net"], [])
        assert_equal(categories["libevent"], True)
        assert_equal(categories["net"], True)
        assert_equal(node.logging([], ["all"])["libevent"], False)
        assert_raises_rpc_error(-8, "unknown logging category none", node.logging, ["none"])

        assert node.getmemoryinfo()["locked"]["total"] >= 0
        assert node.getmemoryinfo("mallocinfo").startswith('<malloc version="1">')
        assert_equal(node.getindexinfo(), {})
        assert_equal(node.getindexinfo("txindex"), {})
        assert_equal(node.echo("a", 1), ["a", 1])
        assert_equal(node.echoipc("Hello world"), "Hello world")


if __name__ == "__main__":
    RpcNodeTest().main()
