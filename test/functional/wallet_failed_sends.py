#!/usr/bin/env python3
"""Wallet calls that commit a new transaction are all or nothing. On a disk
that takes no write, or a wallet file that may not grow (a file size limit on
the node), sendtoaddress, sendmany, send, sendall, importprunedfunds and
bumpfee answer an error and leave the wallet as it was, in memory and in its
file: no transaction, no spent coin, stored locks kept and the locks the call
took released, "used" marks as they were, the change index given back (and
not in the file even when the give-back could not be written), the
original of a bump not marked replaced and nothing sent to the node's pool.
Once the disk has room the same call succeeds. removeprunedfunds on such a
disk removes nothing."""

import os

from test_framework.test_framework import QuendalTestFramework
from test_framework.util import assert_equal, assert_raises_rpc_error, file_size_limit
from wallet_routing import require_wallets

# More outputs than the free pages of the file can take.
OUTPUTS = 600
COMMIT_FAILED = "CommitTransaction: Wallet db error, transaction commit failed"


class WalletFailedSendsTest(QuendalTestFramework):
    def set_test_params(self):
        self.num_nodes = 1
        self.extra_args = [["-fallbackfee=0.0002", "-walletrbf=1"]]

    def run_test(self):
        node = self.nodes[0]
        require_wallets(node)
        # A file size limit set later stands for a full disk.
        node.stop()
        node.start_and_wait(ignore_file_size_signal=True)
        node.createwallet(wallet_name="w", avoid_reuse=True)
        node.createwallet("r")
        self.use("w")
        self.r = node.wallet_rpc("r")
        # Each coin on an address of its own: a spend from an address takes
        # all its coins under avoid_reuse.
        for _ in range(12):
            self.mine(1)
        node.generatetoaddress(100, self.r.getnewaddress())

        self.test_sends(node)
        self.test_change_given_back(node)
        self.test_change_stored_with_records(node)
        self.test_bumpfee(node)
        self.test_pruned_funds(node)

    def use(self, name):
        """The wallet the checks look at."""
        self.name = name
        self.w = self.nodes[0].wallet_rpc(name)

    def mine(self, n):
        self.nodes[0].generatetoaddress(n, self.nodes[0].wallet_rpc("w").getnewaddress())

    def full_disk(self, node, size=0):
        """No file of the node may grow past size bytes meanwhile."""
        return file_size_limit(node.process.pid, size)

    def state(self):
        w = self.w
        def by_outpoint(coins):
            return sorted(coins, key=lambda c: (c["txid"], c["vout"]))
        return {
            "transactions": w.listtransactions("*", 1000, 0, True),
            "balances": w.getbalances()["mine"],
            "unspent": by_outpoint(w.listunspent(0)),
            "locked": by_outpoint(w.listlockunspent()),
            "txcount": w.getwalletinfo()["txcount"],
            "descriptors": w.listdescriptors()["descriptors"],
            "mempool": sorted(self.nodes[0].getrawmempool()),
        }

    def refused_changes_nothing(self, node, call, message=COMMIT_FAILED, size=0):
        """call fails on a full disk, the wallet stays as it was, also after a
        reload, and succeeds once the disk has room; its result."""
        # A full look-ahead: the build needs no top-up, which the disk would refuse.
        self.w.keypoolrefill()
        before = self.state()
        with self.full_disk(node, size):
            assert_raises_rpc_error(None, message, call)
            self.check_unchanged(before, "after the error")
        node.unloadwallet(self.name)
        node.loadwallet(self.name)
        self.check_unchanged(before, "after a reload")
        return call()

    def check_unchanged(self, before, when):
        now = self.state()
        changed = [key for key in before if now[key] != before[key]]
        for key in changed:
            if isinstance(before[key], list):
                self.log(f"{key}: {[x for x in before[key] if x not in now[key]]} -> "
                         f"{[x for x in now[key] if x not in before[key]]}")
            else:
                self.log(f"{key}: {before[key]} -> {now[key]}")
        assert not changed, f"{when}, changed: {changed}"

    def coin(self, amount=50):
        coin = [u for u in self.w.listunspent() if u["amount"] == amount][0]
        return {"txid": coin["txid"], "vout": coin["vout"]}

    def test_sends(self, node):
        self.log("sendtoaddress, send and sendall on a full disk change nothing")
        w, to = self.w, self.r.getnewaddress()
        # A whole coin with the fee taken from it: no change address is needed.
        cases = [
            ("sendtoaddress", lambda: w.sendtoaddress(to, 50, "", "", True)),
            ("sendall", lambda: w.sendall(recipients=[to], options={"inputs": [self.coin()]})),
            ("sendall that locks its coins",
             lambda: w.sendall(recipients=[to], options={"inputs": [self.coin()], "lock_unspents": True})),
        ]
        for name, call in cases:
            self.log(f"  {name}")
            txid = self.refused_changes_nothing(node, call)
            if isinstance(txid, dict):
                txid = txid["txid"]
            assert txid in node.getrawmempool()
            assert_equal(w.gettransaction(txid)["txid"], txid)

        self.mine(1)

    def test_change_given_back(self, node):
        self.log("sendmany and send whose change index is stored but whose transaction is not give the index back")
        w = self.w
        [desc] = [d["desc"] for d in self.r.listdescriptors()["descriptors"]
                  if d["desc"].startswith("wpkh(") and not d["internal"]]
        many = {address: 0.01 for address in node.deriveaddresses(desc, [0, OUTPUTS - 1])}
        wallet_file = os.path.join(node.chaindir, "wallets", "w", "wallet.dat")
        coin = self.coin()
        assert w.lockunspent(False, [coin], True)
        cases = [
            ("sendmany", lambda: w.sendmany("", many)),
            ("send of a locked coin", lambda: w.send(outputs=many, options={"inputs": [coin], "add_inputs": False})),
            ("send that locks the coins it picks", lambda: w.send(outputs=many, options={"lock_unspents": True})),
        ]
        for name, call in cases:
            self.log(f"  {name}")
            internal = [d["next_index"] for d in w.listdescriptors()["descriptors"] if d["active"] and d["internal"]]
            # The change index is rewritten in place; the record of so many
            # outputs needs the file to grow.
            result = self.refused_changes_nothing(node, call, size=os.path.getsize(wallet_file))
            txid = result["txid"] if isinstance(result, dict) else result
            assert_equal(len(w.gettransaction(txid, False, True)["decoded"]["vout"]), OUTPUTS + 1)
            after = [d["next_index"] for d in w.listdescriptors()["descriptors"] if d["active"] and d["internal"]]
            assert_equal(sum(after), sum(internal) + 1)
            self.mine(1)
        # The locks went with the spends.
        assert_equal(w.listlockunspent(), [])

    def test_change_stored_with_records(self, node):
        self.log("sendtoaddress and sendmany with change on a disk that takes no write: "
                 "the change index reaches the file with the transaction or not at all")
        w, to, other = self.w, self.r.getnewaddress(), self.r.getnewaddress()
        cases = [
            ("sendtoaddress", lambda: w.sendtoaddress(to, 1)),
            ("sendmany", lambda: w.sendmany("", {to: 1, other: 2})),
            ("send", lambda: w.send(outputs={to: 1})),
        ]
        for name, call in cases:
            self.log(f"  {name}")
            [internal] = [d for d in w.listdescriptors()["descriptors"]
                          if d["active"] and d["internal"] and d["desc"].startswith("wpkh(")]
            # A change index stored by the build would stay one ahead: its
            # give-back is a write of its own, refused as well.
            result = self.refused_changes_nothing(node, call)
            self.check_change_index(result["txid"] if isinstance(result, dict) else result, internal["next_index"])
        node.unloadwallet("w")
        node.loadwallet("w")
        self.mine(1)

        self.log("a send that returns its transaction unsigned stores the change index it used")
        node.createwallet(wallet_name="watch", disable_private_keys=True)
        watch = node.wallet_rpc("watch")
        public = [{"desc": d["desc"], "active": True, "internal": d["internal"], "range": d["range"],
                   "next_index": d["next_index"], "timestamp": "now"}
                  for d in w.listdescriptors()["descriptors"] if d["active"]]
        assert all(r["success"] for r in watch.importdescriptors(public))
        watch.rescanblockchain()
        sent = watch.send(outputs={to: 1})
        assert not sent["complete"]
        decoded = node.decodepsbt(sent["psbt"])
        [change] = [out["scriptPubKey"]["address"] for out in decoded["tx"]["vout"]
                    if watch.getaddressinfo(out["scriptPubKey"]["address"])["ischange"]]
        node.unloadwallet("watch")
        node.loadwallet("watch")
        assert watch.getrawchangeaddress("bech32") != change

    def test_bumpfee(self, node):
        self.log("bumpfee on a full disk: no new transaction, the original not marked replaced, nothing sent")
        w = self.w
        original = w.sendtoaddress(self.r.getnewaddress(), 1)
        bumped = self.refused_changes_nothing(node, lambda: w.bumpfee(original))["txid"]
        assert_equal(w.gettransaction(original)["replaced_by_txid"], bumped)
        assert_equal(w.gettransaction(bumped)["replaces_txid"], original)
        assert_equal(node.getrawmempool(), [bumped])
        node.unloadwallet("w")
        node.loadwallet("w")
        assert_equal(w.gettransaction(original)["replaced_by_txid"], bumped)
        self.mine(1)

        self.log("bumpfee whose replacement needs a new change address, on a disk that takes no write")
        to = self.r.getnewaddress()
        original = w.sendtoaddress(to, 50, "", "", True)
        [internal] = [d for d in w.listdescriptors()["descriptors"]
                      if d["active"] and d["internal"] and d["desc"].startswith("wpkh(")]
        bumped = self.refused_changes_nothing(node, lambda: w.bumpfee(original, {"outputs": [{to: 40}]}))["txid"]
        self.check_change_index(bumped, internal["next_index"])
        self.mine(1)

    def check_change_index(self, txid, index):
        """The one change output of txid is at index of the change chain."""
        w = self.w
        change = [out["scriptPubKey"]["address"] for out in w.gettransaction(txid, False, True)["decoded"]["vout"]
                  if w.getaddressinfo(out["scriptPubKey"]["address"])["ischange"]]
        assert_equal(len(change), 1)
        path = w.getaddressinfo(change[0])["hdkeypath"]
        assert_equal(int(path.split("/")[-1].rstrip("h'")), index)

    def test_pruned_funds(self, node):
        self.log("removeprunedfunds and importprunedfunds on a full disk change nothing")
        w = self.w
        paid = self.r.sendtoaddress(w.getnewaddress(), 3)
        self.mine(1)
        raw = w.gettransaction(paid)["hex"]
        proof = node.gettxoutproof([paid])
        self.refused_changes_nothing(node, lambda: w.removeprunedfunds(paid),
                                     message="Failure removing transaction")
        assert_raises_rpc_error(-5, "Invalid or non-wallet transaction id", w.gettransaction, paid)
        self.refused_changes_nothing(node, lambda: w.importprunedfunds(raw, proof),
                                     message=f"Error: Could not write transaction {paid} to the wallet")
        assert_equal(w.gettransaction(paid)["amount"], 3)
        node.unloadwallet("w")
        node.loadwallet("w")
        assert_equal(w.gettransaction(paid)["amount"], 3)


if __name__ == "__main__":
    WalletFailedSendsTest().main()
