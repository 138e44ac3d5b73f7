#!/usr/bin/env python3
"""A wallet transaction the pool refused because the chain was behind the
wallet's records goes to the pool once the chain has caught up: a node
killed right after a payment to its wallet was confirmed and spent restarts
below that block and offers the spends at the load, where the pool refuses
them (an input it does not know, a lock time above its next block); as soon
as the peer hands the block back the spends are in the pool and the balance
is whole again, without waiting a day for the periodic resubmission. A
send held for its lock time across a restart is announced to the peer once
it enters the pool, as a new send is; and a coinbase spend that is immature
only because the node restarted lower waits for the chain the same way.
A reindex offers the pool none of the records its blocks confirm or
conflict."""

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

        self.log("a send held for its lock time across a restart reaches the peer once the height is there")
        tip = cw.getblockcount()
        held = w.send(outputs={payer.getnewaddress(): 1}, options={"locktime": tip + 3})["txid"]
        assert held not in cw.getrawmempool()
        self.restart_node(0)
        self.connect_nodes(0, 1)
        w = cw.wallet_rpc("w")
        assert held not in cw.getrawmempool()
        peer.generatetoaddress(3, payer.getnewaddress())
        self.sync_blocks()
        self.wait_until(lambda: held in peer.getrawmempool(), what="the held send in the peer's pool")

        self.log("a coinbase spend immature only because the node restarted lower waits for the chain")
        [coinbase_block] = cw.generatetoaddress(1, w.getnewaddress())
        coinbase = cw.getblock(coinbase_block)["tx"][0]
        lowered = cw.generatetoaddress(100, payer.getnewaddress())[-2]
        spend = w.send(outputs={w.getnewaddress(): 40}, options={
            "inputs": [{"txid": coinbase, "vout": 0}], "add_inputs": False, "locktime": 0})["txid"]
        assert spend in cw.getrawmempool()
        # One block lower, the coinbase is a block short of maturity.
        cw.invalidateblock(lowered)
        assert spend not in cw.getrawmempool()
        self.restart_node(0)
        w = cw.wallet_rpc("w")
        assert spend not in cw.getrawmempool()
        cw.reconsiderblock(lowered)
        self.wait_until(lambda: spend in cw.getrawmempool(), what="the coinbase spend in the pool")

        self.log("a reindex offers the pool no record that a block confirmed or conflicted")
        replaced = w.sendtoaddress(address=payer.getnewaddress(), amount=2, replaceable=True)
        bumped = w.bumpfee(replaced)["txid"]
        cw.generatetoaddress(1, payer.getnewaddress())
        assert_equal(w.gettransaction(replaced)["confirmations"], -1)
        tip = cw.getbestblockhash()
        for option in ["-reindex-chainstate", "-reindex"]:
            start = len(cw.debug_log_bytes())
            self.restart_node(0, [option])
            w = cw.wallet_rpc("w")
            self.wait_until(lambda: cw.getbestblockhash() == tip, what=f"the {option} to reach the tip")
            cw.syncwithvalidationinterfacequeue()
            assert_equal(w.gettransaction(replaced)["confirmations"], -1)
            assert_equal(w.gettransaction(bumped)["confirmations"], 1)
            logged = cw.debug_log_bytes()[start:].decode("utf8", errors="replace")
            offered = [line for line in logged.splitlines() if "Submitting wtx" in line]
            assert_equal(offered, [])
            assert_equal(cw.getrawmempool(), [])


if __name__ == "__main__":
    WalletResubmitTest().main()
