#!/usr/bin/env python3
"""Wallet file work cut by a shutdown or a crash, on a wallet made large with
rows the load ignores: SIGTERM during the start's check of the wallet ends
the node within seconds, before any later step of the start; SIGTERM during
backupwallet ends it within seconds, answers an error and leaves no file;
SIGKILL during restorewallet's copy leaves no wallet.dat, and the same
restore then succeeds."""

import os
import sqlite3
import time

from test_framework.authproxy import JSONRPCException
from test_framework.test_framework import QuendalTestFramework
from test_framework.util import TestFailure, assert_equal
from wallet_rescan import Call
from wallet_routing import require_wallets

# Rows the load skips, enough that checking and copying the file take a while.
JUNK_ROWS = 60_000
JUNK_SIZE = 4000
JUNK_TYPE = b"\x09zjunkdata"
# What a stopped node may take at most after SIGTERM.
STOP_SECONDS = 10
LATER_STEP = "init message: Loading P2P addresses"


def inflate(path):
    db = sqlite3.connect(path)
    with db:
        db.executemany("INSERT INTO main VALUES(?, ?)",
                       ((JUNK_TYPE + i.to_bytes(4, "big"), os.urandom(JUNK_SIZE)) for i in range(JUNK_ROWS)))
    db.close()


def wait_for(predicate, timeout=60):
    """Polls each millisecond: the moments these tests catch are short."""
    end = time.time() + timeout
    while not predicate():
        if time.time() > end:
            raise TestFailure("timed out")
        time.sleep(0.001)


class WalletCutFilesTest(QuendalTestFramework):
    def set_test_params(self):
        self.num_nodes = 1

    def run_test(self):
        node = self.nodes[0]
        require_wallets(node)
        self.walletdir = os.path.join(node.chaindir, "wallets")
        node.createwallet("big")
        node.unloadwallet("big")
        self.big_file = os.path.join(self.walletdir, "big", "wallet.dat")
        inflate(self.big_file)
        node.stop()

        self.test_stop_during_check(node)
        self.test_stop_during_backup(node)
        self.test_kill_during_restore(node)

    def stop_and_time(self, node):
        start = time.time()
        node.stop_by_signal(timeout=STOP_SECONDS * 3)
        return time.time() - start

    def test_stop_during_check(self, node):
        self.log("SIGTERM while the wallet is checked ends the start within seconds, before its later steps")
        log = node.debug_log_path
        skip = os.path.getsize(log) if os.path.exists(log) else 0
        node.start(["-wallet=big"])

        def checking():
            with open(log, "rb") as f:
                f.seek(skip)
                return b"init message: Verifying wallet(s)" in f.read()
        wait_for(checking)
        took = self.stop_and_time(node)
        assert took < STOP_SECONDS, took
        with open(log, "rb") as f:
            f.seek(skip)
            assert LATER_STEP.encode() not in f.read()

    def test_stop_during_backup(self, node):
        self.log("SIGTERM during backupwallet: an error within seconds, and no file left")
        node.start_and_wait(["-wallet=big"])
        dest = os.path.join(self.tmpdir, "big-backup.dat")
        call = Call(node.wallet_rpc("big", timeout=120).backupwallet, dest)
        call.start()
        wait_for(lambda: any(n.startswith("big-backup.dat.incomplete-backup-") for n in os.listdir(self.tmpdir)))
        took = self.stop_and_time(node)
        call.join(60)
        assert took < STOP_SECONDS, took
        assert call.result is None, "the backup answered success"
        if isinstance(call.error, JSONRPCException):
            assert "was interrupted by a shutdown" in call.error.message, call.error.message
        assert_equal([n for n in os.listdir(self.tmpdir) if n.startswith("big-backup.dat")], [])

    def test_kill_during_restore(self, node):
        self.log("SIGKILL during restorewallet's copy leaves no wallet.dat; the same restore then succeeds")
        node.start_and_wait()
        target = os.path.join(self.walletdir, "restored")
        call = Call(node.restorewallet, "restored", self.big_file)
        call.start()
        wait_for(lambda: os.path.isdir(target) and os.listdir(target))
        node.kill()
        call.join(60)
        assert not os.path.exists(os.path.join(target, "wallet.dat")), os.listdir(target)
        node.start_and_wait()
        assert_equal(node.restorewallet("restored", self.big_file)["name"], "restored")
        assert "wallet.dat.incomplete-restore" not in os.listdir(target)
        assert_equal(node.wallet_rpc("restored").getwalletinfo()["walletname"], "restored")


if __name__ == "__main__":
    WalletCutFilesTest().main()
