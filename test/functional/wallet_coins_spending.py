#!/usr/bin/env python3
"""Wallet balances and coins once the wallet spends: its own unconfirmed
change (trusted at minconf 0, not at 1, and pending under
-spendzeroconfchange=0), an abandoned spend and its in-wallet descendant
giving their inputs back, a fee-bumped replacement's outputs left out
without include_unsafe, the ancestry members of a chain of three unconfirmed
transactions, and imported P2SH-P2WSH and P2WSH multisig outputs with the
scripts that spend them."""

import hashlib
from decimal import Decimal

from test_framework.test_framework import QuendalTestFramework
from test_framework.util import OP_TRUE_ADDRESS, assert_equal, assert_raises_rpc_error

COIN = 100_000_000
FALLBACK_FEE = "-fallbackfee=0.0002"


def outpoints(entries):
    return sorted((u["txid"], u["vout"]) for u in entries)


class WalletCoinsSpendingTest(QuendalTestFramework):
    def set_test_params(self):
        self.num_nodes = 2
        self.extra_args = [[FALLBACK_FEE], [FALLBACK_FEE]]

    def setup_nodes(self):
        super().setup_nodes()
        self.connect_nodes(0, 1)

    def restart_wallet_node(self, *args):
        self.restart_node(0, ["-wallet=w", *args])
        self.connect_nodes(0, 1)
        # A transaction sent before the handshake ends is never announced to the peer.
        self.wait_until(lambda: all(p["version"] for n in self.nodes for p in n.getpeerinfo()),
                        what="the handshake")
        self.w = self.nodes[0].wallet_rpc("w")

    def mine(self, count=1):
        self.nodes[0].generatetoaddress(count, OP_TRUE_ADDRESS)
        self.sync_blocks()

    def change_of(self, txid):
        """The one change output of a wallet transaction: (vout, amount)."""
        decoded = self.w.gettransaction(txid, False, True)["decoded"]
        [change] = [o for o in decoded["vout"] if o.get("ischange")]
        return change["n"], change["value"]

    def run_test(self):
        n0, n1 = self.nodes
        n0.createwallet("w")
        n1.createwallet("v")
        self.w = n0.wallet_rpc("w")
        self.v = n1.wallet_rpc("v")
        n0.generatetoaddress(4, self.w.getnewaddress())
        self.mine(100)
        self.test_unconfirmed_change()
        self.test_abandoned_spends()
        self.test_replacement_unsafe()
        self.test_unconfirmed_chain()
        self.test_imported_multisig()

    def test_unconfirmed_change(self):
        self.log("own unconfirmed change: trusted at minconf 0, not at 1; pending under -spendzeroconfchange=0")
        w = self.w
        txid = w.sendtoaddress(self.v.getnewaddress(), 1)
        self.sync_mempools()
        vout, change = self.change_of(txid)
        confirmed = sum(u["amount"] for u in w.listunspent(1))
        assert_equal(w.getbalance("*", 1), confirmed)
        assert_equal(w.getbalance("*", 0), confirmed + change)
        assert_equal(w.getbalances()["mine"]["trusted"], confirmed + change)
        assert_equal(w.getbalances()["mine"]["untrusted_pending"], 0)
        [entry] = w.listunspent(0, 0)
        assert_equal((entry["txid"], entry["vout"], entry["amount"], entry["safe"]), (txid, vout, change, True))

        self.restart_wallet_node("-spendzeroconfchange=0")
        w = self.w
        assert txid in self.nodes[0].getrawmempool()
        mine = w.getbalances()["mine"]
        assert_equal((mine["trusted"], mine["untrusted_pending"]), (confirmed, change))
        assert_equal(w.getbalance("*", 0), confirmed)
        assert_equal([u["safe"] for u in w.listunspent(0, 0)], [False])
        assert_equal(w.listunspent(0, 0, [], False), [])
        self.restart_wallet_node()
        self.mine()

    def test_abandoned_spends(self):
        self.log("an abandoned spend and its in-wallet descendant give their inputs back")
        self.restart_wallet_node("-persistmempool=0", "-walletbroadcast=0")
        w = self.w
        coins_before = outpoints(w.listunspent(0))
        balance_before = w.getbalance("*", 0)
        parent = w.sendtoaddress(self.v.getnewaddress(), 2)
        vout, change = self.change_of(parent)
        child = w.send(outputs={self.v.getnewaddress(): Decimal("0.5")},
                       options={"inputs": [{"txid": parent, "vout": vout}], "add_inputs": False})["txid"]
        assert_equal(self.nodes[0].getrawmempool(), [])
        [spent] = [(i["txid"], i["vout"]) for i in w.gettransaction(parent, False, True)["decoded"]["vin"]]
        assert spent not in outpoints(w.listunspent(0))
        assert (parent, vout) not in outpoints(w.listunspent(0))
        assert w.getbalance("*", 0) < balance_before

        assert_equal(w.abandontransaction(parent), None)
        for txid in (parent, child):
            assert all(d["abandoned"] for d in w.gettransaction(txid)["details"])
        assert_equal(outpoints(w.listunspent(0)), coins_before)
        assert_equal(w.getbalance("*", 0), balance_before)
        assert_equal(w.getbalances()["mine"]["untrusted_pending"], 0)
        # The child was abandoned with its parent; asking again changes nothing.
        assert_equal(w.abandontransaction(child), None)
        assert_equal(outpoints(w.listunspent(0)), coins_before)
        # An output whose spender was abandoned can be locked.
        assert w.lockunspent(False, [{"txid": spent[0], "vout": spent[1]}])
        assert_equal(w.listlockunspent(), [{"txid": spent[0], "vout": spent[1]}])
        assert w.lockunspent(True)
        self.restart_wallet_node()

    def test_replacement_unsafe(self):
        self.log("a fee-bumped replacement's outputs are unsafe; the replaced ones are gone")
        w = self.w
        original = w.sendtoaddress(self.v.getnewaddress(), 1)
        original_vout, _ = self.change_of(original)
        replacement = w.bumpfee(original)["txid"]
        self.sync_mempools()
        replacement_vout, change = self.change_of(replacement)
        unconfirmed = w.listunspent(0, 0)
        assert_equal([(u["txid"], u["vout"], u["amount"], u["safe"]) for u in unconfirmed],
                     [(replacement, replacement_vout, change, False)])
        assert (original, original_vout) not in outpoints(w.listunspent(0))
        assert_equal(w.listunspent(0, 0, [], False), [])
        self.mine()
        [entry] = [u for u in w.listunspent() if u["txid"] == replacement]
        assert_equal((entry["vout"], entry["safe"]), (replacement_vout, True))

    def test_unconfirmed_chain(self):
        self.log("a chain of three unconfirmed transactions: ancestry members 1, 2, 3")
        w = self.w
        n0 = self.nodes[0]
        chain = []
        inputs = []
        for _ in range(3):
            options = {"inputs": inputs, "add_inputs": False} if inputs else {}
            txid = w.send(outputs={w.getnewaddress(): Decimal("0.1")}, options=options)["txid"]
            chain.append(txid)
            vout, _ = self.change_of(txid)
            inputs = [{"txid": txid, "vout": vout}]
        entries = {}
        for u in w.listunspent(0, 0):
            entries.setdefault(u["txid"], []).append(u)
        size = fees = 0
        for depth, txid in enumerate(chain, start=1):
            pool = n0.getmempoolentry(txid)
            size += pool["vsize"]
            fees += int(pool["fees"]["base"] * COIN)
            assert_equal(pool["ancestorcount"], depth)
            # The spent change of the first two is no longer listed; each
            # transaction's unspent outputs carry its ancestry.
            for u in entries[txid]:
                assert_equal((u["ancestorcount"], u["ancestorsize"], u["ancestorfees"]), (depth, size, fees))
                assert isinstance(u["ancestorfees"], int)
        assert_equal(len(entries[chain[0]]), 1)
        assert_equal(len(entries[chain[2]]), 2)
        self.mine()
        assert all("ancestorcount" not in u for u in w.listunspent(1))

    def test_imported_multisig(self):
        self.log("imported P2SH-P2WSH and P2WSH multisig: the scripts listunspent shows")
        n0 = self.nodes[0]
        keys = [self.v.getaddressinfo(self.v.getnewaddress())["pubkey"] for _ in range(2)]
        n0.createwallet(wallet_name="watch", disable_private_keys=True)
        watch = n0.wallet_rpc("watch")
        multi = f"multi(1,{keys[0]},{keys[1]})"
        addresses = {}
        for kind, text in (("sh", f"sh(wsh({multi}))"), ("wsh", f"wsh({multi})")):
            desc = n0.getdescriptorinfo(text)["descriptor"]
            [result] = watch.importdescriptors([{"desc": desc, "timestamp": "now"}])
            assert_equal(result["success"], True)
            [addresses[kind]] = n0.deriveaddresses(desc)
        txid = self.w.sendmany("", {addresses["sh"]: Decimal("0.3"), addresses["wsh"]: Decimal("0.4")})
        self.mine()
        by_address = {u["address"]: u for u in watch.listunspent()}
        sh, wsh = by_address[addresses["sh"]], by_address[addresses["wsh"]]
        assert_equal((sh["txid"], sh["amount"], wsh["txid"], wsh["amount"]), (txid, Decimal("0.3"), txid, Decimal("0.4")))
        # One witness script for both: OP_1 <key> <key> OP_2 OP_CHECKMULTISIG.
        witness_script = "51" + "21" + keys[0] + "21" + keys[1] + "52ae"
        assert_equal(sh["witnessScript"], witness_script)
        assert_equal(wsh["witnessScript"], witness_script)
        assert_equal(sh["redeemScript"], "0020" + hashlib.sha256(bytes.fromhex(witness_script)).hexdigest())
        assert "redeemScript" not in wsh
        assert_equal(wsh["scriptPubKey"], sh["redeemScript"])
        for entry in (sh, wsh):
            assert_equal(entry["solvable"], True)


if __name__ == "__main__":
    WalletCoinsSpendingTest().main()
