#!/usr/bin/env python3
"""Sends over inputs the wallet knows are spent: send with an input a mined
or a pooled transaction of the wallet spends, and bumpfee of a payment that
a transaction signed elsewhere replaced, answer an error naming the
spent input and keep nothing, so that the other coins stay in the balance
and in listunspent. Every funding command refuses such an input before it
builds anything. A replacement the wallet made itself spends in place of
the original at once: a bump of a fresh bump goes through, also while the
notification thread waits on another wallet's long call."""

from decimal import Decimal

from test_framework.test_framework import QuendalTestFramework
from test_framework.test_node import BackgroundCall
from test_framework.util import assert_equal, assert_raises_rpc_error, read_cookie


class WalletSpentInputsTest(QuendalTestFramework):
    def set_test_params(self):
        self.num_nodes = 1
        self.extra_args = [["-fallbackfee=0.0002"]]

    def coins(self, w, amounts):
        """Pays each amount to w in one block; the outpoints, in the order given."""
        addresses = [w.getnewaddress() for _ in amounts]
        txids = [self.funder.sendtoaddress(a, amount) for a, amount in zip(addresses, amounts)]
        self.node.generatetoaddress(1, self.funder.getnewaddress())
        outpoints = []
        for txid, address in zip(txids, addresses):
            tx = w.gettransaction(txid, False, True)["decoded"]
            vout = next(o["n"] for o in tx["vout"] if o["scriptPubKey"].get("address") == address)
            outpoints.append({"txid": txid, "vout": vout})
        return outpoints

    def state(self, w):
        return (w.getbalances()["mine"], sorted((c["txid"], c["vout"]) for c in w.listunspent(0)),
                len(w.listtransactions("*", 1000)), sorted(self.node.getrawmempool()))

    def run_test(self):
        self.node = self.nodes[0]
        self.node.createwallet("funder")
        self.funder = self.node.wallet_rpc("funder")
        self.node.generatetoaddress(101, self.funder.getnewaddress())
        self.node.createwallet("w")
        w = self.node.wallet_rpc("w")
        payee = self.funder.getnewaddress()

        self.log("send refuses an input that a mined or a pooled transaction of the wallet spends")
        a, b, c = self.coins(w, [1, 5, 1])
        w.send(outputs={payee: Decimal("0.5")}, options={"inputs": [a], "add_inputs": False})
        self.node.generatetoaddress(1, self.funder.getnewaddress())
        w.send(outputs={payee: Decimal("0.5")}, options={"inputs": [c], "add_inputs": False, "fee_rate": 10})
        for spent, fee_rate in [(a, 10), (c, 2)]:
            before = self.state(w)
            assert_raises_rpc_error(-8, f"Input not available. UTXO ({spent['txid']}:{spent['vout']}) was already spent.",
                                    w.send, outputs={payee: 1},
                                    options={"inputs": [spent, b], "add_inputs": False, "fee_rate": fee_rate})
            assert_equal(self.state(w), before)
            assert (b["txid"], b["vout"]) in before[1]

        self.log("bumpfee refuses a payment whose input a replacement signed elsewhere spends")
        d, e = self.coins(w, [1, 5])
        payment = w.send(outputs={payee: Decimal("0.5")},
                         options={"inputs": [d], "add_inputs": False, "fee_rate": 2})["txid"]
        # Signed elsewhere and handed to the node: the wallet learns of it from the pool.
        psbt = self.node.createpsbt([d], [{payee: Decimal("0.4")}, {w.getrawchangeaddress(): Decimal("0.5998")}])
        replacement = self.node.sendrawtransaction(w.walletprocesspsbt(psbt)["hex"])
        assert_equal(self.node.getrawmempool(), [replacement])
        self.wait_until(lambda: w.gettransaction(payment)["mempoolconflicts"] == [replacement],
                        what="the payment conflicted by the replacement")
        before = self.state(w)
        assert_raises_rpc_error(-1, f"{d['txid']}:{d['vout']} is already spent", w.bumpfee, payment, {"fee_rate": 5})
        assert_equal(self.state(w), before)
        assert (e["txid"], e["vout"]) in before[1]

        self.funding_commands_refuse_spent_inputs(w, payee)
        self.bump_of_a_fresh_bump(w, payee)

    def funding_commands_refuse_spent_inputs(self, w, payee):
        self.log("every funding command refuses a preset input a mined or a pooled transaction of the wallet spends")
        mined, pooled = self.coins(w, [1, 1])
        w.send(outputs={payee: Decimal("0.5")}, options={"inputs": [mined], "add_inputs": False})
        self.node.generatetoaddress(1, self.funder.getnewaddress())
        w.send(outputs={payee: Decimal("0.5")}, options={"inputs": [pooled], "add_inputs": False})
        commands = {
            "walletcreatefundedpsbt": lambda u: w.walletcreatefundedpsbt([u], [{payee: Decimal("0.5")}], 0,
                                                                          {"add_inputs": False, "lock_unspents": True}),
            "fundrawtransaction": lambda u: w.fundrawtransaction(
                self.node.createrawtransaction([u], [{payee: Decimal("0.5")}]),
                {"add_inputs": False, "lock_unspents": True}),
            "send with psbt": lambda u: w.send(outputs={payee: Decimal("0.5")},
                                               options={"inputs": [u], "add_inputs": False, "psbt": True}),
            "send without adding": lambda u: w.send(outputs={payee: Decimal("0.5")},
                                                    options={"inputs": [u], "add_inputs": False,
                                                             "add_to_wallet": False}),
        }

        def change_index():
            return [d["next_index"] for d in w.listdescriptors()["descriptors"] if d["active"] and d["internal"]]

        for where, spent in [("mined", mined), ("in the pool", pooled)]:
            for name, call in commands.items():
                before = (self.state(w), w.listlockunspent(), change_index())
                assert_raises_rpc_error(-8, f"Input not available. UTXO ({spent['txid']}:{spent['vout']}) was already "
                                        "spent.", call, spent)
                assert_equal((self.state(w), w.listlockunspent(), change_index()), before)

    def bump_of_a_fresh_bump(self, w, payee):
        self.log("bumpfee of a fresh replacement goes through, while the notification thread waits on a long call")
        rounds = 12
        coins = self.coins(w, [1] * rounds)
        self.node.createwallet("busy")
        self.node.syncwithvalidationinterfacequeue()
        busy = BackgroundCall(self.node.rpc_with(*read_cookie(self.node.datadir), path="/wallet/busy", timeout=600),
                              "keypoolrefill", [80000])
        under_load = 0
        for coin in coins:
            first = w.send(outputs={payee: Decimal("0.1")},
                           options={"inputs": [coin], "add_inputs": False, "replaceable": True, "fee_rate": 2})["txid"]
            second = w.bumpfee(first)["txid"]
            third = w.bumpfee(second)["txid"]
            assert third in self.node.getrawmempool()
            under_load += busy.thread.is_alive()
        assert under_load > 0, "the long call ended before a round of bumps did"
        busy.join()
        self.log(f"{under_load} of {rounds} rounds while the long call ran")
        assert busy.error is None, busy.error


if __name__ == "__main__":
    WalletSpentInputsTest().main()
