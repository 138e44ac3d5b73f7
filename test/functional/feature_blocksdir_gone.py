#!/usr/bin/env python3
"""A blocks directory that goes away under a running node (-blocksdir on a
disk that is unmounted or moved), or a block, undo or filter file that goes.

The five-minute free-space check that cannot query the directory stops the
node through its fatal-error path, naming the directory and the cause; it
once died by SIGABRT on the uncaught file-system error. A read of an old
block is a plain read error: it once made a new, empty blocks directory, and
the blocks that followed went into new sparse files at their old offsets
while generatetoaddress answered success. A file that should exist is never
made anew: the write that misses it stops the node, naming the file and the
cause. With the directory or the file back, the node starts on every block
it answered."""

import os
import shutil

from test_framework.authproxy import JSONRPCException
from test_framework.test_framework import QuendalTestFramework
from test_framework.util import OP_TRUE_ADDRESS, TestFailure, assert_equal, assert_raises_rpc_error

BLOCKS = 10


class BlocksdirGoneTest(QuendalTestFramework):
    def set_test_params(self):
        self.num_nodes = 1

    def setup_nodes(self):
        self.disk = os.path.join(self.tmpdir, "disk")
        os.mkdir(self.disk)
        self.add_nodes(1, [[f"-blocksdir={self.disk}", "-blockfilterindex"]])

    def expect_fatal_stop(self, node, text):
        """The node stops by itself with status 1 and text on stderr."""
        node.wait_until_stopped(expected_status=1, expected_stderr=None, timeout=30)
        stderr = node.read_stderr()
        if text not in stderr:
            raise TestFailure(f"expected {text!r} on stderr, got {stderr!r}")

    def generate_refused(self, node):
        try:
            node.generatetoaddress(1, OP_TRUE_ADDRESS)
        except (JSONRPCException, OSError):
            return  # refused, or the node stopped before it answered
        raise TestFailure("a block was accepted though its file was gone")

    def restart_on_chain(self, node, tip):
        node.start_and_wait()
        assert_equal(node.getbestblockhash(), tip)
        assert_equal(node.verifychain(4, 0), True)
        self.wait_until(lambda: node.getindexinfo()["basic block filter index"]["synced"],
                        what="the filter index synced")
        node.stop()

    def run_test(self):
        node = self.nodes[0]
        node.start_and_wait()
        hashes = node.generatetoaddress(BLOCKS, OP_TRUE_ADDRESS)
        tip = hashes[-1]
        self.wait_until(lambda: node.getindexinfo()["basic block filter index"]["best_block_height"] == BLOCKS,
                        what="the filter index synced")
        # Written by a clean stop: a stop whose flush cannot reach the block
        # files writes nothing, and the restart is where the disk was.
        node.stop()
        node.start_and_wait()
        network = os.path.join(self.disk, "regtest")
        away = network + ".away"
        blocks = os.path.join(network, "blocks")
        mempool_file = os.path.join(node.chaindir, "mempool.dat")

        self.log("The free-space check of a blocks directory that is gone stops the node by its fatal-error path")
        if os.path.exists(mempool_file):
            os.remove(mempool_file)
        os.rename(network, away)
        try:
            node.mockscheduler(301)
        except (JSONRPCException, OSError):
            pass  # the node may stop before it answers
        self.expect_fatal_stop(node, f"Cannot check the free disk space of {blocks}: No such file or directory")
        assert os.path.exists(mempool_file), "the stop did not run to its end"
        assert not os.path.exists(network)
        os.rename(away, network)
        self.restart_on_chain(node, tip)

        self.log("A read of an old block while the directory is gone is a read error and makes nothing")
        node.start_and_wait()
        os.rename(network, away)
        assert_raises_rpc_error(-1, "Block not found on disk", node.getblock, hashes[2])
        assert not os.path.exists(network), "the read made a new blocks directory"
        self.generate_refused(node)
        self.expect_fatal_stop(node, f"Cannot check the free disk space of {blocks}: No such file or directory")
        assert not os.path.exists(network)
        os.rename(away, network)
        self.restart_on_chain(node, tip)

        filters = os.path.join(node.chaindir, "indexes", "blockfilter", "basic")
        cases = [
            ("an empty directory where the blocks directory was", blocks, True,
             f"Failed to write block. ({os.path.join(blocks, 'blk00000.dat')}: No such file or directory (2))"),
            ("the undo file gone", os.path.join(blocks, "rev00000.dat"), False,
             f"Failed to write undo data. ({os.path.join(blocks, 'rev00000.dat')}: No such file or directory (2))"),
            ("the filter file gone", os.path.join(filters, "fltr00000.dat"), False,
             f"Cannot write block filter file {os.path.join(filters, 'fltr00000.dat')}: No such file or directory"),
        ]
        for name, path, empty_dir, expected in cases:
            self.log(f"{name}: the write that misses its file stops the node and makes no file")
            node.start_and_wait()
            shutil.move(path, path + ".away")
            if empty_dir:
                os.mkdir(path)
            if path.endswith("fltr00000.dat"):
                # The block is in; the index's write of its filter stops the node.
                tip = node.generatetoaddress(1, OP_TRUE_ADDRESS)[0]
            else:
                self.generate_refused(node)
            self.expect_fatal_stop(node, expected)
            if empty_dir:
                assert_equal(os.listdir(path), [])
                os.rmdir(path)
            else:
                assert not os.path.exists(path), f"{path} was made anew"
            shutil.move(path + ".away", path)
            start = len(node.debug_log_bytes())
            node.start_and_wait()
            # A block stored before its undo data failed is connected now, by
            # the start's load thread, which may still run when RPC answers.
            self.wait_until(lambda: b"initload thread exit" in node.debug_log_bytes()[start:],
                            what="the start's load thread done")
            tip = node.getbestblockhash()
            assert node.getblockcount() >= BLOCKS
            assert "Corrupted block database" not in node.debug_log_bytes()[start:].decode("utf8", errors="replace")
            node.stop()
            self.restart_on_chain(node, tip)


if __name__ == "__main__":
    BlocksdirGoneTest().main()
