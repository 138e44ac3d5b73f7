#!/usr/bin/env python3
"""An index that caught up past the written block index survives a crash.

An index catching up with the chain commits its best block as it goes, while
the block index is written only at the node's next flush. Killed in between,
the node comes back at its last written tip, and the indexes must resume
from the newest block of their locator that is still known instead of
refusing to start. The coin statistics index, whose set hash belongs to its
best block alone, must not have committed a block the block index lacks."""

import os
import struct

from test_framework.p2p import MAGIC_BYTES
from test_framework.test_framework import QuendalTestFramework
from test_framework.util import OP_TRUE_ADDRESS, assert_equal

WRITTEN = 100
TOTAL = 150
INDEXES = ["-txindex", "-blockfilterindex", "-coinstatsindex"]


class IndexCrashTest(QuendalTestFramework):
    def set_test_params(self):
        self.num_nodes = 2

    def write_blocks(self, source, heights, path):
        """A -loadblock file of source's blocks at heights."""
        with open(path, "wb") as f:
            for height in heights:
                raw = bytes.fromhex(source.getblock(source.getblockhash(height), 0))
                f.write(MAGIC_BYTES["regtest"] + struct.pack("<I", len(raw)) + raw)

    def wait_indexes(self, node, height):
        expected = {"synced": True, "best_block_height": height}
        self.wait_until(lambda: node.getindexinfo() == {"txindex": expected, "basic block filter index": expected,
                                                        "coinstatsindex": expected},
                        what=f"indexes synced at {height}")

    def check_coin_stats(self, node):
        # gettxoutsetinfo writes the chain state: not before the kill.
        assert_equal(node.gettxoutsetinfo("muhash")["muhash"],
                     node.gettxoutsetinfo(hash_type="muhash", use_index=False)["muhash"])

    def run_test(self):
        node, source = self.nodes
        source.generatetoaddress(TOTAL, OP_TRUE_ADDRESS)
        first = os.path.join(node.datadir, "first.dat")
        second = os.path.join(node.datadir, "second.dat")
        self.write_blocks(source, range(1, WRITTEN + 1), first)
        self.write_blocks(source, range(WRITTEN + 1, TOTAL + 1), second)
        source.stop()

        # The first blocks, written by a clean stop.
        node.stop()
        node.start_and_wait([f"-loadblock={first}"])
        self.wait_until(lambda: node.getblockcount() == WRITTEN, what="the first blocks")
        node.stop()

        # The indexes start behind a chain the import has just moved on, so
        # that their catch-up commits blocks the block index has not written.
        node.start_and_wait(INDEXES + [f"-loadblock={second}"])
        self.wait_until(lambda: node.getblockcount() == TOTAL, what="the imported blocks")
        self.wait_indexes(node, TOTAL)
        tip = node.getbestblockhash()
        node.kill()

        start = len(node.debug_log_bytes())
        node.start_and_wait(INDEXES)
        height = node.getblockcount()
        assert WRITTEN <= height < TOTAL, height
        self.wait_indexes(node, height)
        logged = node.debug_log_bytes()[start:].decode("utf8", errors="replace")
        assert "rebuilding the index" not in logged, "coinstatsindex committed a block the block index lacked"
        self.check_coin_stats(node)
        # The lost blocks again: the indexes follow them.
        node.stop()
        node.start_and_wait(INDEXES + [f"-loadblock={second}"])
        self.wait_until(lambda: node.getbestblockhash() == tip, what="the tip again")
        self.wait_indexes(node, TOTAL)
        self.check_coin_stats(node)
        coinbase = node.getblock(tip)["tx"][0]
        assert_equal(node.getrawtransaction(coinbase, True)["blockhash"], tip)
        node.stop()


if __name__ == "__main__":
    IndexCrashTest().main()
