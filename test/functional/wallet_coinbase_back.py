#!/usr/bin/env python3
"""Sends given up with their coinbase come back with its block: a wallet
whose coinbase is in a block marked invalid gives up the coinbase and the
sends built on it, whether it sees the block go (loaded at the time) or
loads while the block is marked; once reconsiderblock brings the block
back, the coinbase is confirmed again and the sends are in the pool again,
also when the block came back while the wallet was not loaded. A send the
user abandoned stays abandoned, whether abandoned before the block went or
while it was away."""

from test_framework.test_framework import QuendalTestFramework
from test_framework.util import assert_equal

# (name, how the wallet meets the marked block, the user abandons the child while the block is away)
CASES = [
    ("loaded throughout", "live", False),
    ("loaded throughout, the child abandoned meanwhile", "live", True),
    ("loaded while the block is marked", "load", False),
    ("loaded while marked, the block back while unloaded", "load_unload", False),
]


class WalletCoinbaseBackTest(QuendalTestFramework):
    def set_test_params(self):
        self.num_nodes = 1
        self.extra_args = [["-fallbackfee=0.0002"]]

    def run_test(self):
        node = self.nodes[0]
        node.createwallet("other")
        self.other = node.wallet_rpc("other").getnewaddress()
        node.createwallet("w")
        for case in CASES:
            self.run_case(node, *case)

    def abandoned(self, w, txid):
        return w.gettransaction(txid)["details"][0]["abandoned"]

    def run_case(self, node, name, how, abandon_child):
        self.log(f"{name}: the sends come back with the coinbase's block, the user's abandon stays")
        w = node.wallet_rpc("w")
        [block] = node.generatetoaddress(1, w.getnewaddress())
        node.generatetoaddress(1, w.getnewaddress())
        coinbase, kept_coinbase = (node.getblock(node.getblockhash(node.getblockcount() - i))["tx"][0] for i in (1, 0))
        # Two blocks above maturity, so that lowering the tip by two makes
        # only the second coinbase immature.
        lowered = node.generatetoaddress(100, self.other)[-2]

        def spend(txid, vout, amount):
            return w.send(outputs={w.getnewaddress(): amount}, options={
                "inputs": [{"txid": txid, "vout": vout}], "add_inputs": False, "locktime": 0})["txid"]

        # Both outputs of the send are the wallet's, each above the child's amount.
        send = spend(coinbase, 0, 10)
        child = spend(send, 0, 1)
        # The user gives up a send of the other coinbase while it is out of the pool.
        user_abandoned = spend(kept_coinbase, 0, 1)
        node.invalidateblock(lowered)
        assert user_abandoned not in node.getrawmempool()
        # The wallet hears of the removal from the pool through the queue.
        node.syncwithvalidationinterfacequeue()
        w.abandontransaction(user_abandoned)
        node.reconsiderblock(lowered)
        assert_equal(sorted(node.getrawmempool()), sorted([send, child]))

        if how != "live":
            node.unloadwallet("w")
        node.invalidateblock(block)
        if how != "live":
            node.loadwallet("w")
            w = node.wallet_rpc("w")
        for txid in (coinbase, send, child, user_abandoned):
            assert_equal((name, txid, self.abandoned(w, txid)), (name, txid, True))
        if abandon_child:
            node.syncwithvalidationinterfacequeue()
            w.abandontransaction(child)
        if how == "load_unload":
            node.unloadwallet("w")
        node.reconsiderblock(block)
        if how == "load_unload":
            node.loadwallet("w")
            w = node.wallet_rpc("w")

        back = [send] if abandon_child else [send, child]
        self.wait_until(lambda: sorted(node.getrawmempool()) == sorted(back), what=f"{name}: the sends in the pool")
        tx = w.gettransaction(coinbase)
        assert_equal((name, tx["confirmations"], tx["details"][0]["abandoned"]), (name, 102, False))
        for txid in back:
            assert_equal((name, txid, self.abandoned(w, txid)), (name, txid, False))
        for txid in [user_abandoned] + ([child] if abandon_child else []):
            assert_equal((name, txid, self.abandoned(w, txid)), (name, txid, True))
        # As a later load finds them.
        node.unloadwallet("w")
        node.loadwallet("w")
        w = node.wallet_rpc("w")
        for txid in back:
            assert_equal((name, txid, self.abandoned(w, txid)), (name, txid, False))
        for txid in [user_abandoned] + ([child] if abandon_child else []):
            assert_equal((name, txid, self.abandoned(w, txid)), (name, txid, True))
        node.generatetoaddress(1, self.other)
        for txid in back:
            assert_equal((name, txid, w.gettransaction(txid)["confirmations"]), (name, txid, 1))
        assert_equal(node.getrawmempool(), [])


if __name__ == "__main__":
    WalletCoinbaseBackTest().main()
