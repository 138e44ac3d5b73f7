#!/usr/bin/env python3
"""pruneblockchain while a fresh index catches up on a pruned node.

A node with -prune=1 and many small block files starts with a fresh
coin-statistics or block filter index, and a prune up to near the tip is
asked for at once. The prune leaves what the index still has to read, and
answers how far it went: the node keeps running, the index catches up, and
the node starts again with it; once caught up, a prune goes as far as asked.
"""

from test_framework.test_framework import QuendalTestFramework
from test_framework.util import OP_TRUE_ADDRESS, assert_equal, wait_until

BLOCKS = 1200


INDEXES = (("-coinstatsindex", "coinstatsindex"), ("-blockfilterindex", "basic block filter index"))


class IndexPruneCatchUpTest(QuendalTestFramework):
    def set_test_params(self):
        self.num_nodes = len(INDEXES)

    def setup_nodes(self):
        self.add_nodes(self.num_nodes, [["-prune=1", "-fastprune"]] * self.num_nodes)
        for node in self.nodes:
            node.start_and_wait()

    @staticmethod
    def prune(node, height):
        pruned = node.pruneblockchain(height)
        assert_equal(node.getblockchaininfo()["pruneheight"], pruned + 1)
        return pruned

    def run_test(self):
        for node, (index, name) in zip(self.nodes, INDEXES):
            node.generatetoaddress(BLOCKS, OP_TRUE_ADDRESS)
            node.stop()
            self.log(f"a prune as {name} starts its catch-up")
            node.start_and_wait([index])
            self.prune(node, BLOCKS - 10)
            wait_until(lambda: node.getindexinfo()[name]["synced"])
            assert_equal(node.getindexinfo()[name]["best_block_height"], BLOCKS)
            node.stop()
            node.start_and_wait([index])
            wait_until(lambda: node.getindexinfo()[name]["synced"])
            self.log(f"{name} caught up: a prune goes on")
            assert self.prune(node, BLOCKS - 10) > 0
            node.generatetoaddress(1, OP_TRUE_ADDRESS)
            wait_until(lambda: node.getindexinfo()[name]["best_block_height"] == BLOCKS + 1)
            node.stop()


if __name__ == "__main__":
    IndexPruneCatchUpTest().main()
