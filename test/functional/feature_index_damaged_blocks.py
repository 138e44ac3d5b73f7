#!/usr/bin/env python3
"""Indexes and block answers over block data damaged on disk.

A stored block keeps its header and inputs while a range of its transactions
is zeroed, as a failing disk can leave it: an output's bytes, a whole
transaction, a witness. The spender and transaction lookups, getblock at each
decoding verbosity and the REST block and transaction answers name the
damaged block instead of answering from it; getblock 0 hands the stored bytes
on. A fresh catch-up of the indexes over it stops the node with words that
name the block and its file, instead of building the indexes from it; taking
the block off the chain fails the same way instead of restoring other coins.
"""

import http.client
import os
import shutil

from test_framework.test_framework import QuendalTestFramework
from test_framework.util import (
    OP_TRUE_ADDRESS,
    OP_TRUE_P2WSH,
    assert_equal,
    assert_raises_rpc_error,
    compact_size,
    pay_from_op_true,
    wait_until,
)

COIN = 100_000_000
FEE = 10_000
INDEXES = ["-txospenderindex", "-txindex", "-coinstatsindex", "-blockfilterindex"]
DAMAGE = "Corrupt block found indicating potential hardware failure"


class IndexDamagedBlocksTest(QuendalTestFramework):
    def set_test_params(self):
        self.num_nodes = 1

    def setup_nodes(self):
        self.add_nodes(1, [INDEXES + ["-rest", "-blocksxor=0"]])
        self.node = self.nodes[0]
        self.node.start_and_wait()

    def rest(self, path):
        conn = http.client.HTTPConnection("127.0.0.1", self.node.rpc_port, timeout=30)
        conn.request("GET", path)
        reply = conn.getresponse()
        body = reply.read()
        conn.close()
        return reply.status, body.decode(errors="replace")

    def expect_damage_named(self, block, spend_txid, coin):
        node = self.node
        assert_raises_rpc_error(None, block, node.gettxspendingprevout, [{"txid": coin, "vout": 0}])
        assert_raises_rpc_error(None, block, node.getrawtransaction, spend_txid, 1)
        assert_raises_rpc_error(None, block, node.getrawtransaction, spend_txid, 1, block)
        for verbosity in (1, 2, 3):
            e = assert_raises_rpc_error(None, DAMAGE, node.getblock, block, verbosity)
            assert block in e.message and "Internal bug" not in e.message
        for path in (f"/rest/block/{block}.json", f"/rest/tx/{spend_txid}.json"):
            status, body = self.rest(path)
            assert_equal(status, 500)
            assert block in body, body

    def run_test(self):
        node = self.node
        node.generatetoaddress(101, OP_TRUE_ADDRESS)
        coin = node.getblock(node.getblockhash(1))["tx"][0]
        value = 50 * COIN - FEE
        spend = pay_from_op_true(coin, [(OP_TRUE_P2WSH, value // 2), (OP_TRUE_P2WSH, value - value // 2)])
        block = node.generateblock(OP_TRUE_ADDRESS, [spend])["hash"]
        # Outputs none can spend: nothing but its inputs tells a disconnection what to put back.
        burn = pay_from_op_true(node.decoderawtransaction(spend)["txid"], [(b"\x6a", 0)], vout=1)
        burn_block = node.generateblock(OP_TRUE_ADDRESS, [burn])["hash"]
        # Deeper than the blocks the start checks.
        node.generatetoaddress(10, OP_TRUE_ADDRESS)
        spend_txid = node.decoderawtransaction(spend)["txid"]
        raw_block = bytes.fromhex(node.getblock(block, 0))
        raw_burn_block = bytes.fromhex(node.getblock(burn_block, 0))
        wait_until(lambda: all(i["synced"] for i in node.getindexinfo().values()))
        node.stop()

        path = os.path.join(node.chaindir, "blocks", "blk00000.dat")
        with open(path, "rb") as f:
            start = f.read().find(raw_block)
        assert start > 0
        spend_bytes = bytes.fromhex(spend)
        at = raw_block.find(spend_bytes)
        # The first output's value follows the output count.
        output = spend_bytes.find(compact_size(2) + (value // 2).to_bytes(8, "little")) + 1
        # The witness script's one byte, before the lock time.
        witness = len(spend_bytes) - 4 - 1
        cases = [
            ("an output's value", at + output, 8),
            ("the whole transaction", at, len(spend_bytes)),
            ("its witness", at + witness, 1),
        ]
        for name, offset, size in cases:
            self.log(f"zeroed: {name}")
            assert offset >= 80 and offset + size <= len(raw_block)
            with open(path, "r+b") as f:
                f.seek(start + offset)
                f.write(b"\x00" * size)
            node.start_and_wait()
            self.expect_damage_named(block, spend_txid, coin)
            assert_equal(bytes.fromhex(node.getblock(block, 0)),
                         raw_block[:offset] + b"\x00" * size + raw_block[offset + size:])
            node.stop()

            self.log(f"zeroed: {name}; the indexes catch up from scratch")
            shutil.rmtree(os.path.join(node.chaindir, "indexes"))
            node.start()
            node.wait_until_stopped(expected_status=1, expected_stderr=None)
            log = node.debug_log_bytes().decode(errors="replace")
            assert DAMAGE in log and f"block {block} in " in log and "blk00000.dat" in log

            with open(path, "r+b") as f:
                f.seek(start)
                f.write(raw_block)
            node.start_and_wait()
            wait_until(lambda: all(i["synced"] for i in node.getindexinfo().values()))
            assert_equal(node.gettxspendingprevout([{"txid": coin, "vout": 0}])[0]["spendingtxid"], spend_txid)
            node.stop()

        self.log("zeroed: an input's outpoint; the block is taken off the chain")
        with open(path, "rb") as f:
            burn_start = f.read().find(raw_burn_block)
        prevout = raw_burn_block.find(bytes.fromhex(burn)) + bytes.fromhex(burn).find(bytes.fromhex(spend_txid)[::-1])
        with open(path, "r+b") as f:
            f.seek(burn_start + prevout)
            f.write(b"\x00" * 32)
        node.start_and_wait()
        tip = node.getbestblockhash()
        assert_raises_rpc_error(None, DAMAGE, node.invalidateblock, burn_block)
        # The coin the block spent stays spent, and none it never spent appears.
        wait_until(lambda: node.getbestblockhash() == tip)
        assert_equal(node.gettxout(spend_txid, 1), None)
        node.stop()


if __name__ == "__main__":
    IndexDamagedBlocksTest().main()
