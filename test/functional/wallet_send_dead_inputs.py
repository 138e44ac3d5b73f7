#!/usr/bin/env python3
"""A coin named as an input whose own transaction can no longer confirm. A
send T1 pays 1 from a coin of 5 and keeps its change; T1 dies: a replacement
made by hand is mined, a bump is mined, or T1 left the pool and was
abandoned. Every funding and sending command given T1's change as a preset
(send with and without add_inputs, two presets, sendall, fundrawtransaction,
walletcreatefundedpsbt) is refused, and the wallet's coins, balance and
records stay as they were. So too while a bump of T1 is in the pool, not yet
mined or back from a block a reorganisation took away: the pool takes no
spend of T1's outputs."""

from decimal import Decimal

from test_framework.test_framework import QuendalTestFramework
from test_framework.util import assert_equal, assert_raises_rpc_error

FALLBACK_FEE = "-fallbackfee=0.0002"
WALLETS = ["-wallet=w", "-wallet=funder"]
COINS = 4


class WalletSendDeadInputsTest(QuendalTestFramework):
    def set_test_params(self):
        self.num_nodes = 1
        self.extra_args = [[FALLBACK_FEE]]

    def wallets(self):
        node = self.nodes[0]
        return node, node.wallet_rpc("w"), node.wallet_rpc("funder")

    def send_t1(self):
        """T1, paying 1 from a confirmed coin of 5, and its change outpoint."""
        node, w, _ = self.wallets()
        coin = next(u for u in w.listunspent(1) if u["amount"] == 5)
        t1 = w.send(outputs={self.payee: 1}, options={"inputs": [coin], "add_inputs": False})["txid"]
        decoded = node.decoderawtransaction(w.gettransaction(t1)["hex"])
        change = next(o["n"] for o in decoded["vout"] if o["scriptPubKey"].get("address") != self.payee)
        return t1, coin, {"txid": t1, "vout": change}

    def replaced_by_hand(self):
        node, w, funder = self.wallets()
        t1, coin, change = self.send_t1()
        raw = node.createrawtransaction([{"txid": coin["txid"], "vout": coin["vout"]}],
                                        {self.payee: Decimal("4.99")})
        node.sendrawtransaction(w.signrawtransactionwithwallet(raw)["hex"])
        node.generatetoaddress(1, funder.getnewaddress())
        return t1, change

    def bumped(self):
        node, w, funder = self.wallets()
        t1, _, change = self.send_t1()
        w.bumpfee(t1)
        node.generatetoaddress(1, funder.getnewaddress())
        return t1, change

    def abandoned(self):
        t1, _, change = self.send_t1()
        # The pool file of the stop holds T1: no start reads it again.
        self.restart_node(0, ["-persistmempool=0", "-walletbroadcast=0"] + WALLETS)
        _, w, _ = self.wallets()
        w.abandontransaction(t1)
        self.restart_node(0, ["-persistmempool=0"] + WALLETS)
        return t1, change

    def bumped_in_pool(self):
        _, w, _ = self.wallets()
        t1, _, change = self.send_t1()
        w.bumpfee(t1)
        return t1, change

    def bumped_back_in_pool(self):
        node, w, funder = self.wallets()
        t1, _, change = self.send_t1()
        w.bumpfee(t1)
        self.taken = node.generatetoaddress(1, funder.getnewaddress())[0]
        node.invalidateblock(self.taken)
        return t1, change

    def state(self, w):
        mine = w.getbalances()["mine"]
        unspent = sorted((u["txid"], u["vout"]) for u in w.listunspent(0))
        return mine, unspent, len(w.listtransactions("*", 1000)), w.listlockunspent()

    def run_test(self):
        node, w, funder = self.wallets()
        node.createwallet("w")
        node.createwallet("funder")
        node, w, funder = self.wallets()
        node.generatetoaddress(110, funder.getnewaddress())
        # A wallet left unloaded: no copy of T1 goes out again at a start.
        node.createwallet("payee")
        self.payee = node.wallet_rpc("payee").getnewaddress()
        node.unloadwallet("payee")
        for _ in range(len(self.deaths()) + 1):
            for _ in range(COINS):
                funder.sendtoaddress(w.getnewaddress(), 5)
        node.generatetoaddress(1, funder.getnewaddress())

        for death, kill in self.deaths():
            t1, dead = kill()
            node, w, funder = self.wallets()
            in_pool = "in the pool" in death
            if death == "abandoned":
                assert_equal(w.gettransaction(t1)["details"][0]["abandoned"], True)
            else:
                assert_equal(w.gettransaction(t1)["confirmations"], 0 if in_pool else -1)
            pool = node.getrawmempool()
            live = next(u for u in w.listunspent(1) if u["amount"] == 5)
            live = {"txid": live["txid"], "vout": live["vout"]}
            ways = [
                ("send with add_inputs",
                 lambda: w.send(outputs={self.payee: Decimal("2.5")}, options={"inputs": [dead], "add_inputs": True})),
                ("send without add_inputs",
                 lambda: w.send(outputs={self.payee: Decimal("2.5")}, options={"inputs": [dead], "add_inputs": False})),
                ("two presets",
                 lambda: w.send(outputs={self.payee: 6}, options={"inputs": [live, dead], "add_inputs": False})),
                ("sendall", lambda: w.sendall(recipients=[self.payee], options={"inputs": [dead]})),
                ("fundrawtransaction",
                 lambda: w.fundrawtransaction(node.createrawtransaction([dead], {self.payee: Decimal("2.5")}))),
                ("walletcreatefundedpsbt", lambda: w.walletcreatefundedpsbt([dead], [{self.payee: Decimal("2.5")}])),
            ]
            message = f"UTXO ({dead['txid']}:{dead['vout']}) is an output of a transaction that " + (
                "one in the mempool replaced" if in_pool else "cannot confirm")
            before = self.state(w)
            for way, call in ways:
                self.log(f"T1 {death}: {way} over its change is refused")
                assert_raises_rpc_error(-8, message, call)
                assert_equal((death, way, self.state(w)), (death, way, before))
            assert_equal(sorted(node.getrawmempool()), sorted(pool))
            if death == "bumped, in the pool":
                node.generatetoaddress(1, funder.getnewaddress())

    def deaths(self):
        return [("replaced by hand, mined", self.replaced_by_hand), ("bumped, mined", self.bumped),
                ("abandoned", self.abandoned), ("bumped, in the pool", self.bumped_in_pool),
                ("bumped, mined, back in the pool", self.bumped_back_in_pool)]


if __name__ == "__main__":
    WalletSendDeadInputsTest().main()
