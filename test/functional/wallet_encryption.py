#!/usr/bin/env python3
"""Test encrypting, unlocking for a time, locking and re-keying a wallet over
RPC: the errors in their order, the capped and the zero timeout, a second
unlock replacing the first, the relock through the mock scheduler, and that
the passphrase never reaches a log line, an error or a file, with every log
category on."""

import os
import resource
import time

from test_framework.test_framework import QuendalTestFramework
from test_framework.util import assert_equal, assert_raises_rpc_error
from wallet_routing import require_wallets

MARKER = "Quendal-marker-passphrase-7f3a9c"
NEW_MARKER = "Quendal-second-marker-b81d2e"
WRONG = "Error: The wallet passphrase entered was incorrect."
UNWRITTEN = ("Error: The wallet file could not be written (see debug.log; the disk may be full); the passphrase is "
             "unchanged.")
WRONG_WITH_ZERO = "It contains a null character (ie - a zero byte)."
CAP = 100_000_000


class WalletEncryptionTest(QuendalTestFramework):
    def set_test_params(self):
        self.num_nodes = 1
        self.extra_args = [["-debug=all"]]

    def run_test(self):
        node = self.nodes[0]
        require_wallets(node)
        # A file size limit set later stands for a full disk.
        node.stop()
        node.start_and_wait(ignore_file_size_signal=True)
        self.errors = []
        node.createwallet("e")
        node.createwallet(wallet_name="watch", disable_private_keys=True)
        self.w = node.wallet_rpc("e")

        self.test_encrypt(node)
        # Taken once locked: encrypting gives back the plain keys' locked memory.
        locked_before = node.getmemoryinfo()["locked"]["used"]
        self.test_unlock_errors()
        self.test_timeouts(node)
        self.test_change()
        self.w.walletlock()
        assert_equal(node.getmemoryinfo()["locked"]["used"], locked_before)
        self.test_unload_before_relock(node)
        self.test_secrets_stay_out(node)

    def expect_error(self, code, message, fn, *args):
        self.errors.append(assert_raises_rpc_error(code, message, fn, *args).message)

    def info(self):
        return self.w.getwalletinfo()

    def test_encrypt(self, node):
        self.log("encryptwallet: refusals, then an encrypted wallet that is locked")
        self.expect_error(-15, "Error: running with an unencrypted wallet, but walletlock was called.", self.w.walletlock)
        self.expect_error(-15, "Error: running with an unencrypted wallet, but walletpassphrase was called.",
                          self.w.walletpassphrase, MARKER, 10)
        self.expect_error(-15, "Error: running with an unencrypted wallet, but walletpassphrasechange was called.",
                          self.w.walletpassphrasechange, MARKER, NEW_MARKER)
        self.expect_error(-16, "Error: wallet does not contain private keys, nothing to encrypt.",
                          node.wallet_rpc("watch").encryptwallet, MARKER)
        self.expect_error(-8, "passphrase cannot be empty", self.w.encryptwallet, "")
        # The file is rebuilt after encrypting; the writes after it must not
        # fail once over the statements prepared before.
        with node.assert_debug_log([], unexpected_msgs=["SQLite Error", "database schema has changed"]):
            assert_equal(self.w.encryptwallet(MARKER),
                         "wallet encrypted; The keypool has been flushed and a new HD seed was generated. You need to "
                         "make a new backup with the backupwallet RPC.")
            self.w.getnewaddress()
            self.w.setlabel(self.w.getnewaddress(), "after encrypting")
        assert "SQLite Error" not in node.read_stderr()
        assert_equal(self.info()["unlocked_until"], 0)
        self.expect_error(-15, "Error: running with an encrypted wallet, but encryptwallet was called.",
                          self.w.encryptwallet, MARKER)
        # Locking a locked wallet is fine.
        assert_equal(self.w.walletlock(), None)

    def test_unlock_errors(self):
        self.log("walletpassphrase checks the timeout before the passphrase and tells a zero byte apart")
        self.expect_error(-8, "Timeout cannot be negative.", self.w.walletpassphrase, "", -1)
        self.expect_error(-8, "passphrase cannot be empty", self.w.walletpassphrase, "", 10)
        self.expect_error(-14, WRONG, self.w.walletpassphrase, MARKER + "x", 10)
        e = assert_raises_rpc_error(-14, WRONG_WITH_ZERO, self.w.walletpassphrase, MARKER + "\0x", 10)
        assert e.message.startswith("Error: The wallet passphrase entered is incorrect."), e.message
        assert_equal(self.info()["unlocked_until"], 0)

    def wait_locked(self, timeout=30):
        self.wait_until(lambda: self.info()["unlocked_until"] == 0, timeout=timeout, what="the wallet to lock again")

    def test_timeouts(self, node):
        self.log("timeouts: 0 relocks at once, a longer one is capped, a shorter second unlock wins")
        self.w.walletpassphrase(MARKER, 0)
        self.wait_locked()

        now = int(time.time())
        node.setmocktime(now)
        self.w.walletpassphrase(MARKER, 200_000_000)
        assert_equal(self.info()["unlocked_until"], now + CAP)
        self.w.walletpassphrase(MARKER, 1000)
        assert_equal(self.info()["unlocked_until"], now + 1000)
        node.setmocktime(0)
        self.w.walletpassphrase(MARKER, 2)
        started = time.monotonic()
        self.wait_locked()
        assert time.monotonic() - started < 20

        self.log("walletlock voids the pending relock; unlocking again works as before")
        self.w.walletpassphrase(MARKER, 3000)
        assert self.info()["unlocked_until"] > 0
        self.w.walletlock()
        assert_equal(self.info()["unlocked_until"], 0)
        self.w.walletpassphrase(MARKER, 3000)
        assert self.info()["unlocked_until"] > 0

        self.log("the mock scheduler brings the relock forward")
        node.mockscheduler(3000)
        self.wait_locked(timeout=10)

    def test_change(self):
        self.log("walletpassphrasechange: empty and wrong passphrases, then only the new one unlocks")
        self.expect_error(-8, "passphrase cannot be empty", self.w.walletpassphrasechange, MARKER, "")
        self.expect_error(-8, "passphrase cannot be empty", self.w.walletpassphrasechange, "", NEW_MARKER)
        self.expect_error(-14, WRONG, self.w.walletpassphrasechange, NEW_MARKER, MARKER)
        e = assert_raises_rpc_error(-14, "It contains a null character", self.w.walletpassphrasechange,
                                    MARKER + "\0", NEW_MARKER)
        assert e.message.startswith("Error: The old wallet passphrase entered is incorrect."), e.message
        # A file that cannot grow: the right passphrase is told the write failed, and still works.
        node = self.nodes[0]
        limits = resource.prlimit(node.process.pid, resource.RLIMIT_FSIZE)
        resource.prlimit(node.process.pid, resource.RLIMIT_FSIZE, (0, limits[1]))
        try:
            self.expect_error(-4, UNWRITTEN, self.w.walletpassphrasechange, MARKER, NEW_MARKER)
        finally:
            resource.prlimit(node.process.pid, resource.RLIMIT_FSIZE, limits)
        node.unloadwallet("e")
        node.loadwallet("e")
        self.expect_error(-14, WRONG, self.w.walletpassphrase, NEW_MARKER, 10)
        assert_equal(self.w.walletpassphrasechange(MARKER, NEW_MARKER), None)
        assert_equal(self.info()["unlocked_until"], 0)
        self.expect_error(-14, WRONG, self.w.walletpassphrase, MARKER, 10)
        self.w.walletpassphrase(NEW_MARKER, 3000)
        assert self.info()["unlocked_until"] > 0

    def test_unload_before_relock(self, node):
        self.log("a wallet unloaded before its relock time is not kept alive by the relock")
        self.w.walletpassphrase(NEW_MARKER, 2)
        node.unloadwallet("e")
        time.sleep(3)
        node.loadwallet("e")
        assert_equal(self.info()["unlocked_until"], 0)
        self.w.walletpassphrase(NEW_MARKER, 1)
        self.wait_locked()

    def test_secrets_stay_out(self, node):
        self.log("no passphrase in any error, log line or file of the data directory")
        for message in self.errors:
            assert MARKER not in message and NEW_MARKER not in message, message
        node.stop()
        for marker in (MARKER, NEW_MARKER):
            needle = marker.encode()
            for root, _dirs, files in os.walk(node.datadir):
                for name in files:
                    with open(os.path.join(root, name), "rb") as f:
                        assert needle not in f.read(), f"{marker} found in {os.path.join(root, name)}"
        node.start_and_wait()


if __name__ == "__main__":
    WalletEncryptionTest().main()
