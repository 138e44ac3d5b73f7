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
chain while it is not validated, and takes the heavier one it holds as soon as
the history below the base is validated.

The other lines end the validation and go on from there, both chain states
still in memory: verifychain passes at every level and depth, a block below
the base and the base itself are invalidated and reconsidered, and a second
load is refused. Then a block below the base, or the base, is invalidated
and the node stops (cleanly, by SIGKILL, or as a SIGKILL between the two
renames of the clean-up, or after them, leaves it): the next start keeps the validation and
cleans up (but first stops, touching nothing, while what stands where the
clean-up moves the old database aside is not such a database), the node follows a heavier chain that leaves the invalidated
block out, and a reconsideration gives the old chain back. Where the
directory the clean-up moved aside is lost too, the history is validated
again up to the invalidated block, and a reconsideration takes both chain
states on, the snapshot's to its tip as the validation ends."""

import os
import shutil
import threading
from concurrent.futures import ThreadPoolExecutor

from feature_assumeutxo import SNAPSHOT_HEIGHT, build_chain, chain_block
from test_framework.authproxy import JSONRPCException
from test_framework.messages import msg_block, msg_headers
from test_framework.p2p import P2PInterface
from test_framework.test_framework import QuendalTestFramework
from test_framework.util import assert_equal, assert_raises_rpc_error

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
# After the validation: the block invalidated (below the base or the base) and how the node stops then.
ENDS = {
    "below the base, stop": (50, "stop"),
    "below the base, SIGKILL": (50, "kill"),
    "the base, stop": (SNAPSHOT_HEIGHT, "stop"),
    "the base, SIGKILL": (SNAPSHOT_HEIGHT, "kill"),
    "below the base, clean-up cut": (50, "cut"),
    "below the base, clean-up cut, something else in the way first": (50, "in the way"),
    "below the base, clean-up cut after its second rename": (50, "cut late"),
    "below the base, clean-up cut, the old directory lost": (50, "lost"),
}
LINES = ("restarts", "withheld block and fork") + tuple(ENDS)
CHECKS = ("-checkblockindex=1", "-checkblockindex=0")
DETOUR_TIP = 130
WORKERS = 12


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


def fork_blocks(blocks, count, on=WITHHELD):
    """A chain on block on (100) that outgrows the main one; its times differ by a second."""
    prev = blocks[on - 1]
    fork = []
    for height in range(on + 1, count + 1):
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
        # More cases than a test has ports for nodes: each worker node runs one case after another.
        self.num_nodes = 1 + WORKERS

    def setup_nodes(self):
        self.add_nodes(self.num_nodes)
        self.nodes[0].start_and_wait()

    def submit(self, node, blocks):
        for block in blocks:
            assert node.submitblock(block.serialize().hex()) in (None, "duplicate", "inconclusive")

    def run_test(self):
        source = self.nodes[0]
        self.blocks = build_chain(source, HEADERS_TIP)
        self.fork = fork_blocks(self.blocks, FORK_TIP)
        # Heavier than the main chain, each leaving out the block of an end: block 50 or the base.
        self.detours = {50: fork_blocks(self.blocks, DETOUR_TIP, on=49), SNAPSHOT_HEIGHT: self.fork}
        self.submit(source, self.blocks[:SNAPSHOT_HEIGHT])
        self.snapshot = source.dumptxoutset("utxo.dat", "latest")["path"]

        queue = iter(enumerate(self.cases))
        queue_lock = threading.Lock()
        failures = []

        def work(node):
            while True:
                with queue_lock:
                    number, case = next(queue, (None, None))
                if case is None:
                    return
                try:
                    self.fresh_start(node, number, case[2])
                    self.run_case(node, *case)
                except Exception as e:
                    failures.append(f"case {number} on node{node.index}: {case[0][0]}, {case[1]}, {case[2]}: {e!r}")
                    node.kill()

        with ThreadPoolExecutor(max_workers=WORKERS) as pool:
            for future in [pool.submit(work, node) for node in self.nodes[1:]]:
                future.result()
        assert not failures, "\n".join(failures)

    def fresh_start(self, node, number, check):
        """Starts node for case number on an empty data directory; the last case's stays beside it,
        named after that case."""
        node.disconnect_p2ps()
        if node.running:
            node.stop()
        if os.path.exists(node.chaindir):
            os.rename(node.chaindir, f"{node.chaindir}.case{node.case}")
        node.case = number
        node.extra_args = [check]
        self.log(f"node{node.index}: case {number}")
        node.start_and_wait()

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
        elif line == "withheld block and fork":
            self.withheld_block_and_fork(node, stored, snapshot_tip)
        else:
            self.validation_end(node, *ENDS[line])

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
            # The heavier chain it held back became the tip as the validation ended, with no other block.
            assert_equal(node.getbestblockhash(), self.fork[-1].hash_hex)
        # Validated, the history below the base is the node's own: the heavier chain wins.
        self.submit(node, self.fork)
        self.wait_until(lambda: node.getbestblockhash() == self.fork[-1].hash_hex,
                        what=f"node{node.index} took the heavier chain")
        self.restart_node(node.index)
        assert_equal(node.getbestblockhash(), self.fork[-1].hash_hex)
        self.restart_node(node.index)
        assert_equal(node.getbestblockhash(), self.fork[-1].hash_hex)

    def assert_tip(self, node, block, validated=True):
        assert_equal(node.getbestblockhash(), block.hash_hex)
        assert_equal(states_of(node), [(node.getblock(block.hash_hex)["height"], validated)])

    def nothing_touched_in_the_way(self, node):
        """Where the clean-up moves the background database aside, what is not such a database (a directory
        of other files, a link, a FIFO, a file) is neither deleted nor renamed: the start stops on it."""
        path = lambda name: os.path.join(node.chaindir, name)
        todelete, aside = path("chainstate_todelete"), path("chainstate_elsewhere")
        os.mkdir(todelete)
        with open(os.path.join(todelete, "notes"), "w", encoding="utf8") as f:
            f.write("not a chain state")
        node.assert_start_raises_init_error(expected_msg="A fatal internal error occurred, see debug.log for "
                                            f"details: Cannot clean up the background chainstate leveldb directory: "
                                            f"'{todelete}' is in the way and holds files other than a chainstate's")
        assert os.path.exists(os.path.join(todelete, "notes"))
        shutil.rmtree(todelete)
        # With the normal directory gone, only the directory a cut clean-up moves aside is taken as one.
        os.rename(path("chainstate"), aside)
        for make in (lambda: os.symlink(aside, todelete), lambda: os.mkfifo(todelete),
                     lambda: open(todelete, "w", encoding="utf8").close(), lambda: os.mkdir(todelete)):
            make()
            node.assert_start_raises_init_error(expected_msg="A fatal internal error occurred, see debug.log for "
                                                "details: Cannot clean up the background chainstate leveldb "
                                                f"directory: '{todelete}' is not the chainstate directory that a "
                                                "cut clean-up moves aside")
            assert os.path.lexists(todelete) and os.path.isdir(path("chainstate_snapshot"))
            assert not os.path.lexists(path("chainstate"))
            os.rmdir(todelete) if os.path.isdir(todelete) and not os.path.islink(todelete) else os.remove(todelete)
        os.rename(aside, path("chainstate"))

    def validation_end(self, node, invalidated, stop):
        self.submit(node, self.blocks)
        self.wait_until(lambda: states_of(node) == [(HEADERS_TIP, True)], what=f"node{node.index} validated")
        top = self.blocks[-1]
        self.assert_tip(node, top)

        # Both chain states in memory: the validated history below the base is checked too.
        for level in range(5):
            for depth in (0, 45, 6):
                assert node.verifychain(level, depth), f"verifychain({level}, {depth})"
        assert_raises_rpc_error(-32603, "Can't activate a snapshot-based chainstate more than once",
                                node.loadtxoutset, self.snapshot)
        for height in (50, SNAPSHOT_HEIGHT):
            node.invalidateblock(self.blocks[height - 1].hash_hex)
            self.assert_tip(node, self.blocks[height - 2])
            assert node.verifychain(4, 0)
            node.reconsiderblock(self.blocks[height - 1].hash_hex)
            self.assert_tip(node, top)
        if stop == "cut":
            # Of two tips of equal work, the one made precious wins, across the base and back.
            twin = self.fork[:HEADERS_TIP - WITHHELD]
            self.submit(node, twin)
            self.assert_tip(node, top)
            node.preciousblock(twin[-1].hash_hex)
            self.assert_tip(node, twin[-1])
            node.preciousblock(top.hash_hex)
            self.assert_tip(node, top)
            # A block more, so that no tie is left for a start to break.
            top = chain_block(top.hash, HEADERS_TIP + 1, top.time + 600)
            self.submit(node, [top])
            self.assert_tip(node, top)

        node.invalidateblock(self.blocks[invalidated - 1].hash_hex)
        below = self.blocks[invalidated - 2]
        self.assert_tip(node, below)
        if stop == "kill":
            node.kill()
        else:
            node.stop()
        if stop == "in the way":
            self.nothing_touched_in_the_way(node)
        if stop in ("cut", "in the way"):
            # What a SIGKILL between the clean-up's renames leaves.
            os.rename(os.path.join(node.chaindir, "chainstate"), os.path.join(node.chaindir, "chainstate_todelete"))
        if stop == "cut late":
            os.rename(os.path.join(node.chaindir, "chainstate"), os.path.join(node.chaindir, "chainstate_todelete"))
            os.rename(os.path.join(node.chaindir, "chainstate_snapshot"), os.path.join(node.chaindir, "chainstate"))
        if stop == "lost":
            shutil.rmtree(os.path.join(node.chaindir, "chainstate"))
        log_start = len(node.debug_log_bytes())
        node.start_and_wait()
        if stop == "lost":
            # The history is validated again up to the invalidated block; reconsidered, the background chain
            # state goes on to the base, and the snapshot's to its tip.
            # (Until its first block, the background chain state has no record to show.)
            node.wait_for_log("[background validation] UpdateTip", start=log_start)
            self.wait_until(lambda: states_of(node) == [(invalidated - 1, True), (invalidated - 1, False)],
                            what=f"node{node.index} validated the history again")
            node.reconsiderblock(self.blocks[invalidated - 1].hash_hex)
            self.assert_tip(node, top)
            self.restart_node(node.index)
            self.assert_tip(node, top)
            assert not os.path.exists(os.path.join(node.chaindir, "chainstate_snapshot"))
            return
        # The validation holds: the clean-up ran, and the node is where one without a snapshot would be.
        self.assert_tip(node, below)
        for leftover in ("chainstate_snapshot", "chainstate_todelete"):
            assert not os.path.exists(os.path.join(node.chaindir, leftover)), leftover
        assert node.verifychain(4, 0)
        assert_raises_rpc_error(-32603, "is part of an invalid chain", node.loadtxoutset, self.snapshot)

        detour = self.detours[invalidated]
        self.submit(node, detour)
        self.assert_tip(node, detour[-1])
        # Reconsidered, the old chain is a candidate again, though lighter.
        node.reconsiderblock(self.blocks[invalidated - 1].hash_hex)
        self.assert_tip(node, detour[-1])
        node.invalidateblock(detour[0].hash_hex)
        self.assert_tip(node, top)
        self.restart_node(node.index)
        self.assert_tip(node, top)
        assert node.verifychain(4, 0)


if __name__ == "__main__":
    AssumeutxoStoredBlocksTest().main()
