#!/usr/bin/env python3
"""A -reindex with indexes that is cut after the block index was wiped (its
reindexing flag stored) and before the indexes were: the next plain start
resumes the reindex by itself and rebuilds the indexes with it, as a
-reindex asked for does. It once refused to start, "best block of txindex
not found". Cut by SIGKILL at the first write into the new chain state, or
by SIGTERM as soon as the block index is wiped."""

import os
import signal

from test_framework.test_framework import QuendalTestFramework
from test_framework.util import OP_TRUE_ADDRESS, assert_equal
from test_framework.write_fault import WriteFault

BLOCKS = 20
INDEXES = ["-txindex", "-blockfilterindex", "-coinstatsindex"]


class ReindexIndexesTest(QuendalTestFramework):
    def set_test_params(self):
        self.num_nodes = 1
        self.extra_args = [INDEXES]

    def wait_indexes(self, node):
        expected = {"synced": True, "best_block_height": BLOCKS}
        self.wait_until(lambda: node.getindexinfo() == {"txindex": expected, "basic block filter index": expected,
                                                        "coinstatsindex": expected},
                        what=f"indexes synced at {BLOCKS}")

    def run_test(self):
        node = self.nodes[0]
        hashes = node.generatetoaddress(BLOCKS, OP_TRUE_ADDRESS)
        self.wait_indexes(node)
        coinbase = node.getblock(hashes[4])["tx"][0]
        filter_10 = node.getblockfilter(hashes[9])
        stats = node.gettxoutsetinfo("muhash")["muhash"]
        node.stop()

        fault = WriteFault(self.build_dir, self.tmpdir)
        wiping = f"Wiping LevelDB in {os.path.join(node.chaindir, 'blocks', 'index')}"

        def kill_at_first_chainstate_write():
            fault.arm("kill", 1, os.path.join(node.chaindir, "chainstate") + os.sep)
            node.start(["-reindex"], env=fault.env())
            node.wait_until_stopped(expected_status=-signal.SIGKILL, expected_stderr=None)
            fault.disarm()

        def sigterm_at_wipe():
            start = len(node.debug_log_bytes())
            node.start(["-reindex"])
            node.wait_for_log(wiping, start=start, sig=signal.SIGTERM)
            node.wait_until_stopped(expected_stderr=None)

        for name, cut in (("SIGKILL at the first chain state write", kill_at_first_chainstate_write),
                          ("SIGTERM as the block index is wiped", sigterm_at_wipe)):
            self.log(f"{name}: the next plain start reindexes, indexes included")
            cut()
            start = len(node.debug_log_bytes())
            node.start_and_wait()
            self.wait_until(lambda: node.getblockcount() == BLOCKS, what="the resumed reindex to reach the tip")
            self.wait_indexes(node)
            log = node.debug_log_bytes()[start:].decode("utf8", errors="replace")
            assert "Reindexing finished" in log
            assert_equal(node.getrawtransaction(coinbase, True)["blockhash"], hashes[4])
            assert_equal(node.getblockfilter(hashes[9]), filter_10)
            assert_equal(node.gettxoutsetinfo("muhash")["muhash"], stats)
            node.stop()


if __name__ == "__main__":
    ReindexIndexesTest().main()
