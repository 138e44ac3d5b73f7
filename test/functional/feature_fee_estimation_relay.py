#!/usr/bin/env python3
"""The fee estimator of a node that sees transactions only through relay: two
connected nodes, transactions at ten fee rates sent to one and mined by it in
four blocks; the other node's estimatesmartfee then answers with a rate inside
the range that was paid, and its raw estimate counts the relayed
transactions."""

from decimal import Decimal

from test_framework.hdkeys import GENERATOR_PUBKEY, wif_of
from test_framework.test_framework import QuendalTestFramework
from test_framework.util import assert_equal, segwit_address

OTHER = segwit_address("qdrt", 0, bytes(20))
ROUNDS = 4
PER_ROUND = 10
SPEND_VSIZE = 110  # one P2WPKH input, one P2WPKH output, rounded up


class FeeEstimationRelayTest(QuendalTestFramework):
    def set_test_params(self):
        self.num_nodes = 2

    def setup_nodes(self):
        self.add_nodes(self.num_nodes)
        for node in self.nodes:
            node.start_and_wait(["-debug=estimatefee"])
        self.connect_nodes(1, 0)

    def sign(self, inputs, outputs):
        unsigned = self.nodes[0].createrawtransaction(inputs, outputs)
        signed = self.nodes[0].signrawtransactionwithkey(unsigned, [wif_of(1)])
        assert signed["complete"]
        return signed["hex"]

    def run_test(self):
        sender, watcher = self.nodes
        address = sender.decodescript("21" + GENERATOR_PUBKEY + "ac")["segwit"]["address"]
        count = ROUNDS * PER_ROUND
        # Enough blocks for one mature coinbase per transaction to come.
        hashes = sender.generatetoaddress(100 + count, address)
        self.sync_blocks()
        coinbases = [sender.getblock(h)["tx"][0] for h in hashes[:count]]
        value = sender.getrawtransaction(coinbases[0], 1, hashes[0])["vout"][0]["value"]

        self.log("Each round: ten rates relayed to the watcher, then mined by the sender")
        rates = [5 * (i + 1) for i in range(PER_ROUND)]  # vkp per virtual byte
        for r in range(ROUNDS):
            txids = []
            for i, rate in enumerate(rates):
                fee = Decimal(rate * SPEND_VSIZE) / Decimal(100_000_000)
                raw = self.sign([{"txid": coinbases[r * PER_ROUND + i], "vout": 0}], [{address: value - fee}])
                txids.append(sender.sendrawtransaction(raw))
            self.wait_until(lambda: set(txids) <= set(watcher.getrawmempool()), what="the round in the watcher's pool")
            sender.generatetoaddress(1, OTHER)
            self.sync_blocks()
            assert_equal(watcher.getmempoolinfo()["size"], 0)

        # Estimates reach as far as half the span of blocks the estimator has seen.
        sender.generatetoaddress(2, OTHER)
        self.sync_blocks()
        estimate = watcher.estimatesmartfee(2)
        assert "errors" not in estimate, estimate
        self.log(f"The watcher's estimate for 2 blocks: {estimate['feerate']} per 1000 vbytes")
        low, high = Decimal(rates[0]) / 100_000, Decimal(rates[-1]) / 100_000  # coins per 1000 virtual bytes
        assert low * Decimal("0.9") <= estimate["feerate"] <= high * Decimal("1.1"), estimate
        short = watcher.estimaterawfee(2)["short"]
        assert "feerate" in short, short
        assert short["pass"]["totalconfirmed"] > 0


if __name__ == "__main__":
    FeeEstimationRelayTest().main()
