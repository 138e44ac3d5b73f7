#!/usr/bin/env python3
"""Wallet rescans over a longer chain: abortrescan from a second client while
rescanblockchain or importdescriptors scans, a node stopped during a scan
exiting cleanly, scans cut by a stop or a kill finished by the next start, and a pruned node that refuses ranges reaching its pruned
blocks, scans those above them and takes old funds through importprunedfunds
with another node's proof."""

import threading
import time
from decimal import Decimal

from test_framework.authproxy import JSONRPCException
from test_framework.hdkeys import master_key
from test_framework.test_framework import QuendalTestFramework
from test_framework.util import OP_TRUE_ADDRESS, OP_TRUE_P2WSH, assert_equal, assert_raises_rpc_error, pay_from_op_true

CHAIN_LENGTH = 1200
OLD_PART = 800
INTERRUPTED = ("Rescan interrupted by shutdown. The descriptors are imported; the wallet completes their history when "
               "it is next loaded.")
PRUNED_TEXT = "Can't rescan beyond pruned data. Use RPC call getblockchaininfo to determine your pruned height."


class Call(threading.Thread):
    """Runs one RPC call on its own client; keeps its result or its error."""

    def __init__(self, fn, *args):
        super().__init__(daemon=True)
        self.fn, self.args = fn, args
        self.result = self.error = None

    def run(self):
        try:
            self.result = self.fn(*self.args)
        except Exception as e:  # noqa: BLE001 - the caller looks at what ended the call
            self.error = e


class WalletRescanTest(QuendalTestFramework):
    def set_test_params(self):
        self.num_nodes = 2
        self.extra_args = [[], ["-prune=1", "-fastprune"]]

    def setup_nodes(self):
        super().setup_nodes()
        self.connect_nodes(0, 1)

    def run_test(self):
        n0, n1 = self.nodes
        # A payment to a key no wallet holds yet, low in the chain.
        self.key = master_key(0x31).hardened_child(7)
        self.desc = self.private_descriptor(f"wpkh({self.key.wif()})")
        [self.address] = n0.deriveaddresses(self.desc)
        # The older part of the chain lies a day back, so that an import "now" scans only the newer part.
        self.pay_txid, self.pay_block, self.pay_hex = self.mine_chain_with_old_payment(
            n0, self.address, 5, CHAIN_LENGTH, OLD_PART)

        n0.createwallet("w")
        self.w = n0.wallet_rpc("w")
        [result] = self.w.importdescriptors([{"desc": self.desc, "timestamp": "now"}])
        assert_equal(result["success"], True)
        assert_equal(self.w.getbalance(), 0)

        self.test_abort_rescanblockchain()
        self.test_abort_importdescriptors()
        self.test_pruned_node()
        self.test_stop_during_scan()
        self.test_import_cut()
        self.test_rescan_cut()

    def private_descriptor(self, text):
        return text + "#" + self.nodes[0].getdescriptorinfo(text)["checksum"]

    def abort_during(self, start_call, expected_message, tries=10):
        """Starts a scanning call on its own client, aborts it from this one
        once the wallet reports the scan, and checks what the call got. A
        scan that ends before the abort lands is tried again."""
        w = self.w
        for _ in range(tries):
            call = Call(start_call)
            call.start()
            while call.is_alive() and w.getwalletinfo()["scanning"] is False:
                time.sleep(0.001)
            aborted = call.is_alive() and w.abortrescan()
            call.join(60)
            assert not call.is_alive()
            if not aborted or call.error is None:
                self.log("the scan ended before the abort; again")
                continue
            assert isinstance(call.error, JSONRPCException), call.error
            assert_equal((call.error.code, call.error.message), (-1, expected_message))
            assert_equal(w.getwalletinfo()["scanning"], False)
            return
        raise AssertionError(f"no scan was aborted in {tries} tries")

    def test_abort_rescanblockchain(self):
        self.log("abortrescan from a second client ends rescanblockchain")
        node = self.nodes[0]
        self.abort_during(lambda: node.wallet_rpc("w").rescanblockchain(), "Rescan aborted.")
        # The wallet scans again afterwards, and finds the old payment.
        assert_equal(self.w.rescanblockchain(), {"start_height": 0, "stop_height": CHAIN_LENGTH})
        assert_equal(self.w.getbalance(), 5)
        assert_equal(self.w.gettransaction(self.pay_txid)["blockhash"], self.pay_block)

    def test_abort_importdescriptors(self):
        self.log("abortrescan during importdescriptors' rescan")
        node = self.nodes[0]
        other = self.private_descriptor(f"wpkh({master_key(0x32).wif()})")
        self.abort_during(lambda: node.wallet_rpc("w").importdescriptors([{"desc": other, "timestamp": 0}]),
                          "Rescan aborted by user.")
        # The descriptor is imported all the same; a later import scans to the end.
        public = node.getdescriptorinfo(other)["descriptor"]
        assert any(d["desc"] == public for d in self.w.listdescriptors()["descriptors"])
        assert_equal(self.w.importdescriptors([{"desc": other, "timestamp": 0}])[0]["success"], True)

    def test_pruned_node(self):
        self.log("a pruned node: ranges at or below the prune height refused, above scanned; importprunedfunds")
        n0, n1 = self.nodes
        assert_raises_rpc_error(-1, "Cannot prune blocks because node is not in prune mode.", n0.pruneblockchain, 10)
        pruned = n1.pruneblockchain(CHAIN_LENGTH // 2)
        info = n1.getblockchaininfo()
        assert_equal((info["pruned"], info["pruneheight"]), (True, pruned + 1))
        assert pruned > 200, pruned
        assert_raises_rpc_error(-1, "Block not available (pruned data)", n1.getblock, self.pay_block)

        n1.createwallet("p")
        p = n1.wallet_rpc("p")
        [result] = p.importdescriptors([{"desc": self.desc, "timestamp": "now"}])
        assert_equal(result["success"], True)
        prune_height = info["pruneheight"]
        for start in (0, prune_height - 1):
            assert_raises_rpc_error(-1, PRUNED_TEXT, p.rescanblockchain, start)
        assert_equal(p.rescanblockchain(prune_height), {"start_height": prune_height, "stop_height": CHAIN_LENGTH})
        assert_equal(p.getbalance(), 0)

        # The payment's block is gone here; another node's proof brings it in.
        proof = n0.gettxoutproof([self.pay_txid], self.pay_block)
        assert_equal(p.importprunedfunds(self.pay_hex, proof), None)
        tx = p.gettransaction(self.pay_txid)
        assert_equal((tx["blockhash"], tx["confirmations"], tx["amount"]), (self.pay_block, CHAIN_LENGTH - 101, Decimal(5)))
        assert_equal(p.getbalance(), 5)
        assert_equal([u["txid"] for u in p.listunspent()], [self.pay_txid])

    def test_stop_during_scan(self):
        self.log("a node stopped during a scan ends the scan and exits with status 0")
        node = self.nodes[0]
        for _ in range(10):
            if not node.running:
                node.start_and_wait(["-wallet=w"])
            w = node.wallet_rpc("w")
            call = Call(lambda: node.wallet_rpc("w", timeout=120).rescanblockchain())
            call.start()
            while call.is_alive() and w.getwalletinfo()["scanning"] is False:
                time.sleep(0.001)
            if not call.is_alive():
                continue
            node.stop()
            call.join(60)
            assert not call.is_alive()
            # The scan ended early: an error or a dropped reply, not a full result.
            if call.result is None:
                break
            self.log("the scan ended before the stop; again")
        else:
            raise AssertionError("no scan lasted long enough to stop the node during it")
        node.start_and_wait(["-wallet=w"])
        w = node.wallet_rpc("w")
        assert_equal(w.getwalletinfo()["scanning"], False)
        assert_equal(w.getbalance(), 5)

    def test_import_cut(self):
        self.log("an import from timestamp 0 cut by a stop or SIGKILL answers no success; the next start scans the rest")
        node = self.nodes[0]
        coin = 100_000_000
        descs = [self.private_descriptor(f"wpkh({master_key(0x41 + i).wif()})") for i in range(2)]
        scripts = [bytes.fromhex(node.validateaddress(node.deriveaddresses(d)[0])["scriptPubKey"]) for d in descs]
        # Paid at the tip, so that a scan from the genesis block reaches the payments last.
        coinbase = node.getblock(node.getblockhash(300), 2)["tx"][0]
        value = int(coinbase["vout"][0]["value"] * coin)
        outputs = [(script, 2 * coin) for script in scripts] + [(OP_TRUE_P2WSH, value - 4 * coin - 10_000)]
        self.tip_payment = node.sendrawtransaction(pay_from_op_true(coinbase["txid"], outputs))
        node.generatetoaddress(1, OP_TRUE_ADDRESS)
        self.tip_desc = descs[0]
        for desc, way in zip(descs, ("stop", "kill")):
            def prepare(name, desc=desc):
                node.createwallet(name, False, True)

            def scan(w, desc=desc):
                return w.importdescriptors([{"desc": desc, "timestamp": 0}])
            name, call = self.cut_during_scan(f"cut_{way}", way, prepare, scan)
            if isinstance(call.error, JSONRPCException):
                assert_equal((call.error.code, call.error.message), (-1, INTERRUPTED))
            node.start_and_wait([f"-wallet={name}"])
            assert_equal(node.wallet_rpc(name).getbalance(), 2)

    def test_rescan_cut(self):
        self.log("rescanblockchain cut by a stop or SIGKILL answers no success; the next start scans the rest")
        node = self.nodes[0]

        def prepare(name):
            # A wallet that holds the key of the tip payment but has lost the payment itself.
            node.createwallet(name, False, True)
            w = node.wallet_rpc(name)
            assert_equal(w.importdescriptors([{"desc": self.tip_desc, "timestamp": "now"}])[0]["success"], True)
            w.removeprunedfunds(self.tip_payment)
            assert_equal(w.getbalance(), 0)
        for way in ("stop", "kill"):
            name, call = self.cut_during_scan(f"rescan_{way}", way, prepare, lambda w: w.rescanblockchain())
            if isinstance(call.error, JSONRPCException):
                assert_equal((call.error.code, call.error.message), (-1, "Rescan aborted."))
            node.start_and_wait([f"-wallet={name}"])
            assert_equal(node.wallet_rpc(name).getbalance(), 2)

    def cut_during_scan(self, prefix, way, prepare, scan):
        """Prepares a wallet, starts scan on it from its own client and stops
        (way "stop") or kills the node while the wallet scans; tried again
        with a new wallet when the scan ends first. Returns the wallet's name
        and the call, which ended without a result; the node is down."""
        node = self.nodes[0]
        for attempt in range(10):
            name = f"{prefix}_{attempt}"
            prepare(name)
            w = node.wallet_rpc(name)
            call = Call(lambda: scan(node.wallet_rpc(name, timeout=120)))
            call.start()
            while call.is_alive() and w.getwalletinfo()["scanning"] is False:
                time.sleep(0.001)
            if not call.is_alive():
                self.log("the scan ended before the stop; again")
                continue
            node.stop() if way == "stop" else node.kill()
            call.join(60)
            assert not call.is_alive()
            if call.result is not None:
                # The scan ended between the look and the stop: nothing was cut.
                self.log("the scan ended just before the stop; again")
                node.start_and_wait()
                continue
            return name, call
        raise AssertionError("no scan lasted long enough to stop the node during it")


if __name__ == "__main__":
    WalletRescanTest().main()
