#!/usr/bin/env python3
"""Bumps of bumps whose earlier versions are not in the pool: never sent
(-walletbroadcast=0), expired from the pool, or gone with a restart
without the pool file. The versions of one chain of bumps never make each
other's inputs unavailable: bumpfee and psbtbumpfee of the last version
answer a replacement the pool takes, while the coins stay out of the
automatic coin selection."""

import time
from decimal import Decimal

from test_framework.test_framework import QuendalTestFramework
from test_framework.util import assert_equal

FALLBACK_FEE = "-fallbackfee=0.0002"


class WalletBumpChainsTest(QuendalTestFramework):
    def set_test_params(self):
        self.num_nodes = 2
        # Two chains of their own: node1 never hands its sends to the pool.
        self.extra_args = [[FALLBACK_FEE, "-mempoolexpiry=1"], [FALLBACK_FEE, "-walletbroadcast=0"]]

    def chain_of_bumps(self, node):
        """A send bumped twice; its versions and the outpoints they spend."""
        w = node.wallet_rpc("w")
        # A confirmed coin of its own: the unconfirmed change of an earlier
        # chain may never reach the pool.
        coin = next(u for u in w.listunspent(1) if u["amount"] > 1)
        versions = [w.send(outputs={self.payee: Decimal("0.5")},
                           options={"inputs": [coin], "add_inputs": False})["txid"]]
        for _ in range(2):
            versions.append(w.bumpfee(versions[-1])["txid"])
        spent = [(i["txid"], i["vout"]) for i in w.gettransaction(versions[-1], False, True)["decoded"]["vin"]]
        return versions, spent

    def without_broadcast(self):
        return self.nodes[1], self.chain_of_bumps(self.nodes[1])

    def expired_from_pool(self):
        node = self.nodes[0]
        chain = self.chain_of_bumps(node)
        assert chain[0][-1] in node.getrawmempool()
        node.setmocktime(int(time.time()) + 2 * 3600)
        # The pool drops what expired when it takes the next transaction.
        node.wallet_rpc("funder").sendtoaddress(self.payee, Decimal("0.1"))
        node.syncwithvalidationinterfacequeue()
        return node, chain

    def restarted_without_pool(self):
        node = self.nodes[0]
        chain = self.chain_of_bumps(node)
        # Without its broadcast the wallet does not hand its records to the
        # new pool at the load either.
        self.restart_node(0, [FALLBACK_FEE, "-persistmempool=0", "-walletbroadcast=0", "-wallet=w", "-wallet=funder"])
        self.broadcasting = False
        return node, chain

    def run_test(self):
        for node in self.nodes:
            node.createwallet("w")
            node.createwallet("funder")
            node.generatetoaddress(3, node.wallet_rpc("w").getnewaddress())
            node.generatetoaddress(101, node.wallet_rpc("funder").getnewaddress())
        self.payee = self.nodes[0].wallet_rpc("funder").getnewaddress()

        self.broadcasting = True
        # The restart last: node0 no longer hands its sends to the pool after it.
        cases = [("never sent", self.without_broadcast),
                 ("expired from the pool", self.expired_from_pool),
                 ("after a restart without the pool", self.restarted_without_pool)]
        for name, prepare in cases:
            for method in ("bumpfee", "psbtbumpfee"):
                self.log(f"{method} of a bump of a bump {name}")
                node, (versions, spent) = prepare()
                w = node.wallet_rpc("w")
                pool = node.getrawmempool()
                assert not any(v in pool for v in versions), pool
                # Still spent for the automatic coin selection.
                unspent = [(u["txid"], u["vout"]) for u in w.listunspent(0)]
                assert not any(s in unspent for s in spent), (spent, unspent)

                if method == "bumpfee":
                    bumped = w.bumpfee(versions[-1])["txid"]
                    assert_equal(w.gettransaction(bumped)["replaces_txid"], versions[-1])
                    raw = w.gettransaction(bumped)["hex"]
                else:
                    signed = w.walletprocesspsbt(w.psbtbumpfee(versions[-1])["psbt"])
                    assert_equal(signed["complete"], True)
                    raw = signed["hex"]
                if method == "bumpfee" and node is self.nodes[0] and self.broadcasting:
                    assert bumped in node.getrawmempool()
                else:
                    [accepted] = node.testmempoolaccept([raw])
                    assert accepted["allowed"], accepted
                node.setmocktime(0)
                # The next case starts from an empty pool and confirmed coins.
                node.generatetoaddress(1, node.wallet_rpc("funder").getnewaddress())


if __name__ == "__main__":
    WalletBumpChainsTest().main()
