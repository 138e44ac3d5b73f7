#!/usr/bin/env python3
"""Wallets loaded while the node connects blocks: a wallet loaded with its
blocks still to be connected gives up none of its coinbases and confirms
them once the node has the blocks; after invalidateblock, a wallet loaded
at the time and a copy loaded afterwards give up the same coinbases, and
confirm them again once the blocks are back; and a load whose catch-up scan takes a
few seconds holds up nobody: a block mined on another connection, a block
from a peer, another wallet's balance and another wallet's unload answer
while it runs, and the loading wallet ends up with every block, each once;
a restore on a node that syncs ends with the synced node's balance; a stop
during a restore's scan ends the node cleanly."""

import os

import time

from test_framework.test_framework import QuendalTestFramework
from test_framework.util import assert_equal

# Each block pays the loading wallet, so that its scan writes a record per block.
SCAN_BLOCKS = 4000
BEHIND_BLOCKS = 20


class WalletLoadSyncingTest(QuendalTestFramework):
    def set_test_params(self):
        # The third syncs from the first only later.
        self.num_nodes = 3

    def setup_nodes(self):
        super().setup_nodes()
        self.connect_nodes(0, 1)

    def run_test(self):
        node = self.nodes[0]
        node.createwallet("other")
        self.other_address = node.wallet_rpc("other").getnewaddress()
        node.generatetoaddress(2, self.other_address)
        self.test_loaded_behind_the_chain(node)
        self.test_load_beside_other_work(node)
        self.test_restore_during_sync(node)
        self.test_stop_during_restore(node)

    def test_loaded_behind_the_chain(self, node):
        self.log("a wallet restored while its blocks are still to connect keeps its coinbases")
        fresh = self.nodes[2]
        node.createwallet("behind")
        live = node.wallet_rpc("behind")
        address = live.getnewaddress()
        hashes = node.generatetoaddress(BEHIND_BLOCKS, address)
        coinbases = [node.getblock(h)["tx"][0] for h in hashes]
        backup = os.path.join(self.tmpdir, "behind.bak")
        live.backupwallet(backup)
        # The fresh node has the headers only, as one that syncs does.
        chain = [node.getblockhash(height) for height in range(1, node.getblockcount() + 1)]
        for h in chain:
            fresh.submitheader(node.getblockheader(h, False))
        fresh.restorewallet("behind", backup)
        w = fresh.wallet_rpc("behind")
        for txid in coinbases:
            tx = w.gettransaction(txid)
            assert_equal((tx["confirmations"], tx["details"][0]["abandoned"]), (0, False))
        # Given up neither in memory nor in the file.
        fresh.unloadwallet("behind")
        fresh.loadwallet("behind")
        assert not any(w.gettransaction(txid)["details"][0]["abandoned"] for txid in coinbases)
        for h in chain:
            fresh.submitblock(node.getblock(h, 0))
        self.check_confirmed(w, coinbases, hashes[-1])

        self.log("after invalidateblock, a wallet loaded then and a copy loaded later give up the same coinbases")
        # Blocks marked invalid are not still to come.
        node.invalidateblock(hashes[0])
        node.restorewallet("behind_copy", backup)
        copy = node.wallet_rpc("behind_copy")

        def abandoned(wallet):
            return [wallet.gettransaction(txid)["details"][0]["abandoned"] for txid in coinbases]

        for name in ("behind", "behind_copy", "behind", "behind_copy"):
            wallet = node.wallet_rpc(name)
            assert_equal((name, abandoned(wallet)), (name, [True] * BEHIND_BLOCKS))
            # As the next load gives them.
            node.unloadwallet(name)
            node.loadwallet(name)
        node.reconsiderblock(hashes[0])
        for wallet in (live, copy):
            self.check_confirmed(wallet, coinbases, hashes[-1])
        node.unloadwallet("behind_copy")
        self.sync_blocks(self.nodes[:2])

    def check_confirmed(self, wallet, coinbases, tip):
        """Once the wallet is at tip, each coinbase of the blocks up to it is confirmed and none given up."""
        self.wait_until(lambda: wallet.getwalletinfo()["lastprocessedblock"]["hash"] == tip)
        for height, txid in enumerate(coinbases):
            tx = wallet.gettransaction(txid)
            assert_equal((tx["confirmations"], tx["details"][0]["category"], tx["details"][0]["abandoned"]),
                         (BEHIND_BLOCKS - height, "immature", False))

    def test_load_beside_other_work(self, node):
        self.log("a long load holds up neither the node, its peers nor the other wallets")
        peer = self.nodes[1]
        node.createwallet("victim")
        node.createwallet("spare")
        victim_address = node.wallet_rpc("victim").getnewaddress()
        self.backup = os.path.join(self.tmpdir, "victim.bak")
        node.wallet_rpc("victim").backupwallet(self.backup)
        node.unloadwallet("victim")
        node.generatetoaddress(SCAN_BLOCKS, victim_address)
        self.sync_blocks(self.nodes[:2])

        log_start = len(node.debug_log_bytes())
        load = node.call_in_background("loadwallet", "victim")
        node.wait_for_log("[victim] Rescan started", start=log_start)
        started = time.monotonic()
        timings = {}

        def timed(name, call):
            began = time.monotonic()
            result = call()
            timings[name] = time.monotonic() - began
            return result

        [local_block] = timed("generatetoaddress", lambda: node.generatetoaddress(1, victim_address))
        # Mined on the same parent before the relay, the peer's block would be
        # this one again, same time, same coinbase: it is built on top instead.
        peer.submitblock(node.getblock(local_block, 0))
        [peer_block] = peer.generatetoaddress(1, victim_address)
        assert_equal(peer.getblockheader(peer_block)["previousblockhash"], local_block)

        def peer_block_arrives():
            deadline = time.monotonic() + 60
            while node.getbestblockhash() != peer_block:
                assert time.monotonic() < deadline, "the peer's block did not arrive"
                time.sleep(0.001)

        timed("peer block", peer_block_arrives)
        # After a block: the other wallet must have seen it before it answers.
        timed("getbalance", lambda: node.wallet_rpc("other").getbalance())
        timed("unloadwallet", lambda: node.unloadwallet("spare"))
        # Each answered while the load still ran.
        still_loading = load.thread.is_alive()
        load.join()
        self.log(f"load {time.monotonic() - started:.2f} s; during it: " +
                 ", ".join(f"{name} {seconds:.3f} s" for name, seconds in timings.items()))
        assert still_loading, "the calls waited for the load"
        assert load.error is None, load.error
        assert_equal(load.answer["name"], "victim")

        # Every block reached the wallet once: the scanned ones, and the two
        # connected during the scan.
        victim = node.wallet_rpc("victim")
        info = victim.getwalletinfo()
        assert_equal(info["lastprocessedblock"]["hash"], node.getbestblockhash())
        assert_equal(info["txcount"], SCAN_BLOCKS + 2)
        listed = victim.listtransactions("*", SCAN_BLOCKS + 10)
        assert_equal(len({t["txid"] for t in listed}), SCAN_BLOCKS + 2)
        node.loadwallet("spare")

    def test_restore_during_sync(self, node):
        self.log("a wallet restored while the node syncs ends with the synced node's balance")
        fresh = self.nodes[2]
        victim = node.wallet_rpc("victim")
        backup = os.path.join(self.tmpdir, "victim_at_tip.bak")
        victim.backupwallet(backup)
        self.connect_nodes(2, 0)
        self.wait_until(lambda: fresh.getblockcount() >= 300)
        fresh.restorewallet("restored", backup)
        self.sync_blocks()
        restored = fresh.wallet_rpc("restored")
        self.wait_until(lambda: restored.getwalletinfo()["lastprocessedblock"]["hash"] == node.getbestblockhash())
        assert_equal(restored.getbalances(), victim.getbalances())
        listed = restored.listtransactions("*", SCAN_BLOCKS + 10)
        assert_equal((len(listed), [t["txid"] for t in listed if t["category"] == "orphan"]), (SCAN_BLOCKS + 2, []))

    def test_stop_during_restore(self, node):
        self.log("a stop during a restore's scan ends the node cleanly")
        log_start = len(node.debug_log_bytes())
        restore = node.call_in_background("restorewallet", "restored", self.backup)
        node.wait_for_log("[restored] Rescan started", start=log_start)
        node.stop()
        restore.join()
        assert restore.answer is None
        node.start_and_wait()
        assert "restored" not in node.listwallets()


if __name__ == "__main__":
    WalletLoadSyncingTest().main()
