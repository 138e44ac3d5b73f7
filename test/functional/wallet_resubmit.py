#!/usr/bin/env python3
"""A wallet transaction the pool refused because the chain was behind the
wallet's records goes to the pool once the chain has caught up: a node
killed right after a payment to its wallet was confirmed and spent restarts
below that block and offers the spends at the load, where the pool refuses
them (an input it does not know, a lock time above its next block); as soon
as the peer hands the block back the spends are in the pool and the balance
is whole again, without waiting a day for the periodic resubmission."""

from decimal import Decimal

from test_framework.test_framework import QuendalTestFramework
from test_framework.util import assert_equal


class WalletResubmitTest(QuendalTestFramework):
    def set_test_params(self):
        self.num_nodes = 2
        self.extra_args = [["-fallbackfee=0.0002"], ["-fallbackfee=0.0002"]]

    def run_test(self):
        cw, peer = self.nodes
        self.connect_nodes(0, 1)
        peer.createwallet("payer")
        payer = peer.wallet_rpc("payer")
        cw.createwallet(wallet_name="w", load_on_startup=True)
        peer.generatetoaddress(101, payer.getnewaddress())
        self.sync_blocks()
        # A clean stop writes the chain up to here.
        self.restart_node(0)
        self.connect_nodes(0, 1)
        w = cw.wallet_rpc("w")
        height = cw.getblockcount()

        self.log("the peer pays the wallet from a coin of the same block; the wallet spends it; the node is killed")
        own = payer.getnewaddress()
        funding = payer.sendtoaddress(own, 20)
        vout = next(o["n"] for o in payer.gettransaction(funding, False, True)["decoded"]["vout"]
                    if o["scriptPubKey"].get("address") == own)
        payer.send(outputs={w.getnewaddress(): 10},
                   options={"inputs": [{"txid": funding, "vout": vout}], "add_inputs": False})
        peer.generatetoaddress(1, payer.getnewaddress())
        self.sync_blocks()
        # One spend without a lock time, one with the lock time at the tip, as
        # the wallet's own anti-fee-sniping sets it (though not always: it may
        # pick an earlier height, so the test sets it).
        final = w.send(outputs={w.getnewaddress(): 4}, options={"locktime": 0})["txid"]
        locked = w.send(outputs={w.getnewaddress(): 3}, options={"locktime": height + 1})["txid"]
        assert_equal(w.gettransaction(locked, False, True)["decoded"]["locktime"], height + 1)
        trusted = w.getbalances()["mine"]["trusted"]
        assert Decimal("9.99") < trusted < 10, trusted
        cw.kill()

        self.log("the node restarts below the payment's block; the pool refuses the spends")
        cw.start_and_wait()
        w = cw.wallet_rpc("w")
        assert_equal(cw.getblockcount(), height)
        assert_equal(cw.getrawmempool(), [])
        assert_equal(w.getbalances()["mine"]["trusted"], 0)

        self.log("the peer hands the block back: the spends are in the pool and the balance whole")
        self.connect_nodes(0, 1)
        self.sync_blocks()
        self.wait_until(lambda: sorted(cw.getrawmempool()) == sorted([final, locked]), what="the spends in the pool")
        assert_equal(w.getbalances()["mine"]["trusted"], trusted)


if __name__ == "__main__":
    WalletResubmitTest().main()
