#!/usr/bin/env python3
"""Wallet keys over RPC in quendald: receiving and change addresses of every
type are the wallet's descriptors' own, concurrent getnewaddress calls never
hand out one address twice, signmessage verifies on the node, the private
listing imported into a new wallet hands out the same addresses, and no
private key reaches the log. Over a longer chain: an import from time 0 finds
an old payment, a pruned node rewrites the result of a request older than its
blocks, a second import, walletlock and unloadwallet are refused during an
import's scan, a relock due meanwhile holds up neither new blocks nor the
scan and locks right after it; addresses spent together group with their
change; main-network addresses are refused."""

import re
import threading
import time

from test_framework.authproxy import JSONRPCException
from test_framework.hdkeys import B58_LETTERS, base58check, master_key
from test_framework.test_framework import QuendalTestFramework
from test_framework.util import (OP_TRUE_ADDRESS, OP_TRUE_P2WSH, TestFailure, assert_equal, assert_raises_rpc_error,
                                 pay_from_op_true, segwit_address)

TYPES = {"legacy": "pkh(", "p2sh-segwit": "sh(wpkh(", "bech32": "wpkh(", "bech32m": "tr("}
COIN = 100_000_000
MAIN_PUBKEY_PREFIX, MAIN_HRP = 25, "zvk"
CHAIN_LENGTH = 2400
OLD_PART = 800
RESCANNING = "Wallet is currently rescanning. Abort existing rescan or wait."
LOCK_DURING_SCAN = ("Error: the wallet is currently being used to rescan the blockchain for related transactions. "
                    "Please call `abortrescan` before locking the wallet.")


class Call(threading.Thread):
    """One RPC call on its own client; keeps its result or its error."""

    def __init__(self, fn):
        super().__init__(daemon=True)
        self.fn = fn
        self.result = self.error = None

    def run(self):
        try:
            self.result = self.fn()
        except Exception as e:  # looked at by the caller
            self.error = e


class WalletKeysTest(QuendalTestFramework):
    def set_test_params(self):
        self.num_nodes = 2
        self.extra_args = [["-debug=all", "-rpcthreads=16", "-keypool=60"], ["-prune=1", "-fastprune"]]

    def active_descriptor(self, wallet, prefix, internal):
        for d in wallet.listdescriptors()["descriptors"]:
            if d["active"] and d["internal"] == internal and d["desc"].startswith(prefix):
                return d["desc"]
        raise TestFailure(f"no active {prefix} descriptor")

    def test_addresses_match_descriptors(self, node, w):
        for name, prefix in TYPES.items():
            receive = [w.getnewaddress("", name) for _ in range(20)]
            change = [w.getrawchangeaddress(name) for _ in range(20)]
            assert_equal(receive, node.rpc.deriveaddresses(self.active_descriptor(w, prefix, False), [0, 19]))
            assert_equal(change, node.rpc.deriveaddresses(self.active_descriptor(w, prefix, True), [0, 19]))
        assert_raises_rpc_error(-5, "Unknown address type 'BECH32'", w.getnewaddress, "", "BECH32")
        assert_raises_rpc_error(-11, "Invalid label name", w.getnewaddress, "*")

    def test_refusals_and_labels(self, node, w):
        node.rpc.createwallet("nokeys", True, True)
        nokeys = node.wallet_rpc("nokeys")
        assert_raises_rpc_error(-4, "Error: This wallet has no available keys", nokeys.getnewaddress, "*")
        assert_raises_rpc_error(-4, "Error: This wallet has no available keys", nokeys.getrawchangeaddress)
        assert_raises_rpc_error(-8, "Invalid parameter, expected valid size.", w.keypoolrefill, -1)
        assert_equal(w.keypoolrefill(80), None)

        change = w.getrawchangeaddress()
        assert_equal((w.getaddressinfo(change)["ischange"], w.getaddressinfo(change)["labels"]), (True, []))
        w.setlabel(change, "Tips")
        assert_equal((w.getaddressinfo(change)["ischange"], w.getaddressinfo(change)["labels"]), (False, ["Tips"]))
        foreign = nokeys.getaddressinfo(change)["address"]  # valid, but not nokeys' own
        nokeys.setlabel(foreign, "tips")
        assert_equal(nokeys.getaddressesbylabel("tips"), {foreign: {"purpose": "send"}})
        assert_raises_rpc_error(-11, "No addresses with label Tips", nokeys.getaddressesbylabel, "Tips")
        assert_equal(nokeys.listlabels("send"), ["tips"])
        assert_equal(nokeys.listlabels("receive"), [])
        assert_raises_rpc_error(-8, "Invalid 'purpose' argument", nokeys.listlabels, "Send")

    def test_concurrent_draws(self, node):
        addresses = []
        errors = []

        def draw():
            try:
                addresses.append(node.wallet_rpc("w").getnewaddress())
            except Exception as e:  # reported below, on the test's thread
                errors.append(e)

        threads = [threading.Thread(target=draw) for _ in range(50)]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        assert_equal(errors, [])
        assert_equal(len(set(addresses)), 50)

    def test_signmessage(self, node, w):
        legacy = w.getnewaddress("", "legacy")
        for message in ("a message", ""):
            signature = w.signmessage(legacy, message)
            assert_equal(node.rpc.verifymessage(legacy, signature, message), True)
        assert_raises_rpc_error(-3, "Address does not refer to key", w.signmessage, w.getnewaddress(), "m")

    def test_private_listing_round_trip(self, node, w):
        public = w.listdescriptors()
        # "tprv" starts an extended private key; "prv" alone may occur inside a public one.
        if "tprv" in str(public):
            raise TestFailure("private key material without 'private'")
        private = w.listdescriptors(True)["descriptors"]
        node.rpc.createwallet("copy", False, True)
        copy = node.wallet_rpc("copy")
        requests = [{"desc": d["desc"], "timestamp": "now", "active": d["active"], "internal": d.get("internal", False),
                     "range": d["range"], "next_index": d["next_index"]} for d in private]
        assert_equal([r["success"] for r in copy.importdescriptors(requests)], [True] * len(requests))
        for name in TYPES:
            assert_equal(copy.getnewaddress("", name), w.getnewaddress("", name))
            assert_equal(copy.getrawchangeaddress(name), w.getrawchangeaddress(name))

        log = node.debug_log_bytes().decode("utf8", errors="replace")
        secrets = {m for d in private for m in re.findall(r"[a-z]prv[1-9A-HJ-NP-Za-km-z]{100,}", d["desc"])}
        assert_equal(len(secrets), 1)
        if any(secret in log for secret in secrets):
            raise TestFailure("a private key reached the log")


    @staticmethod
    def private_descriptor(node, text):
        return text + "#" + node.getdescriptorinfo(text)["checksum"]

    def build_chain(self, node):
        """A payment of 5 to a key no wallet holds, a day back, under a chain of CHAIN_LENGTH blocks."""
        self.desc = self.private_descriptor(node, f"wpkh({master_key(0x41).wif()})")
        [self.address] = node.deriveaddresses(self.desc)
        self.pay_txid, self.pay_block, _ = self.mine_chain_with_old_payment(node, self.address, 5, CHAIN_LENGTH, OLD_PART)

    def test_import_rescans(self, node):
        self.log("an import from time 0 finds the old payment; one from now does not reach it")
        for name, timestamp, balance in (("hist", 0, 5), ("recent", "now", 0)):
            node.rpc.createwallet(name, False, True)
            wallet = node.wallet_rpc(name)
            assert_equal(wallet.importdescriptors([{"desc": self.desc, "timestamp": timestamp}]), [{"success": True}])
            assert_equal(wallet.getbalance(), balance)
        assert_equal(node.wallet_rpc("hist").gettransaction(self.pay_txid)["blockhash"], self.pay_block)


    def test_pruned_import(self, pruned_node):
        self.log("a pruned node: a request older than the blocks it still has is rewritten to the rescan failure")
        # Only blocks of the older part go.
        assert pruned_node.pruneblockchain(OLD_PART // 2) < OLD_PART
        pruned_node.createwallet("p", False, True)
        p = pruned_node.wallet_rpc("p")
        recent = self.private_descriptor(pruned_node, f"wpkh({master_key(0x42).wif()})")
        old, new = p.importdescriptors([{"desc": self.desc, "timestamp": 0}, {"desc": recent, "timestamp": "now"}])
        assert_equal((old["success"], old["error"]["code"], new), (False, -1, {"success": True}))
        message = old["error"]["message"]
        assert re.match(r"Rescan failed for descriptor with timestamp 0\. There was an error reading a block from "
                        r"time \d+, which is after or within 7200 seconds of key creation", message), message
        assert "This error could be caused by pruning or data corruption" in message, message
        # Both were imported all the same.
        assert_equal(len(p.listdescriptors()["descriptors"]), 2)

    def during_import_scan(self, node, name, before, actions, tries=20):
        """Runs before, starts an import from time 0 on its own client and
        runs actions while the wallet reports the scan; a scan that ends
        first is tried again. The import's call."""
        w = node.wallet_rpc(name)
        for attempt in range(tries):
            before(w)
            other = self.private_descriptor(node, f"wpkh({master_key(0x50 + attempt).wif()})")
            call = Call(lambda: node.wallet_rpc(name).importdescriptors([{"desc": other, "timestamp": 0}]))
            call.start()
            while call.is_alive() and w.getwalletinfo()["scanning"] is False:
                pass
            done = call.is_alive() and actions(w) and w.getwalletinfo()["scanning"] is not False
            call.join(60)
            assert not call.is_alive()
            if done:
                return call
            self.log(f"the scan ended before the calls were made ({call.error}); again")
        raise TestFailure(f"no scan outlasted the calls in {tries} tries")

    def test_calls_during_import_scan(self, node):
        self.log("during an import's scan: a second import, walletlock and unloadwallet refused with -4")
        node.rpc.createwallet("busy", False, False, "pass")
        desc = self.private_descriptor(node, f"wpkh({master_key(0x43).wif()})")

        def refused(w):
            outcomes = []
            for fn in (lambda: w.importdescriptors([{"desc": desc, "timestamp": "now"}]), w.walletlock,
                       lambda: node.rpc.unloadwallet("busy")):
                try:
                    fn()
                    outcomes.append(None)
                except JSONRPCException as e:
                    outcomes.append((e.code, e.message))
            if None in outcomes:  # the scan ended in between
                assert "busy" in node.rpc.listwallets() or node.rpc.loadwallet("busy")
                return False
            assert_equal(outcomes, [(-4, RESCANNING), (-4, LOCK_DURING_SCAN), (-4, RESCANNING)])
            assert "busy" in node.rpc.listwallets()
            return True
        call = self.during_import_scan(node, "busy", lambda w: w.walletpassphrase("pass", 600), refused)
        assert_equal(call.error, None)
        assert_equal([r["success"] for r in call.result], [True])
        # Once the import returned, the wallet unloads and loads again at once.
        assert_equal(node.rpc.unloadwallet("busy"), {})
        assert_equal(node.rpc.loadwallet("busy")["name"], "busy")

    def test_relock_during_import_scan(self, node):
        self.log("a relock due during an import's scan waits for the scan without holding up new blocks")
        busy = node.wallet_rpc("busy")
        address = busy.getnewaddress()

        def relock_due(w):
            # The relock task runs now; the scan holds the keys, so it must come back later.
            node.rpc.mockscheduler(2)
            height = node.rpc.getblockcount() + 1
            node.rpc.generatetoaddress(1, address)
            reached = w.getwalletinfo()["lastprocessedblock"]["height"] == height and w.getbalances()["mine"]["immature"] > 0
            return reached

        self.during_import_scan(node, "busy", lambda w: w.walletpassphrase("pass", 1), relock_due)
        self.wait_until(lambda: self.locked(busy), timeout=10, what="the wallet locked after the scan")

    @staticmethod
    def locked(wallet):
        try:
            wallet.listdescriptors(True)
            return False
        except JSONRPCException as e:
            assert_equal(e.code, -13)
            return True


    def test_groupings_after_spend(self, node, w):
        self.log("listaddressgroupings: two receiving addresses and the change join once spent together")
        a, b = w.getnewaddress(), w.getnewaddress()
        coinbase = node.rpc.getblock(node.rpc.getblockhash(2), 2)["tx"][0]
        value = int(coinbase["vout"][0]["value"] * COIN)
        scripts = [bytes.fromhex(node.rpc.validateaddress(x)["scriptPubKey"]) for x in (a, b)]
        node.rpc.sendrawtransaction(pay_from_op_true(
            coinbase["txid"], [(scripts[0], 3 * COIN), (scripts[1], 3 * COIN), (OP_TRUE_P2WSH, value - 6 * COIN - 10_000)]))
        node.rpc.generatetoaddress(1, OP_TRUE_ADDRESS)

        def groups():
            return [sorted(entry[0] for entry in group) for group in w.listaddressgroupings()]
        assert [a] in groups() and [b] in groups(), groups()
        w.sendtoaddress(address=OP_TRUE_ADDRESS, amount=5, fee_rate=2)
        node.rpc.generatetoaddress(1, OP_TRUE_ADDRESS)
        [joined] = [g for g in groups() if a in g]
        assert_equal(len(joined), 3)
        assert b in joined
        [change] = [x for x in joined if x not in (a, b)]
        assert_equal(w.getaddressinfo(change)["ischange"], True)

    def test_other_network_address(self, w):
        self.log("an address of the main network is refused with the parser's text")
        program = bytes.fromhex(w.getaddressinfo(w.getnewaddress("", "bech32"))["witness_program"])
        segwit = segwit_address(MAIN_HRP, 0, program)
        # Another network's segwit address is read as Base58 first: one that
        # happens to hold only Base58 letters fails as a Base58 text.
        segwit_text = ("Invalid checksum or length of Base58 address (P2PKH or P2SH)" if all(c in B58_LETTERS for c in segwit)
                       else "Invalid or unsupported Segwit (Bech32) or Base58 encoding.")
        for address, text in ((base58check(bytes([MAIN_PUBKEY_PREFIX]) + program),
                               "Invalid or unsupported Base58-encoded address."),
                              (segwit, segwit_text)):
            assert_raises_rpc_error(-5, text, w.getaddressinfo, address)
            assert_raises_rpc_error(-5, "Invalid Quendal address", w.setlabel, address, "l")

    def run_test(self):
        node = self.nodes[0]
        node.rpc.createwallet("w")
        w = node.wallet_rpc("w")
        self.test_addresses_match_descriptors(node, w)
        self.test_refusals_and_labels(node, w)
        self.test_concurrent_draws(node)
        self.test_signmessage(node, w)
        self.test_private_listing_round_trip(node, w)

        self.connect_nodes(0, 1)
        self.build_chain(node)
        self.test_import_rescans(node)
        self.test_pruned_import(self.nodes[1])
        self.test_calls_during_import_scan(node)
        self.test_relock_during_import_scan(node)
        self.test_groupings_after_spend(node, w)
        self.test_other_network_address(w)


if __name__ == "__main__":
    WalletKeysTest().main()
