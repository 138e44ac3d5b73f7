#!/usr/bin/env python3
"""Test mining on a regtest node: generatetoaddress mines 101 blocks whose
hashes the chain reports and whose new-tip lines in debug.log carry each
block's fields, a budget of tries counts over the whole call, the mining
commands check their arguments, and a restart keeps the tip."""

import math
import re
import time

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
        self.check_new_tip_lines(node, hashes)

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

    def check_new_tip_lines(self, node, hashes):
        """Each connected block logs one line; its fields must read as the block's."""
        pattern = re.compile(r"UpdateTip: new best=([0-9a-f]{64}) height=(\d+) version=0x([0-9a-f]{8}) "
                             r"log2_work=(\d+\.\d{6}) tx=(\d+) date='([^']+)' progress=(\d\.\d{6}) "
                             r"cache=(\d+\.\d)MiB\((\d+)txo\)$")
        lines = {}
        for line in node.debug_log_lines():
            if "UpdateTip: new best=" in line:
                found = pattern.search(line)
                assert found, f"new-tip line out of form: {line!r}"
                lines[found.group(1)] = found.groups()
        for height, block_hash in enumerate(hashes, start=1):
            block = node.getblock(block_hash)
            _, logged_height, version, work, tx, date, _, _, _ = lines[block_hash]
            assert_equal(int(logged_height), height)
            assert_equal(version, block["versionHex"])
            assert_equal(work, f"{math.log2(int(block['chainwork'], 16)):.6f}")
            assert_equal(int(tx), height + 1)
            assert_equal(date, time.strftime("%Y-%m-%dT%H:%M:%SZ", time.gmtime(block["time"])))


if __name__ == "__main__":
    MiningGenerateTest().main()
