#!/usr/bin/env python3
"""A node stops cleanly by the stop RPC, by SIGTERM and by SIGINT: exit status
0, "Shutdown done" as the last log line, pid file and cookie removed, and the
next start replays nothing. SIGHUP (a closed terminal, a log rotation) does
not end it: it opens debug.log afresh, refusing a FIFO put in its place. Of
two nodes given the same -pid and -rpccookiefile, each removes at its stop
only what it still holds."""

import os
import signal
import time

from test_framework.test_framework import QuendalTestFramework
from test_framework.util import assert_equal, OP_TRUE_ADDRESS, read_cookie, TestFailure, wait_until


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
        self.hangup_reopens_the_log(node)
        node.stop()
        self.shared_pid_and_cookie_files(node)
        self.graphical_program_shares_the_hangup()

    def shared_pid_and_cookie_files(self, node):
        """The second node writes its pid and cookie over the first one's; the
        first to stop leaves them, and the second removes them."""
        other = self.add_node(extra_args=[f"-pid={node.pid_path}", f"-rpccookiefile={node.cookie_path}"])
        node.start_and_wait()
        other.start()

        def other_answers():
            cookie = read_cookie(node.datadir)
            try:
                return cookie is not None and other.rpc_with(*cookie).getblockcount() >= 0
            except Exception:
                return False
        try:
            wait_until(other_answers, timeout=60, what="the second node answering with the shared cookie")
            # The second node wrote its pid file before its cookie.
            with open(node.pid_path, encoding="utf8") as f:
                assert_equal(f.read().strip(), str(other.process.pid))
            node.stop()
            with open(node.pid_path, encoding="utf8") as f:
                assert_equal(f.read().strip(), str(other.process.pid))
            assert other_answers(), "the first node's stop removed the second node's cookie"
            other.rpc_with(*read_cookie(node.datadir)).stop()
            other.wait_until_stopped()
            for path in (node.pid_path, node.cookie_path):
                if os.path.exists(path):
                    raise TestFailure(f"{path} is left after the second node's stop")
        finally:
            other.kill()

    def graphical_program_shares_the_hangup(self):
        if not os.path.exists(self.quendal_qt):
            self.log("quendal-qt is not built: its hang-up row is left out")
            return
        gui = self.add_node(kind="quendal-qt")
        gui.start_and_wait()
        os.rename(gui.debug_log_path, gui.debug_log_path + ".1")
        gui.process.send_signal(signal.SIGHUP)
        wait_until(lambda: os.path.exists(gui.debug_log_path), timeout=10, what="quendal-qt's debug.log opened afresh")
        assert_equal(gui.getblockcount(), 0)
        gui.stop(expected_stderr=None)

    def hangup_reopens_the_log(self, node):
        log = node.debug_log_path
        rotated = log + ".1"
        node.generatetoaddress(5, OP_TRUE_ADDRESS)
        # As a log rotation does: move the file away, then SIGHUP.
        os.rename(log, rotated)
        node.process.send_signal(signal.SIGHUP)
        wait_until(lambda: os.path.exists(log), timeout=10, what="debug.log opened afresh")
        node.generatetoaddress(1, OP_TRUE_ADDRESS)
        wait_until(lambda: "UpdateTip" in open(log, encoding="utf8", errors="replace").read(), timeout=10,
                   what="the new block logged in the new debug.log")
        rotated_size = os.path.getsize(rotated)

        # A FIFO in its place is refused without waiting for a reader; the
        # file open so far takes the warning and goes on.
        second = log + ".2"
        os.rename(log, second)
        os.mkfifo(log)
        try:
            node.process.send_signal(signal.SIGHUP)
            wait_until(lambda: f"Could not reopen debug log file {log}: Not a regular file" in
                       open(second, encoding="utf8", errors="replace").read(), timeout=10,
                       what="the warning about the FIFO")
            assert_equal(node.getblockcount(), 6)
            # The first file, rotated away, got nothing after the hang-up.
            assert_equal(os.path.getsize(rotated), rotated_size)
        finally:
            os.remove(log)

        # A hang-up never stood in for the clean stop: it still comes within
        # seconds, and the blocks mined since the start are kept.
        started = time.monotonic()
        node.stop_by_signal(signal.SIGTERM)
        if time.monotonic() - started > 10:
            raise TestFailure(f"SIGTERM after SIGHUP took {time.monotonic() - started:.1f}s")
        node.start_and_wait()
        assert_equal(node.getblockcount(), 6)


if __name__ == "__main__":
    ShutdownTest().main()
