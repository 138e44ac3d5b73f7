#!/usr/bin/env python3
"""A UTXO snapshot loaded on a node that already holds blocks beyond its tip.
Each node has connected blocks 1-99 and knows the headers to 120, but not
block 100; before the load it also holds, by state, nothing more, the blocks
up to the base, blocks above the base, or both, the last sent by a peer that
serves every block but 100, as a stalling peer does. Two lines follow the
load on every state, with the regression network's block-index check and
without it. The first restarts: the snapshot chain state takes at once the
blocks it holds above its base, starts again with few and with many blocks
above the base, and a -reindex-chainstate drops it and leaves a node that
starts again and syncs. The second gives the withheld block, restarts, and
offers a heavier chain forking below the base: the snapshot chain keeps its
chain while it is not validated, and takes the heavier one once the history
below the base is validated."""

from concurrent.futures import ThreadPoolExecutor

from feature_assumeutxo import SNAPSHOT_HEIGHT, build_chain, chain_block
from test_framework.authproxy import JSONRPCException
from test_framework.messages import msg_block, msg_headers
from test_framework.p2p import P2PInterface
from test_framework.test_framework import QuendalTestFramework
from test_framework.util import assert_equal

WITHHELD = 100
HEADERS_TIP = 120
FORK_TIP = 140

# The state's name, the heights it holds above block 99, and whether a peer sent them.
STATES = [
    ("nothing above the tip", [], False),
    ("the base block stored", list(range(WITHHELD + 1, SNAPSHOT_HEIGHT + 1)), False),
    ("blocks above the base stored", list(range(SNAPSHOT_HEIGHT + 1, 116)), False),
    ("the base and blocks above it stored", list(range(WITHHELD + 1, HEADERS_TIP + 1)), True),
]
LINES = ("restarts", "withheld block and fork")
CHECKS = ("-checkblockindex=1", "-checkblockindex=0")


class WithholdingPeer(P2PInterface):
    """Serves every block it is asked for but one, as a stalling peer does."""

    def __init__(self, blocks, withheld):
        super().__init__()
        self.by_hash = {block.hash: block for block in blocks if block.hash != withheld.hash}

    def on_getdata(self, message):
        for inv in message.inv:
            block = self.by_hash.get(inv.hash)
            if block is not None:
                self.send_message(msg_block(block))


def has_data(node, block):
    try:
        node.getblock(block.hash_hex, 0)
        return True
    except JSONRPCException:
        return False


def fork_blocks(blocks, count):
    """A chain on block 100 that outgrows the main one; its times differ by a second."""
    prev = blocks[WITHHELD - 1]
    fork = []
    for height in range(WITHHELD + 1, count + 1):
        block = chain_block(prev.hash, height, prev.time + 601)
        fork.append(block)
        prev = block
    return fork


def states_of(node):
    return [(s["blocks"], s["validated"]) for s in node.getchainstates()["chainstates"]]


def contiguous_above_base(stored):
    height = SNAPSHOT_HEIGHT
    while height + 1 in stored:
        height += 1
    return height


class AssumeutxoStoredBlocksTest(QuendalTestFramework):
    def set_test_params(self):
        self.cases = [(state, line, check) for state in STATES for line in LINES for check in CHECKS]
        self.num_nodes = 1 + len(self.cases)
        self.extra_args = [[]] + [[check] for _, _, check in self.cases]

    def submit(self, node, blocks):
        for block in blocks:
            assert node.submitblock(block.serialize().hex()) in (None, "duplicate", "inconclusive")

    def run_test(self):
        source = self.nodes[0]
        self.blocks = build_chain(source, HEADERS_TIP)
        self.fork = fork_blocks(self.blocks, FORK_TIP)
        self.submit(source, self.blocks[:SNAPSHOT_HEIGHT])
        self.snapshot = source.dumptxoutset("utxo.dat", "latest")["path"]

        with ThreadPoolExecutor(max_workers=8) as pool:
            futures = [pool.submit(self.run_case, node, *case) for node, case in zip(self.nodes[1:], self.cases)]
            failures = []
            for case, future in zip(self.cases, futures):
                try:
                    future.result()
                except Exception as e:
                    failures.append(f"{case[0][0]}, {case[1]}, {case[2]}: {e}")
        assert not failures, "\n".join(failures)

    def run_case(self, node, state, line, check):
        name, stored, by_peer = state
        self.log(f"node{node.index}: {name}, {line}, {check}")
        held = [self.blocks[h - 1] for h in stored]
        if by_peer:
            peer = node.add_p2p_connection(WithholdingPeer(self.blocks, self.blocks[WITHHELD - 1]))
            peer.send_message(msg_headers([block.header() for block in self.blocks]))
            self.wait_until(lambda: node.getblockcount() == WITHHELD - 1 and all(has_data(node, b) for b in held),
                            what=f"node{node.index} stored what the peer sent")
        else:
            self.submit(node, self.blocks[:WITHHELD - 1])
            for block in self.blocks:
                node.submitheader(block.header().serialize().hex())
            self.submit(node, held)
        assert_equal(node.getblockcount(), WITHHELD - 1)

        node.loadtxoutset(self.snapshot)
        # The snapshot chain state takes at once the blocks it holds above its base.
        snapshot_tip = contiguous_above_base(stored)
        self.wait_until(lambda: states_of(node) == [(WITHHELD - 1, True), (snapshot_tip, False)],
                        what=f"node{node.index} took its stored blocks")
        if line == "restarts":
            self.restarts(node, snapshot_tip)
        else:
            self.withheld_block_and_fork(node, stored, snapshot_tip)

    def restarts(self, node, snapshot_tip):
        self.restart_node(node.index)
        assert_equal(states_of(node), [(WITHHELD - 1, True), (snapshot_tip, False)])
        # More blocks above the base than the start-up check looks at.
        self.submit(node, self.blocks[SNAPSHOT_HEIGHT:117])
        snapshot_tip = max(snapshot_tip, 117)
        assert_equal(states_of(node), [(WITHHELD - 1, True), (snapshot_tip, False)])
        self.restart_node(node.index)
        assert_equal(states_of(node), [(WITHHELD - 1, True), (snapshot_tip, False)])

        node.stop()
        node.start_and_wait(["-reindex-chainstate"])
        self.wait_until(lambda: states_of(node) == [(WITHHELD - 1, True)], what=f"node{node.index} reindexed")
        self.restart_node(node.index)
        assert_equal(states_of(node), [(WITHHELD - 1, True)])
        self.submit(node, self.blocks[WITHHELD - 1:])
        self.wait_until(lambda: node.getblockcount() == HEADERS_TIP, what=f"node{node.index} synced")
        self.restart_node(node.index)
        assert_equal(node.getblockcount(), HEADERS_TIP)

    def withheld_block_and_fork(self, node, stored, snapshot_tip):
        self.submit(node, [self.blocks[WITHHELD - 1]])
        background_tip = WITHHELD
        while background_tip + 1 in stored and background_tip < SNAPSHOT_HEIGHT:
            background_tip += 1
        if background_tip == SNAPSHOT_HEIGHT:
            self.wait_until(lambda: states_of(node) == [(snapshot_tip, True)],
                            what=f"node{node.index} validated the snapshot")
        else:
            self.wait_until(lambda: states_of(node) == [(background_tip, True), (snapshot_tip, False)],
                            what=f"node{node.index} took the withheld block")
            self.restart_node(node.index)
            assert_equal(states_of(node), [(background_tip, True), (snapshot_tip, False)])

            # Not validated yet, the snapshot chain cannot take a chain that leaves out its base,
            # neither when it arrives nor when the snapshot chain's own tip is invalidated.
            self.submit(node, self.blocks[SNAPSHOT_HEIGHT:112])
            snapshot_tip = max(snapshot_tip, 112)
            self.submit(node, self.fork)
            assert_equal(states_of(node), [(background_tip, True), (snapshot_tip, False)])
            assert_equal(node.getbestblockhash(), self.blocks[snapshot_tip - 1].hash_hex)
            node.invalidateblock(self.blocks[snapshot_tip - 1].hash_hex)
            assert_equal(node.getbestblockhash(), self.blocks[snapshot_tip - 2].hash_hex)
            node.reconsiderblock(self.blocks[snapshot_tip - 1].hash_hex)
            assert_equal(node.getbestblockhash(), self.blocks[snapshot_tip - 1].hash_hex)
            self.restart_node(node.index)
            assert_equal(states_of(node), [(background_tip, True), (snapshot_tip, False)])
            self.submit(node, self.blocks[background_tip:SNAPSHOT_HEIGHT])
            self.wait_until(lambda: [validated for _, validated in states_of(node)] == [True],
                            what=f"node{node.index} validated the snapshot")
        # Validated, the history below the base is the node's own: the heavier chain wins.
        self.submit(node, self.fork)
        self.wait_until(lambda: node.getbestblockhash() == self.fork[-1].hash_hex,
                        what=f"node{node.index} took the heavier chain")
        self.restart_node(node.index)
        assert_equal(node.getbestblockhash(), self.fork[-1].hash_hex)
        self.restart_node(node.index)
        assert_equal(node.getbestblockhash(), self.fork[-1].hash_hex)


if __name__ == "__main__":
    AssumeutxoStoredBlocksTest().main()
