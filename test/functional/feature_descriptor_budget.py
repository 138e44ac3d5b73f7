#!/usr/bin/env python3
"""Test the node's descriptor budget: under a low descriptor limit, more inbound
connections than it can take neither end the node nor keep it from storing
blocks, RPC keeps room for a stop while a client waits in a long call, and a
node with no descriptor to spare pauses accepting instead of spinning."""

import os
import resource
import socket
import time

from test_framework.p2p import P2PInterface
from test_framework.test_framework import QuendalTestFramework, SkipTest, require, require_descriptors
from test_framework.util import OP_TRUE_ADDRESS, read_cookie

# The test's own descriptors: the connections it floods the node with, and more.
TEST_DESCRIPTORS = 600
LARGE_TEST_DESCRIPTORS = 1300


def soft_hard(pid):
    """The soft and hard limit of open descriptors of process pid."""
    with open(f"/proc/{pid}/limits", encoding="utf8") as f:
        for line in f:
            if line.startswith("Max open files"):
                soft, hard = line.split()[3:5]
                return (int(soft) if soft != "unlimited" else resource.RLIM_INFINITY,
                        int(hard) if hard != "unlimited" else resource.RLIM_INFINITY)
    raise AssertionError("no descriptor limit in /proc")


def cpu_seconds(pid):
    with open(f"/proc/{pid}/stat", encoding="utf8") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


class FeatureDescriptorBudgetTest(QuendalTestFramework):
    def set_test_params(self):
        self.num_nodes = 1

    def skip_if_missing(self):
        require_descriptors(TEST_DESCRIPTORS)

    def setup_nodes(self):
        self.add_nodes(1)

    def flood(self, node, count):
        """count plain TCP connections to the P2P port, no handshake; held until closed."""
        socks = []
        for _ in range(count):
            try:
                socks.append(socket.create_connection(("127.0.0.1", node.p2p_port), timeout=10))
            except OSError:
                break
        return socks

    def fresh_rpc(self, node, timeout=30):
        return node.rpc_with(*read_cookie(node.datadir, node.chain), timeout=timeout)

    def settled_connection_count(self, node):
        last, since = -1, time.monotonic()
        while time.monotonic() - since < 1.5:
            count = node.getconnectioncount()
            if count != last:
                last, since = count, time.monotonic()
            time.sleep(0.1)
        return last

    def run_test(self):
        parent_hard = resource.getrlimit(resource.RLIMIT_NOFILE)[1]
        self.log("more inbound connections than the limit allows: blocks still stored, RPC and stop answer")
        # (soft, hard, -maxconnections, whether the node must reduce it)
        cases = [
            (256, parent_hard, 300, False),
            (256, 256, 300, True),
            (128, parent_hard, None, False),
            (1024, 1024, 1012, True),
        ]
        for soft, hard, maxconnections, reduced in cases:
            if maxconnections is not None and maxconnections + 40 + 100 > TEST_DESCRIPTORS:
                try:
                    require_descriptors(LARGE_TEST_DESCRIPTORS)
                except SkipTest as e:
                    self.log(f"-maxconnections={maxconnections} left out: {e}")
                    continue
            self.check_flooded_node(soft, hard, maxconnections, reduced)
        self.check_accept_pause()

    def check_flooded_node(self, soft, hard, maxconnections, reduced):
        node = self.nodes[0]
        label = f"soft {soft}, hard {hard}, -maxconnections={maxconnections}"
        self.log(label)
        args = [f"-maxconnections={maxconnections}"] if maxconnections is not None else []
        node.start_and_wait(args, nofile_limit=(soft, hard))
        pid = node.process.pid
        got_soft, _ = soft_hard(pid)
        if hard == resource.RLIM_INFINITY or hard > soft:
            require(got_soft > soft, f"{label}: the soft limit stayed at {got_soft}")
        stderr = node.read_stderr()
        require(("Reducing -maxconnections" in stderr) == reduced, f"{label}: stderr {stderr!r}")

        socks = self.flood(node, (maxconnections or 125) + 40)
        try:
            peers = self.settled_connection_count(node)
            self.log(f"{label}: {len(socks)} connections opened, {peers} kept")
            require(peers < len(socks), f"{label}: the node kept {peers} of {len(socks)} connections")
            height = node.getblockcount()
            hashes = node.generatetoaddress(3, OP_TRUE_ADDRESS)
            require(node.getblockcount() == height + 3, f"{label}: blocks were not connected")
            for h in hashes:
                require(node.getblock(h, 0), f"{label}: block {h} cannot be read back")
            # A client in a long call must not keep others, a stop included, out.
            waiters = [node.call_in_background("waitfornewblock", 120000, timeout=130) for _ in range(2)]
            time.sleep(0.5)
            require(self.fresh_rpc(node).getblockcount() == height + 3, f"{label}: a second client got no answer")
            require(self.fresh_rpc(node).stop() == "Zolta Core stopping", f"{label}: stop got no answer")
            node.wait_until_stopped(expected_stderr=None, timeout=60)
            for waiter in waiters:
                waiter.join()
        finally:
            for s in socks:
                s.close()
        log = node.debug_log_bytes()
        require(b"Too many open files" not in log, f"{label}: the node ran out of descriptors")
        require(b"Fatal" not in log and b"fatal" not in log, f"{label}: a fatal error was logged")

    def check_accept_pause(self):
        self.log("no descriptor to spare: accepting pauses, without a busy loop or a flood of the log")
        node = self.nodes[0]
        node.start_and_wait()
        pid = node.process.pid
        soft, hard = soft_hard(pid)
        # The established RPC connection keeps working; every new descriptor fails.
        node.getblockcount()
        log_start = len(node.debug_log_bytes())
        # A new descriptor takes the lowest free number, which the limit must
        # not exceed; one open for a moment (the last call's connection)
        # frees a lower number once it closes: lower the limit again then.
        def lowest_free():
            used = {int(fd) for fd in os.listdir(f"/proc/{pid}/fd")}
            return next(n for n in range(len(used) + 1) if n not in used)
        for _ in range(20):
            limit = lowest_free()
            resource.prlimit(pid, resource.RLIMIT_NOFILE, (limit, hard))
            time.sleep(0.2)
            if lowest_free() >= limit:
                break
        socks = []
        try:
            socks = self.flood(node, 20)
            for _ in range(10):
                try:
                    socks.append(socket.create_connection(("127.0.0.1", node.rpc_port), timeout=10))
                except OSError:
                    break
            time.sleep(0.5)
            before = cpu_seconds(pid)
            time.sleep(3)
            used = cpu_seconds(pid) - before
            added = node.debug_log_bytes()[log_start:]
            lines = added.count(b"\n")
            self.log(f"{used:.2f}s of processor time in 3s, {lines} log lines")
            require(used < 1.0, f"the node used {used:.2f}s of processor time in 3s while it could not accept")
            # A descriptor closed after the last look may still free one
            # place: accepting then resumes and pauses once more, no flood.
            for listener in (b"inbound", b"HTTP"):
                pauses = added.count(b"Accepting " + listener + b" connections is paused")
                require(1 <= pauses <= 3, f"{pauses} pauses of {listener!r}; log: {added[-2000:]!r}")
            require(lines < 50, f"the log grew by {lines} lines")
        finally:
            resource.prlimit(pid, resource.RLIMIT_NOFILE, (soft, hard))
            for s in socks:
                s.close()
        # Once descriptors are free again, new peers and clients get in.
        peer = node.add_p2p_connection(P2PInterface())
        peer.sync_with_ping()
        require(self.fresh_rpc(node).getblockcount() == node.getblockcount(), "a new client got no answer")
        node.wait_for_log("Accepting inbound connections again", start=log_start)
        node.wait_for_log("Accepting HTTP connections again", start=log_start)
        node.disconnect_p2ps()
        node.stop()


if __name__ == "__main__":
    FeatureDescriptorBudgetTest().main()
