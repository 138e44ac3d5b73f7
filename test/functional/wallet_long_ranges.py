#!/usr/bin/env python3
"""Wallet files whose descriptor ranges are rewritten to be huge or to lie at
the top of the index space. A range that memory cannot hold fails the load as
too large for this machine while the node keeps answering; a range at the top loads at once; a
long range that loads is stopped by SIGTERM, whether it loads through
loadwallet or at start-up, and the node exits within seconds with status 0."""

import os
import shutil
import signal
import threading
import time

from test_framework.test_framework import QuendalTestFramework
from test_framework.util import TestFailure, assert_equal, assert_raises_rpc_error, read_cookie
from wallet_damaged_files import DESCRIPTOR, change, descriptor_fields, descriptor_value, records
from wallet_routing import require_wallets

TOP = 0x7fffffff
# Long enough that its load is still running when SIGTERM comes, which is
# all the interruption needs; the load proper would take many seconds.
LONG_RANGE = 5_000_000
STOPPED = "Loading the wallet stopped: the node is shutting down"
# Seconds within which a node must exit after SIGTERM.
STOP_WITHIN = 10


def is_external_wpkh(fields):
    return fields[0].startswith("wpkh(") and "/0/*)" in fields[0]


class WalletLongRangesTest(QuendalTestFramework):
    def set_test_params(self):
        self.num_nodes = 1

    def run_test(self):
        node = self.nodes[0]
        require_wallets(node)
        self.walletdir = os.path.join(node.chaindir, "wallets")
        node.createwallet("w")
        node.unloadwallet("w")
        self.pristine = os.path.join(self.tmpdir, "w.dat")
        shutil.copyfile(self.wallet_file("w"), self.pristine)
        self.test_range_past_memory(node)
        self.test_range_at_the_top(node)
        self.test_sigterm_during_loadwallet(node)
        self.test_sigterm_during_startup_load(node)

    def wallet_file(self, name):
        return os.path.join(self.walletdir, name, "wallet.dat")

    def ranged_copy(self, name, change_range):
        """A wallet directory name holding the pristine file with the external
        wpkh descriptor's (next, begin, end) changed; a backup copy's path."""
        for key, value in records(self.pristine, DESCRIPTOR):
            fields = descriptor_fields(value)
            if is_external_wpkh(fields):
                text, created, next_index, begin, end = fields
                changed = descriptor_value(text, created, *change_range(next_index, begin, end))
                break
        else:
            raise TestFailure("no external wpkh descriptor")
        os.makedirs(os.path.join(self.walletdir, name))
        shutil.copyfile(self.pristine, self.wallet_file(name))
        change(self.wallet_file(name), [("UPDATE main SET value = ? WHERE key = ?", (changed, key))])
        backup = os.path.join(self.tmpdir, f"{name}.backup")
        shutil.copyfile(self.wallet_file(name), backup)
        return backup

    def sigterm(self, node):
        """SIGTERM; the node must exit within seconds with status 0."""
        start = time.monotonic()
        node.stop_by_signal(signal.SIGTERM, timeout=STOP_WITHIN, expected_stderr=None)
        self.log(f"stopped {time.monotonic() - start:.1f}s after SIGTERM")

    def test_range_past_memory(self, node):
        self.log("a range ending at 2^31 - 1 fails the load as too large before memory is sized from it")
        backup = self.ranged_copy("huge", lambda n, b, e: (n, b, TOP))
        with node.assert_debug_log(["its ranges hold", "that this machine's memory can hold"]):
            assert_raises_rpc_error(-4, "huge/wallet.dat: Wallet is too large for this machine's memory",
                                    node.loadwallet, "huge")
        assert_raises_rpc_error(-4, "Wallet is too large for this machine's memory", node.restorewallet,
                                "restored_huge", backup)
        assert_equal(node.listwallets(), [])
        assert_equal(node.getblockcount(), 0)

    def test_range_at_the_top(self, node):
        self.log("a range of 15 indexes below 2^31 - 1 loads at once and hands out its addresses")
        backup = self.ranged_copy("top", lambda n, b, e: (TOP - 15, TOP - 15, TOP))
        cookie_rpc = node.rpc_with(*self.cookie(node), timeout=20)
        for name, load in (("top", lambda: cookie_rpc.loadwallet("top")),
                           ("restored_top", lambda: cookie_rpc.restorewallet("restored_top", backup))):
            start = time.monotonic()
            load()
            self.log(f"{name} loaded in {time.monotonic() - start:.1f}s")
            w = node.wallet_rpc(name)
            [listed] = [d for d in w.listdescriptors()["descriptors"] if is_external_wpkh((d["desc"],))]
            assert_equal(listed["range"], [TOP - 15, TOP - 1])
            assert w.getaddressinfo(w.getnewaddress("", "bech32"))["ismine"]
        self.sigterm(node)
        node.start_and_wait()

    @staticmethod
    def cookie(node):
        return read_cookie(node.datadir, node.chain)

    def test_sigterm_during_loadwallet(self, node):
        self.long_backup = self.ranged_copy("long", lambda n, b, e: (n, b, LONG_RANGE))
        node.createwallet("other")
        for how in ("SIGTERM", "stop"):
            if not node.running:
                node.start_and_wait()
            self.log(f"while loadwallet loads a range of {LONG_RANGE} indexes, another wallet unloads and "
                     f"{how} ends the node within seconds")
            # The answer never comes: the node stops meanwhile.
            rpc = node.rpc_with(*self.cookie(node), timeout=60)
            caller = threading.Thread(target=lambda: self.call_ignoring_errors(rpc.loadwallet, "long"), daemon=True)
            with node.assert_debug_log([STOPPED], unexpected_msgs=["[long] Wallet completed loading"], timeout=0):
                self.wait_for_load_start(node, caller.start)
                if how == "SIGTERM":
                    node.unloadwallet("other")
                    self.sigterm(node)
                else:
                    start = time.monotonic()
                    node.stop(expected_stderr=None)
                    if time.monotonic() - start > STOP_WITHIN * self.timeout_factor:
                        raise TestFailure("stop took too long")
            caller.join(timeout=STOP_WITHIN)
            self.assert_file_unchanged()

    def test_sigterm_during_startup_load(self, node):
        self.log("started with -wallet=long, SIGTERM during its load ends the node as well")
        with node.assert_debug_log([STOPPED], unexpected_msgs=["[long] Wallet completed loading"], timeout=0):
            self.wait_for_load_start(node, lambda: node.start(["-wallet=long"]))
            self.sigterm(node)
        self.assert_file_unchanged()

    def assert_file_unchanged(self):
        """An interrupted load writes nothing."""
        assert_equal(records(self.wallet_file("long"), b""), records(self.long_backup, b""))

    def wait_for_load_start(self, node, begin):
        """Runs begin and waits until the long wallet's records are being read."""
        start = len(node.debug_log_bytes())
        begin()
        self.wait_until(lambda: b"[long] Last client version" in node.debug_log_bytes()[start:],
                        timeout=30, what="the long wallet's load to begin")
        # Well inside the expansion of its range.
        time.sleep(0.5)

    @staticmethod
    def call_ignoring_errors(call, *args):
        try:
            call(*args)
        except Exception:
            pass


if __name__ == "__main__":
    WalletLongRangesTest().main()
