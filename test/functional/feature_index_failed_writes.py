#!/usr/bin/env python3
"""The table of feature_index_unclean_stops.py with writes that fail once, as
on a disk full for a moment: the node stops with status 1, and after a start
its indexes answer as those of a node that never stopped. And pruneblockchain
whose flush fails answers the flush's error instead of a pruned height."""

import os

from feature_index_unclean_stops import INDEXES, IndexUncleanStopsTest
from test_framework.authproxy import JSONRPCException
from test_framework.util import OP_TRUE_ADDRESS, assert_raises_rpc_error


class IndexFailedWritesTest(IndexUncleanStopsTest):
    cuts = (("once", "submitblock"),)
    fork_case = False

    def set_test_params(self):
        self.num_nodes = 4

    def setup_nodes(self):
        super().setup_nodes()
        self.add_node(["-prune=1", "-fastprune"])

    def run_test(self):
        self.failed_prune_flush()
        super().run_test()

    def failed_prune_flush(self):
        node = self.nodes[3]
        for k in (1, 2):
            self.log(f"pruneblockchain whose flush fails at its write {k} into the block index")
            node.start_and_wait(env=self.fault.env())
            if node.getblockcount() == 0:
                node.generatetoaddress(720, OP_TRUE_ADDRESS)
                # Written, so that what the prune changes is all the flush writes.
                node.stop()
                node.start_and_wait(env=self.fault.env())
            assert node.getblockchaininfo()["pruneheight"] == 0
            self.fault.arm("once", k, os.path.join("regtest", "blocks", "index") + "/")
            try:
                assert_raises_rpc_error(-20, "", node.pruneblockchain, 400)
            except OSError:
                pass  # the node may stop before it answers
            except AssertionError:
                if self.fault.count() < k:
                    raise AssertionError(f"the prune made fewer than {k} writes into the block index")
                raise
            self.fault.disarm()
            node.wait_until_stopped(expected_status=1, expected_stderr=None)


if __name__ == "__main__":
    IndexFailedWritesTest().main()
