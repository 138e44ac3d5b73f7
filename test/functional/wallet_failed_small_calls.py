#!/usr/bin/env python3
"""Small wallet calls on a full disk (a file-size limit on the node) change
nothing and say that they failed: a new receiving or change address leaves
the ranges and the next index as they were, in memory and in the file, and
the next call once the file may grow hands out the same address; a send
that locks its coins and then cannot be stored leaves none locked; a wallet
flag that cannot be stored is not set."""

import os
import resource
from contextlib import contextmanager

from test_framework.test_framework import QuendalTestFramework
from test_framework.util import assert_equal, assert_raises_rpc_error
from wallet_routing import require_wallets

UNWRITTEN = "the wallet file could not be written"


class WalletFailedSmallCallsTest(QuendalTestFramework):
    def set_test_params(self):
        self.num_nodes = 1
        self.extra_args = [["-keypool=10", "-fallbackfee=0.0002"]]

    def setup_nodes(self):
        self.add_nodes(self.num_nodes, self.extra_args)
        self.nodes[0].start_and_wait(ignore_file_size_signal=True)

    @contextmanager
    def full_disk(self):
        """No file of the node may grow meanwhile."""
        pid = self.nodes[0].process.pid
        limits = resource.prlimit(pid, resource.RLIMIT_FSIZE)
        resource.prlimit(pid, resource.RLIMIT_FSIZE, (0, limits[1]))
        try:
            yield
        finally:
            resource.prlimit(pid, resource.RLIMIT_FSIZE, limits)

    def run_test(self):
        node = self.nodes[0]
        require_wallets(node)
        node.createwallet("w")
        self.w = node.wallet_rpc("w")
        node.generatetoaddress(103, self.w.getnewaddress())
        self.test_new_addresses(node)
        self.test_locks_of_failed_sends(node)
        self.test_wallet_flag(node)

    def ranges(self):
        return sorted((d["desc"], d["range"], d["next_index"]) for d in self.w.listdescriptors()["descriptors"])

    def next_address(self, internal):
        """The address at the next index of the bech32 chain."""
        [d] = [d for d in self.w.listdescriptors()["descriptors"]
               if d["desc"].startswith("wpkh(") and d["internal"] == internal]
        return self.nodes[0].deriveaddresses(d["desc"], [d["next_index"], d["next_index"]])[0]

    def test_new_addresses(self, node):
        self.log("getnewaddress and getrawchangeaddress on a full disk fail, draw no index and grow no range")
        for internal, code, message, draw in (
                (False, -4, "Error: fail to write address book 'name' entry",
                 lambda: self.w.getnewaddress("paid", "bech32")),
                (True, -12, UNWRITTEN, lambda: self.w.getrawchangeaddress("bech32"))):
            # A load tops the ranges up to the look-ahead: the state to keep.
            node.unloadwallet("w")
            node.loadwallet("w")
            before = self.ranges()
            labels = self.w.listlabels()
            expected = self.next_address(internal)
            with self.full_disk():
                for _ in range(2):
                    assert_raises_rpc_error(code, message, draw)
            assert_equal(self.ranges(), before)
            assert_equal(self.w.listlabels(), labels)
            node.unloadwallet("w")
            node.loadwallet("w")
            assert_equal(self.ranges(), before)
            assert_equal(draw(), expected)

    def test_locks_of_failed_sends(self, node):
        self.log("a send that locks its coins and then cannot be stored leaves no coin locked")
        # Storing the spend releases its coins' locks before the write fails.
        other = self.w.getnewaddress()
        locked = self.w.listlockunspent()
        for name, call in (
                ("send", lambda: self.w.send({other: 1}, None, "unset", None, {"lock_unspents": True, "change_address": other})),
                ("sendall", lambda: self.w.sendall([other], None, "unset", None, {"lock_unspents": True})),
        ):
            with self.full_disk():
                error = assert_raises_rpc_error(None, None, call)
            self.log(f"{name}: {error.message}")
            assert_equal(self.w.listlockunspent(), locked)
            # What else the failed commit left is not this test's concern.
            node.unloadwallet("w")
            node.loadwallet("w")
        # A funded PSBT that succeeds keeps its locks.
        funded = self.w.walletcreatefundedpsbt([], [{other: 1}], 0, {"lockUnspents": True})
        assert len(self.w.listlockunspent()) > 0, funded
        assert self.w.lockunspent(True)

    def test_wallet_flag(self, node):
        self.log("setwalletflag on a full disk is refused and leaves the flag as it was")
        with self.full_disk():
            assert_raises_rpc_error(-1, UNWRITTEN, self.w.setwalletflag, "avoid_reuse")
        assert_equal(self.w.getwalletinfo()["avoid_reuse"], False)
        node.unloadwallet("w")
        node.loadwallet("w")
        assert_equal(self.w.getwalletinfo()["avoid_reuse"], False)
        assert_equal(self.w.setwalletflag("avoid_reuse")["flag_state"], True)


if __name__ == "__main__":
    WalletFailedSmallCallsTest().main()
