#!/usr/bin/env python3
"""Wallet calls that fail part-way change nothing. On a machine whose memory a
shim of sysinfo(2) makes small, an update of a descriptor that the bound on
indexes refuses, and an encryption that the bound or a full disk stops,
leave the wallet, its file and the room under the bound as they were, and
say why; a look-ahead that the bound stops after a payment shows as a
warning of the wallet; a key pool refill cut by a shutdown says so and
grows none of the wallet's ranges."""

import os
import re
import resource
import threading
import time

from test_framework.authproxy import JSONRPCException
from test_framework.util import assert_equal, assert_raises_rpc_error
from wallet_range_bound import PEAK_BYTES, WalletRangeBoundTest
from wallet_routing import require_wallets

# Two default wallets hold 800 indexes each under -keypool=100; a watch-only
# range fills most of the rest.
BOUND = 3_000
KEYPOOL = 100
WATCHED = 1_100
REFUSED = "Could not top up scriptPubKeys: the ranges of the loaded wallets would hold"
# A refill of each range that takes the node a second or more, so that the
# cut lands between ranges and the whole refill cannot finish before it.
REFILL = 120_000
NOT_ENCRYPTED = "The wallet is left unencrypted, with its keys as they were."


class WalletFailedCallsTest(WalletRangeBoundTest):
    def set_test_params(self):
        self.num_nodes = 1
        self.extra_args = [[f"-keypool={KEYPOOL}", "-fallbackfee=0.0002"]]

    def shim_env(self, node):
        env = super().shim_env(node)
        env["SHIM_TOTAL_RAM"] = str(BOUND * PEAK_BYTES)
        return env

    def run_test(self):
        node = self.nodes[0]
        require_wallets(node)
        node.createwallet("src")
        node.createwallet("a")
        self.src = node.wallet_rpc("src")
        self.a = node.wallet_rpc("a")
        self.address = self.a.getnewaddress("", "bech32")
        node.generatetoaddress(101, self.address)
        self.a.sendtoaddress(self.src.getnewaddress(), 10)
        node.generatetoaddress(1, self.src.getnewaddress())
        node.createwallet("watch", True, True)
        self.watched = [d["desc"] for d in self.src.listdescriptors()["descriptors"]
                        if d["desc"].startswith("pkh(") and not d["internal"]][0]
        [result] = node.wallet_rpc("watch").importdescriptors(
            [{"desc": self.watched, "range": [0, WATCHED - 1], "timestamp": "now", "active": True}])
        assert result["success"], result

        self.test_refused_update(node)
        self.test_look_ahead_warning(node)
        self.test_encryption_refused_by_the_bound(node)
        self.test_encryption_on_a_full_disk(node)
        self.test_refill_cut_by_shutdown(node)

    def wallet_file(self, node, name):
        return os.path.join(node.chaindir, "wallets", name, "wallet.dat")

    def room(self, node):
        """The indexes the bound still has room for, read from a refusal."""
        self.probes = getattr(self, "probes", 0) + 1
        name = f"probe{self.probes}"
        node.createwallet(name, True, True)
        [result] = node.wallet_rpc(name).importdescriptors(
            [{"desc": self.watched, "range": [0, BOUND], "timestamp": "now"}])
        node.unloadwallet(name)
        held, most = map(int, re.search(r"would hold (\d+) indexes' worth of keys, more than the (\d+)",
                                        result["error"]["message"]).groups())
        return most - (held - BOUND - 1)

    def test_refused_update(self, node):
        self.log("an update of a descriptor that the bound refuses leaves the wallet seeing its coins")
        a = self.a
        [own] = [d["desc"] for d in a.listdescriptors(True)["descriptors"]
                 if d["desc"].startswith("wpkh(") and not d["internal"]]
        listed = a.listdescriptors()
        def coins():
            return sorted(a.listunspent(), key=lambda u: (u["txid"], u["vout"]))

        unspent = coins()
        history = a.listtransactions("*", 1000)
        room = self.room(node)
        [result] = a.importdescriptors([{"desc": own, "range": [0, 30_000], "timestamp": "now", "active": True}])
        assert not result["success"]
        assert REFUSED in result["error"]["message"], result

        def unchanged():
            assert_equal(a.listdescriptors(), listed)
            assert a.getaddressinfo(self.address)["ismine"]
            assert_equal(coins(), unspent)
            assert_equal(a.listtransactions("*", 1000), history)
            assert_equal(self.room(node), room)

        unchanged()
        node.unloadwallet("a")
        node.loadwallet("a")
        unchanged()
        # A payment meanwhile is seen at once, and after a reload; a send is signed.
        paid = self.src.sendtoaddress(self.address, 1)
        node.generatetoaddress(1, self.src.getnewaddress())
        assert_equal(a.gettransaction(paid)["amount"], 1)
        node.unloadwallet("a")
        node.loadwallet("a")
        assert_equal(a.gettransaction(paid)["amount"], 1)
        a.sendtoaddress(self.src.getnewaddress(), 2)

        self.log("a range that fits is taken afterwards, and the file keeps it")
        [result] = a.importdescriptors([{"desc": own, "range": [0, 150], "timestamp": "now", "active": True}])
        assert result["success"], result
        node.unloadwallet("a")
        node.loadwallet("a")
        [updated] = [d for d in a.listdescriptors()["descriptors"] if d["desc"].startswith("wpkh(") and not d["internal"]]
        assert_equal(updated["range"], [0, 150])

    def test_look_ahead_warning(self, node):
        self.log("a payment deep in the key pool that the look-ahead cannot follow is a warning of the wallet")
        watch = node.wallet_rpc("watch")
        # Leave room for 50 indexes: the look-ahead past index 1,050 needs 51.
        node.createwallet("filler", True, True)
        [result] = node.wallet_rpc("filler").importdescriptors(
            [{"desc": self.watched, "range": [0, self.room(node) - 51], "timestamp": "now"}])
        assert result["success"], result
        [deep] = node.deriveaddresses(self.watched, [1_050, 1_050])
        with node.assert_debug_log(["MarkUnusedAddresses: Topping up keypool failed (the ranges of the loaded "
                                    "wallets would hold"], ["locked wallet"]):
            self.src.sendtoaddress(deep, 1)
            node.generatetoaddress(1, self.src.getnewaddress())
            assert_equal(watch.getreceivedbyaddress(deep), 1)
        [warning] = watch.getwalletinfo()["warnings"]
        assert warning.startswith("A payment to index 1050 of descriptor pkh("), warning
        assert warning.endswith(f"payments to its addresses past index {WATCHED - 1} are not seen until "
                                "keypoolrefill succeeds"), warning
        assert "the ranges of the loaded wallets would hold" in warning, warning
        assert "warnings" not in self.a.getwalletinfo()
        node.unloadwallet("filler")
        watch.keypoolrefill()
        assert "warnings" not in watch.getwalletinfo()

    def encryption_state(self, w):
        return "unlocked_until" in w.getwalletinfo(), w.listdescriptors(True)

    def check_unencrypted(self, node, name, before, error):
        """After a refused encryption: the message, and the wallet as it was,
        in memory and after a reload, handing out addresses of its old seed."""
        assert error.message.endswith(". " + NOT_ENCRYPTED), error.message
        w = node.wallet_rpc(name)
        for reload in (False, True):
            if reload:
                node.unloadwallet(name)
                node.loadwallet(name)
            assert_equal(self.encryption_state(w), before)
            assert_raises_rpc_error(-15, "running with an unencrypted wallet", w.walletpassphrase, "pass", 60)
        info = w.getaddressinfo(w.getnewaddress("", "bech32"))
        assert info["ismine"]
        assert info["parent_desc"] in {d["desc"] for d in w.listdescriptors()["descriptors"]}
        assert_equal(len(w.listdescriptors()["descriptors"]), len(before[1]["descriptors"]))

    def test_encryption_refused_by_the_bound(self, node):
        self.log("encryptwallet that the bound refuses leaves the wallet unencrypted with its old seed")
        a = self.a
        room = self.room(node)
        assert room < 8 * KEYPOOL, room
        before = self.encryption_state(a)
        error = assert_raises_rpc_error(-16, "Error: Failed to encrypt the wallet: The key pool of 100 addresses "
                                        "(-keypool) cannot be made: the ranges of the loaded wallets would hold",
                                        a.encryptwallet, "pass")
        assert_equal(self.room(node), room)
        self.check_unencrypted(node, "a", before, error)

    def test_encryption_on_a_full_disk(self, node):
        self.log("encryptwallet on a full disk says the file could not be written, and changes nothing")
        node.stop()
        node.start_and_wait(["-wallet=a"], env=self.shim_env(node), ignore_file_size_signal=True)
        a = self.a = node.wallet_rpc("a")
        before = self.encryption_state(a)
        limits = resource.prlimit(node.process.pid, resource.RLIMIT_FSIZE)
        resource.prlimit(node.process.pid, resource.RLIMIT_FSIZE,
                         (os.path.getsize(self.wallet_file(node, "a")), limits[1]))
        try:
            error = assert_raises_rpc_error(-16, "Error: Failed to encrypt the wallet: the wallet file could not be "
                                            "written: ", a.encryptwallet, "pass")
        finally:
            resource.prlimit(node.process.pid, resource.RLIMIT_FSIZE, limits)
        self.log(f"the answer: {error.message}")
        self.check_unencrypted(node, "a", before, error)

        self.log("once the file can grow, the same wallet is encrypted, and loads again")
        a.encryptwallet("pass")
        a.walletpassphrase("pass", 60)
        assert a.getaddressinfo(a.getnewaddress())["ismine"]
        node.unloadwallet("a")
        node.loadwallet("a")
        assert_equal(a.getwalletinfo()["unlocked_until"], 0)

    def ranges(self, w):
        return sorted((d["desc"], d.get("range"), d.get("next_index")) for d in w.listdescriptors()["descriptors"])

    def test_refill_cut_by_shutdown(self, node):
        self.log("keypoolrefill cut by a shutdown says that the node is stopping and grows no range")
        node.stop()
        node.start_and_wait()
        node.createwallet("big")
        big = node.wallet_rpc("big", timeout=120)
        before = self.ranges(big)
        answer = {}

        def refill():
            try:
                big.keypoolrefill(REFILL)
                answer["result"] = "success"
            except JSONRPCException as e:
                answer["result"] = e.message

        thread = threading.Thread(target=refill)
        thread.start()
        # Cut when some ranges are done and others are not.
        time.sleep(2)
        node.stop()
        thread.join()
        assert_equal(answer["result"], "Error refreshing keypool: the node is shutting down")
        node.start_and_wait(["-wallet=big"])
        assert_equal(self.ranges(node.wallet_rpc("big")), before)


if __name__ == "__main__":
    WalletFailedCallsTest().main()
