#!/usr/bin/env python3
"""A snapshot node with indexes starts however the end of its background
validation and the end of its start-up import overlap. Both start the index
threads: they start once, whichever comes first. With -loadblock of the
missing blocks the background validation ends during the import; the node
once died at that start, "terminate called without an active exception".
Ending after the import, it moves the running indexes to the validated
chain state. Either way the indexes end synced over the whole chain."""

import os
import struct

from feature_assumeutxo import FINAL_HEIGHT, SNAPSHOT_HEIGHT, build_chain, submit_to_snapshot
from test_framework.p2p import MAGIC_BYTES
from test_framework.test_framework import QuendalTestFramework
from test_framework.util import assert_equal

INDEXES = ["-txindex", "-blockfilterindex"]


class AssumeutxoIndexesTest(QuendalTestFramework):
    def set_test_params(self):
        self.num_nodes = 3
        self.extra_args = [[], INDEXES, INDEXES]

    def chainstates(self, node):
        return [(s["blocks"], s["validated"]) for s in node.getchainstates()["chainstates"]]

    def load_snapshot(self, node, blocks, dump):
        """node on the snapshot chain up to the last block, with no block below the snapshot."""
        for block in blocks:
            node.submitheader(block.header().serialize().hex())
        assert_equal(node.loadtxoutset(dump)["base_height"], SNAPSHOT_HEIGHT)
        for block in blocks[SNAPSHOT_HEIGHT:]:
            assert_equal(node.submitblock(block.serialize().hex()), None)
        assert_equal(self.chainstates(node), [(0, True), (FINAL_HEIGHT, False)])

    def check_indexes(self, node, blocks):
        expected = {"synced": True, "best_block_height": FINAL_HEIGHT}
        self.wait_until(lambda: self.chainstates(node) == [(FINAL_HEIGHT, True)],
                        what="the background validation to end")
        self.wait_until(lambda: node.getindexinfo() == {"txindex": expected, "basic block filter index": expected},
                        what="the indexes synced over the validated chain")
        # Blocks below the snapshot are indexed too.
        coinbase = blocks[49].vtx[0].txid_hex
        assert_equal(node.getrawtransaction(coinbase, True)["blockhash"], blocks[49].hash_hex)
        assert node.getblockfilter(blocks[49].hash_hex)["filter"]

    def run_test(self):
        node0, node1, node2 = self.nodes
        blocks = build_chain(node0, FINAL_HEIGHT)
        submit_to_snapshot(node0, blocks)
        dump = node0.dumptxoutset("utxo.dat", "latest")["path"]
        missing = os.path.join(self.tmpdir, "missing.dat")
        with open(missing, "wb") as f:
            for block in blocks[:SNAPSHOT_HEIGHT]:
                raw = block.serialize()
                f.write(MAGIC_BYTES["regtest"] + struct.pack("<I", len(raw)) + raw)

        self.log("The background validation ends during the import of -loadblock")
        self.load_snapshot(node1, blocks, dump)
        node1.stop()
        node1.start_and_wait([f"-loadblock={missing}"])
        self.check_indexes(node1, blocks)
        self.restart_node(1)
        self.check_indexes(node1, blocks)
        node1.stop()

        self.log("The background validation ends after the import, the indexes running")
        self.load_snapshot(node2, blocks, dump)
        self.restart_node(2)
        for block in blocks[:SNAPSHOT_HEIGHT]:
            assert_equal(node2.submitblock(block.serialize().hex()), None)
        self.check_indexes(node2, blocks)
        node2.stop()


if __name__ == "__main__":
    AssumeutxoIndexesTest().main()
