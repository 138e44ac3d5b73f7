#!/usr/bin/env python3
"""Low-work header pre-synchronisation against a test peer that serves header
chains built here: with a raised -minimumchainwork a chain below it is walked
but nothing of it is stored; a chain that reaches it is fetched a second time
from the start, checked and stored; a second pass that serves another chain
fails its commitments and stores nothing; headers already stored and a noban
peer's headers skip the passes."""

import threading

from test_framework.messages import CBlockHeader, CBlockLocator, msg_getheaders, msg_headers
from test_framework.p2p import P2PInterface
from test_framework.test_framework import QuendalTestFramework, require
from test_framework.util import assert_equal, assert_raises_rpc_error

MAX_HEADERS = 2000
REGTEST_TARGET = 0x7FFFFF << (8 * (0x20 - 3))
# Node 0 needs the work of 4,000 headers above the genesis block, node 1 that
# of 12,000, so that a second pass has dozens of commitments to fail; node 2
# needs 4,000 too but treats local peers as noban.
THRESHOLDS = (4000, 12000, 4000)
EXTRA_ARGS = ([], [], ["-whitelist=noban@127.0.0.1"])


def build_chain(prev_hash, prev_time, count, salt):
    """count solved regtest headers after prev_hash; salt (the merkle root) tells chains apart."""
    headers = []
    for i in range(count):
        header = CBlockHeader(version=4, prev_block=prev_hash, merkle_root=salt, time_=prev_time + 600 * (i + 1))
        while header.hash > REGTEST_TARGET:
            header.nonce += 1
        headers.append(header)
        prev_hash = header.hash
    return headers


class HeadersPeer(P2PInterface):
    """Answers "getheaders" from chain; the restart of the second pass (a
    locator of the genesis hash twice) switches it to second_pass."""

    def __init__(self, genesis, chain, second_pass=None):
        super().__init__()
        self.genesis = genesis
        self.chains = [chain, second_pass or chain]
        self.phase = 0
        self.paused = False
        self.locators = []
        self.lock = threading.Lock()

    def start(self):
        self.send_message(msg_headers(self.chains[0][:MAX_HEADERS]))

    def sync(self):
        """A "getheaders" round trip: the node has handled everything sent before."""
        with self._cv:
            wanted = self.message_count["headers"] + 1
        self.send_message(msg_getheaders(CBlockLocator([self.genesis])))
        self.wait_until(lambda: self.message_count["headers"] >= wanted, what="the node's headers reply")

    def resume(self):
        """Answers the last request, which came while paused."""
        with self.lock:
            self.paused = False
            have = self.locators[-1]
        self.answer(have)

    def on_getheaders(self, message):
        have = message.locator.have
        with self.lock:
            self.locators.append(have)
            if self.paused or have == [self.genesis]:
                # [genesis] is the node's first request; start() sends the first batch itself.
                return
        self.answer(have)

    def answer(self, have):
        with self.lock:
            if have == [self.genesis, self.genesis]:
                self.phase = 1
            chain = self.chains[self.phase]
        heights = {h.hash: i + 1 for i, h in enumerate(chain)}
        heights[self.genesis] = 0
        start = next((heights[h] for h in have if h in heights), None)
        if start is not None:
            self.send_message(msg_headers(chain[start:start + MAX_HEADERS]))


class HeadersPresyncTest(QuendalTestFramework):
    def set_test_params(self):
        self.num_nodes = 3

    def setup_nodes(self):
        self.add_nodes(self.num_nodes)
        for node, headers, extra in zip(self.nodes, THRESHOLDS, EXTRA_ARGS):
            # Regtest headers all carry the same work, that of the genesis block.
            node.start_and_wait(["-debug=net", f"-minimumchainwork={2 * (headers + 1):x}"] + extra)

    def run_test(self):
        node = self.nodes[0]
        info = node.getblockheader(node.getblockhash(0))
        require(int(info["chainwork"], 16) == 2, "regtest headers that are not worth 2 each")
        self.genesis = int(info["hash"], 16)
        self.genesis_time = info["time"]

        self.short_low_work_batch_is_ignored()
        self.low_work_chain_stores_nothing()
        self.empty_headers_end_the_pass()
        self.chain_with_enough_work_is_redownloaded_and_stored()
        self.second_pass_of_another_chain_fails_the_commitments()
        self.noban_peer_skips_the_passes()

    def connect(self, node, chain, second_pass=None):
        peer = node.add_p2p_connection(HeadersPeer(self.genesis, chain, second_pass))
        peer.sync()
        return peer

    def disconnect(self, node):
        """Closes the test peers and waits until the node has dropped them."""
        node.disconnect_p2ps()
        self.wait_until(lambda: node.getpeerinfo() == [], what="the node to drop its test peers")

    def assert_nothing_stored(self, node, chain):
        assert_equal(node.getblockchaininfo()["headers"], 0)
        assert_equal([tip["height"] for tip in node.getchaintips()], [0])
        for header in (chain[0], chain[-1]):
            assert_raises_rpc_error(-5, "Block not found", node.getblockheader, header.hash_hex)

    def short_low_work_batch_is_ignored(self):
        node = self.nodes[0]
        chain = build_chain(self.genesis, self.genesis_time, 500, salt=1)
        with node.assert_debug_log(["Ignoring low-work chain (height=500)"]):
            peer = self.connect(node, chain)
            peer.start()
            peer.sync()
        self.assert_nothing_stored(node, chain)
        self.disconnect(node)

    def low_work_chain_stores_nothing(self):
        node = self.nodes[0]
        chain = build_chain(self.genesis, self.genesis_time, 3000, salt=2)
        with node.assert_debug_log(["incomplete headers message at height=3000 (presync phase)"], timeout=30):
            peer = self.connect(node, chain)
            peer.paused = True
            peer.start()
            # While the pass runs the peer's progress shows; the second batch ends it.
            self.wait_until(lambda: len(peer.locators) > 0 and peer.locators[-1][0] == chain[MAX_HEADERS - 1].hash)
            assert_equal([p["presynced_headers"] for p in node.getpeerinfo()], [MAX_HEADERS])
            self.assert_nothing_stored(node, chain)
            peer.resume()
            peer.sync()
        self.assert_nothing_stored(node, chain)
        assert_equal([p["presynced_headers"] for p in node.getpeerinfo()], [-1])
        self.disconnect(node)

    def empty_headers_end_the_pass(self):
        node = self.nodes[0]
        chain = build_chain(self.genesis, self.genesis_time, 3000, salt=7)
        peer = self.connect(node, chain)
        peer.paused = True
        peer.start()
        self.wait_until(lambda: len(peer.locators) > 0 and peer.locators[-1][0] == chain[MAX_HEADERS - 1].hash)
        assert_equal([p["presynced_headers"] for p in node.getpeerinfo()], [MAX_HEADERS])
        peer.send_message(msg_headers([]))
        peer.sync()
        assert_equal([p["presynced_headers"] for p in node.getpeerinfo()], [-1])
        self.assert_nothing_stored(node, chain)
        self.disconnect(node)

    def chain_with_enough_work_is_redownloaded_and_stored(self):
        node = self.nodes[0]
        chain = build_chain(self.genesis, self.genesis_time, 6000, salt=3)
        expected = ["reached sufficient work at height=4000, redownloading from height=0",
                    "Initial headers sync complete with peer=", "releasing all at height=4000 (redownload phase)"]
        with node.assert_debug_log(expected, timeout=60):
            peer = self.connect(node, chain)
            peer.start()
            self.wait_until(lambda: node.getblockchaininfo()["headers"] == 6000, timeout=120)
        # The request after the last batch may still be on its way.
        self.wait_until(lambda: any(locator[0] == chain[-1].hash for locator in peer.locators))
        # First pass to 4,000, the restart from the genesis block, the second
        # pass to 4,000 and then the ordinary requests on top of the stored chain.
        firsts = [locator[0] for locator in peer.locators if locator != [self.genesis]]
        heights = {h.hash: i + 1 for i, h in enumerate(chain)}
        heights[self.genesis] = 0
        assert_equal([heights[h] for h in firsts][:5], [2000, 0, 2000, 4000, 6000])
        tips = node.getchaintips()
        require({"height": 6000, "hash": chain[-1].hash_hex, "branchlen": 6000, "status": "headers-only"} in tips,
                f"the stored chain is not among the tips: {tips}")
        assert_equal(node.getblockheader(chain[3999].hash_hex)["height"], 4000)

        # Stored headers sent again are known to have the work: no pass starts.
        with node.assert_debug_log(["more getheaders (2000) to end"], ["Initial headers sync started"]):
            peer.send_message(msg_headers(chain[:MAX_HEADERS]))
            peer.sync()
        self.disconnect(node)

    def second_pass_of_another_chain_fails_the_commitments(self):
        node = self.nodes[1]
        threshold = THRESHOLDS[1]
        chain = build_chain(self.genesis, self.genesis_time, threshold, salt=4)
        # The same chain up to height 1,000, then another one that stays just below the work.
        fork = 1000
        other = chain[:fork] + build_chain(chain[fork - 1].hash, chain[fork - 1].time, threshold - 1 - fork, salt=5)
        with node.assert_debug_log(["reached sufficient work at height=12000", "commitment mismatch at height="],
                                   timeout=60):
            peer = self.connect(node, chain, other)
            peer.start()
            self.wait_until(lambda: peer.phase == 1, timeout=60)
        self.assert_nothing_stored(node, chain)
        # A batch that failed may start a pass of the other chain, which ends below the work.
        self.wait_until(lambda: all(p["presynced_headers"] == -1 for p in node.getpeerinfo()), timeout=60)
        peer.sync()
        self.assert_nothing_stored(node, other)
        self.disconnect(node)

    def noban_peer_skips_the_passes(self):
        node = self.nodes[2]
        chain = build_chain(self.genesis, self.genesis_time, 500, salt=6)
        with node.assert_debug_log([], ["Ignoring low-work chain", "Initial headers sync started"]):
            peer = self.connect(node, chain)
            peer.start()
            self.wait_until(lambda: node.getblockchaininfo()["headers"] == 500)
        self.disconnect(node)


if __name__ == "__main__":
    HeadersPresyncTest().main()
