#!/usr/bin/env python3
"""UTXO snapshots between processes. The regression-test network lists one
snapshot block, at height 110 of the chain of coinbase-only blocks that pay an
anyone-can-spend output 600 seconds apart; the test builds that chain itself.
node0 writes the snapshot with dumptxoutset; node1, knowing only the headers,
loads it with loadtxoutset and serves the snapshot's tip at once. Restarts
before any block arrived and halfway through the background validation keep
both chain states where they were, and a crash keeps what was written; once
connected, node1 validates the rest of the history, and the next start leaves
the one, validated chain state. A snapshot of another height, or one whose
coins do not match the listed hash, is refused with the loader's message and
leaves nothing behind. A node killed just as it activates a snapshot comes
back with the snapshot in use or without any trace of it."""

import os
import signal

from test_framework.messages import COutPoint, CBlock, CBlockHeader, CTransaction, CTxIn, CTxOut, hash256
from test_framework.test_framework import QuendalTestFramework
from test_framework.util import assert_equal, assert_raises_rpc_error

SNAPSHOT_HEIGHT = 110
SNAPSHOT_UTXO_HASH = "b3ccd82229f5d6bcaae799083347f24207adbe91a4aae583d8ed79e6f678a3b9"
SNAPSHOT_BLOCK_HASH = "382257b065d294dc7488d61874fd342053dd1ec28a3c050cebf3683d6838bf7e"
FINAL_HEIGHT = 120
TARGET = 0x7FFFFF << (8 * (0x20 - 3))
COMMITMENT_PREFIX = bytes.fromhex("6a24aa21a9ed")


def height_push(height):
    """The script push of a block height (small numbers as their opcodes)."""
    if 1 <= height <= 16:
        return bytes([0x50 + height])
    number = height.to_bytes((height.bit_length() + 8) // 8, "little")
    return bytes([len(number)]) + number


def chain_block(prev, height, time_):
    """A block of the listed chain: a coinbase of the whole subsidy to OP_TRUE,
    an extra push in its script, and the witness commitment of an otherwise
    empty block; the smallest nonce that meets the target."""
    subsidy = (50 * 100_000_000) >> (height // 150)
    commitment = hash256(bytes(32) + bytes(32))
    coinbase = CTransaction(vin=[CTxIn(COutPoint(), height_push(height) + b"\x02\x51\x51")],
                            vout=[CTxOut(subsidy, b"\x51"), CTxOut(0, COMMITMENT_PREFIX + commitment)],
                            witness=[[bytes(32)]])
    block = CBlock(CBlockHeader(4, prev, 0, time_), [coinbase])
    block.merkle_root = block.calc_merkle_root()
    while block.hash > TARGET:
        block.nonce += 1
    return block


def build_chain(node, count):
    """count blocks on node's genesis, ten minutes apart."""
    genesis = node.getblockheader(node.getblockhash(0))
    prev, prev_time = int(genesis["hash"], 16), genesis["time"]
    blocks = []
    for height in range(1, count + 1):
        block = chain_block(prev, height, prev_time + 600)
        blocks.append(block)
        prev, prev_time = block.hash, block.time
    return blocks


def submit_to_snapshot(node, blocks):
    """Gives node the chain's blocks up to the snapshot's base."""
    for block in blocks[:SNAPSHOT_HEIGHT]:
        assert_equal(node.submitblock(block.serialize().hex()), None)
    assert_equal(node.getbestblockhash(), SNAPSHOT_BLOCK_HASH)


class AssumeutxoTest(QuendalTestFramework):
    def set_test_params(self):
        self.num_nodes = 3

    def run_test(self):
        node0, node1, node2 = self.nodes
        blocks = build_chain(node0, FINAL_HEIGHT)
        submit_to_snapshot(node0, blocks)

        self.log("dumptxoutset at the listed block gives the listed hash")
        dump = node0.dumptxoutset("utxo.dat", "latest")
        assert_equal(dump["base_hash"], SNAPSHOT_BLOCK_HASH)
        assert_equal(dump["base_height"], SNAPSHOT_HEIGHT)
        assert_equal(dump["txoutset_hash"], SNAPSHOT_UTXO_HASH)
        assert_equal(dump["coins_written"], SNAPSHOT_HEIGHT)
        for block in blocks[SNAPSHOT_HEIGHT:]:
            assert_equal(node0.submitblock(block.serialize().hex()), None)
        assert_equal(node0.getblockcount(), FINAL_HEIGHT)
        rolled_back = node0.dumptxoutset(path="utxo100.dat", rollback=100)
        assert_equal(rolled_back["base_height"], 100)
        # The rewind is undone: the whole chain is valid and active again, the network back on.
        assert_equal(node0.getblockcount(), FINAL_HEIGHT)
        assert_equal([(t["height"], t["status"]) for t in node0.getchaintips()], [(FINAL_HEIGHT, "active")])
        assert node0.getnetworkinfo()["networkactive"]

        self.log("A node whose chain is already past the snapshot refuses it")
        assert_raises_rpc_error(-32603, "Unable to load UTXO snapshot: Population failed: Work does not exceed active "
                                "chainstate", node0.loadtxoutset, dump["path"])
        assert_equal(len(node0.getchainstates()["chainstates"]), 1)
        assert not os.path.exists(os.path.join(node0.chaindir, "chainstate_snapshot"))
        assert_equal(node0.getblockcount(), FINAL_HEIGHT)

        self.log("node1 needs the base block's header first")
        assert_raises_rpc_error(-32603, f"The base block header ({SNAPSHOT_BLOCK_HASH}) must appear in the headers "
                                "chain", node1.loadtxoutset, dump["path"])
        for block in blocks:
            node1.submitheader(block.header().serialize().hex())
        assert_equal(node1.getblockcount(), 0)

        self.log("A snapshot whose block the parameters do not list is refused")
        assert_raises_rpc_error(-32603, "Unable to load UTXO snapshot: assumeutxo block hash in snapshot metadata not "
                                f"recognized (hash: {rolled_back['base_hash']}). The following snapshot heights are "
                                "available: 110, 200, 299", node1.loadtxoutset, rolled_back["path"])

        self.log("A snapshot of the listed block whose coins do not hash to the listed value is refused")
        with open(dump["path"], "rb") as f:
            content = f.read()
        assert_equal(content[-2:], b"\x07\x51")  # the last coin's script: OP_TRUE
        spoiled = os.path.join(node1.datadir, "spoiled.dat")
        with open(spoiled, "wb") as f:
            f.write(content[:-1] + b"\x52")
        assert_raises_rpc_error(-32603, "Unable to load UTXO snapshot: Population failed: Bad snapshot content hash: "
                                f"expected {SNAPSHOT_UTXO_HASH}, got ", node1.loadtxoutset, spoiled)
        assert_equal(len(node1.getchainstates()["chainstates"]), 1)
        assert not os.path.exists(os.path.join(node1.chaindir, "chainstate_snapshot"))

        self.log("A kill just as the snapshot is activated leaves it in use, or no trace of it")
        for block in blocks:
            node2.submitheader(block.header().serialize().hex())
        node2_snapshot_dir = os.path.join(node2.chaindir, "chainstate_snapshot")
        # The moment after the activation is short: it is tried more than once.
        for _ in range(3):
            start = len(node2.debug_log_bytes())
            call = node2.call_in_background("loadtxoutset", dump["path"])
            node2.wait_for_log("successfully activated snapshot", start=start, sig=signal.SIGKILL)
            node2.wait_until_stopped(expected_status=-signal.SIGKILL)
            call.join()
            node2.start_and_wait()
            states = [(s["blocks"], s.get("snapshot_blockhash")) for s in node2.getchainstates()["chainstates"]]
            if len(states) == 2:
                assert_equal(states, [(0, None), (SNAPSHOT_HEIGHT, SNAPSHOT_BLOCK_HASH)])
                assert_equal(node2.gettxoutsetinfo()["hash_serialized_3"], SNAPSHOT_UTXO_HASH)
            else:
                assert_equal(states, [(0, None)])
                assert not os.path.exists(node2_snapshot_dir)
            # Without its base blockhash file, the file a load writes last,
            # the directory is what a kill during the load leaves: the next
            # start removes it, ready for the next round.
            node2.stop()
            base_file = os.path.join(node2_snapshot_dir, "base_blockhash")
            if os.path.exists(base_file):
                os.remove(base_file)
            node2.start_and_wait()
            assert_equal(len(node2.getchainstates()["chainstates"]), 1)
            assert not os.path.exists(node2_snapshot_dir)

        self.log("The listed snapshot loads into a second chain state")
        loaded = node1.loadtxoutset(dump["path"])
        assert_equal(loaded["base_height"], SNAPSHOT_HEIGHT)
        assert_equal(loaded["tip_hash"], SNAPSHOT_BLOCK_HASH)
        assert_equal(loaded["coins_loaded"], SNAPSHOT_HEIGHT)
        assert_equal(node1.getbestblockhash(), SNAPSHOT_BLOCK_HASH)
        states = node1.getchainstates()["chainstates"]
        assert_equal([(s["blocks"], s.get("snapshot_blockhash"), s["validated"]) for s in states],
                     [(0, None, True), (SNAPSHOT_HEIGHT, SNAPSHOT_BLOCK_HASH, False)])
        assert_raises_rpc_error(-32603, "Can't activate a snapshot-based chainstate more than once",
                                node1.loadtxoutset, dump["path"])
        assert_equal(node1.gettxoutsetinfo()["txouts"], SNAPSHOT_HEIGHT)
        snapshot_dir = os.path.join(node1.chaindir, "chainstate_snapshot")
        assert os.path.isfile(os.path.join(snapshot_dir, "base_blockhash"))

        self.log("A crash, then a restart, before any block arrived: both chain states come back")
        for restart in (lambda: (node1.kill(), node1.start_and_wait()), lambda: self.restart_node(1)):
            restart()
            states = node1.getchainstates()["chainstates"]
            assert_equal([(s["blocks"], s.get("snapshot_blockhash"), s["validated"]) for s in states],
                         [(0, None, True), (SNAPSHOT_HEIGHT, SNAPSHOT_BLOCK_HASH, False)])
            assert_equal(node1.getbestblockhash(), SNAPSHOT_BLOCK_HASH)

        self.log("Blocks above the base go to the snapshot chain state, those below to the background one")
        for block in blocks[SNAPSHOT_HEIGHT:] + blocks[:50]:
            assert_equal(node1.submitblock(block.serialize().hex()), None)
        expected = [(50, None, True), (FINAL_HEIGHT, SNAPSHOT_BLOCK_HASH, False)]
        self.wait_until(lambda: [(s["blocks"], s.get("snapshot_blockhash"), s["validated"])
                                 for s in node1.getchainstates()["chainstates"]] == expected,
                        what="both chain states advanced")
        self.log("A restart in the middle of the background validation resumes it where it was")
        self.restart_node(1)
        assert_equal([(s["blocks"], s.get("snapshot_blockhash"), s["validated"])
                      for s in node1.getchainstates()["chainstates"]], expected)
        assert_equal(node1.getbestblockhash(), node0.getbestblockhash())

        self.log("After a crash both chain states come back, at least where they were last written")
        for block in blocks[50:80]:
            assert_equal(node1.submitblock(block.serialize().hex()), None)
        node1.kill()
        node1.start_and_wait()
        background, snapshot = node1.getchainstates()["chainstates"]
        assert 50 <= background["blocks"] <= 80, background
        assert_equal((snapshot["blocks"], snapshot["snapshot_blockhash"]), (FINAL_HEIGHT, SNAPSHOT_BLOCK_HASH))
        assert_equal(node1.getbestblockhash(), node0.getbestblockhash())

        self.log("Connected, node1 validates the rest of the history below the snapshot")
        self.connect_nodes(1, 0)
        self.sync_blocks([node0, node1])
        self.wait_until(lambda: [s["validated"] for s in node1.getchainstates()["chainstates"]] == [True],
                        what="the snapshot validated in the background")
        assert_equal(node1.getchainstates()["chainstates"][0]["blocks"], FINAL_HEIGHT)
        assert_equal(node1.gettxoutsetinfo()["hash_serialized_3"], node0.gettxoutsetinfo()["hash_serialized_3"])

        self.log("The next start retires the snapshot chain state")
        self.restart_node(1)
        states = node1.getchainstates()["chainstates"]
        assert_equal(len(states), 1)
        assert_equal((states[0]["blocks"], states[0]["validated"]), (FINAL_HEIGHT, True))
        assert "snapshot_blockhash" not in states[0]
        assert not os.path.exists(snapshot_dir)
        assert_equal(node1.getblock(blocks[50].hash_hex)["height"], 51)
        assert_equal(node1.gettxoutsetinfo()["hash_serialized_3"], node0.gettxoutsetinfo()["hash_serialized_3"])


if __name__ == "__main__":
    AssumeutxoTest().main()
