#!/usr/bin/env python3
"""bumpfee and psbtbumpfee between two regtest nodes: the replacement takes
the original's place in both pools and in a block, psbtbumpfee hands back
an unsigned replacement and changes nothing, and option errors come before
the wallet's lock."""

from decimal import Decimal

from test_framework.test_framework import QuendalTestFramework
from test_framework.util import assert_equal, assert_greater_than, assert_raises_rpc_error


class WalletBumpFeeTest(QuendalTestFramework):
    def set_test_params(self):
        self.num_nodes = 2
        self.extra_args = [["-fallbackfee=0.0002"], ["-fallbackfee=0.0002"]]

    def run_test(self):
        n0, n1 = self.nodes
        w0, w1 = self.funded_wallet_pair()
        address = w1.getnewaddress()

        original = w0.sendtoaddress(address=address, amount=1, fee_rate=2)
        self.sync_mempools()

        # psbtbumpfee prepares a replacement without touching the pool or the wallet.
        prepared = w0.psbtbumpfee(original, {"fee_rate": 5})
        assert_equal(list(prepared), ["psbt", "origfee", "fee", "errors"])
        assert_equal(prepared["errors"], [])
        assert_greater_than(prepared["fee"], prepared["origfee"])
        decoded = n0.decodepsbt(prepared["psbt"])
        assert all("partial_signatures" not in i and "final_scriptwitness" not in i for i in decoded["inputs"])
        assert original in n0.getrawmempool()

        bumped = w0.bumpfee(original, {"fee_rate": 5})
        assert_equal(list(bumped), ["txid", "origfee", "fee", "errors"])
        assert_equal(bumped["errors"], [])
        self.sync_mempools()
        for node in (n0, n1):
            pool = node.getrawmempool()
            assert bumped["txid"] in pool and original not in pool
        entry = n0.getmempoolentry(bumped["txid"])
        fee_vkp = int(Decimal(str(entry["fees"]["base"])) * 100_000_000)
        assert fee_vkp >= 5 * entry["vsize"]

        # Each record names the other: the original its replacement, the replacement what it replaces.
        assert_equal(w0.gettransaction(original)["replaced_by_txid"], bumped["txid"])
        assert_equal(w0.gettransaction(bumped["txid"])["replaces_txid"], original)
        assert "replaces_txid" not in w0.gettransaction(original)
        assert "replaced_by_txid" not in w0.gettransaction(bumped["txid"])

        n0.generatetoaddress(1, w0.getnewaddress())
        self.sync_blocks()
        block = n1.getblock(n1.getbestblockhash())["tx"]
        assert bumped["txid"] in block and original not in block
        assert_equal(w1.getbalance(), 1)
        # A confirmed transaction cannot be bumped again.
        assert_raises_rpc_error(-1, "is already spent", w0.bumpfee, bumped["txid"])

        self.test_errors(n0, w0, address)
        self.test_watch_only(n0, w0, address)

    def test_errors(self, n0, w0, address):
        txid = w0.sendtoaddress(address=address, amount=1, fee_rate=2)
        cases = [
            (-3, "Unexpected key bogus", w0.bumpfee, txid, {"bogus": 1}),
            (-8, "confTarget and conf_target options should not both be set. Use conf_target (confTarget is "
                 "deprecated).", w0.bumpfee, txid, {"confTarget": 1, "conf_target": 1}),
            (-8, "Invalid parameter, output argument cannot be an empty array", w0.bumpfee, txid, {"outputs": []}),
            (-8, "Cannot specify both estimate_mode and fee_rate", w0.psbtbumpfee, txid,
             {"fee_rate": 5, "estimate_mode": "economical"}),
            (-5, None, w0.bumpfee, "00" * 32),
            (-8, "txid must be of length 64", w0.bumpfee, "00"),
        ]
        for code, message, fn, *args in cases:
            assert_raises_rpc_error(code, message, fn, *args)

        n0.createwallet("watch", True)
        assert_raises_rpc_error(-4, "bumpfee is not available with wallets that have private keys disabled. Use "
                                    "psbtbumpfee instead.", n0.wallet_rpc("watch").bumpfee, txid)

        # Option errors are reported before the lock; the lock before the bump.
        n0.createwallet("locked", False, False, "secret")
        locked = n0.wallet_rpc("locked")
        assert_raises_rpc_error(-3, "Unexpected key bogus", locked.bumpfee, txid, {"bogus": 1})
        assert_raises_rpc_error(-13, "Error: Please enter the wallet passphrase with walletpassphrase first.",
                                locked.bumpfee, txid)

    def test_watch_only(self, n0, w0, address):
        """psbtbumpfee on a wallet without keys that watches w0: a replacement to sign elsewhere, records untouched."""
        watcher = self.watch_only_copy(n0, w0, "watcher")
        txid = w0.sendtoaddress(address=address, amount=1, fee_rate=2)
        # The watcher learns of the spend from the pool's notification, after the call returns.
        n0.syncwithvalidationinterfacequeue()
        before = watcher.gettransaction(txid)
        listed = watcher.listtransactions("*", 1000)
        prepared = watcher.psbtbumpfee(txid, {"fee_rate": 6})
        assert_greater_than(prepared["fee"], prepared["origfee"])
        assert_equal(watcher.gettransaction(txid), before)
        assert_equal(watcher.listtransactions("*", 1000), listed)
        assert txid in n0.getrawmempool()
        # The keyed wallet signs it and the replacement enters the pool in the original's place.
        signed = w0.walletprocesspsbt(prepared["psbt"])
        assert_equal(signed["complete"], True)
        replacement = n0.sendrawtransaction(signed["hex"])
        pool = n0.getrawmempool()
        assert replacement in pool and txid not in pool


if __name__ == "__main__":
    WalletBumpFeeTest().main()
