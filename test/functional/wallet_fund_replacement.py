#!/usr/bin/env python3
"""Replacements funded by hand. A wallet's confirmed coin A of 5 is spent by
a send of 1 (T1) in the pool; a transaction over A with an output of 6,
funded with automatic inputs, replaces T1 and so can spend neither T1's
change nor the change of a child of T1. When the wallet's other coins fall
short, fundrawtransaction, walletcreatefundedpsbt and send answer
"Insufficient funds"; when another coin suffices it is taken, and the
replacement is one the pool takes."""

from decimal import Decimal

from test_framework.test_framework import QuendalTestFramework
from test_framework.util import assert_equal, assert_raises_rpc_error

FEE_RATE = 50


class WalletFundReplacementTest(QuendalTestFramework):
    def set_test_params(self):
        self.num_nodes = 1
        self.extra_args = [["-fallbackfee=0.0002"]]

    def wallet_with(self, name, amounts):
        """A new wallet with a confirmed coin of each amount; the outpoint of the first."""
        self.node.createwallet(name)
        w = self.node.wallet_rpc(name)
        coins = []
        for amount in amounts:
            address = w.getnewaddress()
            txid = self.funder.sendtoaddress(address, amount)
            vout = next(o["n"] for o in self.funder.gettransaction(txid, False, True)["decoded"]["vout"]
                        if o["scriptPubKey"].get("address") == address)
            coins.append({"txid": txid, "vout": vout})
        self.node.generatetoaddress(1, self.funder.getnewaddress())
        return w, coins[0]

    def with_change_spent(self, w, first):
        """T1's change spent by a child, whose own change is in the pool."""
        change = next(u for u in w.listunspent(0) if u["txid"] == first)
        return w.send(outputs={self.payee: Decimal("0.5")},
                      options={"inputs": [change], "add_inputs": False})["txid"]

    def replaced(self, w, coin, with_child):
        """The txids of T1 and its descendants once A is spent in the pool."""
        first = w.send(outputs={self.payee: 1}, options={"inputs": [coin], "add_inputs": False})["txid"]
        spenders = [first]
        if with_child:
            spenders.append(self.with_change_spent(w, first))
        pool = self.node.getrawmempool()
        assert all(s in pool for s in spenders), (spenders, pool)
        return spenders

    def fund(self, w, method, coin):
        outputs = [{self.payee: 6}]
        if method == "fundrawtransaction":
            raw = self.node.createrawtransaction([coin], outputs)
            return w.signrawtransactionwithwallet(w.fundrawtransaction(raw, {"fee_rate": FEE_RATE, "add_inputs": True})["hex"])["hex"]
        if method == "walletcreatefundedpsbt":
            psbt = w.walletcreatefundedpsbt([coin], outputs, 0, {"fee_rate": FEE_RATE, "add_inputs": True})["psbt"]
            return w.walletprocesspsbt(psbt)["hex"]
        answer = w.send(outputs=outputs, options={"inputs": [coin], "add_inputs": True, "fee_rate": FEE_RATE,
                                                   "add_to_wallet": False})
        return answer["hex"]

    def run_test(self):
        self.node = self.nodes[0]
        self.node.createwallet("funder")
        self.funder = self.node.wallet_rpc("funder")
        self.node.generatetoaddress(110, self.funder.getnewaddress())
        self.payee = self.funder.getnewaddress()

        index = 0
        for with_child in (False, True):
            whose = "a child of the replaced transaction" if with_child else "the replaced transaction"
            for method in ("fundrawtransaction", "walletcreatefundedpsbt", "send"):
                self.log(f"{method} of a replacement does not spend the change of {whose}")
                index += 1
                w, coin = self.wallet_with(f"short{index}", [5])
                self.replaced(w, coin, with_child)
                assert_raises_rpc_error(None, "Insufficient funds", self.fund, w, method, coin)

                self.log(f"{method} of a replacement takes another coin beside the change of {whose}")
                w, coin = self.wallet_with(f"enough{index}", [5, 3])
                spenders = self.replaced(w, coin, with_child)
                raw = self.fund(w, method, coin)
                vin = self.node.decoderawtransaction(raw)["vin"]
                assert not any(i["txid"] in spenders for i in vin), (spenders, vin)
                [accepted] = self.node.testmempoolaccept([raw])
                assert_equal(accepted["allowed"], True)


if __name__ == "__main__":
    WalletFundReplacementTest().main()
