#!/usr/bin/env python3
"""A UTXO snapshot loaded on a node holding the base block and blocks above it,
each case cut or rebuilt in another way: a SIGKILL right after the load, a full
-reindex after the load, and the same on a pruning node. Every node must start
again and, given the withheld block, validate the snapshot and reach the tip,
pass verifychain at every level, and keep the validation across a start
after a block below the base was invalidated."""

from concurrent.futures import ThreadPoolExecutor

from feature_assumeutxo import SNAPSHOT_HEIGHT, build_chain
from test_framework.test_framework import QuendalTestFramework
from test_framework.util import assert_equal

WITHHELD = 100
HEADERS_TIP = 120
STORED_TOP = 115

# The case's name, the node's arguments, and how the node is stopped and started after the load.
CASES = [
    ("SIGKILL after the load", [], "kill", []),
    ("full reindex after the load", [], "stop", ["-reindex"]),
    ("pruning, SIGKILL after the load", ["-prune=1", "-fastprune"], "kill", []),
    ("pruning, full reindex after the load", ["-prune=1", "-fastprune"], "stop", ["-reindex"]),
    ("pruning, restart after the load", ["-prune=1", "-fastprune"], "stop", []),
]


def states_of(node):
    return [(s["blocks"], s["validated"]) for s in node.getchainstates()["chainstates"]]


class AssumeutxoStoredBlocksStopsTest(QuendalTestFramework):
    def set_test_params(self):
        self.num_nodes = 1 + len(CASES)
        self.extra_args = [[]] + [args for _, args, _, _ in CASES]

    def submit(self, node, blocks):
        for block in blocks:
            assert node.submitblock(block.serialize().hex()) in (None, "duplicate", "inconclusive")

    def run_test(self):
        source = self.nodes[0]
        self.blocks = build_chain(source, HEADERS_TIP)
        self.submit(source, self.blocks[:SNAPSHOT_HEIGHT])
        self.snapshot = source.dumptxoutset("utxo.dat", "latest")["path"]
        with ThreadPoolExecutor(max_workers=5) as pool:
            futures = [pool.submit(self.run_case, node, *case) for node, case in zip(self.nodes[1:], CASES)]
            failures = []
            for case, future in zip(CASES, futures):
                try:
                    future.result()
                except Exception as e:
                    failures.append(f"{case[0]}: {e!r}")
        assert not failures, "\n".join(failures)

    def run_case(self, node, name, args, stop, start_args):
        self.log(f"node{node.index}: {name}")
        self.submit(node, self.blocks[:WITHHELD - 1])
        for block in self.blocks:
            node.submitheader(block.header().serialize().hex())
        self.submit(node, self.blocks[WITHHELD:STORED_TOP])
        assert_equal(node.getblockcount(), WITHHELD - 1)
        node.loadtxoutset(self.snapshot)
        if stop == "kill":
            node.kill()
        else:
            self.wait_until(lambda: states_of(node) == [(WITHHELD - 1, True), (STORED_TOP, False)],
                            what=f"node{node.index} took its stored blocks")
            node.stop()
        node.start_and_wait(args + start_args)
        self.wait_until(lambda: node.getblockcount() >= WITHHELD - 1, what=f"node{node.index} started")
        self.log(f"node{node.index}: after start {states_of(node)}")
        self.submit(node, self.blocks)
        self.wait_until(lambda: states_of(node) == [(HEADERS_TIP, True)],
                        what=f"node{node.index} validated and synced")
        for level in range(5):
            assert node.verifychain(level, 0), f"verifychain({level}, 0)"
        # Invalidated below the base before the clean-up, the node stays validated across the start.
        node.invalidateblock(self.blocks[49].hash_hex)
        self.restart_node(node.index, args)
        assert_equal(states_of(node), [(49, True)])
        node.reconsiderblock(self.blocks[49].hash_hex)
        assert_equal(states_of(node), [(HEADERS_TIP, True)])
        self.restart_node(node.index, args)
        assert_equal(states_of(node), [(HEADERS_TIP, True)])


if __name__ == "__main__":
    AssumeutxoStoredBlocksStopsTest().main()
