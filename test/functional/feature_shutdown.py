#!/usr/bin/env python3
"""A node stops cleanly by the stop RPC, by SIGTERM and by SIGINT: exit status
0, "Shutdown done" as the last log line, pid file and cookie removed, and the
next start replays nothing."""

import os
import signal

from test_framework.test_framework import QuendalTestFramework
from test_framework.util import assert_equal, TestFailure


class ShutdownTest(QuendalTestFramework):
    def set_test_params(self):
        self.num_nodes = 1

    def check_clean_stop(self, node, how):
        last = node.debug_log_lines()[-1]
        if not last.endswith("Shutdown done"):
            raise TestFailure(f"after {how} the last log line is {last!r}")
        for path in (node.pid_path, node.cookie_path):
            if os.path.exists(path):
                raise TestFailure(f"{path} is left after {how}")

    def run_test(self):
        node = self.nodes[0]
        assert os.path.exists(node.pid_path)
        assert_equal(int(open(node.pid_path, encoding="utf8").read().strip()), node.process.pid)
        uptime = node.uptime()
        assert isinstance(uptime, int) and uptime >= 0
        assert_equal(node.getblockcount(), 0)

        node.stop()
        self.check_clean_stop(node, "stop")

        for sig in (signal.SIGTERM, signal.SIGINT):
            # The start after a clean stop finds nothing to replay.
            with node.assert_debug_log(["Done loading"], unexpected_msgs=["Replaying blocks", "Rolling forward"]):
                node.start_and_wait()
            node.stop_by_signal(sig)
            self.check_clean_stop(node, signal.Signals(sig).name)

        node.start_and_wait()


if __name__ == "__main__":
    ShutdownTest().main()
