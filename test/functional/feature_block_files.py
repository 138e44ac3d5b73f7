#!/usr/bin/env python3
"""Files of the blocks directory and the databases that are not regular files:
a FIFO or a device where a block file, an undo file or a database file
belongs ends start-up at once with the file's name and the reason. Reading
one once held the start for good, past SIGTERM. A block that comes while
the blocks directory is nearly full, or whose write fails, is refused and
stops the node, naming the directory or the file and the cause; every block
accepted before it is still there after the stop."""

import os
import shutil

from test_framework.authproxy import JSONRPCException
from test_framework.test_framework import QuendalTestFramework
from test_framework.util import OP_TRUE_ADDRESS, TestFailure
from test_framework.write_fault import WriteFault


class BlockFilesTest(QuendalTestFramework):
    def set_test_params(self):
        self.num_nodes = 1

    def setup_nodes(self):
        self.add_nodes(1)

    def run_test(self):
        node = self.nodes[0]
        node.start_and_wait()
        node.generatetoaddress(10, OP_TRUE_ADDRESS)
        node.stop()

        blocks = os.path.join(node.chaindir, "blocks")
        cases = [
            (os.path.join(blocks, "blk00000.dat"), "fifo"),
            (os.path.join(blocks, "rev00000.dat"), "fifo"),
            (os.path.join(blocks, "blk00000.dat"), "/dev/zero"),
            (os.path.join(blocks, "index", "CURRENT"), "fifo"),
            (os.path.join(node.chaindir, "chainstate", "CURRENT"), "fifo"),
        ]
        for path, kind in cases:
            self.log(f"{os.path.relpath(path, node.chaindir)} a {kind}")
            saved = path + ".saved"
            shutil.move(path, saved)
            if kind == "fifo":
                os.mkfifo(path)
            else:
                os.symlink(kind, path)
            if os.path.exists(node.debug_log_path):
                os.remove(node.debug_log_path)
            try:
                node.assert_start_raises_init_error([], timeout=20)
                log = node.debug_log_bytes().decode("utf8", errors="replace")
                assert f"{path}: Not a regular file" in log, f"no line names {path}"
            finally:
                os.remove(path)
                shutil.move(saved, path)

        # With the files back, the node starts on its chain.
        node.start_and_wait()
        assert node.getblockcount() == 10
        node.stop()
        self.nearly_full_blocks_directory(node, blocks)

    def nearly_full_blocks_directory(self, node, blocks):
        """The space of a chunk of blk00000.dat is reserved already, and the blocks
        since the last flush are known only in memory until the stop writes them."""
        fault = WriteFault(self.build_dir, self.tmpdir)
        node.start_and_wait(env=fault.env())
        node.generatetoaddress(5, OP_TRUE_ADDRESS)
        fault.arm("free", 1 << 20, blocks)
        try:
            node.generatetoaddress(1, OP_TRUE_ADDRESS)
            raise TestFailure("a block was accepted with 1 MiB free for the blocks directory")
        except (JSONRPCException, OSError):
            pass  # refused, or the node stopped before it answered
        node.wait_until_stopped(expected_status=1, expected_stderr=None, timeout=30)
        expected = ("Error: A fatal internal error occurred, see debug.log for details: Disk space is too low! "
                    f"({blocks})")
        if expected not in node.read_stderr():
            raise TestFailure(f"expected {expected!r} on stderr, got {node.read_stderr()!r}")
        fault.disarm()
        node.start_and_wait(env=fault.env())
        assert node.getblockcount() == 15, node.getblockcount()

        # A block write that fails names the file and the cause.
        fault.arm("once", 1, "/blk0")
        try:
            node.generatetoaddress(1, OP_TRUE_ADDRESS)
            raise TestFailure("a block was accepted though its write failed")
        except (JSONRPCException, OSError):
            pass
        node.wait_until_stopped(expected_status=1, expected_stderr=None, timeout=30)
        expected = (f"Failed to write block. ({os.path.join(blocks, 'blk00000.dat')}: No space left on device "
                    "(28))")
        if expected not in node.read_stderr():
            raise TestFailure(f"expected {expected!r} on stderr, got {node.read_stderr()!r}")
        fault.disarm()
        node.start_and_wait()
        assert node.getblockcount() == 15, node.getblockcount()
        node.stop()


if __name__ == "__main__":
    BlockFilesTest().main()
