#!/usr/bin/env python3
"""Test chain management and UTXO-set commands on a running node: invalidate
and reconsider restore the tip and the UTXO set, the tip waits honour their
timeouts and wake on new blocks, getblockstats of a mined block, a UTXO
snapshot that a reader written from the format alone parses, the refusal to
touch existing files, a dump killed before its rename that does not stand in
the way of the next one, a rollback dump that keeps the user's invalidated
block, and verifychain on a damaged block file."""

import os
import signal
import struct
import threading

from test_framework.test_framework import QuendalTestFramework
from test_framework.util import assert_equal, assert_raises_rpc_error, read_cookie, segwit_address
from test_framework.write_fault import WriteFault


def read_compact_size(data, pos):
    first = data[pos]
    if first < 253:
        return first, pos + 1
    width = {253: 2, 254: 4, 255: 8}[first]
    return int.from_bytes(data[pos + 1:pos + 1 + width], "little"), pos + 1 + width


def read_varint(data, pos):
    n = 0
    while True:
        b = data[pos]
        pos += 1
        n = (n << 7) | (b & 0x7F)
        if not b & 0x80:
            return n, pos
        n += 1


def parse_snapshot(data):
    """The header fields and the number of coins in the body."""
    assert_equal(data[:5], b"utxo\xff")
    (version,) = struct.unpack_from("<H", data, 5)
    base = data[11:43][::-1].hex()
    (count,) = struct.unpack_from("<Q", data, 43)
    pos, coins = 51, 0
    while pos < len(data):
        pos += 32
        in_group, pos = read_compact_size(data, pos)
        for _ in range(in_group):
            _, pos = read_compact_size(data, pos)
            _, pos = read_varint(data, pos)
            _, pos = read_varint(data, pos)
            kind, pos = read_varint(data, pos)
            pos += 20 if kind < 2 else 32 if kind < 6 else kind - 6
            coins += 1
    assert_equal(pos, len(data))
    return version, base, count, coins


class BlockchainManageTest(QuendalTestFramework):
    def set_test_params(self):
        self.num_nodes = 1
        self.extra_args = [["-rpcdoccheck=1"]]

    def run_test(self):
        node = self.nodes[0]
        self.address = segwit_address("qdrt", 0, bytes(20))
        hashes = node.generatetoaddress(20, self.address)
        self.invalidate_and_reconsider(node, hashes)
        self.waits(node)
        self.block_stats(node)
        self.snapshot(node)
        self.killed_dump(node)
        self.damaged_block_file(node)

    def invalidate_and_reconsider(self, node, hashes):
        muhash = node.gettxoutsetinfo("muhash")["muhash"]
        node.invalidateblock(hashes[10])
        assert_equal(node.getblockcount(), 10)
        assert_equal(node.getbestblockhash(), hashes[9])
        node.reconsiderblock(hashes[10])
        assert_equal(node.getbestblockhash(), hashes[-1])
        assert_equal(node.gettxoutsetinfo("muhash")["muhash"], muhash)
        # The genesis block cannot be invalidated; the call changes nothing.
        node.invalidateblock(node.getblockhash(0))
        assert_equal(node.getbestblockhash(), hashes[-1])
        assert_raises_rpc_error(-5, "Block not found", node.invalidateblock, "11" * 32)
        assert_equal(node.verifychain(), True)

    def waits(self, node):
        tip = node.getbestblockhash()
        height = node.getblockcount()
        assert_equal(node.waitfornewblock(100)["hash"], tip)
        assert_equal(node.waitforblockheight(height)["hash"], tip)
        assert_raises_rpc_error(-1, "Negative timeout", node.waitforblock, tip, -1)
        # A second connection waits while this one mines.
        result = {}
        waiter = node.rpc_with(*read_cookie(node.datadir), timeout=120)
        thread = threading.Thread(target=lambda: result.update(waiter.waitforblockheight(height + 2, 60000)))
        thread.start()
        node.generatetoaddress(2, self.address)
        thread.join()
        assert_equal(result["height"], height + 2)

    def block_stats(self, node):
        stats = node.getblockstats(node.getblockcount())
        assert_equal(stats["txs"], 1)
        assert_equal(stats["ins"], 0)
        assert_equal(node.getblockstats(1, ["txs", "height"]), {"height": 1, "txs": 1})
        assert_raises_rpc_error(-8, "Invalid selected statistic 'nonsense'", node.getblockstats, 1, ["nonsense"])
        assert "vkp" in node.help("getblockstats")

    def snapshot(self, node):
        path = os.path.join(node.datadir, "utxo.dat")
        result = node.dumptxoutset(path, "latest")
        with open(path, "rb") as f:
            version, base, count, coins = parse_snapshot(f.read())
        assert_equal(version, 2)
        assert_equal(base, node.getbestblockhash())
        assert_equal(count, result["coins_written"])
        assert_equal(coins, result["coins_written"])
        assert_equal(result["txoutset_hash"], node.gettxoutsetinfo()["hash_serialized_3"])

        # A rollback dump comes back to the tip it started from.
        tip = node.getbestblockhash()
        rolled = node.dumptxoutset(os.path.join(node.datadir, "utxo5.dat"), "rollback", {"rollback": 5})
        assert_equal(rolled["base_height"], 5)
        assert_equal(node.getbestblockhash(), tip)

        # A block the user invalidated stays invalid after a rollback dump, also on disk.
        node.invalidateblock(tip)
        height = node.getblockcount()
        node.dumptxoutset(os.path.join(node.datadir, "utxo3.dat"), "rollback", {"rollback": 3})
        for restart in (False, True):
            if restart:
                node.stop()
                node.start_and_wait()
            assert_equal(node.getblockcount(), height)
            assert_equal(sorted((t["height"], t["status"]) for t in node.getchaintips()),
                         [(height, "active"), (height + 1, "invalid")])
        node.reconsiderblock(tip)
        assert_equal(node.getbestblockhash(), tip)

        # Existing files and planted links are refused and left alone.
        victim = os.path.join(node.datadir, "victim")
        with open(victim, "w") as f:
            f.write("precious")
        link = os.path.join(node.datadir, "planted.dat")
        os.symlink(victim, link + ".incomplete")
        assert_raises_rpc_error(-8, "already exists", node.dumptxoutset, link, "latest")
        assert_raises_rpc_error(-8, "already exists", node.dumptxoutset, path, "latest")
        with open(victim) as f:
            assert_equal(f.read(), "precious")

        bad = os.path.join(node.datadir, "bad.dat")
        with open(bad, "wb") as f:
            f.write(b"utxo\xfe" + bytes(46))
        assert_raises_rpc_error(-22, "Unable to parse metadata: Invalid UTXO set snapshot magic bytes", node.loadtxoutset, bad)
        assert_raises_rpc_error(-32603, "assumeutxo block hash in snapshot metadata not recognized", node.loadtxoutset, path)

    def killed_dump(self, node):
        # The node's own leftover goes at the next start; a file the user made is never touched.
        path = os.path.join(node.datadir, "killed.dat")
        users = os.path.join(node.datadir, "users.dat.incomplete")
        with open(users, "w") as f:
            f.write("mine")
        fault = WriteFault(self.build_dir, node.datadir)
        node.stop()
        node.start_and_wait(env=fault.env())
        fault.arm("kill", 1, "killed.dat.incomplete")
        call = node.call_in_background("dumptxoutset", path, "latest")
        node.wait_until_stopped(expected_status=-signal.SIGKILL)
        call.join()
        assert os.path.exists(path + ".incomplete")
        node.start_and_wait()
        assert not os.path.exists(path + ".incomplete")
        assert_equal(node.dumptxoutset(path, "latest")["path"], path)
        assert_raises_rpc_error(-8, "already exists", node.dumptxoutset, users[:-len(".incomplete")], "latest")
        node.stop()
        node.start_and_wait()
        with open(users) as f:
            assert_equal(f.read(), "mine")
        assert_equal(os.listdir(os.path.join(node.chaindir, "unfinished_dumps")), [])

    def damaged_block_file(self, node):
        raw_tip = bytes.fromhex(node.getblock(node.getbestblockhash(), 0))
        node.stop()
        blocks = os.path.join(node.chaindir, "blocks")
        with open(os.path.join(blocks, "xor.dat"), "rb") as f:
            key = f.read()
        blk = os.path.join(blocks, "blk00000.dat")
        with open(blk, "rb") as f:
            stored = f.read()
        keystream = (key * (len(stored) // len(key) + 1))[:len(stored)]
        plain = (int.from_bytes(stored, "big") ^ int.from_bytes(keystream, "big")).to_bytes(len(stored), "big")
        # One byte inside the tip block's coinbase transaction.
        pos = plain.find(raw_tip[:80]) + 90
        assert pos > 90
        with open(blk, "r+b") as f:
            f.seek(pos)
            f.write(bytes([stored[pos] ^ 0xFF]))
        node.start_and_wait(["-checkblocks=1", "-checklevel=0"])
        assert_equal(node.verifychain(4, 0), False)
        # The node keeps answering.
        assert node.getblockcount() > 0

if __name__ == "__main__":
    BlockchainManageTest().main()
