#!/usr/bin/env python3
"""A reindex killed with SIGKILL loses nothing.

Killed once the block files have been read ("Reindexing finished" in the
log), the node must start again on the index it rebuilt, resume connecting
and never take a block file for empty. Killed while it still reads the
files, it must reindex again at the next plain start. Either way it reaches
the tip it had, and every stored block passes the deepest check. Cut by
SIGTERM or SIGKILL right after the old index was wiped, it reindexes again
at the next plain start too, also on a pruned node that no longer has
blk00000.dat."""

import os
import signal
import time

from test_framework.test_framework import QuendalTestFramework
from test_framework.util import OP_TRUE_ADDRESS, TestFailure, assert_equal
from test_framework.write_fault import WriteFault

BLOCKS = 1200
# Small block files, so that the reading takes many files and a kill can
# land between two of them.
SMALL_FILES = ["-fastprune"]


class ReindexCrashTest(QuendalTestFramework):
    def set_test_params(self):
        self.num_nodes = 2
        self.extra_args = [SMALL_FILES, SMALL_FILES + ["-prune=1"]]

    def log_since(self, node, start):
        return node.debug_log_bytes()[start:].decode("utf8", errors="replace")

    def start_reindex_and_kill_at(self, node, text, timeout=60):
        """Starts a reindex, kills the node as soon as its log shows text and
        gives what that run logged."""
        start = len(node.debug_log_bytes())
        node.start(["-reindex"])
        deadline = time.monotonic() + timeout * self.timeout_factor
        while text not in self.log_since(node, start):
            if not node.running:
                raise TestFailure(f"the node stopped before it logged {text!r}")
            if time.monotonic() > deadline:
                node.kill()
                raise TestFailure(f"{text!r} not logged within {timeout}s")
            time.sleep(0.002)
        node.stop_by_signal(signal.SIGKILL, expected_status=-signal.SIGKILL)
        return self.log_since(node, start)

    def kill_after_wipe(self, node):
        """Starts a reindex and kills the node just before it first writes to
        the new, empty block index: the old one is gone, no flag is set."""
        index = os.path.join(node.chaindir, "blocks", "index")
        assert os.path.isfile(os.path.join(index, "CURRENT"))
        self.fault.arm("kill", 1, index + os.sep)
        start = len(node.debug_log_bytes())
        node.start(["-reindex"], env=self.fault.env())
        node.wait_until_stopped(expected_status=-signal.SIGKILL, expected_stderr=None)
        self.fault.disarm()
        assert "Wiping LevelDB in " + index in self.log_since(node, start)

    def check_restart(self, node, tip):
        """A plain start reaches tip, and every block and its undo data check out."""
        node.start_and_wait()
        self.wait_until(lambda: node.getbestblockhash() == tip, what="the restarted node to reach the tip")
        assert_equal(node.getblockcount(), BLOCKS)
        assert_equal(node.verifychain(4, 0), True)

    def run_test(self):
        node = self.nodes[0]
        node.generatetoaddress(BLOCKS, OP_TRUE_ADDRESS)
        tip = node.getbestblockhash()
        node.stop()

        self.log("Killed after the files were read: the rebuilt index is on disk")
        logged = self.start_reindex_and_kill_at(node, "Reindexing finished")
        assert "Reindexing block file blk00002.dat" in logged
        start = len(node.debug_log_bytes())
        self.check_restart(node, tip)
        after = self.log_since(node, start)
        assert "Reindexing block file" not in after, "the finished reindex ran again"
        assert "CBlockFileInfo(blocks=0, size=0," not in after, "the restart found no block file records"
        # A new block goes after the old ones, not over them.
        tip = node.generatetoaddress(1, OP_TRUE_ADDRESS)[0]
        assert_equal(node.verifychain(4, 0), True)
        node.stop()
        start = len(node.debug_log_bytes())
        node.start_and_wait(["-reindex"])
        self.wait_until(lambda: node.getbestblockhash() == tip, what="a reindex to reach the new tip")
        node.stop()

        self.log("Killed while reading the files: the next plain start reindexes again")
        files = len([name for name in os.listdir(os.path.join(node.chaindir, "blocks")) if name.startswith("blk")])
        assert files >= 4, files
        last_file = f"Reindexing block file blk{files - 1:05d}.dat"
        for attempt in range(10):
            logged = self.start_reindex_and_kill_at(node, "Reindexing block file blk00001.dat")
            # Killed before the last file was started, the kill surely came before the flag was cleared.
            if last_file not in logged:
                break
            self.log(f"attempt {attempt}: the reading had already reached the last file; again")
        else:
            raise TestFailure("no kill landed while the files were read")
        start = len(node.debug_log_bytes())
        node.start_and_wait()
        self.wait_until(lambda: "Reindexing finished" in self.log_since(node, start),
                        what="the reindex to run again and finish")
        assert "Reindexing block file blk00000.dat (0% complete)" in self.log_since(node, start)
        self.wait_until(lambda: node.getbestblockhash() == tip, what="the resumed reindex to reach the tip")
        assert_equal(node.verifychain(4, 0), True)
        node.stop()

        # Right after the wipe the coins still describe the old index, and the
        # flag that asks for a reindex may not be written yet. A SIGTERM only
        # marks the shutdown, so it may come as the wipe is logged; a SIGKILL
        # sent then could land before the old index is moved aside, which
        # leaves it whole, so the kill comes at the new index's first write.
        self.fault = WriteFault(self.build_dir, self.tmpdir)
        wiping = f"Wiping LevelDB in {os.path.join(node.chaindir, 'blocks', 'index')}"
        for sig, status in ((signal.SIGTERM, 0), (signal.SIGKILL, -signal.SIGKILL)):
            self.log(f"{sig.name} right after the index was wiped: the next plain start reindexes again")
            if sig == signal.SIGKILL:
                self.kill_after_wipe(node)
            else:
                start = len(node.debug_log_bytes())
                node.start(["-reindex"])
                node.wait_for_log(wiping, start=start, sig=sig)
                node.wait_until_stopped(expected_status=status, expected_stderr=None)
            start = len(node.debug_log_bytes())
            node.start_and_wait()
            self.wait_until(lambda: node.getbestblockhash() == tip, what="the restarted reindex to reach the tip")
            assert "Reindexing finished" in self.log_since(node, start)
            assert_equal(node.verifychain(4, 0), True)
            node.stop()
        self.test_pruned_wipe(tip)

    def test_pruned_wipe(self, tip):
        self.log("SIGKILL right after the wipe on a pruned node: the next plain start reindexes again")
        source, pruned = self.nodes
        source.start_and_wait()
        self.connect_nodes(1, 0)
        self.sync_blocks()
        pruned.pruneblockchain(800)
        blocks = os.path.join(pruned.chaindir, "blocks")
        assert not os.path.exists(os.path.join(blocks, "blk00000.dat"))
        pruned.stop()
        self.kill_after_wipe(pruned)
        start = len(pruned.debug_log_bytes())
        pruned.start_and_wait()
        self.wait_until(lambda: "Reindexing finished" in self.log_since(pruned, start),
                        what="the pruned node's reindex to run again")
        # Its blocks are gone: the peer gives them again.
        self.connect_nodes(1, 0)
        self.wait_until(lambda: pruned.getbestblockhash() == tip, what="the pruned node to reach the tip")
        pruned.stop()
        source.stop()


if __name__ == "__main__":
    ReindexCrashTest().main()
