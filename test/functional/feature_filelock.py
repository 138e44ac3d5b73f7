#!/usr/bin/env python3
"""The data-directory locks: a second node on the same data directory, or on
the same blocks directory only, stops with the lock message naming that
directory and exit status 1, changes nothing in the first node's files, and
the first node keeps answering. A lock file that cannot be opened in a
writable directory is named with the reason."""

import os
import time

from test_framework.test_framework import QuendalTestFramework
from test_framework.util import assert_equal, TestFailure


class FileLockTest(QuendalTestFramework):
    def set_test_params(self):
        self.num_nodes = 2

    def setup_nodes(self):
        self.blocksdir = os.path.join(self.tmpdir, "shared_blocks")
        os.mkdir(self.blocksdir)
        self.add_nodes(2)
        self.nodes[0].start_and_wait([f"-blocksdir={self.blocksdir}"])

    def quiet_snapshot(self, node):
        """The snapshot once the node's start-up threads have stopped writing
        to debug.log, so that a later change can only be the second node's."""
        previous = self.snapshot(node)
        deadline = time.time() + 30
        while time.time() < deadline:
            time.sleep(0.5)
            current = self.snapshot(node)
            if current == previous:
                return current
            previous = current
        raise TestFailure("debug.log did not settle")

    def snapshot(self, node):
        with open(os.path.join(node.chaindir, "settings.json"), "rb") as f:
            return f.read(), node.debug_log_bytes()

    def run_test(self):
        node0, node1 = self.nodes
        before = self.quiet_snapshot(node0)

        # The same data directory: node1's process with node0's directory.
        node1.datadir, node1.chaindir = node0.datadir, node0.chaindir
        node1.assert_start_raises_init_error(
            [], f"Cannot obtain a lock on directory {node0.chaindir}. Zolta Core is probably already running.")
        if self.snapshot(node0) != before:
            raise TestFailure("the refused second node changed settings.json or debug.log")
        assert_equal(node0.getblockcount(), 0)

        # Only the blocks directory is shared.
        node1.datadir = os.path.join(self.tmpdir, "node1")
        node1.chaindir = os.path.join(node1.datadir, "regtest")
        blocks = os.path.join(self.blocksdir, "regtest", "blocks")
        node1.assert_start_raises_init_error(
            [f"-blocksdir={self.blocksdir}"],
            f"Cannot obtain a lock on directory {blocks}. Zolta Core is probably already running.")
        assert_equal(node0.getblockcount(), 0)
        if self.snapshot(node0) != before:
            raise TestFailure("the refused second node changed settings.json or debug.log")

        # With the first node gone, the second takes the directories.
        node0.stop()
        node1.start_and_wait([f"-blocksdir={self.blocksdir}"])
        node1.stop()
        self.lock_file_that_cannot_be_opened(node1)

    def lock_file_that_cannot_be_opened(self, node):
        lock = os.path.join(node.chaindir, ".lock")
        os.remove(lock)
        os.symlink(os.path.join(self.tmpdir, "nowhere", "lock"), lock)
        cases = [("dangling link", "it is a link to nothing")]
        if os.geteuid() == 0:
            self.log("skipping the lock file of mode 000: root opens it whatever its mode")
        else:
            cases.append(("mode 000", "Permission denied (13)"))
        for name, reason in cases:
            self.log(f".lock: {name}")
            if name == "mode 000":
                os.remove(lock)
                open(lock, "wb").close()
                os.chmod(lock, 0)
            node.assert_start_raises_init_error(
                [], f"Cannot write to directory '{node.chaindir}'; check permissions.\n"
                    f"The lock file {lock} cannot be opened for writing: {reason}.")
        os.remove(lock)


if __name__ == "__main__":
    FileLockTest().main()
