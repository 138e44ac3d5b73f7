#!/usr/bin/env python3
"""Files of the blocks directory and the databases that are not regular files:
a FIFO or a device where a block file, an undo file or a database file
belongs ends start-up at once with the file's name and the reason. Reading
one once held the start for good, past SIGTERM."""

import os
import shutil

from test_framework.test_framework import QuendalTestFramework
from test_framework.util import OP_TRUE_ADDRESS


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


if __name__ == "__main__":
    BlockFilesTest().main()
