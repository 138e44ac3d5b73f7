#!/usr/bin/env python3
"""Wallets loaded while the node connects blocks: a wallet loaded with its
blocks still to be connected gives up none of its coinbases and confirms
them once the node has the blocks."""

from test_framework.test_framework import QuendalTestFramework
from test_framework.util import assert_equal

BEHIND_BLOCKS = 20


class WalletLoadSyncingTest(QuendalTestFramework):
    def set_test_params(self):
        self.num_nodes = 2

    def setup_nodes(self):
        super().setup_nodes()
        self.connect_nodes(0, 1)

    def run_test(self):
        node = self.nodes[0]
        node.createwallet("other")
        self.other_address = node.wallet_rpc("other").getnewaddress()
        node.generatetoaddress(2, self.other_address)
        self.test_loaded_behind_the_chain(node)

    def test_loaded_behind_the_chain(self, node):
        self.log("a wallet loaded while its blocks are still to connect keeps its coinbases")
        node.createwallet("behind")
        address = node.wallet_rpc("behind").getnewaddress()
        hashes = node.generatetoaddress(BEHIND_BLOCKS, address)
        coinbases = [node.getblock(h)["tx"][0] for h in hashes]
        node.unloadwallet("behind")
        # The node stands below the wallet's blocks, as one that syncs does.
        node.invalidateblock(hashes[0])
        node.loadwallet("behind")
        w = node.wallet_rpc("behind")
        for txid in coinbases:
            tx = w.gettransaction(txid)
            assert_equal((tx["confirmations"], tx["details"][0]["abandoned"]), (0, False))
        # Given up neither in memory nor in the file.
        node.unloadwallet("behind")
        node.loadwallet("behind")
        assert not any(w.gettransaction(txid)["details"][0]["abandoned"] for txid in coinbases)

        node.reconsiderblock(hashes[0])
        self.wait_until(lambda: w.getwalletinfo()["lastprocessedblock"]["hash"] == hashes[-1])
        for height, txid in enumerate(coinbases):
            tx = w.gettransaction(txid)
            assert_equal((tx["confirmations"], tx["details"][0]["category"]), (BEHIND_BLOCKS - height, "immature"))
        self.sync_blocks()


if __name__ == "__main__":
    WalletLoadSyncingTest().main()
