#!/usr/bin/env python3
"""A node stops cleanly by the stop RPC, by SIGTERM and by SIGINT: exit status
0, "Shutdown done" as the last log line, pid file and cookie removed, and the
next start replays nothing. SIGHUP (a closed terminal, a log rotation) does
not end it: it opens debug.log afresh, refusing a FIFO put in its place.
Signals early in the start (also while a large settings.json is read) neither
end the node by their default action nor are lost; and of two nodes given
the same -pid and -rpccookiefile, each removes at its stop only what it still
holds."""

import contextlib
import json
import os
import signal
import subprocess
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
        self.signals_early_in_the_start(node)
        self.signals_during_the_exit(node)
        self.shared_pid_and_cookie_files(node)
        self.graphical_program_shares_the_hangup()

    def stopped_by_early_signal(self, node, how):
        """After a SIGTERM in the start: status 0 (wait_until_stopped checks
        it), and either the clean stop's last log line or, when it came before
        anything was started, the line that says so."""
        node.wait_until_stopped(expected_stderr=None)
        stderr = node.read_stderr().strip()
        if stderr == "Shutdown requested. Exiting.":
            return
        if stderr:
            raise TestFailure(f"{how}: stderr {stderr!r}")
        self.check_clean_stop(node, how)

    SIGNALS = (1 << (signal.SIGHUP - 1)) | (1 << (signal.SIGTERM - 1))

    @staticmethod
    def signal_masks(pid, task=None):
        """The process's (or one thread's) masks of caught and blocked signals."""
        path = f"/proc/{pid}/status" if task is None else f"/proc/{pid}/task/{task}/status"
        masks = {}
        with open(path, encoding="utf8") as f:
            for line in f:
                if line.startswith(("SigCgt:", "SigBlk:")):
                    masks[line[:6]] = int(line.split()[1], 16)
        return masks

    def wait_for_handlers(self, node, held=False):
        """Until the process catches SIGHUP and SIGTERM, or with held until it
        holds them for its handlers (the daemon does so before its static
        initialisers run): before that, a few milliseconds after exec, no
        program can."""
        def ready():
            if node.process.poll() is not None:
                raise TestFailure(f"the node ended with status {node.process.returncode} before it caught signals")
            masks = self.signal_masks(node.process.pid)
            kinds = ["SigCgt", "SigBlk"] if held else ["SigCgt"]
            return any(masks.get(k, 0) & self.SIGNALS == self.SIGNALS for k in kinds)
        wait_until(ready, timeout=10, interval=0.0002, what="the signal handlers")

    def held_before_the_handlers(self, node):
        """The daemon's signal watcher, made as the handlers are installed,
        keeps the mask the start held the signals with: proof that they were
        held before the handlers came, not left to their default action."""
        self.wait_for_handlers(node)
        pid = node.process.pid
        if not any(self.signal_masks(pid, task).get("SigBlk", 0) & self.SIGNALS == self.SIGNALS
                   for task in os.listdir(f"/proc/{pid}/task")):
            raise TestFailure("the daemon left SIGHUP and SIGTERM to their default action until its handlers came")

    def signals_early_in_the_start(self, node):
        self.log("the daemon holds SIGHUP and SIGTERM from before its handlers")
        node.start()
        self.held_before_the_handlers(node)
        node.wait_for_rpc_connection()
        node.stop()
        for delay in (0, 0.02, 0.2):
            self.log(f"SIGHUP {delay * 1000:g} ms after the signals are held: the node starts on")
            node.start()
            self.wait_for_handlers(node, held=True)
            time.sleep(delay)
            node.process.send_signal(signal.SIGHUP)
            node.wait_for_rpc_connection()
            node.stop()
            self.log(f"SIGTERM {delay * 1000:g} ms after the signals are held: the node stops with status 0")
            node.start()
            self.wait_for_handlers(node, held=True)
            time.sleep(delay)
            node.process.send_signal(signal.SIGTERM)
            self.stopped_by_early_signal(node, f"SIGTERM after {delay}s")

        # The stop request ends the start once the settings are read.
        self.signals_while_settings_are_read(node, expected_stderr="Shutdown requested. Exiting.")

    def signals_while_settings_are_read(self, node, expected_stderr):
        """A settings file that takes a while to read: the handlers are there
        before it is read (it is rewritten once read), the hang-up is ignored,
        the stop request ends the start with status 0, and the file is kept
        whole."""
        settings = os.path.join(node.chaindir, "settings.json")
        text = '{"padding": [' + ",".join(['"settings"'] * 1_000_000) + "]}\n"
        with open(settings, "w", encoding="utf8") as f:
            f.write(text)
        node.start()
        self.wait_for_handlers(node)
        if os.path.getsize(settings) != len(text):
            raise TestFailure(f"{node.kind} caught signals only after it had read and rewritten settings.json")
        node.process.send_signal(signal.SIGHUP)
        time.sleep(0.05)
        node.process.send_signal(signal.SIGTERM)
        node.wait_until_stopped(expected_stderr=expected_stderr)
        with open(settings, encoding="utf8") as f:
            assert_equal(len(json.load(f)["padding"]), 1_000_000)
        os.remove(settings)

    def signals_during_the_exit(self, node):
        """SIGTERM sent again and again while the node ends a refused start:
        the signal watcher is gone before the process's globals are
        destroyed (it once asserted on them, ending the process by SIGABRT)."""
        statuses = set()
        for _ in range(20):
            process = subprocess.Popen(node.args(["-daemon"]), stdin=subprocess.DEVNULL,
                                       stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
            try:
                # From the refusal on: the node is on its way out.
                process.stderr.readline()
                # As fast as they can be sent: the exit takes a millisecond or two.
                while process.poll() is None:
                    with contextlib.suppress(ProcessLookupError):
                        process.send_signal(signal.SIGTERM)
            finally:
                process.kill()
                process.wait()
                process.stderr.close()
            statuses.add(process.returncode)
        # Refused, or ended by a signal that came after the handlers were removed.
        if not statuses <= {1, -signal.SIGTERM}:
            raise TestFailure(f"exit statuses {sorted(statuses)}")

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

        # Early in the start too.
        gui.start()
        self.wait_for_handlers(gui)
        gui.process.send_signal(signal.SIGHUP)
        gui.wait_for_rpc_connection()
        gui.stop(expected_stderr=None)
        self.signals_while_settings_are_read(gui, expected_stderr=None)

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
