#!/usr/bin/env python3
"""Test mining on a regtest node: generatetoaddress mines 101 blocks whose
hashes the chain reports, a budget of tries counts over the whole call, the
mining commands check their arguments, and a restart keeps the tip."""

from test_framework.test_framework import QuendalTestFramework
from test_framework.util import assert_equal, assert_greater_than, assert_raises_rpc_error, segwit_address


class MiningGenerateTest(QuendalTestFramework):
    def set_test_params(self):
        self.num_nodes = 1
        # Every reply is checked against the commands' documented results.
        self.extra_args = [["-rpcdoccheck=1"]]

    def run_test(self):
        node = self.nodes[0]
        address = segwit_address("qdrt", 0, bytes(20))

        hashes = node.generatetoaddress(101, address)
        assert_equal(len(hashes), 101)
        assert_equal(node.getblockcount(), 101)
        assert_equal(node.getbestblockhash(), hashes[-1])
        assert_equal(node.getblockhash(50), hashes[49])

        # The budget is shared by every block of the call.
        few = node.generatetoaddress(50, address, 2)
        assert_greater_than(50, len(few))
        assert_equal(node.getblockcount(), 101 + len(few))

        assert_equal(len(node.generatetodescriptor(1, "raw(deadbeef)#89f8spxm")), 1)
        block = node.generateblock("raw(deadbeef)", [])
        assert_equal(node.getbestblockhash(), block["hash"])
        assert_raises_rpc_error(-5, "Error: Invalid address", node.generatetoaddress, 1, "nonsense")
        assert_raises_rpc_error(-32601, None, node.generate)

        info = node.getmininginfo()
        assert_equal(info["blocks"], node.getblockcount())
        assert_equal(info["currentblocktx"], 0)
        assert_equal(info["next"]["height"], node.getblockcount() + 1)

        tip = node.getbestblockhash()
        height = node.getblockcount()
        node.stop()
        node.start_and_wait()
        assert_equal(node.getblockcount(), height)
        assert_equal(node.getbestblockhash(), tip)


if __name__ == "__main__":
    MiningGenerateTest().main()
