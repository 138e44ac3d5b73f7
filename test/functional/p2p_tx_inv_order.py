#!/usr/bin/env python3
"""Transaction announcements in one trickle come in the pool's mining order:
a child that pays for its parent lifts their chunk above a richer single
transaction, the parent goes before its child, chunks of equal fee rate go
by the stored bytes of their txids, the order is that of getrawmempool, and
a queued transaction that left the pool before the trickle is dropped from
the queue without an announcement."""

import time
from decimal import Decimal

from test_framework.messages import MSG_WTX, COutPoint, CTransaction, CTxIn, CTxOut
from test_framework.p2p import P2PInterface
from test_framework.test_framework import QuendalTestFramework, require
from test_framework.util import OP_TRUE_ADDRESS, OP_TRUE_P2WSH, assert_equal

OP_TRUE = b"\x51"
COIN = 100_000_000


def spend(txid, value):
    """One OP_TRUE witness input into one output of value: every such transaction has the same size."""
    return CTransaction(vin=[CTxIn(COutPoint(int(txid, 16), 0))], vout=[CTxOut(value, OP_TRUE_P2WSH)],
                        witness=[[OP_TRUE]])


class Recorder(P2PInterface):
    """Keeps the transaction announcements it is sent."""

    def __init__(self, **kwargs):
        super().__init__(**kwargs)
        self.invs = []

    def on_inv(self, message):
        self.invs.extend(inv for inv in message.inv if inv.type == MSG_WTX)


class TxInvOrderTest(QuendalTestFramework):
    def set_test_params(self):
        self.num_nodes = 1
        self.extra_args = [["-rpcdoccheck=1"]]

    def run_test(self):
        node = self.nodes[0]
        hashes = node.generatetoaddress(110, OP_TRUE_ADDRESS)
        coins = []
        for block_hash in hashes[:6]:
            txid = node.getblock(block_hash)["tx"][0]
            value = node.getrawtransaction(txid, 1, block_hash)["vout"][0]["value"]
            coins.append((txid, int(Decimal(value) * COIN)))

        self.log("Transactions queued while the clock stands still go out in one trickle once it moves")
        now = int(time.time())
        node.setmocktime(now)
        peer = node.add_p2p_connection(Recorder())
        peer.sync_with_ping()  # the first, empty trickle has passed and the next one waits for the clock

        def paying(coin, fee):
            return spend(coin[0], coin[1] - fee)

        low = paying(coins[0], 5_000)
        single = paying(coins[1], 40_000)
        parent = paying(coins[2], 1_000)
        child = spend(parent.txid_hex, parent.vout[0].value - 100_000)
        equal = sorted([paying(coins[3], 20_000), paying(coins[4], 20_000)],
                       key=lambda tx: tx.txid.to_bytes(32, "little"))
        mined = paying(coins[5], 30_000)
        for tx in [low, single, parent, child, *equal, mined]:
            node.sendrawtransaction(tx.serialize().hex())
        self.wait_until(lambda: node.getpeerinfo()[0]["inv_to_send"] == 7, what="seven queued announcements")
        node.generateblock(OP_TRUE_ADDRESS, [mined.txid_hex])
        require(mined.txid_hex not in node.getrawmempool(), "the mined transaction is still in the pool")
        assert_equal(node.getpeerinfo()[0]["inv_to_send"], 7)  # the trickle itself drops it

        node.setmocktime(now + 600)
        peer.wait_until(lambda: len(peer.invs) >= 6, what="the trickle")
        peer.sync_with_ping()
        expected = [parent, child, single, *equal, low]
        assert_equal([inv.hash for inv in peer.invs], [tx.wtxid for tx in expected])
        by_txid = {tx.txid_hex: tx.wtxid for tx in expected}
        assert_equal([by_txid[txid] for txid in node.getrawmempool()], [tx.wtxid for tx in expected])
        assert_equal(node.getpeerinfo()[0]["inv_to_send"], 0)
        node.setmocktime(0)


if __name__ == "__main__":
    TxInvOrderTest().main()
