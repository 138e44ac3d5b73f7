#!/usr/bin/env python3
"""A wallet's transaction history over RPC: gettransaction, listtransactions
pages, listsinceblock across a reorganisation, the received-by listings and
totals, abandoning, rescanning and the pruned-funds commands."""

import hashlib
import struct
import time
from decimal import Decimal

from test_framework.authproxy import JSONRPCException
from test_framework.test_framework import QuendalTestFramework
from test_framework.util import (
    OP_TRUE_ADDRESS,
    OP_TRUE_P2WSH,
    REGTEST_HRP,
    assert_equal,
    assert_raises_rpc_error,
    pay_from_op_true,
    segwit_address,
)

COIN = 100_000_000
OTHER_ADDRESS = segwit_address(REGTEST_HRP, 0, hashlib.sha256(b"\x52").digest())


def vkp(amount):
    return int(Decimal(amount) * COIN)


class WalletTransactionsTest(QuendalTestFramework):
    def set_test_params(self):
        self.num_nodes = 1

    def mine_op_true(self, count):
        return self.node.generatetoaddress(count, OP_TRUE_ADDRESS)

    def coinbase_of(self, block_hash):
        block = self.node.getblock(block_hash, 2)
        return block["tx"][0]["txid"], vkp(block["tx"][0]["vout"][0]["value"])

    def script_of(self, address):
        return bytes.fromhex(self.w.getaddressinfo(address)["scriptPubKey"])

    def run_test(self):
        self.node = self.nodes[0]
        self.node.createwallet("w")
        self.w = self.node.wallet_rpc("w")
        self.a1 = self.w.getnewaddress("lab1")
        self.a2 = self.w.getnewaddress("")
        self.a3 = self.w.getnewaddress("lab0")
        self.test_coinbase_categories()
        self.test_payments()
        self.test_listtransactions_pages()
        self.test_received()
        self.test_listsinceblock()
        self.test_rescan()
        self.test_pruned_funds()
        self.test_abandon()

    def test_coinbase_categories(self):
        self.log("coinbase categories: immature, orphan, generate")
        w = self.w
        [block] = self.node.generatetoaddress(1, self.a1)
        self.wallet_coinbase_block = block
        [entry] = w.listtransactions()
        assert_equal((entry["category"], entry["confirmations"], entry["generated"]), ("immature", 1, True))
        assert_equal(entry["address"], self.a1)
        assert_equal(entry["label"], "lab1")
        assert_equal(entry["blockhash"], block)
        assert "trusted" not in entry
        assert_equal(entry["bip125-replaceable"], "no")
        assert_equal(len(entry["parent_descs"]), 1)
        self.reward = vkp(entry["amount"])
        tx = w.gettransaction(entry["txid"])
        assert_equal(tx["amount"], Decimal(0))  # an immature coinbase credits nothing yet
        assert "fee" not in tx
        assert_equal(tx["lastprocessedblock"], {"hash": block, "height": 1})

        self.node.invalidateblock(block)
        [entry] = w.listtransactions()
        assert_equal((entry["category"], entry["confirmations"]), ("orphan", 0))
        self.node.reconsiderblock(block)
        self.mine_op_true(101)
        [entry] = w.listtransactions()
        assert_equal((entry["category"], entry["confirmations"]), ("generate", 102))
        assert_equal(vkp(w.gettransaction(entry["txid"])["amount"]), self.reward)

    def test_payments(self):
        self.log("a payment in: an address paid twice, an unowned output; gettransaction and its errors")
        w = self.w
        prev, value = self.coinbase_of(self.node.getblockhash(2))
        outputs = [(self.script_of(self.a2), 1 * COIN), (self.script_of(self.a2), 2 * COIN),
                   (self.script_of(self.a3), 3 * COIN), (OP_TRUE_P2WSH, value - 6 * COIN - 10000)]
        self.pay_hex = pay_from_op_true(prev, outputs)
        self.pay_txid = self.node.sendrawtransaction(self.pay_hex)
        tx = w.gettransaction(self.pay_txid, False, True)
        assert_equal(tx["amount"], Decimal(6))
        assert "fee" not in tx
        assert_equal((tx["confirmations"], tx["trusted"], tx["bip125-replaceable"]), (0, False, "yes"))
        assert_equal([(d["category"], d["vout"], d["amount"]) for d in tx["details"]],
                     [("receive", 0, Decimal(1)), ("receive", 1, Decimal(2)), ("receive", 2, Decimal(3))])
        assert all("confirmations" not in d for d in tx["details"])
        assert_equal(tx["hex"], self.pay_hex)
        assert_equal(tx["decoded"]["txid"], self.pay_txid)
        assert "parent_descs" not in tx
        assert_raises_rpc_error(-5, "Invalid or non-wallet transaction id", w.gettransaction, "00" * 32)
        assert_raises_rpc_error(-8, "txid must be of length 64", w.gettransaction, "00")
        assert_raises_rpc_error(-8, "txid must be hexadecimal string", w.gettransaction, "zz" * 32)
        self.node.generatetoaddress(1, OP_TRUE_ADDRESS)
        tx = w.gettransaction(self.pay_txid)
        assert_equal((tx["confirmations"], tx["bip125-replaceable"]), (1, "no"))
        assert "trusted" not in tx

    def test_listtransactions_pages(self):
        self.log("listtransactions pages against the whole history")
        w = self.w
        full = w.listtransactions("*", 1000)
        n = len(full)
        assert_equal(n, 4)
        for count in (0, 1, 3, 10, n, n + 5):
            for skip in (0, 1, 3, 10, n, n + 5):
                page = w.listtransactions("*", count, skip)
                assert_equal(page, full[max(0, n - skip - count):max(0, n - skip)])
        # count + skip beyond 32 bits
        assert_equal(w.listtransactions("*", 2147483647, 1), full[:n - 1])
        assert_equal(w.listtransactions("*", 2147483647, 2147483647), [])
        # A transaction's entries come out in the reverse of their building order.
        assert_equal([e["vout"] for e in full[1:]], [2, 1, 0])
        assert_equal([e["address"] for e in w.listtransactions("lab0")], [self.a3])
        assert_raises_rpc_error(-8, 'Label argument must be a valid label name or "*".', w.listtransactions, "")
        assert_raises_rpc_error(-8, "Negative count", w.listtransactions, "*", -1)
        assert_raises_rpc_error(-8, "Negative from", w.listtransactions, "*", 1, -1)
        assert_raises_rpc_error(-8, "Negative count", w.listtransactions, "*", -1, -1)

    def test_received(self):
        self.log("received-by listings and totals")
        w = self.w
        by_address = {e["address"]: e for e in w.listreceivedbyaddress(0)}
        assert_equal(by_address[self.a2]["txids"], [self.pay_txid, self.pay_txid])
        assert_equal(by_address[self.a2]["amount"], Decimal(3))
        assert_equal(by_address[self.a2]["label"], "")
        assert self.a1 in by_address  # matured coinbase
        assert_equal(list(by_address[self.a3].keys()), ["address", "amount", "confirmations", "label", "txids"])
        fresh = w.getnewaddress("empty")
        assert fresh not in by_address
        assert_equal([e["amount"] for e in w.listreceivedbyaddress(0, True, False, fresh)], [Decimal(0)])
        assert_equal(w.listreceivedbyaddress(0, False, False, fresh), [])
        assert_equal(len(w.listreceivedbyaddress(0, False, False, "")), len(by_address))
        assert_raises_rpc_error(-4, "address_filter parameter was invalid", w.listreceivedbyaddress, 0, False, False, "x")
        assert_equal([e["label"] for e in w.listreceivedbylabel(0, True)], ["", "empty", "lab0", "lab1"])
        assert_equal([e["label"] for e in w.listreceivedbylabel(0)], ["", "lab0", "lab1"])
        assert_equal(list(w.listreceivedbylabel(0)[0].keys()), ["amount", "confirmations", "label"])

        # Totals: minconf and the immature-coinbase flag.
        immature = self.w.getnewaddress("young")
        self.node.generatetoaddress(1, immature)
        for minconf, flag, expected in ((1, False, 0), (1, True, self.reward), (2, True, 0), (0, True, self.reward),
                                        (-1, True, self.reward)):
            assert_equal(vkp(w.getreceivedbyaddress(immature, minconf, flag)), expected)
            assert_equal(vkp(w.getreceivedbylabel("young", minconf, flag)), expected)
        assert_equal(w.getreceivedbyaddress(self.a2), Decimal(3))
        assert_equal(w.getreceivedbylabel(""), Decimal(3))
        assert_equal(w.getreceivedbyaddress(fresh), Decimal(0))
        assert_raises_rpc_error(-5, "Invalid Quendal address", w.getreceivedbyaddress, "x")
        assert_raises_rpc_error(-4, "Address not found in wallet", w.getreceivedbyaddress, OP_TRUE_ADDRESS)
        assert_raises_rpc_error(-4, "Label not found in wallet", w.getreceivedbylabel, "nobody")
        assert_raises_rpc_error(-11, "Invalid label name", w.getreceivedbylabel, "*")
        self.mine_op_true(1)

    def test_listsinceblock(self):
        self.log("listsinceblock: a reorganisation, lastblock and errors")
        w = self.w
        tip = self.node.getbestblockhash()
        height = self.node.getblockcount()
        assert_equal(w.listsinceblock(tip), {"transactions": [], "removed": [], "lastblock": tip})
        assert_equal(w.listsinceblock("", 1, False, False)["lastblock"], tip)
        assert "removed" not in w.listsinceblock("", 1, False, False)
        assert_equal(w.listsinceblock(tip, 6)["lastblock"], self.node.getblockhash(height - 5))
        assert_equal(w.listsinceblock(tip, height + 5)["lastblock"], self.node.getblockhash(0))

        # A payment confirmed in a block that is then replaced by another branch.
        prev, value = self.coinbase_of(self.node.getblockhash(3))
        reorg_hex = pay_from_op_true(prev, [(self.script_of(self.a1), 4 * COIN), (OP_TRUE_P2WSH, value - 4 * COIN - 10000)])
        reorg_txid = self.node.sendrawtransaction(reorg_hex)
        [gone] = self.mine_op_true(1)
        assert_equal([e["txid"] for e in w.listsinceblock(tip)["transactions"]], [reorg_txid])
        self.node.invalidateblock(gone)
        # A longer branch with other coinbases, which confirms it again.
        self.node.generatetoaddress(2, OTHER_ADDRESS)
        since = w.listsinceblock(gone)
        assert_equal([e["txid"] for e in since["removed"]], [reorg_txid])
        assert_equal([(e["txid"], e["confirmations"]) for e in since["transactions"]], [(reorg_txid, 2)])
        assert_equal(w.listsinceblock(gone, 1, False, True, False, "lab1")["transactions"][0]["label"], "lab1")
        assert_equal(w.listsinceblock(gone, 1, False, True, False, "")["transactions"], [])
        assert_raises_rpc_error(-5, "Block not found", w.listsinceblock, "00" * 32)
        assert_raises_rpc_error(-8, "blockhash must be of length 64", w.listsinceblock, "00")
        assert_raises_rpc_error(-8, "Invalid parameter", w.listsinceblock, tip, 0)
        assert_raises_rpc_error(-11, "Invalid label name", w.listsinceblock, tip, 1, False, True, False, "*")
        self.node.reconsiderblock(gone)
        self.mine_op_true(1)
        self.reorg_txid = reorg_txid

    def test_rescan(self):
        self.log("rescanblockchain ranges and abortrescan")
        w = self.w
        height = self.node.getblockcount()
        assert_equal(w.rescanblockchain(), {"start_height": 0, "stop_height": height})
        assert_equal(w.rescanblockchain(2, 2), {"start_height": 2, "stop_height": 2})
        for args, message in (((-1,), "Invalid start_height"), ((height + 1,), "Invalid start_height"),
                              ((0, -1), "Invalid stop_height"), ((0, height + 1), "Invalid stop_height"),
                              ((3, 2), "stop_height must be greater than start_height")):
            assert_raises_rpc_error(-8, message, w.rescanblockchain, *args)
        assert_equal(w.abortrescan(), False)
        # A rescan finds a past payment the wallet no longer holds.
        block_height = w.gettransaction(self.reorg_txid)["blockheight"]
        w.removeprunedfunds(self.reorg_txid)
        assert_raises_rpc_error(-5, "Invalid or non-wallet transaction id", w.gettransaction, self.reorg_txid)
        assert_equal(w.rescanblockchain(block_height), {"start_height": block_height, "stop_height": height})
        assert_equal(w.gettransaction(self.reorg_txid)["blockheight"], block_height)

    def test_pruned_funds(self):
        self.log("importprunedfunds and removeprunedfunds")
        w = self.w
        txid = self.pay_txid
        block = w.gettransaction(txid)["blockhash"]
        proof = self.node.gettxoutproof([txid], block)
        raw = w.gettransaction(txid)["hex"]
        before = w.gettransaction(txid)
        w.removeprunedfunds(txid)
        assert_raises_rpc_error(-5, "Invalid or non-wallet transaction id", w.gettransaction, txid)
        assert_raises_rpc_error(-4, f"Transaction {txid} does not belong to this wallet", w.removeprunedfunds, txid)

        assert_raises_rpc_error(-22, "TX decode failed. Make sure the tx has at least one input.",
                                w.importprunedfunds, "zz", proof)
        assert_raises_rpc_error(-22, "TX decode failed", w.importprunedfunds, raw + "00", proof)
        assert_raises_rpc_error(-8, "proof must be hexadecimal string", w.importprunedfunds, raw, "zz")
        flipped = bytearray.fromhex(proof)
        flipped[36] ^= 1  # a bit of the header's merkle root
        assert_raises_rpc_error(-5, "Something wrong with merkleblock", w.importprunedfunds, raw, flipped.hex())
        coinbase_proof = self.node.gettxoutproof([self.node.getblock(block)["tx"][0]], block)
        assert_raises_rpc_error(-5, "Transaction given doesn't exist in proof", w.importprunedfunds, raw, coinbase_proof)
        prev, value = self.coinbase_of(self.node.getblockhash(4))
        foreign_hex = pay_from_op_true(prev, [(OP_TRUE_P2WSH, value - 10000)])
        foreign_txid = self.node.sendrawtransaction(foreign_hex)
        [foreign_block] = self.mine_op_true(1)
        foreign_proof = self.node.gettxoutproof([foreign_txid], foreign_block)
        # The wallet learns of the new block after the node does.
        deadline = time.monotonic() + 30 * self.timeout_factor
        while True:
            try:
                w.importprunedfunds(foreign_hex, foreign_proof)
                raise AssertionError("importprunedfunds took a transaction that pays the wallet nothing")
            except JSONRPCException as e:
                if e.message == "Block not found in chain" and time.monotonic() < deadline:
                    time.sleep(0.01)
                    continue
                assert_equal((e.code, e.message), (-5, "No addresses in wallet correspond to included transaction"))
                break
        # Hostile proofs end in an error, never a crash or a huge allocation.
        header = bytes.fromhex(proof)[:80]
        for hostile in (proof[:100], header.hex(),
                        (header + struct.pack("<I", 1) + b"\xfe\xff\xff\xff\xff").hex(),
                        (header + struct.pack("<I", 1) + b"\xff\x00\x00\x00\x00\x01\x00\x00\x00").hex(),
                        (header + struct.pack("<I", 1) + b"\x01" + b"\x00" * 32 + b"\x05\xff\xff\xff\xff\xff").hex()):
            assert_raises_rpc_error(None, None, w.importprunedfunds, raw, hostile)
        # Bytes after the tree are ignored; importing twice leaves one confirmed record.
        w.importprunedfunds(raw, proof + "00ff")
        w.importprunedfunds(raw, proof)
        after = w.gettransaction(txid)
        for key in ("amount", "blockhash", "blockheight", "blockindex", "details"):
            assert_equal(after[key], before[key])
        assert_equal(after["confirmations"], before["confirmations"] + 1)  # the foreign block came since
        assert_equal(sum(1 for e in w.listtransactions("*", 1000) if e["txid"] == txid), 3)
        self.test_pruned_funds_spent()

    def view_of(self, txid):
        tx = self.w.gettransaction(txid)
        return ({key: tx.get(key) for key in ("amount", "fee", "trusted")},
                [(d["category"], d["vout"], d["amount"], d.get("fee")) for d in tx["details"]], self.w.getbalances())

    def test_pruned_funds_spent(self):
        self.log("importprunedfunds of a transaction that a held one spends: the spender shows as after a reload")
        w = self.w
        own = w.getnewaddress()
        parent = w.sendtoaddress(address=own, amount=3, fee_rate=10)
        [block] = self.mine_op_true(1)
        proof = self.node.gettxoutproof([parent], block)
        raw = w.gettransaction(parent)["hex"]
        [vout] = [d["vout"] for d in w.gettransaction(parent)["details"] if d["category"] == "receive" and d["address"] == own]
        # Unconfirmed, so that the balances tell whether it counts as the wallet's own.
        child = w.send(outputs={OTHER_ADDRESS: 2}, options={"inputs": [{"txid": parent, "vout": vout}], "fee_rate": 10})["txid"]
        before = self.view_of(child)
        assert_equal(before[0]["amount"], Decimal(-2))
        w.removeprunedfunds(parent)
        # Without its parent the child spends nothing of the wallet's: only its change shows, as received.
        orphan = self.view_of(child)
        assert_equal((orphan[0]["fee"], {d[0] for d in orphan[1]}), (None, {"receive"}))
        w.importprunedfunds(raw, proof)
        assert_equal(self.view_of(child), before)
        self.node.unloadwallet("w")
        self.node.loadwallet("w")
        assert_equal(self.view_of(child), before)

    def test_abandon(self):
        self.log("abandontransaction")
        w = self.w
        assert_raises_rpc_error(-5, "Invalid or non-wallet transaction id", w.abandontransaction, "00" * 32)
        assert_raises_rpc_error(-8, "txid must be of length 64", w.abandontransaction, "00")
        assert_raises_rpc_error(-5, "Transaction not eligible for abandonment", w.abandontransaction, self.pay_txid)
        prev, value = self.coinbase_of(self.node.getblockhash(5))
        pending_hex = pay_from_op_true(prev, [(self.script_of(self.a3), 7 * COIN), (OP_TRUE_P2WSH, value - 7 * COIN - 10000)])
        pending = self.node.sendrawtransaction(pending_hex)
        assert_raises_rpc_error(-5, "Transaction not eligible for abandonment", w.abandontransaction, pending)
        self.node.stop()
        self.node.start_and_wait(["-persistmempool=0", "-walletbroadcast=0", "-wallet=w"])
        self.w = w = self.node.wallet_rpc("w")
        assert_equal(self.node.getrawmempool(), [])
        assert_equal(w.gettransaction(pending)["details"][0]["abandoned"], False)
        assert_equal(w.abandontransaction(pending), None)
        assert_equal(w.gettransaction(pending)["details"][0]["abandoned"], True)
        assert_equal(w.abandontransaction(pending), None)
        assert_equal(vkp(w.getreceivedbyaddress(self.a3, 0)), 10 * COIN)
        assert_equal(vkp(w.getreceivedbyaddress(self.a3, 1)), 3 * COIN)


if __name__ == "__main__":
    WalletTransactionsTest().main()
