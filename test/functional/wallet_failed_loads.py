#!/usr/bin/env python3
"""A loadwallet whose load or catch-up of the blocks it missed cannot write
leaves nothing behind: on a full disk (a file-size limit on the node) and
with a write failing at each write the load makes, the call names the
cause, the wallet is not loaded, its file is closed and unlocked, its best
block and the start-up list are as before; the next load once there is
room finds every payment, also those of blocks mined between the two. A
wallet on the start-up list whose catch-up cannot write makes the start
fail, naming the wallet and the cause."""

import json
import os
import sqlite3

from test_framework.authproxy import JSONRPCException
from test_framework.test_framework import QuendalTestFramework
from test_framework.util import TestFailure, assert_equal, assert_raises_rpc_error, file_size_limit
from test_framework.write_fault import WriteFault
from wallet_routing import require_wallets

# The causes a failed write of the load answers with.
UNWRITTEN = ("DB error adding transaction to wallet, write failed", "the wallet file could not be written: ")
BEST_BLOCK_KEYS = [bytes([len(t)]) + t for t in (b"bestblock", b"bestblock_nomerkle")]


class WalletFailedLoadsTest(QuendalTestFramework):
    def set_test_params(self):
        self.num_nodes = 1
        self.extra_args = [["-keypool=10"]]

    def setup_nodes(self):
        self.add_nodes(self.num_nodes, self.extra_args)
        node = self.nodes[0]
        self.fault = WriteFault(self.build_dir, self.tmpdir)
        node.env = self.fault.env()
        node.start_and_wait(ignore_file_size_signal=True)

    def run_test(self):
        node = self.nodes[0]
        require_wallets(node)
        self.wallet_file = os.path.join(node.chaindir, "wallets", "w", "wallet.dat")
        node.createwallet("w")
        self.address = node.wallet_rpc("w").getnewaddress()
        self.payments = 0
        self.pay(node, 2)
        node.unloadwallet("w")
        self.test_full_disk(node)
        self.test_failing_writes(node)
        self.test_start_up(node)

    def pay(self, node, blocks):
        """Mines blocks paying w, loaded or not."""
        node.generatetoaddress(blocks, self.address)
        self.payments += blocks

    def full_disk(self, node):
        """No file of the node may grow past 4 KiB (so settings.json may) meanwhile."""
        return file_size_limit(node.process.pid, 4096)

    def settings(self, node):
        with open(os.path.join(node.chaindir, "settings.json"), encoding="utf8") as f:
            return json.load(f).get("wallet")

    def best_block(self):
        """The stored best block; a file the node still holds cannot be read."""
        db = sqlite3.connect(self.wallet_file, timeout=0)
        try:
            return sorted((bytes(k), bytes(v)) for k, v in db.execute("SELECT key, value FROM main")
                          if bytes(k) in BEST_BLOCK_KEYS)
        except sqlite3.OperationalError as e:
            raise TestFailure(f"the wallet file is still held after the failed load: {e}")
        finally:
            db.close()

    def assert_left_nothing(self, node, best_block, settings):
        assert_equal(node.listwallets(), [])
        assert_raises_rpc_error(-18, "Requested wallet does not exist or is not loaded", node.unloadwallet, "w")
        assert_equal(self.best_block(), best_block)
        assert_equal(self.settings(node), settings)

    def assert_all_payments(self, node):
        assert_equal(node.wallet_rpc("w").getwalletinfo()["txcount"], self.payments)

    def test_full_disk(self, node):
        self.log("loadwallet on a full disk fails with the cause and leaves nothing behind")
        self.pay(node, 3)
        best_block, settings = self.best_block(), self.settings(node)
        with self.full_disk(node):
            try:
                node.loadwallet("w", True)
                raise TestFailure("the load succeeded on a full disk")
            except JSONRPCException as e:
                # Which write meets the full disk first depends on timing (a
                # sanitizer's build is slower): the catch-up's, or the file's own.
                if e.code != -4 or not any(cause in e.message for cause in UNWRITTEN):
                    raise TestFailure(f"error {e.code} {e.message!r} names no write that failed")
        self.assert_left_nothing(node, best_block, settings)

        self.log("a block comes, then the load with room finds every payment")
        self.pay(node, 1)
        assert_equal(node.loadwallet("w", True), {"name": "w"})
        self.assert_all_payments(node)
        assert_equal(self.settings(node), ["w"])
        node.unloadwallet("w", False)

    def test_failing_writes(self, node):
        self.log("a write failing at each write of the load: it fails whole or loads whole")
        # The writes of a load that catches up on two blocks.
        self.pay(node, 2)
        self.fault.arm("once", 10**9, "/wallets/w/")
        node.loadwallet("w")
        writes = self.fault.count()
        self.fault.disarm()
        node.unloadwallet("w")
        assert writes > 0
        failed = 0
        for k in range(1, writes + 1):
            self.pay(node, 2)
            best_block, settings = self.best_block(), self.settings(node)
            self.fault.arm("once", k, "/wallets/w/")
            try:
                node.loadwallet("w")
            except JSONRPCException as e:
                failed += 1
                self.fault.disarm()
                assert e.code == -4 and e.message, (k, e.code, e.message)
                self.assert_left_nothing(node, best_block, settings)
                self.pay(node, 1)
                node.loadwallet("w")
            self.fault.disarm()
            self.assert_all_payments(node)
            node.unloadwallet("w")
        self.log(f"{failed} of {writes} failing writes failed the load")
        assert failed > 0

    def test_start_up(self, node):
        self.log("a wallet on the start-up list whose catch-up cannot write ends the start with its name and the cause")
        self.pay(node, 2)
        best_block = self.best_block()
        node.stop()
        self.fault.arm("from", 1, "/wallets/w/")
        node.assert_start_raises_init_error(["-wallet=w"], f'Wallet "w" could not be loaded: {UNWRITTEN[0]}')
        self.fault.disarm()
        assert_equal(self.best_block(), best_block)
        node.start_and_wait(["-wallet=w"], ignore_file_size_signal=True)
        self.assert_all_payments(node)


if __name__ == "__main__":
    WalletFailedLoadsTest().main()
