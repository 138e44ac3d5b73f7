#!/usr/bin/env python3
"""Files that a start reads whole but can go without: when one is a FIFO or a
directory the node says so in its log, starts at once and stops on request.
A FIFO once held the start, or the import and then the shutdown, until a
writer came. Started with descriptor 0, 1 or 2 closed, the node writes
nothing into the files it opens first (the lock file took descriptor 1 and
the console log)."""

import os
import subprocess
import time

from test_framework.test_framework import QuendalTestFramework
from test_framework.util import assert_equal, TestFailure


class StartupFilesTest(QuendalTestFramework):
    def set_test_params(self):
        self.num_nodes = 1

    def setup_nodes(self):
        self.add_nodes(1)

    def run_test(self):
        node = self.nodes[0]
        # A first start lays out the data directory and writes every file.
        node.start_and_wait()
        node.stop()
        fifo = os.path.join(self.tmpdir, "fifo")
        os.mkfifo(fifo)
        directory = os.path.join(self.tmpdir, "dir")
        os.mkdir(directory)

        def in_chaindir(name):
            return os.path.join(node.chaindir, name)

        # (name of the case, arguments, file to make a FIFO, texts the log must show)
        cases = [
            ("fee estimates", [], in_chaindir("fee_estimates.dat"),
             [f"Failed to read fee estimates from {in_chaindir('fee_estimates.dat')}: Not a regular file. "
              "Continue anyway."]),
            ("mempool", [], in_chaindir("mempool.dat"),
             [f"Failed to open mempool file {in_chaindir('mempool.dat')}: Not a regular file. Continuing anyway."]),
            ("anchors", [], in_chaindir("anchors.dat"), []),
            ("-loadblock FIFO", [f"-loadblock={fifo}"], None,
             [f"Could not open blocks file {fifo}: Not a regular file"]),
            ("-loadblock directory", [f"-loadblock={directory}"], None,
             [f"Could not open blocks file {directory}: Is a directory (21)"]),
        ]
        self.closed_standard_descriptors(node, ((1,), (2,), (0, 1, 2)))
        if os.path.exists(self.quendal_qt):
            gui = self.add_node(kind="quendal-qt")
            gui.start_and_wait()
            gui.stop(expected_stderr=None)
            self.closed_standard_descriptors(gui, ((0, 1, 2),), args=["-printtoconsole=1"])
        for name, args, path, messages in cases:
            self.log(f"{name}: {path or args}")
            if path is not None:
                if os.path.exists(path):
                    os.remove(path)
                os.mkfifo(path)
            try:
                start = time.monotonic()
                with node.assert_debug_log(messages + ["Done loading"], timeout=20):
                    node.start_and_wait(args)
                # The import thread is done with the files once the chain is
                # active; a held FIFO would keep the stop waiting for it.
                node.stop()
                if time.monotonic() - start > 30 * self.timeout_factor:
                    raise TestFailure(f"{name}: start and stop took {time.monotonic() - start:.0f}s")
            finally:
                if path is not None and os.path.lexists(path):
                    os.remove(path)

    def closed_standard_descriptors(self, node, cases, args=("-printtoconsole=1", "-checkpoints")):
        """The console log and a start-up warning have somewhere to go."""
        lock = os.path.join(node.chaindir, ".lock")
        for closed in cases:
            self.log(f"{node.kind}: descriptors {closed} closed at the start")

            def close_them(closed=closed):
                for fd in closed:
                    os.close(fd)
            node.process = subprocess.Popen(node.args(list(args)), stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                            stderr=subprocess.DEVNULL, env=node.env, preexec_fn=close_them)
            try:
                node.wait_for_rpc_connection()
                assert_equal(node.getblockcount(), 0)
                node.stop(expected_stderr=None)
            finally:
                node.kill()
            assert_equal(os.path.getsize(lock), 0)


if __name__ == "__main__":
    StartupFilesTest().main()
