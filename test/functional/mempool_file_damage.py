#!/usr/bin/env python3
"""A pool file that is cut, of a version this node cannot read, or followed by
bytes of no record, at the start and through importmempool: the transactions
read before the damage load, the damaged file is kept (moved aside at the
start, left where it is on import), bytes after the unbroadcast set are not
read, and savemempool, the stop and the next restart keep the pool."""

import glob
import io
import os
import struct

from test_framework.messages import CTransaction
from test_framework.test_framework import QuendalTestFramework
from test_framework.util import OP_TRUE_ADDRESS, assert_equal, assert_raises_rpc_error, spend_op_true

COUNT = 30
DELTA = 1000


def decode(data):
    """The file's bytes without the key's XOR, the key's offset, and the txid
    and end of each record, in file order; then where the unbroadcast list
    starts and ends."""
    key = data[9:17]
    plain = data[:17] + bytes(b ^ key[i % 8] for i, b in enumerate(data[17:], start=17))
    stream = io.BytesIO(plain)
    stream.seek(17)
    (count,) = struct.unpack("<Q", stream.read(8))
    records = []
    for _ in range(count):
        tx = CTransaction.deserialize(stream)
        stream.read(16)
        records.append((tx.txid_hex, stream.tell()))
    deltas = stream.read(1)[0]
    stream.read(40 * deltas)
    unbroadcast_start = stream.tell() + 1
    unbroadcast = stream.read(1)[0]
    return records, unbroadcast_start, unbroadcast_start + 32 * unbroadcast


class MempoolFileDamageTest(QuendalTestFramework):
    def set_test_params(self):
        self.num_nodes = 1

    def run_test(self):
        node = self.nodes[0]
        hashes = node.generatetoaddress(100 + COUNT, OP_TRUE_ADDRESS)
        txids = [node.sendrawtransaction(spend_op_true(node.getblock(h)["tx"][0], 50 * 100_000_000, 10_000))
                 for h in hashes[:COUNT]]
        self.prioritised = txids[7]
        node.prioritisetransaction(self.prioritised, 0, DELTA)
        good = open(node.savemempool()["filename"], "rb").read()
        records, unbroadcast_start, end = decode(good)
        assert_equal(sorted(txid for txid, _ in records), sorted(txids))
        assert_equal(end, len(good))
        half = len(good) // 2
        first = records[0][1]
        noise = bytes((i * 7919 + 13) % 251 for i in range(1000))
        # (name, file, transactions that load, unbroadcast txids that load, bytes after the records of a
        # file that reads whole; 0 for a damaged one)
        cases = [
            ("a version this node cannot read", struct.pack("<Q", 3) + good[8:], 0, 0, 0),
            ("cut at the end", good[:-1], COUNT, COUNT - 1, 0),
            ("cut in the unbroadcast list", good[:unbroadcast_start + 32 * 12 + 5], COUNT, 12, 0),
            ("cut half way", good[:half], sum(e <= half for _, e in records), 0, 0),
            ("cut after the first record", good[:first + 3], 1, 0, 0),
            ("a byte after the records", good + b"\x00", COUNT, COUNT, 1),
            ("1,000 bytes after the records", good + noise, COUNT, COUNT, len(noise)),
        ]
        for name, data, loaded, unbroadcast, tail in cases:
            self.log(f"{name}: at the start")
            self.at_the_start(node, data, [t for t, _ in records[:loaded]], unbroadcast, tail)
            self.log(f"{name}: through importmempool")
            self.through_import(node, data, [t for t, _ in records[:loaded]], unbroadcast, tail)

    def mempool(self, node):
        return os.path.join(node.chaindir, "mempool.dat")

    def check_pool(self, node, loaded, unbroadcast):
        assert_equal(sorted(node.getrawmempool()), sorted(loaded))
        assert_equal(node.getmempoolinfo()["unbroadcastcount"], unbroadcast)
        if self.prioritised in loaded:
            fees = node.getmempoolentry(self.prioritised)["fees"]
            assert_equal(round((fees["modified"] - fees["base"]) * 100_000_000), DELTA)

    def saved_and_kept(self, node, loaded, unbroadcast):
        """savemempool and the stop save the pool; the next restart has it."""
        node.savemempool()
        node.stop()
        node.start_and_wait()
        self.wait_until(lambda: node.getmempoolinfo()["loaded"], what="the load step")
        self.check_pool(node, loaded, unbroadcast)

    def at_the_start(self, node, data, loaded, unbroadcast, tail):
        mempool = self.mempool(node)
        node.stop()
        for old in glob.glob(mempool + ".unreadable-*"):
            os.remove(old)
        with open(mempool, "wb") as f:
            f.write(data)
        if tail:
            expected = [f"Mempool file {mempool} has {tail} bytes after its records; they are not read.",
                        f"Imported mempool transactions from file: {len(loaded)} succeeded"]
            unexpected = ["could not be read"]
        else:
            expected = [f"Failed to deserialize mempool data on file {mempool}: ",
                        f"Mempool file {mempool} could not be read; it is kept as {mempool}.unreadable-"]
            if loaded:
                expected.append(f"{len(loaded)} of {COUNT} transactions were read, the file is unreadable from byte ")
            unexpected = []
        with node.assert_debug_log(expected, unexpected_msgs=unexpected, timeout=20):
            node.start_and_wait()
            self.wait_until(lambda: node.getmempoolinfo()["loaded"], what="the load step")
        self.check_pool(node, loaded, unbroadcast)
        aside = glob.glob(mempool + ".unreadable-*")
        if tail:
            assert_equal(aside, [])
        else:
            assert_equal(len(aside), 1)
            assert_equal(open(aside[0], "rb").read(), data)
            assert not os.path.exists(mempool)
        self.saved_and_kept(node, loaded, unbroadcast)

    def through_import(self, node, data, loaded, unbroadcast, tail):
        node.stop()
        os.remove(self.mempool(node))
        node.start_and_wait()
        self.wait_until(lambda: node.getmempoolinfo()["loaded"], what="the load step")
        assert_equal(node.getrawmempool(), [])
        path = os.path.join(self.tmpdir, "import.dat")
        with open(path, "wb") as f:
            f.write(data)
        options = {"use_current_time": False, "apply_fee_delta_priority": True, "apply_unbroadcast_set": True}
        if tail:
            node.importmempool(path, options)
        else:
            assert_raises_rpc_error(-1, f"Unable to import mempool file: cannot read {path}: ", node.importmempool,
                                    path, options)
        self.check_pool(node, loaded, unbroadcast)
        # The user's file is theirs: left where it is, as it was.
        assert_equal(open(path, "rb").read(), data)
        self.saved_and_kept(node, loaded, unbroadcast)


if __name__ == "__main__":
    MempoolFileDamageTest().main()
