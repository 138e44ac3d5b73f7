#!/usr/bin/env python3
"""A wallet's history across a reorganisation between two nodes: a payment
confirmed on one node's branch is double-spent on a longer branch mined by
the other. Once the first node follows the longer branch the payment has
negative confirmations and no entries, listsinceblock from its old block
lists it under "removed", and the balances drop it."""

from decimal import Decimal

from test_framework.test_framework import QuendalTestFramework
from test_framework.util import OP_TRUE_ADDRESS, OP_TRUE_P2WSH, assert_equal, pay_from_op_true

COIN = 100_000_000


class WalletConflictsTest(QuendalTestFramework):
    def set_test_params(self):
        self.num_nodes = 2

    def setup_nodes(self):
        super().setup_nodes()
        self.connect_nodes(0, 1)

    def run_test(self):
        n0, n1 = self.nodes
        n0.createwallet("w")
        w = n0.wallet_rpc("w")
        address = w.getnewaddress("pay")
        script = bytes.fromhex(w.getaddressinfo(address)["scriptPubKey"])
        [first] = n0.generatetoaddress(1, OP_TRUE_ADDRESS)
        n0.generatetoaddress(100, OP_TRUE_ADDRESS)
        self.sync_blocks()
        fork = n0.getbestblockhash()
        coinbase = n0.getblock(first, 2)["tx"][0]
        value = int(coinbase["vout"][0]["value"] * COIN)

        self.log("the nodes part; each confirms its own spend of one coin")
        n0.setnetworkactive(False)
        self.wait_until(lambda: n0.getpeerinfo() == [] and n1.getpeerinfo() == [], what="the nodes apart")
        payment = n0.sendrawtransaction(pay_from_op_true(
            coinbase["txid"], [(script, 4 * COIN), (OP_TRUE_P2WSH, value - 4 * COIN - 10_000)]))
        [paid_block] = n0.generatetoaddress(1, OP_TRUE_ADDRESS)
        assert_equal(w.gettransaction(payment)["confirmations"], 1)
        assert_equal(w.getbalances()["mine"]["trusted"], 4)
        double_spend = n1.sendrawtransaction(pay_from_op_true(coinbase["txid"], [(OP_TRUE_P2WSH, value - 20_000)]))
        n1.generatetoaddress(2, OP_TRUE_ADDRESS)

        self.log("the first node follows the longer branch")
        n0.setnetworkactive(True)
        self.connect_nodes(0, 1)
        self.sync_blocks()
        assert double_spend in n0.getblock(n0.getblockhash(102))["tx"]
        tx = w.gettransaction(payment)
        assert_equal((tx["confirmations"], tx["details"], tx["amount"], tx["trusted"]), (-2, [], Decimal(4), False))
        for key in ("blockhash", "blockheight", "blockindex"):
            assert key not in tx
        n1.generatetoaddress(1, OP_TRUE_ADDRESS)
        self.sync_blocks()
        assert_equal(w.gettransaction(payment)["confirmations"], -3)

        assert_equal(w.getbalances()["mine"], {"trusted": 0, "untrusted_pending": 0, "immature": 0})
        assert_equal(w.listunspent(0), [])
        assert_equal(w.getreceivedbyaddress(address, 0), 0)
        assert_equal([e["txid"] for e in w.listtransactions()], [])

        self.log("listsinceblock from the abandoned branch's block and from the fork point")
        since = w.listsinceblock(paid_block)
        assert_equal(since["lastblock"], n0.getbestblockhash())
        assert_equal(since["transactions"], [])
        [removed] = since["removed"]
        assert_equal((removed["txid"], removed["category"], removed["address"], removed["amount"], removed["label"]),
                     (payment, "receive", address, Decimal(4), "pay"))
        assert_equal(removed["confirmations"], -3)
        assert_equal(w.listsinceblock(paid_block, 1, False, False), {"transactions": [], "lastblock": since["lastblock"]})
        from_fork = w.listsinceblock(fork)
        assert_equal((from_fork["transactions"], from_fork["removed"]), ([], []))


if __name__ == "__main__":
    WalletConflictsTest().main()
