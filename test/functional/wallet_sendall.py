#!/usr/bin/env python3
"""sendall between two regtest nodes: a sweep empties a wallet into the
other node's wallet in one block, paying at least its rate with no change;
shares and fixed payments add up to the inputs less the fee; given inputs
are spent exactly; a version-3 sweep over an unconfirmed parent is held to
the small weight limit; a non-zero locktime keeps the sweep out of the pool
until its height; a wallet without keys hands back a PSBT; a sweep the
pool's cluster limit would refuse is refused before anything is kept."""

from decimal import Decimal

from test_framework.test_framework import QuendalTestFramework
from test_framework.util import assert_equal, assert_greater_than, assert_raises_rpc_error

COIN = 100_000_000


def to_vkp(amount):
    return int(Decimal(str(amount)) * COIN)


class WalletSendAllTest(QuendalTestFramework):
    def set_test_params(self):
        self.num_nodes = 2
        self.extra_args = [["-fallbackfee=0.0002"], ["-fallbackfee=0.0002"]]

    def fund(self, wallet, amounts):
        """Pays each amount to a new address of wallet and confirms it."""
        for amount in amounts:
            self.w0.sendtoaddress(wallet.getnewaddress(), amount)
        self.n0.generatetoaddress(1, self.w0.getnewaddress())
        self.sync_blocks()

    def run_test(self):
        self.n0, self.n1 = self.nodes
        self.w0, self.w1 = self.funded_wallet_pair()

        self.test_sweep()
        self.test_shares_and_inputs()
        self.test_version_three()
        self.test_locktime()
        self.test_watch_only()
        self.test_cluster_limit()

    def test_sweep(self):
        self.n0.createwallet("sweeper")
        sweeper = self.n0.wallet_rpc("sweeper")
        self.fund(sweeper, [1, 2, Decimal("0.5")])
        before = self.w1.getbalance()
        result = sweeper.sendall(recipients=[self.w1.getnewaddress()], fee_rate=10)
        assert_equal(sorted(result), ["complete", "txid"])
        self.sync_mempools()
        entry = self.n1.getmempoolentry(result["txid"])
        fee = to_vkp(entry["fees"]["base"])
        assert fee >= 10 * entry["vsize"], (fee, entry["vsize"])
        tx = self.n0.getrawtransaction(result["txid"], True)
        assert_equal(len(tx["vin"]), 3)
        assert_equal(len(tx["vout"]), 1)
        assert_equal(to_vkp(tx["vout"][0]["value"]), 350_000_000 - fee)

        self.n0.generatetoaddress(1, self.w0.getnewaddress())
        self.sync_blocks()
        assert result["txid"] in self.n1.getblock(self.n1.getbestblockhash())["tx"]
        assert_equal(sweeper.getbalance(), 0)
        assert_equal(to_vkp(self.w1.getbalance() - before), 350_000_000 - fee)

    def test_shares_and_inputs(self):
        self.n0.createwallet("splitter")
        splitter = self.n0.wallet_rpc("splitter")
        self.fund(splitter, [1, 1, 1])
        a, b, c = (self.w1.getnewaddress() for _ in range(3))
        # Given inputs: exactly those two, with one fixed payment and two shares.
        unspent = splitter.listunspent()[:2]
        assert_equal(sum(to_vkp(u["amount"]) for u in unspent), 200_000_000)
        coins = [{"txid": u["txid"], "vout": u["vout"]} for u in unspent]
        result = splitter.sendall([a, {c: Decimal("0.25")}, b], None, "unset", 4,
                                  {"inputs": coins, "add_to_wallet": False})
        assert_equal(sorted(result), ["complete", "hex", "psbt", "txid"])
        tx = self.n0.decoderawtransaction(result["hex"])
        assert_equal(sorted((i["txid"], i["vout"]) for i in tx["vin"]), sorted((c["txid"], c["vout"]) for c in coins))
        values = [to_vkp(o["value"]) for o in tx["vout"]]
        assert_equal(values[1], 25_000_000)
        assert values[0] - values[2] in (0, 1), values
        fee = 200_000_000 - sum(values)
        assert fee >= 4 * tx["vsize"], (fee, tx["vsize"])
        # Nothing was committed: the third output is still the wallet's and the others unspent.
        assert_equal(len(splitter.listunspent()), 3)

        # A fixed amount below the dust threshold, then a sweep that leaves the third input alone.
        assert_raises_rpc_error(-8, f"Specified output amount to {c} is below dust threshold.",
                                splitter.sendall, [a, {c: Decimal("0.00000100")}])
        assert_raises_rpc_error(-8, "Cannot combine send_max with specific inputs.",
                                splitter.sendall, [a], None, "unset", None, {"inputs": coins, "send_max": True})

    def test_version_three(self):
        self.n0.createwallet("trucs")
        trucs = self.n0.wallet_rpc("trucs")
        self.fund(trucs, [Decimal("0.01")] * 30)
        # An unconfirmed version-3 payment to itself.
        one = trucs.listunspent()[0]
        trucs.send(outputs={trucs.getnewaddress(): Decimal("0.005")}, version=3,
                   options={"inputs": [{"txid": one["txid"], "vout": one["vout"]}], "fee_rate": 2})
        target = self.w1.getnewaddress()
        # Over an unconfirmed parent a version-3 child may weigh 4000 at most.
        assert_raises_rpc_error(-4, "Transaction too large.", trucs.sendall, [target], None, "unset", 2,
                                {"version": 3})
        # The confirmed outputs alone fit the version-3 limit of 40000.
        result = trucs.sendall([target], None, "unset", 2, {"version": 3, "minconf": 1, "add_to_wallet": False})
        tx = self.n0.decoderawtransaction(result["hex"])
        assert_equal(tx["version"], 3)
        assert_equal(len(tx["vin"]), 29)
        assert_greater_than(40000, tx["weight"])

    def test_locktime(self):
        self.n0.createwallet("later")
        later = self.n0.wallet_rpc("later")
        self.fund(later, [1])
        height = self.n0.getblockcount() + 3
        result = later.sendall([self.w1.getnewaddress()], None, "unset", 3,
                               {"locktime": height, "replaceable": False, "add_to_wallet": False})
        tx = self.n0.decoderawtransaction(result["hex"])
        assert_equal(tx["locktime"], height)
        assert_equal(tx["vin"][0]["sequence"], 0xFFFFFFFE)
        assert_raises_rpc_error(-26, "non-final", self.n0.sendrawtransaction, result["hex"])
        self.n0.generatetoaddress(height - self.n0.getblockcount(), self.w0.getnewaddress())
        assert_equal(self.n0.sendrawtransaction(result["hex"]), tx["txid"])
        self.sync_mempools()
        self.n0.generatetoaddress(1, self.w0.getnewaddress())
        self.sync_blocks()

    def test_watch_only(self):
        # A wallet without private keys watching the keyed one: a PSBT the keyed wallet completes.
        self.n0.createwallet("keyed")
        keyed = self.n0.wallet_rpc("keyed")
        self.fund(keyed, [1])
        watch = self.watch_only_copy(self.n0, keyed, "watch")
        result = watch.sendall([self.w1.getnewaddress()], None, "unset", 5)
        assert_equal(sorted(result), ["complete", "psbt"])
        assert_equal(result["complete"], False)
        signed = keyed.walletprocesspsbt(result["psbt"])
        assert_equal(signed["complete"], True)
        txid = self.n0.sendrawtransaction(signed["hex"])
        self.sync_mempools()
        assert txid in self.n1.getrawmempool()

    def test_cluster_limit(self):
        # Three coins, each with an unconfirmed child: the sweep would join
        # them into one cluster of four, above the limit of three.
        self.n0.createwallet("crowded")
        crowded = self.n0.wallet_rpc("crowded")
        self.fund(crowded, [1, 1, 1])
        self.restart_node(0, ["-fallbackfee=0.0002", "-limitclustercount=3"])
        self.n0.loadwallet("crowded")
        crowded = self.n0.wallet_rpc("crowded")
        for coin in crowded.listunspent():
            crowded.send(outputs={self.w1.getnewaddress(): Decimal("0.1")},
                         options={"inputs": [{"txid": coin["txid"], "vout": coin["vout"]}], "add_inputs": False})
        balances = crowded.getbalances()["mine"]
        coins = sorted((c["txid"], c["vout"]) for c in crowded.listunspent(0))
        transactions = len(crowded.listtransactions("*", 100))
        mempool = self.n0.getrawmempool()
        assert_raises_rpc_error(-4, "too many unconfirmed transactions in cluster",
                                crowded.sendall, [self.w1.getnewaddress()])
        assert_equal(crowded.getbalances()["mine"], balances)
        assert_equal(sorted((c["txid"], c["vout"]) for c in crowded.listunspent(0)), coins)
        assert_equal(len(crowded.listtransactions("*", 100)), transactions)
        assert_equal(sorted(self.n0.getrawmempool()), sorted(mempool))


if __name__ == "__main__":
    WalletSendAllTest().main()
