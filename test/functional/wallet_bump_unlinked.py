#!/usr/bin/env python3
"""Bumps of a send replaced other than by bumpfee, once both versions left
the pool. A send T1 is replaced by T2: the result of psbtbumpfee signed and
sent by hand, or the wallet's own send of the same coin; nothing links the
two records. After a restart without broadcast and without the pool file,
or once a full pool pushed T2 out, nothing in the chain or the pool spends
the coin: psbtbumpfee of either version and bumpfee of T2 answer a
replacement the pool takes, while the coin stays out of listunspent."""

from decimal import Decimal

from test_framework.test_framework import QuendalTestFramework
from test_framework.util import assert_equal

FALLBACK_FEE = "-fallbackfee=0.0002"
# A pool this small fills with a few dozen large transactions.
SMALL_POOL = "-maxmempool=5"
FILLER_RATE = 100
BUMP_RATE = 2000


class WalletBumpUnlinkedTest(QuendalTestFramework):
    def set_test_params(self):
        self.num_nodes = 2
        self.extra_args = [[FALLBACK_FEE], [FALLBACK_FEE, SMALL_POOL]]

    def send_and_replace(self, node, how):
        """T1 and T2, its replacement made as how says, both in turn in the pool."""
        w = node.wallet_rpc("w")
        coin = next(u for u in w.listunspent(1) if u["amount"] > 1)
        first = w.send(outputs={self.payee: Decimal("0.5")},
                       options={"inputs": [coin], "add_inputs": False})["txid"]
        if how == "psbtbumpfee":
            signed = w.walletprocesspsbt(w.psbtbumpfee(first)["psbt"])
            assert_equal(signed["complete"], True)
            second = node.sendrawtransaction(signed["hex"])
        else:
            second = w.send(outputs={self.payee: Decimal("0.4")},
                            options={"inputs": [coin], "add_inputs": False, "fee_rate": 50})["txid"]
        assert_equal(node.getrawmempool(), [second])
        node.syncwithvalidationinterfacequeue()
        spent = (coin["txid"], coin["vout"])
        return w, [first, second], spent

    def restarted(self, how):
        node = self.nodes[0]
        chain = self.send_and_replace(node, how)
        self.restart_node(0, [FALLBACK_FEE, "-persistmempool=0", "-walletbroadcast=0", "-wallet=w", "-wallet=funder"])
        return node, chain, None

    def pushed_out(self, how):
        node = self.nodes[1]
        w, versions, spent = self.send_and_replace(node, how)
        funder = node.wallet_rpc("funder")
        coins = [u for u in funder.listunspent(1) if u["amount"] > 1]
        while versions[1] in node.getrawmempool():
            assert coins, "the pool took every filler and kept the replacement"
            coin = coins.pop()
            funder.send(outputs=[{"data": "00" * 90000}],
                        options={"inputs": [coin], "add_inputs": False, "fee_rate": FILLER_RATE})
        node.syncwithvalidationinterfacequeue()
        return node, (w, versions, spent), BUMP_RATE

    def accepted(self, node, raw):
        [answer] = node.testmempoolaccept([raw])
        assert answer["allowed"], answer

    def run_test(self):
        for node in self.nodes:
            node.createwallet("w")
            node.createwallet("funder")
            node.generatetoaddress(4, node.wallet_rpc("w").getnewaddress())
            node.generatetoaddress(170, node.wallet_rpc("funder").getnewaddress())
        self.payee = self.nodes[0].wallet_rpc("funder").getnewaddress()

        # The full pool last: its floor stays up long after.
        cases = [("after a restart without broadcast or pool", self.restarted, "psbtbumpfee"),
                 ("after a restart without broadcast or pool", self.restarted, "send"),
                 ("pushed out of a full pool", self.pushed_out, "psbtbumpfee")]
        for name, prepare, how in cases:
            self.log(f"a send replaced by {how} bumps {name}")
            node, (_, versions, spent), rate = prepare(how)
            w = node.wallet_rpc("w")
            pool = node.getrawmempool()
            assert not any(v in pool for v in versions), pool
            unspent = [(u["txid"], u["vout"]) for u in w.listunspent(0)]
            assert spent not in unspent, unspent
            options = {"fee_rate": rate} if rate else {}
            for version in versions:
                signed = w.walletprocesspsbt(w.psbtbumpfee(version, options)["psbt"])
                assert_equal(signed["complete"], True)
                self.accepted(node, signed["hex"])
            bumped = w.bumpfee(versions[1], options)["txid"]
            assert_equal(w.gettransaction(bumped)["replaces_txid"], versions[1])
            if node is self.nodes[1]:
                assert bumped in node.getrawmempool()
            else:
                self.accepted(node, w.gettransaction(bumped)["hex"])
            # The next case starts from confirmed coins, and broadcasts again.
            raw = w.gettransaction(bumped)["hex"]
            if node is self.nodes[0]:
                self.restart_node(0, [FALLBACK_FEE, "-wallet=w", "-wallet=funder"])
            node.generateblock(node.wallet_rpc("funder").getnewaddress(), [raw])


if __name__ == "__main__":
    WalletBumpUnlinkedTest().main()
