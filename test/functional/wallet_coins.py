#!/usr/bin/env python3
"""Wallet balances and coins over RPC: getbalance and getbalances over a
scripted history, the balance against a node-side scan of the wallet's
addresses, listunspent's filters and refusals, coin locks that survive a
reload only when stored, a stored lock of many coins that the disk cannot
take, stored locks asked for again while nothing can be written, and simulaterawtransaction against the balance change that
broadcasting and mining the transaction makes."""

import hashlib
import os
import resource
import struct
from decimal import Decimal

from test_framework.test_framework import QuendalTestFramework
from test_framework.util import OP_TRUE_ADDRESS, assert_equal, assert_raises_rpc_error

COIN = 100_000_000


def compact_size(n):
    return bytes([n]) if n < 253 else b"\xfd" + struct.pack("<H", n)


def pay_from_op_true(prev_txid, vout, outputs):
    """A version-2 transaction spending an output paid to the OP_TRUE witness
    script into outputs (script hex, value in smallest units), in hex."""
    tx = struct.pack("<i", 2) + b"\x00\x01"
    tx += compact_size(1) + bytes.fromhex(prev_txid)[::-1] + struct.pack("<I", vout) + compact_size(0)
    tx += struct.pack("<I", 0xFFFFFFFD)
    tx += compact_size(len(outputs))
    for script, value in outputs:
        script = bytes.fromhex(script)
        tx += struct.pack("<q", value) + compact_size(len(script)) + script
    tx += compact_size(1) + compact_size(1) + b"\x51"
    tx += struct.pack("<I", 0)
    return tx.hex()


def txid_of(hex_tx):
    """The id of a one-input, one-witness-item transaction built above."""
    raw = bytes.fromhex(hex_tx)
    # Drop the marker and flag, and the witness (its last 3 bytes before the lock time).
    stripped = raw[:4] + raw[6:-7] + raw[-4:]
    return hashlib.sha256(hashlib.sha256(stripped).digest()).digest()[::-1].hex()


def vkp(amount):
    return int(Decimal(amount) * COIN)


class WalletCoinsTest(QuendalTestFramework):
    def set_test_params(self):
        self.num_nodes = 2

    def setup_nodes(self):
        super().setup_nodes()
        self.connect_nodes(0, 1)

    def op_true_coins(self, node, count):
        """count mature coinbases paid to OP_TRUE: (txid, value in smallest units)."""
        hashes = node.generatetoaddress(count, OP_TRUE_ADDRESS)
        node.generatetoaddress(100, OP_TRUE_ADDRESS)
        self.sync_blocks()
        coins = []
        for block_hash in hashes:
            block = node.getblock(block_hash, 2)
            coins.append((block["tx"][0]["txid"], vkp(block["tx"][0]["vout"][0]["value"])))
        return coins

    def run_test(self):
        node, other = self.nodes
        node.createwallet("w")
        w = node.wallet_rpc("w")
        script = lambda address: w.getaddressinfo(address)["scriptPubKey"]

        self.log("balances over a scripted history")
        balances = w.getbalances()
        assert_equal(list(balances), ["mine", "lastprocessedblock"])
        assert_equal(balances["mine"], {"trusted": 0, "untrusted_pending": 0, "immature": 0})
        mined_to = w.getnewaddress()
        node.generatetoaddress(1, mined_to)
        subsidy = w.getbalances()["mine"]["immature"]
        assert_equal(w.getbalance(), 0)
        node.generatetoaddress(99, OP_TRUE_ADDRESS)
        assert_equal(w.getbalances()["mine"]["immature"], subsidy)
        node.generatetoaddress(1, OP_TRUE_ADDRESS)
        assert_equal(w.getbalances()["mine"], {"trusted": subsidy, "untrusted_pending": 0, "immature": 0})
        for dummy in ([], ["*"], [None]):
            assert_equal(w.getbalance(*dummy), subsidy)
        for dummy in ("", "**"):
            assert_raises_rpc_error(-32, 'dummy first argument must be excluded or set to "*".', w.getbalance, dummy)
        assert_raises_rpc_error(-4, 'wallet does not have the "avoid reuse" feature enabled',
                                w.getbalance, "*", 0, False, True)

        # A payment from the other node is pending until mined.
        coins = self.op_true_coins(other, 4)
        self.sync_blocks()
        paid = w.getnewaddress()
        payment = pay_from_op_true(coins[0][0], 0, [(script(paid), 3 * COIN),
                                                   ("0020" + hashlib.sha256(b"\x51").hexdigest(),
                                                    coins[0][1] - 3 * COIN - 10_000)])
        other.sendrawtransaction(payment)
        self.sync_mempools()
        mine = w.getbalances()["mine"]
        assert_equal(mine["untrusted_pending"], Decimal(3))
        assert_equal(w.getbalance("*", 0), mine["trusted"])

        self.log("listunspent")
        unconfirmed = w.listunspent(0, 0)
        assert_equal([u["amount"] for u in unconfirmed], [3])
        assert_equal([u["safe"] for u in unconfirmed], [False])
        assert_equal([u["ancestorcount"] for u in unconfirmed], [1])
        assert_equal(w.listunspent(0, 0, [], False), [])
        assert_equal(w.listunspent(5, 4), [])
        assert_equal([u["address"] for u in w.listunspent(0, 9999999, [paid])], [paid])
        assert_raises_rpc_error(-5, "Invalid Quendal address: nope", w.listunspent, 0, 9999999, ["nope"])
        assert_raises_rpc_error(-8, "Invalid parameter, duplicated address: " + paid,
                                w.listunspent, 0, 9999999, [paid, paid])
        assert_raises_rpc_error(-3, "Unexpected key minimumamount", w.listunspent, 0, 9999999, [], True,
                                {"minimumamount": 1})
        assert_equal(len(w.listunspent(0, 9999999, [], True, {"maximumCount": 1})), 1)
        assert_equal([u["amount"] for u in w.listunspent(query_options={"minimumAmount": "3.5"}, minconf=0)],
                     [subsidy])
        entry = w.listunspent()[0]
        assert_equal(list(entry), ["txid", "vout", "address", "label", "scriptPubKey", "amount", "confirmations",
                                   "spendable", "solvable", "desc", "parent_descs", "safe"])

        other.generatetoaddress(1, OP_TRUE_ADDRESS)
        self.sync_blocks()
        # With an empty pool, trusted plus immature is what a scan of the
        # wallet's addresses finds.
        mine = w.getbalances()["mine"]
        scan = node.scantxoutset("start", [f"addr({mined_to})", f"addr({paid})"])
        assert_equal(mine["trusted"] + mine["immature"], scan["total_amount"])

        self.log("coin locks")
        first = {"txid": entry["txid"], "vout": entry["vout"]}
        payment_txid = txid_of(payment)
        second = {"txid": payment_txid, "vout": 0}
        third = {"txid": payment_txid, "vout": 1}
        assert_raises_rpc_error(-8, "Invalid parameter, vout index out of bounds", w.lockunspent, False,
                                [first, second, {"txid": payment_txid, "vout": 2}])
        assert_equal(w.listlockunspent(), [])
        # Locked in memory, stored, unlocked: nothing comes back after a reload.
        assert w.lockunspent(False, [first])
        assert w.lockunspent(False, [first], True)
        assert w.lockunspent(True, [first])
        assert w.lockunspent(False, [second], True)
        assert w.lockunspent(False, [third])
        listed = [{"txid": u["txid"], "vout": u["vout"]} for u in w.listunspent()]
        assert first in listed and second not in listed
        node.unloadwallet("w")
        node.loadwallet("w")
        assert_equal(w.listlockunspent(), [second])
        assert w.lockunspent(True)
        node.unloadwallet("w")
        node.loadwallet("w")
        assert_equal(w.listlockunspent(), [])

        self.log("simulaterawtransaction")
        assert_equal(w.simulaterawtransaction([]), {"balance_change": 0})
        assert_raises_rpc_error(-3, "JSON value of type null is not of expected type array", w.simulaterawtransaction)
        gift = pay_from_op_true(coins[1][0], 0, [(script(w.getnewaddress()), 2 * COIN),
                                                ("0020" + hashlib.sha256(b"\x51").hexdigest(),
                                                 coins[1][1] - 2 * COIN - 10_000)])
        foreign = pay_from_op_true(coins[2][0], 0, [("0020" + hashlib.sha256(b"\x51").hexdigest(),
                                                     coins[2][1] - 10_000)])
        assert_equal(w.simulaterawtransaction([foreign]), {"balance_change": 0})
        assert_raises_rpc_error(-8, "Transaction(s) are spending the same output more than once",
                                w.simulaterawtransaction, [gift, gift])
        assert_raises_rpc_error(-3, "Amount out of range", w.simulaterawtransaction,
                                [pay_from_op_true(coins[3][0], 0, [(script(paid), 1 << 62)])])
        simulated = w.simulaterawtransaction([gift])["balance_change"]
        before = w.getbalances()["mine"]
        other.sendrawtransaction(gift)
        other.generatetoaddress(1, OP_TRUE_ADDRESS)
        self.sync_blocks()
        after = w.getbalances()["mine"]
        assert_equal(simulated, Decimal(2))
        assert_equal(after["trusted"] + after["immature"] - before["trusted"] - before["immature"], simulated)

        self.test_locks_on_a_full_disk(w, other, script(w.getnewaddress()))

    def test_locks_on_a_full_disk(self, w, other, own_script):
        """A stored lock of many coins, refused part way by a file that may
        not grow, locks none of them, in memory or in the file."""
        self.log("coin locks on a full disk")
        node = self.nodes[0]
        (coin_txid, coin_value), = self.op_true_coins(other, 1)
        count, piece, fee = 1500, 1000, 200_000
        anyone = "0020" + hashlib.sha256(b"\x51").hexdigest()
        many = pay_from_op_true(coin_txid, 0, [(own_script, coin_value - count * piece - fee)] +
                                [(anyone, piece)] * count)
        other.sendrawtransaction(many)
        other.generatetoaddress(1, OP_TRUE_ADDRESS)
        self.sync_blocks()
        many_txid = txid_of(many)
        outpoints = [{"txid": many_txid, "vout": n} for n in range(count + 1)]

        node.stop()
        node.start_and_wait(ignore_file_size_signal=True)
        node.loadwallet("w")
        w = node.wallet_rpc("w")
        # Pages freed by an earlier stored lock take the first records of the
        # request without the file growing; the rest need it to grow.
        assert w.lockunspent(False, outpoints[:200], True)
        assert w.lockunspent(True)
        wallet_file = os.path.join(node.chaindir, "wallets", "w", "wallet.dat")
        limits = resource.prlimit(node.process.pid, resource.RLIMIT_FSIZE)
        resource.prlimit(node.process.pid, resource.RLIMIT_FSIZE, (os.path.getsize(wallet_file), limits[1]))
        try:
            assert_raises_rpc_error(-4, "Locking coin failed", w.lockunspent, False, outpoints, True)
        finally:
            resource.prlimit(node.process.pid, resource.RLIMIT_FSIZE, limits)
        assert_equal(len(w.listlockunspent()), 0)
        node.unloadwallet("w")
        node.loadwallet("w")
        assert_equal(len(w.listlockunspent()), 0)

        # Once the file may grow, the same request locks every coin for good.
        assert w.lockunspent(False, outpoints, True)
        node.unloadwallet("w")
        node.loadwallet("w")
        assert_equal(len(w.listlockunspent()), count + 1)

        self.log("storing locks that are stored already writes nothing: it succeeds when no file may be written")
        spare = w.listunspent()[0]
        resource.prlimit(node.process.pid, resource.RLIMIT_FSIZE, (0, limits[1]))
        try:
            assert w.lockunspent(False, outpoints[:1], True)
            assert w.lockunspent(False, outpoints, True)
            assert_raises_rpc_error(-4, "Locking coin failed", w.lockunspent, False,
                                    outpoints[:1] + [{"txid": spare["txid"], "vout": spare["vout"]}], True)
        finally:
            resource.prlimit(node.process.pid, resource.RLIMIT_FSIZE, limits)
        assert_equal(len(w.listlockunspent()), count + 1)


if __name__ == "__main__":
    WalletCoinsTest().main()
