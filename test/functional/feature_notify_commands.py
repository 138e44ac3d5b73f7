#!/usr/bin/env python3
"""The commands of -startupnotify, -blocknotify, -walletnotify and
-shutdownnotify hold only the node's standard streams. Each here leaves a
sleeper in the background, as a companion program would: it holds no socket
or file of the node, so that a peer the node drops sees the connection end,
and a new start over the same data directory listens on the same port while
the sleepers still run."""

import contextlib
import os
import shlex
import signal

from test_framework.test_framework import QuendalTestFramework
from test_framework.util import assert_equal

OPTIONS = ("startup", "block", "wallet", "shutdown")


class NotifyCommandsTest(QuendalTestFramework):
    def set_test_params(self):
        self.num_nodes = 2

    def pid_file(self, name):
        return os.path.join(self.tmpdir, f"{name}.pids")

    def sleepers(self, name):
        try:
            with open(self.pid_file(name), encoding="utf8") as f:
                return [int(line) for line in f if line.strip()]
        except FileNotFoundError:
            return []

    def assert_only_standard_streams(self, name):
        pids = self.sleepers(name)
        assert pids, f"no -{name}notify sleeper"
        for pid in pids:
            fds = sorted(int(fd) for fd in os.listdir(f"/proc/{pid}/fd"))
            assert_equal((name, fds), (name, [0, 1, 2]))

    def run_test(self):
        try:
            self.notify_commands_hold_nothing_of_the_node()
        finally:
            for name in OPTIONS:
                for pid in self.sleepers(name):
                    with contextlib.suppress(ProcessLookupError):
                        os.kill(pid, signal.SIGKILL)

    def notify_commands_hold_nothing_of_the_node(self):
        n0, n1 = self.nodes
        args = [f"-{name}notify=sleep 60 & echo $! >> {shlex.quote(self.pid_file(name))}" for name in OPTIONS]
        self.restart_node(0, args)
        n0.createwallet("w")
        self.connect_nodes(1, 0)
        n0.generatetoaddress(1, n0.wallet_rpc("w").getnewaddress())
        self.wait_until(lambda: all(self.sleepers(name) for name in ("startup", "block", "wallet")))
        for name in ("startup", "block", "wallet"):
            self.assert_only_standard_streams(name)

        self.log("a peer the node drops sees the connection end while the commands run")
        peer = n0.getpeerinfo()[0]["id"]
        n0.disconnectnode("", peer)
        self.wait_until(lambda: not n1.getpeerinfo() and not n0.getpeerinfo(), timeout=10)

        self.log("a new start listens on the port while the commands of the last one run")
        n0.stop()
        self.assert_only_standard_streams("shutdown")
        n0.start_and_wait()
        self.connect_nodes(1, 0)
        assert_equal(len(n0.getpeerinfo()), 1)


if __name__ == "__main__":
    NotifyCommandsTest().main()
