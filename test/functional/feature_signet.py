#!/usr/bin/env python3
"""Test the signet block check on a custom signet whose challenge is a key
of the test's own: a block with a valid solution is accepted; one without a
solution is refused over RPC and one with another block's solution over P2P
(the peer is disconnected), with the reason "bad-signet-blksig"; neither
becomes the tip or reaches the block files."""

import hashlib
import os
import struct
import time

from test_framework.hdkeys import GENERATOR_PUBKEY, wif_of
from test_framework.messages import (
    CBlock,
    COutPoint,
    CTransaction,
    CTxIn,
    CTxOut,
    hash256,
    msg_block,
    ser_compact_size,
    ser_string,
    uint256_from_hex,
)
from test_framework.p2p import P2PInterface
from test_framework.test_framework import QuendalTestFramework, require
from test_framework.util import assert_equal

CHALLENGE = bytes.fromhex("21" + GENERATOR_PUBKEY + "ac")  # <key> OP_CHECKSIG; its secret is 1
SIGNET_TAG = bytes.fromhex("ecc7daa2")
WITNESS_TAG = bytes.fromhex("aa21a9ed")
OP_TRUE = b"\x51"


def push(data):
    return (bytes([len(data)]) if len(data) < 0x4c else b"\x4c" + bytes([len(data)])) + data


def commitment_script(solution=None):
    """The witness commitment of a block of one coinbase (its witness root is
    zero), with the tagged solution push when one is given."""
    script = b"\x6a" + push(WITNESS_TAG + hash256(bytes(64)))
    if solution is not None:
        script += push(SIGNET_TAG + solution)
    return script


def coinbase(height, solution=None):
    # The height push, then a byte of our own: a coinbase script needs two at least.
    script_sig = bytes([0x50 + height]) + push(b"\x00")
    return CTransaction(version=2, vin=[CTxIn(COutPoint(0, 0xFFFFFFFF), script_sig, 0xFFFFFFFF)],
                        vout=[CTxOut(50 * 10**8, OP_TRUE), CTxOut(0, commitment_script(solution))],
                        witness=[[bytes(32)]])


def grind(block):
    """Finds a nonce whose block hash meets the block's target (about five
    million tries at the signet's starting target)."""
    exponent, mantissa = block.bits >> 24, block.bits & 0xFFFFFF
    target = (mantissa << (8 * (exponent - 3))).to_bytes(32, "little")[::-1]
    header = block.serialize_header()
    midstate = hashlib.sha256(header[:64])
    tail = header[64:76]
    sha256 = hashlib.sha256
    for nonce in range(1 << 32):
        first = midstate.copy()
        first.update(tail + nonce.to_bytes(4, "little"))
        # Compared big-endian: the hash read as a little-endian number.
        if sha256(first.digest()).digest()[::-1] <= target:
            block.nonce = nonce
            return block
    raise AssertionError("no nonce")


def read_block_files(blocks_dir):
    """The block files' contents with their obfuscation removed."""
    with open(os.path.join(blocks_dir, "xor.dat"), "rb") as f:
        key = f.read()
    contents = b""
    for name in sorted(n for n in os.listdir(blocks_dir) if n.startswith("blk")):
        with open(os.path.join(blocks_dir, name), "rb") as f:
            data = f.read()
        if any(key):
            pad = (key * (len(data) // len(key) + 1))[:len(data)]
            data = (int.from_bytes(data, "little") ^ int.from_bytes(pad, "little")).to_bytes(len(data), "little")
        contents += data
    return contents


class FeatureSignetTest(QuendalTestFramework):
    def set_test_params(self):
        self.num_nodes = 1

    def setup_nodes(self):
        magic = hash256(ser_string(CHALLENGE))[:4]
        node = self.add_node(extra_args=[f"-signetchallenge={CHALLENGE.hex()}"], chain="signet", magic=magic)
        node.start_and_wait()

    def solution_for(self, block):
        """The solution bytes of block: a signature of the challenge key over
        the block without its solution."""
        node = self.nodes[0]
        tagged = CBlock(block, [coinbase(self.height_of(block), b"")])
        signet_root = tagged.calc_merkle_root()
        block_data = (struct.pack("<i", block.version) + block.prev_block.to_bytes(32, "little") +
                      signet_root.to_bytes(32, "little") + struct.pack("<I", block.time))
        to_spend = CTransaction(version=0, vin=[CTxIn(COutPoint(0, 0xFFFFFFFF), b"\x00" + push(block_data), 0)],
                                vout=[CTxOut(0, CHALLENGE)])
        to_sign = CTransaction(version=0, vin=[CTxIn(COutPoint(to_spend.txid, 0), b"", 0)],
                               vout=[CTxOut(0, b"\x6a")])
        signed = node.signrawtransactionwithkey(
            to_sign.serialize().hex(), [wif_of(1)],
            [{"txid": to_spend.txid_hex, "vout": 0, "scriptPubKey": CHALLENGE.hex(), "amount": 0}])
        require(signed["complete"], f"the solution was not signed: {signed}")
        script_sig = CTransaction.from_bytes(bytes.fromhex(signed["hex"])).vin[0].script_sig
        return ser_string(script_sig) + ser_compact_size(0)

    def height_of(self, block):
        return self.nodes[0].getblockheader(f"{block.prev_block:064x}")["height"] + 1

    def new_block(self, prev_hash, solution):
        """A block on prev_hash; solution: None for none, "own" for its own, or bytes."""
        block = CBlock()
        block.version = 0x20000000
        block.prev_block = uint256_from_hex(prev_hash)
        block.time = int(time.time())
        block.bits = int(self.nodes[0].getblockheader(prev_hash)["bits"], 16)
        if solution == "own":
            solution = self.solution_for(block)
        block.vtx = [coinbase(self.height_of(block), solution)]
        block.merkle_root = block.calc_merkle_root()
        return grind(block)

    def run_test(self):
        node = self.nodes[0]
        genesis = node.getbestblockhash()

        good = self.new_block(genesis, "own")
        assert_equal(node.submitblock(good.serialize().hex()), None)
        assert_equal(node.getbestblockhash(), good.hash_hex)

        unsigned = self.new_block(good.hash_hex, None)
        assert_equal(node.submitblock(unsigned.serialize().hex()), "bad-signet-blksig")
        assert_equal(node.getbestblockhash(), good.hash_hex)

        # A solution that is valid, but for another block.
        foreign = self.new_block(good.hash_hex, self.solution_for(good))
        peer = node.add_p2p_connection(P2PInterface())
        with node.assert_debug_log(["bad-signet-blksig"]):
            peer.send_message(msg_block(foreign))
            peer.wait_for_disconnect()
        assert_equal(node.getbestblockhash(), good.hash_hex)
        assert_equal(node.getblockcount(), 1)

        node.stop()
        stored = read_block_files(os.path.join(node.chaindir, "blocks"))
        require(good.serialize_header() in stored, "the accepted block is not in the block files")
        for refused in (unsigned, foreign):
            require(refused.serialize_header() not in stored, f"refused block {refused.hash_hex} was stored")


if __name__ == "__main__":
    FeatureSignetTest().main()
