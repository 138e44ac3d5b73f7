#!/usr/bin/env python3
"""Wallet calls that fail part-way change nothing. On a machine whose memory a
shim of sysinfo(2) makes small, an update of a descriptor that the bound on
indexes refuses, and an encryption that the bound or a full disk stops,
leave the wallet, its file and the room under the bound as they were, and
say why; a look-ahead that the bound stops after a payment shows as a
warning of the wallet; a key pool refill cut by a shutdown says so and
grows none of the wallet's ranges. Each request of importdescriptors is
imported whole or not at all when any one of its writes fails, on a full
disk and when a kill cuts it, and its result says which; a rescan whose
records cannot be stored says so per request, and the next load completes
the history."""

import os
import re
import resource
import shutil
import threading
import time

from test_framework.authproxy import JSONRPCException
from test_framework.hdkeys import master_key
from test_framework.util import assert_equal, assert_raises_rpc_error
from test_framework.write_fault import WriteFault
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
UNWRITTEN = "the wallet file could not be written"
# A small key pool for the imports cut at each write: fewer writes to sweep.
IMPORT_KEYPOOL = 3
SCAN_WRITE_FAILED = ("Rescan failed: DB error adding transaction to wallet, write failed. The descriptor is imported; "
                     "the wallet completes its history when it is next loaded.")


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
        self.test_imports_cut(node)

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


    # importdescriptors cut by a failed write, a full disk or a kill

    def descriptor(self, node, text):
        return f"{text}#{node.getdescriptorinfo(text)['checksum']}"

    def import_view(self, w):
        # The time a rescan received a transaction is when it ran.
        transactions = [{k: v for k, v in tx.items() if k != "timereceived"} for tx in w.listtransactions("*", 1000)]
        return {"descriptors": w.listdescriptors()["descriptors"], "info": w.getwalletinfo(),
                "labels": sorted((label, sorted(w.getaddressesbylabel(label))) for label in w.listlabels()),
                "balances": w.getbalances()["mine"], "transactions": transactions}

    def next_addresses(self, w):
        return w.getnewaddress("", "bech32"), w.getrawchangeaddress("bech32")

    def keyed_state(self, w):
        """The view, then the next receiving and change addresses (drawn)."""
        return self.import_view(w), self.next_addresses(w)

    def put_back(self, node, name, pristine):
        """The wallet as pristine holds it, loaded."""
        if name in node.listwallets():
            node.unloadwallet(name)
        shutil.rmtree(os.path.join(self.walletdir, name))
        shutil.copytree(pristine, os.path.join(self.walletdir, name))
        node.loadwallet(name)

    def keep_pristine(self, node, name):
        node.unloadwallet(name)
        pristine = os.path.join(self.tmpdir, f"{name}_pristine")
        shutil.copytree(os.path.join(self.walletdir, name), pristine)
        node.loadwallet(name)
        return pristine

    def start_with_faults(self, node, wallets):
        node.start_and_wait([f"-keypool={IMPORT_KEYPOOL}"] + [f"-wallet={name}" for name in wallets],
                            env=self.fault.env(node.env), ignore_file_size_signal=True)

    def test_imports_cut(self, node):
        self.log("importdescriptors cut by a failed write, a full disk or a kill: each request all or nothing")
        self.walletdir = os.path.join(node.chaindir, "wallets")
        self.fault = WriteFault(self.build_dir, self.tmpdir)
        node.stop()
        self.start_with_faults(node, ["a"])
        node.createwallet("imp")
        w = node.wallet_rpc("imp")
        [own] = [d["desc"] for d in w.listdescriptors(True)["descriptors"]
                 if d["desc"].startswith("wpkh(") and not d["internal"]]
        keys = [master_key(0x61 + i) for i in range(3)]
        # (what, requests, whether every write is tried: the others take every fifth, for time)
        cases = [
            ("receiving and change ranges in two requests",
             [{"desc": self.descriptor(node, f"wpkh({keys[1].tprv()}/0/*)"), "active": True, "timestamp": "now"},
              {"desc": self.descriptor(node, f"wpkh({keys[1].tprv()}/1/*)"), "active": True, "internal": True,
               "timestamp": "now"}], True),
            ("a new pair of chains",
             [{"desc": self.descriptor(node, f"wpkh({keys[2].tprv()}/<0;1>/*)"), "active": True, "timestamp": "now"}],
             False),
            ("the wallet's own range grown",
             [{"desc": own, "range": [0, 3 * IMPORT_KEYPOOL], "active": True, "timestamp": "now"}], False),
            ("a labelled key",
             [{"desc": self.descriptor(node, f"wpkh({keys[0].hardened_child(5).wif()})"), "label": "imported",
               "timestamp": "now"}], False),
        ]
        pristine = self.keep_pristine(node, "imp")
        before = self.keyed_state(w)
        for what, requests, every in cases:
            self.log(f"importdescriptors of {what}")
            self.sweep_import(node, "imp", pristine, requests, before, self.keyed_state, self.check_import, every)
        self.test_import_scan_cut(node)

    def sweep_import(self, node, name, pristine, requests, before, state, check, every=True):
        """The call without a fault, then with each of its writes (or every
        fifth) failing once, on two full disks, and killed at several of its
        writes; check judges each answer (None when killed) against the
        wallet's state."""
        self.put_back(node, name, pristine)
        answer = node.wallet_rpc(name).importdescriptors(requests)
        assert all(result["success"] for result in answer), answer
        after = state(node.wallet_rpc(name))
        self.put_back(node, name, pristine)
        text = os.path.join("wallets", name) + os.sep
        self.fault.arm("once", 1 << 30, text)
        node.wallet_rpc(name).importdescriptors(requests)
        writes = self.fault.count()
        self.fault.disarm()
        self.log(f"the call makes {writes} writes")
        assert writes > 0
        for k in sorted(set(range(1, writes + 1, 1 if every else 5)) | {writes}):
            self.put_back(node, name, pristine)
            self.fault.arm("once", k, text)
            answer = node.wallet_rpc(name).importdescriptors(requests)
            self.fault.disarm()
            check(node, name, requests, answer, before, after)
        for size in (0, os.path.getsize(os.path.join(self.walletdir, name, "wallet.dat"))):
            self.put_back(node, name, pristine)
            limits = resource.prlimit(node.process.pid, resource.RLIMIT_FSIZE)
            resource.prlimit(node.process.pid, resource.RLIMIT_FSIZE, (size, limits[1]))
            try:
                answer = node.wallet_rpc(name).importdescriptors(requests)
            finally:
                resource.prlimit(node.process.pid, resource.RLIMIT_FSIZE, limits)
            if size == 0:
                assert not any(result["success"] for result in answer), answer
            check(node, name, requests, answer, before, after)
        for k in sorted({1, writes // 2, writes}):
            self.put_back(node, name, pristine)
            self.fault.arm("kill", k, text)
            try:
                node.wallet_rpc(name).importdescriptors(requests)
                raise AssertionError(f"the node was not killed at write {k}")
            except (OSError, JSONRPCException):
                pass
            node.wait_until_stopped(expected_status=-9, expected_stderr=None)
            self.fault.disarm()
            self.start_with_faults(node, ["a", name])
            check(node, name, requests, None, before, after)
        self.put_back(node, name, pristine)

    def check_import(self, node, name, requests, answer, before, after):
        """Memory shows what a reload shows; a request that says success is
        imported whole, one that says why not is not imported at all, and a
        killed call left each request before or after."""
        w = node.wallet_rpc(name)
        view = self.import_view(w)
        if answer is not None:
            assert_equal(len(answer), len(requests))
            for result in answer:
                # The database's reason follows.
                assert result["success"] or f"{UNWRITTEN}: " in result["error"]["message"], result
            node.unloadwallet(name)
            node.loadwallet(name)
            assert_equal(self.import_view(w), view)
            done = [result["success"] for result in answer]
        elif len(requests) == 1:
            assert view in (before[0], after[0]), view
            done = [view == after[0]]
        else:
            listed = {d["desc"]: d for d in view["descriptors"]}
            done = [listed.get(node.getdescriptorinfo(r["desc"])["descriptor"], {}).get("active", False)
                    for r in requests]
        if all(done) or not any(done):
            assert_equal((view, self.next_addresses(w)), after if all(done) else before)
            return
        # The receiving range and the change range, each on its own.
        listed = {d["desc"]: d for d in view["descriptors"]}
        for request, imported in zip(requests, done):
            public = node.getdescriptorinfo(request["desc"])["descriptor"]
            assert_equal(public in listed and listed[public]["active"], imported)
        assert_equal(self.next_addresses(w), tuple(a if d else b for a, b, d in zip(after[1], before[1], done)))

    def test_import_scan_cut(self, node):
        self.log("importdescriptors from timestamp 0 whose rescan cannot be stored says so per request")
        a = node.wallet_rpc("a")
        a.walletpassphrase("pass", 600)
        public = node.getdescriptorinfo(f"wpkh({master_key(0x71).tprv()}/0/*)")["descriptor"]
        for address in node.deriveaddresses(public, [0, 1]):
            a.sendtoaddress(address, 1)
            node.generatetoaddress(1, self.address)
        # Flushed, so that a kill takes no block back.
        node.stop()
        self.start_with_faults(node, ["a"])
        node.createwallet("scan", True, True)
        pristine = self.keep_pristine(node, "scan")
        before = self.import_view(node.wallet_rpc("scan"))
        requests = [{"desc": public, "range": [0, 5], "timestamp": 0}]
        self.sweep_import(node, "scan", pristine, requests, before, self.import_view, self.check_scan_import)

    def check_scan_import(self, node, name, requests, answer, before, after):
        """The descriptor is imported with its whole history, or not at all,
        or imported with an answer that says that its rescan failed: then
        the next load completes the history."""
        w = node.wallet_rpc(name)
        view = self.import_view(w)
        if answer is None:
            assert view in (before, after), view
            return
        [result] = answer
        imported = result["success"] or result["error"]["message"] == SCAN_WRITE_FAILED
        assert imported or UNWRITTEN in result["error"]["message"], result
        # A rescan that stopped early has not moved the next index past the payments yet.
        assert_equal([d["desc"] for d in view["descriptors"]],
                     [d["desc"] for d in (after if imported else before)["descriptors"]])
        if result["success"] or not imported:
            assert_equal(view, after if imported else before)
        node.unloadwallet(name)
        node.loadwallet(name)
        assert_equal(self.import_view(w), after if imported else before)

if __name__ == "__main__":
    WalletFailedCallsTest().main()
