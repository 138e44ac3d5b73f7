#!/usr/bin/env python3
"""Sending from a wallet between two regtest nodes: sendtoaddress and
sendmany pay the other node's wallet (comments kept, the fee at least the
rate asked for), fundrawtransaction and walletcreatefundedpsbt fund without
signing, and each command's errors come in the order of its checks."""

from decimal import Decimal

from test_framework.test_framework import QuendalTestFramework
from test_framework.util import assert_equal, assert_greater_than, assert_raises_rpc_error

FALLBACK_FEE = "0.0002"


class WalletSendTest(QuendalTestFramework):
    def set_test_params(self):
        self.num_nodes = 2
        self.extra_args = [[f"-fallbackfee={FALLBACK_FEE}"], [f"-fallbackfee={FALLBACK_FEE}"]]

    def check_fee(self, txid, vkp_per_vb):
        """The fee recomputed from the pool entry is at least the rate times the virtual size."""
        entry = self.nodes[0].getmempoolentry(txid)
        fee_vkp = int(Decimal(str(entry["fees"]["base"])) * 100_000_000)
        assert fee_vkp >= vkp_per_vb * entry["vsize"], (fee_vkp, entry["vsize"], vkp_per_vb)

    def run_test(self):
        n0, n1 = self.nodes
        w0, w1 = self.funded_wallet_pair()

        self.test_sendtoaddress(w0, w1)
        self.test_sendmany(w0, w1)
        self.test_funding(w0, w1)
        self.test_send(w0, w1)
        self.test_errors(n0, w0, w1)

        n0.generatetoaddress(1, w0.getnewaddress())
        self.sync_blocks()
        # The two sends, sendmany less its fee, the funded raw transaction and the funded PSBT.
        assert_equal(w1.getbalance(), Decimal("1.3") + Decimal("0.2") - self.subtracted + Decimal("1.5") + self.sent)

    def test_sendtoaddress(self, w0, w1):
        address = w1.getnewaddress()
        result = w0.sendtoaddress(address=address, amount=1, comment="pizza", comment_to="jeremy", verbose=True)
        assert_equal(sorted(result), ["fee_reason", "txid"])
        assert_equal(result["fee_reason"], "Fallback fee")
        txid = result["txid"]
        self.sync_mempools()
        assert txid in self.nodes[1].getrawmempool()
        # The fallback rate is 0.0002 per kvB, 20 vkp/vB.
        self.check_fee(txid, 20)

        txid = w0.sendtoaddress(address=w1.getnewaddress(), amount=Decimal("0.3"), fee_rate=7)
        self.sync_mempools()
        self.check_fee(txid, 7)

    def test_sendmany(self, w0, w1):
        a, b = w1.getnewaddress(), w1.getnewaddress()
        txid = w0.sendmany("", {a: Decimal("0.1"), b: Decimal("0.1")}, 1, "two", [b])
        self.sync_mempools()
        outputs = {o["scriptPubKey"]["address"]: o["value"]
                   for o in self.nodes[1].getrawtransaction(txid, True)["vout"]}
        assert_equal(outputs[a], Decimal("0.1"))
        # b bears the fee.
        assert_greater_than(Decimal("0.1"), outputs[b])
        self.subtracted = Decimal("0.1") - outputs[b]

    def test_funding(self, w0, w1):
        address = w1.getnewaddress()
        raw = self.nodes[0].createrawtransaction([], [{address: 1}, {"data": "00ff"}], 77, False, 3)
        funded = w0.fundrawtransaction(raw, {"fee_rate": 3})
        tx = self.nodes[0].decoderawtransaction(funded["hex"])
        assert_equal((tx["version"], tx["locktime"]), (3, 77))
        assert_equal(len(tx["vout"]), 3)
        assert tx["vout"][funded["changepos"]]["value"] > 0
        assert_equal(tx["vout"][0 if funded["changepos"] != 0 else 1]["value"], Decimal("1"))
        assert all(i["scriptSig"]["hex"] == "" and "txinwitness" not in i for i in tx["vin"])
        assert funded["fee"] > 0
        signed = w0.signrawtransactionwithwallet(funded["hex"])
        assert_equal(signed["complete"], True)
        assert "errors" not in signed
        self.funded_txid = self.nodes[0].sendrawtransaction(signed["hex"])
        self.sync_mempools()

        for derivs in (True, False):
            psbt = w0.walletcreatefundedpsbt([], {address: Decimal("0.5")}, 0, {"fee_rate": 2}, derivs)
            decoded = self.nodes[0].decodepsbt(psbt["psbt"])
            assert_equal(decoded["tx"]["locktime"], 0)
            assert_equal(decoded["tx"]["version"], 2)
            for inp in decoded["inputs"]:
                assert "partial_signatures" not in inp and "final_scriptwitness" not in inp
                assert_equal("bip32_derivs" in inp, derivs)
        unsigned = w0.walletprocesspsbt(psbt["psbt"], False)
        assert_equal(sorted(unsigned), ["complete", "psbt"])
        processed = w0.walletprocesspsbt(psbt["psbt"])
        assert_equal(processed["complete"], True)
        self.nodes[0].sendrawtransaction(processed["hex"])
        self.sync_mempools()

    def test_send(self, w0, w1):
        n0 = self.nodes[0]
        address = w1.getnewaddress()
        result = w0.send({address: Decimal("0.25")}, None, "unset", 4)
        assert_equal(list(result), ["txid", "complete"])
        self.sync_mempools()
        self.check_fee(result["txid"], 4)
        self.sent = Decimal("0.25")

        for options in ({"psbt": True}, {"add_to_wallet": False}):
            kept = w0.send(outputs=[{address: 1}], options=options)
            assert_equal(list(kept), ["psbt", "txid", "hex", "complete"])
            assert kept["txid"] not in n0.getrawmempool()
            assert_equal(n0.decoderawtransaction(kept["hex"])["txid"], kept["txid"])

        # A lock time in the options stays as given.
        fixed = w0.send(outputs=[{address: 1}], options={"locktime": 0, "add_to_wallet": False})
        assert_equal(n0.decoderawtransaction(fixed["hex"])["locktime"], 0)
        fixed = w0.send(outputs=[{address: 1}], options={"locktime": 5, "add_to_wallet": False})
        assert_equal(n0.decoderawtransaction(fixed["hex"])["locktime"], 5)

        # Pinned inputs without add_inputs are all there is.
        coin = w0.listunspent()[0]
        assert_raises_rpc_error(-4, "The preselected coins total amount does not cover the transaction target.",
                                w0.send, outputs=[{address: coin["amount"] + 1}],
                                options={"inputs": [{"txid": coin["txid"], "vout": coin["vout"]}]})

        cases = [
            (-8, "Specify estimate_mode", w0.send, {address: 1}, 6),
            (-8, "Pass the fee_rate either as an argument, or in the options object, but not both", w0.send,
             {address: 1}, None, None, 1, {"fee_rate": 1}),
            (-8, "Pass conf_target and estimate_mode either as arguments or in the options object, but not both",
             w0.send, {address: 1}, 6, None, None, {"estimate_mode": "economical"}),
            (-8, "Use fee_rate (vkp/vB) instead of feeRate", w0.send, {"nonsense": 1}, None, None, None,
             {"feeRate": 1, "changeAddress": "x"}),
            (-8, "Invalid parameter 'subtract fee from output', position too large: 3", w0.send,
             {"nonsense": 1}, None, None, None, {"subtract_fee_from_outputs": [3]}),
            (-5, "Invalid Quendal address: nonsense", w0.send, {"nonsense": 1}),
            (-8, "Invalid parameter, version out of range(1~3)", w0.send, {address: 1}, None, None, None, None, 4),
        ]
        for code, message, fn, *args in cases:
            assert_raises_rpc_error(code, message, fn, *args)

    def test_errors(self, n0, w0, w1):
        address = w1.getnewaddress()
        both = ("Cannot specify both conf_target and fee_rate. Please provide either a confirmation target in "
                "blocks for automatic fee estimation, or an explicit fee rate.")
        cases = [
            (-8, both, w0.sendtoaddress, address, 1, None, None, False, None, 6, None, None, 1),
            (-8, "Cannot specify both estimate_mode and fee_rate", w0.sendtoaddress, address, 1, None, None, False,
             None, None, "UNSET", None, 1),
            (-3, "Invalid amount", w0.sendtoaddress, address, 1, None, None, False, None, None, None, None, 1.0005),
            (-4, 'wallet does not have the "avoid reuse" feature enabled', w0.sendtoaddress, address, 1, None,
             None, False, None, None, None, True),
            (-5, "Invalid Quendal address: nonsense", w0.sendtoaddress, "nonsense", 1),
            (-3, "Amount out of range", w0.sendtoaddress, address, -1),
            (-6, "Insufficient funds", w0.sendtoaddress, address, 1000000),
            (-8, 'Dummy value must be set to ""', w0.sendmany, "x", {address: 1}),
            # The subtract-fee parser comes before the addresses.
            (-8, "Invalid parameter 'subtract fee from output', destination other not found in tx outputs",
             w0.sendmany, "", {"nonsense": 1}, None, None, ["other"]),
            (-22, "TX decode failed", w0.fundrawtransaction, "zz"),
            (-8, "TX must have at least one output", w0.fundrawtransaction,
             n0.createrawtransaction([], {})),
            (-8, "Invalid parameter 'subtract fee from output', position too large: 1", w0.fundrawtransaction,
             n0.createrawtransaction([], {address: 1}), {"subtractFeeFromOutputs": [1]}),
            (-3, "Unexpected key bogus", w0.fundrawtransaction, n0.createrawtransaction([], {address: 1}),
             {"bogus": 1}),
            (-8, "Invalid parameter, version out of range(1~3)", w0.walletcreatefundedpsbt, [], {address: 1}, 0,
             {}, True, 4),
            (-8, "Input weights should be specified in inputs rather than in options.", w0.walletcreatefundedpsbt,
             [], {address: 1}, 0, {"input_weights": []}),
        ]
        for code, message, fn, *args in cases:
            assert_raises_rpc_error(code, message, fn, *args)

        # Without private keys, and locked: the lock is reported first, even before a bad address.
        n0.createwallet("watch", True)
        assert_raises_rpc_error(-4, "Error: Private keys are disabled for this wallet",
                                n0.wallet_rpc("watch").sendtoaddress, address, 1)
        n0.createwallet("locked", False, False, "secret")
        locked = n0.wallet_rpc("locked")
        assert_raises_rpc_error(-13, "Error: Please enter the wallet passphrase with walletpassphrase first.",
                                locked.sendtoaddress, "nonsense", 1)
        # Signing on a locked wallet: refused even with no input of its own, unless it only updates.
        raw = n0.createrawtransaction([{"txid": self.funded_txid, "vout": 0}], {address: 0.1})
        assert_raises_rpc_error(-13, "Error: Please enter the wallet passphrase with walletpassphrase first.",
                                locked.signrawtransactionwithwallet, raw)
        psbt = n0.createpsbt([{"txid": self.funded_txid, "vout": 0}], {address: 0.1})
        assert_equal(locked.walletprocesspsbt(psbt, False)["complete"], False)
        assert_raises_rpc_error(-13, "Error: Please enter the wallet passphrase with walletpassphrase first.",
                                locked.walletprocesspsbt, psbt)
        assert_raises_rpc_error(-22, "TX decode failed. Make sure the tx has at least one input.",
                                w0.signrawtransactionwithwallet, "00")
        assert_raises_rpc_error(-22, "Previous output scriptPubKey mismatch:", w0.signrawtransactionwithwallet,
                                raw, [{"txid": self.funded_txid, "vout": 0, "scriptPubKey": "51", "amount": 1}])
        assert_raises_rpc_error(-8, None, w0.signrawtransactionwithwallet, raw, None, "BOGUS")
        # Fee-argument errors come before the lock.
        assert_raises_rpc_error(-8, both, locked.sendtoaddress, address, 1, None, None, False, None, 6, None, None, 1)


if __name__ == "__main__":
    WalletSendTest().main()
