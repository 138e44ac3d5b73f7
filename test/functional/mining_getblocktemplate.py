#!/usr/bin/env python3
"""Test getblocktemplate with an external miner: a block built from the
template (coinbase, merkle root, witness commitment, nonce grinding) is
accepted by submitblock and then reported as a duplicate; proposals get
their verdicts; a long poll returns once a new block arrives; the template's time follows
mock time."""

import hashlib
import struct
import threading

from test_framework.test_framework import QuendalTestFramework
from test_framework.util import assert_equal, assert_raises_rpc_error, read_cookie, segwit_address

RULES = {"rules": ["segwit"]}


def sha256d(data):
    return hashlib.sha256(hashlib.sha256(data).digest()).digest()


def compact_size(n):
    if n < 0xfd:
        return bytes([n])
    if n <= 0xffff:
        return b"\xfd" + struct.pack("<H", n)
    return b"\xfe" + struct.pack("<I", n)


def push(data):
    assert len(data) < 0x4c
    return bytes([len(data)]) + data


def height_push(height):
    """The height as the coinbase script must begin with it."""
    if 1 <= height <= 16:
        return bytes([0x50 + height])
    data = height.to_bytes((height.bit_length() + 8) // 8, "little")
    return push(data)


def coinbase_tx(height, value, commitment_hex, extra_nonce):
    """(serialised with witness, txid) of a coinbase paying value to OP_TRUE."""
    script_sig = height_push(height) + push(struct.pack("<I", extra_nonce))
    vin = b"\x00" * 32 + b"\xff\xff\xff\xff" + compact_size(len(script_sig)) + script_sig + b"\xff\xff\xff\xff"
    outputs = [(value, b"\x51")]
    if commitment_hex:
        outputs.append((0, bytes.fromhex(commitment_hex)))
    vout = b"".join(struct.pack("<q", v) + compact_size(len(s)) + s for v, s in outputs)
    body = compact_size(1) + vin + compact_size(len(outputs)) + vout
    version, locktime = struct.pack("<i", 2), struct.pack("<I", 0)
    txid = sha256d(version + body + locktime)
    if not commitment_hex:
        return version + body + locktime, txid
    # The witness reserved value: one item of 32 zero bytes.
    witness = compact_size(1) + compact_size(32) + b"\x00" * 32
    return version + b"\x00\x01" + body + witness + locktime, txid


def merkle_root(hashes):
    level = list(hashes)
    while len(level) > 1:
        if len(level) % 2:
            level.append(level[-1])
        level = [sha256d(level[i] + level[i + 1]) for i in range(0, len(level), 2)]
    return level[0]


def build_block(tmpl, extra_nonce=0, bad_merkle=False):
    """The hex of a block from tmpl, ground until it meets the target."""
    coinbase, coinbase_txid = coinbase_tx(tmpl["height"], tmpl["coinbasevalue"],
                                          tmpl.get("default_witness_commitment"), extra_nonce)
    txs = [bytes.fromhex(t["data"]) for t in tmpl["transactions"]]
    txids = [coinbase_txid] + [bytes.fromhex(t["txid"])[::-1] for t in tmpl["transactions"]]
    root = merkle_root(txids)
    if bad_merkle:
        root = bytes(32)
    target = int(tmpl["target"], 16)
    prefix = (struct.pack("<i", tmpl["version"]) + bytes.fromhex(tmpl["previousblockhash"])[::-1] + root +
              struct.pack("<I", tmpl["curtime"]) + struct.pack("<I", int(tmpl["bits"], 16)))
    for nonce in range(1 << 32):
        header = prefix + struct.pack("<I", nonce)
        block_hash = sha256d(header)
        if int.from_bytes(block_hash, "little") <= target:
            break
    body = compact_size(1 + len(txs)) + coinbase + b"".join(txs)
    return (header + body).hex(), block_hash[::-1].hex()


class MiningGetBlockTemplateTest(QuendalTestFramework):
    def set_test_params(self):
        self.num_nodes = 1
        self.extra_args = [["-rpcdoccheck=1"]]

    def run_test(self):
        node = self.nodes[0]
        address = segwit_address("qdrt", 0, bytes(20))
        node.generatetoaddress(101, address)

        self.log("A block mined from the template is accepted once")
        tmpl = node.getblocktemplate(RULES)
        assert_equal(tmpl["height"], 102)
        assert_equal(tmpl["previousblockhash"], node.getbestblockhash())
        assert "default_witness_commitment" in tmpl
        block_hex, block_hash = build_block(tmpl)
        assert_equal(node.getblocktemplate({"mode": "proposal", "data": block_hex}), None)
        assert_equal(node.submitblock(block_hex), None)
        assert_equal(node.getbestblockhash(), block_hash)
        assert_equal(node.submitblock(block_hex), "duplicate")
        assert_equal(node.getblocktemplate({"mode": "proposal", "data": block_hex}), "duplicate")

        self.log("Proposals on a stale tip and with a bad merkle root are refused")
        stale_hex, _ = build_block(tmpl, extra_nonce=1)
        assert_equal(node.getblocktemplate({"mode": "proposal", "data": stale_hex}), "inconclusive-not-best-prevblk")
        fresh = node.getblocktemplate(RULES)
        bad_hex, _ = build_block(fresh, bad_merkle=True)
        assert_equal(node.getblocktemplate({"mode": "proposal", "data": bad_hex}), "bad-txnmrklroot")
        assert_raises_rpc_error(-22, "Block decode failed", node.getblocktemplate, {"mode": "proposal", "data": "00"})
        assert_raises_rpc_error(-8, "getblocktemplate must be called with the segwit rule set", node.getblocktemplate,
                                {})

        self.log("A long poll returns when a new block arrives")
        user, password = read_cookie(node.datadir)
        replies = []
        poller = threading.Thread(target=lambda: replies.append(
            node.rpc_with(user, password, timeout=120).getblocktemplate(
                {"rules": ["segwit"], "longpollid": fresh["longpollid"]})))
        poller.start()
        poller.join(1)
        assert poller.is_alive(), "the long poll returned before anything changed"
        node.generatetoaddress(1, address)
        poller.join(60)
        assert not poller.is_alive()
        assert_equal(replies[0]["previousblockhash"], node.getbestblockhash())
        # A long poll on a tip that is gone returns at once.
        assert_equal(node.getblocktemplate({"rules": ["segwit"], "longpollid": fresh["longpollid"]})["height"],
                     node.getblockcount() + 1)

        self.log("The template's time follows the node's clock")
        now = node.getblockheader(node.getbestblockhash())["time"] + 100
        node.setmocktime(now)
        assert_equal(node.getblocktemplate(RULES)["curtime"], now)
        node.setmocktime(0)

if __name__ == "__main__":
    MiningGetBlockTemplateTest().main()
