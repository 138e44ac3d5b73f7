#!/usr/bin/env python3
"""Sends over inputs the wallet knows are spent: send with an input a mined
transaction of the wallet spends, or with one a pooled transaction spends
in a replacement the pool refuses, and bumpfee of a payment that a
transaction signed elsewhere replaced, answer an error and keep nothing,
so that the other coins stay in the balance and in listunspent. Every
funding command and send refuses an input a mined transaction spends
before it builds anything, and builds the replacement of a pooled spend.
A replacement the wallet made itself spends in place of the original at
once: a bump of a fresh bump goes through, also while the notification
thread waits on another wallet's long call."""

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

        self.log("send refuses an input a mined transaction spends, and a replacement of a pooled one the pool refuses")
        a, b, c = self.coins(w, [1, 5, 1])
        w.send(outputs={payee: Decimal("0.5")}, options={"inputs": [a], "add_inputs": False})
        self.node.generatetoaddress(1, self.funder.getnewaddress())
        w.send(outputs={payee: Decimal("0.5")}, options={"inputs": [c], "add_inputs": False, "fee_rate": 10})
        for spent, fee_rate, code, message in [
                (a, 10, -8, f"Input not available. UTXO ({a['txid']}:{a['vout']}) was already spent."),
                (c, 2, -26, "insufficient fee")]:
            before = self.state(w)
            assert_raises_rpc_error(code, message, w.send, outputs={payee: 1},
                                    options={"inputs": [spent, b], "add_inputs": False, "fee_rate": fee_rate})
            assert_equal(self.state(w), before)
            assert (b["txid"], b["vout"]) in before[1]

        self.log("bumpfee refuses a payment whose input a replacement signed elsewhere spends")
        d, e = self.coins(w, [1, 5])
        payment = w.send(outputs={payee: Decimal("0.5")},
                         options={"inputs": [d], "add_inputs": False, "fee_rate": 2})["txid"]
        # Signed elsewhere and handed to the node: the wallet learns of it from the pool.
        psbt = w.walletcreatefundedpsbt([d], [{payee: Decimal("0.4")}], 0, {"add_inputs": False, "fee_rate": 20})["psbt"]
        replacement = self.node.sendrawtransaction(w.walletprocesspsbt(psbt)["hex"])
        assert_equal(self.node.getrawmempool(), [replacement])
        self.wait_until(lambda: w.gettransaction(payment)["mempoolconflicts"] == [replacement],
                        what="the payment conflicted by the replacement")
        before = self.state(w)
        assert_raises_rpc_error(-1, f"{d['txid']}:{d['vout']} is already spent", w.bumpfee, payment, {"fee_rate": 5})
        assert_equal(self.state(w), before)
        assert (e["txid"], e["vout"]) in before[1]

        self.funding_commands_over_spent_inputs(w, payee)
        self.bump_of_a_fresh_bump(w, payee)

    def funding_commands_over_spent_inputs(self, w, payee):
        self.log("the funding commands and the sends refuse an input a mined transaction spends and replace a pooled one")
        mined, pooled = self.coins(w, [1, 1])
        w.send(outputs={payee: Decimal("0.5")}, options={"inputs": [mined], "add_inputs": False})
        self.node.generatetoaddress(1, self.funder.getnewaddress())
        original = w.send(outputs={payee: Decimal("0.5")}, options={"inputs": [pooled], "add_inputs": False})["txid"]
        funding = {"add_inputs": False, "fee_rate": 50}

        def signed(psbt):
            return w.walletprocesspsbt(psbt)["hex"]

        # Each answers the raw replacement it built, or the txid it sent.
        commands = {
            "walletcreatefundedpsbt": lambda u: signed(w.walletcreatefundedpsbt(
                [u], [{payee: Decimal("0.5")}], 0, {**funding, "lock_unspents": True})["psbt"]),
            "fundrawtransaction": lambda u: w.signrawtransactionwithwallet(w.fundrawtransaction(
                self.node.createrawtransaction([u], [{payee: Decimal("0.5")}]),
                {**funding, "lock_unspents": True})["hex"])["hex"],
            "send with psbt": lambda u: self.node.finalizepsbt(w.send(
                outputs={payee: Decimal("0.5")}, options={**funding, "inputs": [u], "psbt": True})["psbt"])["hex"],
            "send without adding": lambda u: w.send(outputs={payee: Decimal("0.5")},
                                                    options={**funding, "inputs": [u], "add_to_wallet": False})["hex"],
            "send": lambda u: w.send(outputs={payee: Decimal("0.5")}, options={**funding, "inputs": [u]})["txid"],
        }

        def change_index():
            return [d["next_index"] for d in w.listdescriptors()["descriptors"] if d["active"] and d["internal"]]

        for name, call in commands.items():
            before = (self.state(w), w.listlockunspent(), change_index())
            assert_raises_rpc_error(-8, f"Input not available. UTXO ({mined['txid']}:{mined['vout']}) was already "
                                    "spent.", call, mined)
            assert_equal((self.state(w), w.listlockunspent(), change_index()), before)

            answer = call(pooled)
            w.lockunspent(True)
            if name != "send":
                [accepted] = self.node.testmempoolaccept([answer])
                assert accepted["allowed"], (name, accepted)
                assert_equal(self.node.getrawmempool(), [original])
                continue
            assert_equal(self.node.getrawmempool(), [answer])
            self.wait_until(lambda: w.gettransaction(original)["mempoolconflicts"] == [answer],
                            what="the original conflicted by its replacement")
            assert (pooled["txid"], pooled["vout"]) not in self.state(w)[1]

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
