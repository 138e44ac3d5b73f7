#!/usr/bin/env python3
"""A regtest node with -txindex and -blockfilterindex: the indexes sync in the
background, getindexinfo reports them, getrawtransaction finds a confirmed
transaction without a block hash, REST serves block filters and filter
headers, and after a restart the indexes resume and follow new blocks. With
the coin statistics and spender indexes added, gettxoutsetinfo answers from
the index, also for a past height, and gettxspendingprevout asks the index.
A write that fails (a full disk) to any index or database stops the node
through its fatal-error path, naming the file and the cause, never by an
abort; the indexes then resume where they were."""

import http.client
import json
import os
import re

from test_framework.test_framework import QuendalTestFramework
from test_framework.authproxy import JSONRPCException
from test_framework.util import assert_equal, assert_raises_rpc_error, segwit_address
from test_framework.write_fault import WriteFault


class IndexTest(QuendalTestFramework):
    def set_test_params(self):
        self.num_nodes = 1
        self.extra_args = [["-rpcdoccheck=1", "-rest", "-txindex", "-blockfilterindex"]]

    def get(self, path):
        conn = http.client.HTTPConnection("127.0.0.1", self.nodes[0].rpc_port, timeout=30)
        conn.request("GET", path)
        reply = conn.getresponse()
        data = reply.read()
        conn.close()
        return reply.status, data

    def wait_synced(self, height):
        node = self.nodes[0]
        expected = {"synced": True, "best_block_height": height}
        self.wait_until(lambda: node.getindexinfo() == {"txindex": expected, "basic block filter index": expected},
                        what=f"indexes synced at {height}")

    def run_test(self):
        node = self.nodes[0]
        address = segwit_address("qdrt", 0, bytes(20))
        hashes = node.generatetoaddress(10, address)
        self.wait_synced(10)
        assert_equal(node.getindexinfo("txindex"), {"txindex": {"synced": True, "best_block_height": 10}})
        assert_equal(node.getindexinfo("nonsense"), {})

        coinbase = node.getblock(hashes[4])["tx"][0]
        found = node.getrawtransaction(coinbase, 1)
        assert_equal(found["blockhash"], hashes[4])
        assert_equal(node.getrawtransaction(coinbase), node.getrawtransaction(coinbase, 0, hashes[4]))
        assert_raises_rpc_error(-5, "No such mempool or blockchain transaction", node.getrawtransaction, "11" * 32)
        status, body = self.get(f"/rest/tx/{coinbase}.json")
        assert_equal((status, json.loads(body)["blockhash"]), (200, hashes[4]))

        status, body = self.get(f"/rest/blockfilter/basic/{hashes[-1]}.json")
        assert_equal(status, 200)
        encoded = json.loads(body)["filter"]
        status, raw = self.get(f"/rest/blockfilter/basic/{hashes[-1]}.bin")
        assert_equal(raw[0], 0)  # the basic filter type
        assert_equal(raw[1:33][::-1].hex(), hashes[-1])
        assert raw.hex().endswith(encoded)
        status, body = self.get(f"/rest/blockfilterheaders/basic/3/{hashes[0]}.json")
        assert_equal((status, len(json.loads(body))), (200, 3))
        status, body = self.get(f"/rest/blockfilter/basic/{'00' * 32}.json")
        assert_equal(status, 404)

        self.restart_node(0)
        node = self.nodes[0]
        self.wait_synced(10)
        node.generatetoaddress(2, address)
        self.wait_synced(12)

        self.restart_node(0, ["-rpcdoccheck=1", "-rest", "-txindex", "-blockfilterindex", "-coinstatsindex",
                              "-txospenderindex"])
        node = self.nodes[0]
        expected = {"synced": True, "best_block_height": 12}
        self.wait_until(lambda: node.getindexinfo() == {"txindex": expected, "basic block filter index": expected,
                                                        "coinstatsindex": expected, "txospenderindex": expected},
                        what="all four indexes synced")
        indexed = node.gettxoutsetinfo("muhash")
        walked = node.gettxoutsetinfo(hash_type="muhash", use_index=False)
        assert_equal(indexed["muhash"], walked["muhash"])
        assert_equal(indexed["txouts"], walked["txouts"])
        assert "transactions" in walked and "block_info" not in walked
        assert_equal(indexed["block_info"]["coinbase"], 50)
        past = node.gettxoutsetinfo("muhash", 5)
        assert_equal((past["height"], past["bestblock"]), (5, hashes[4]))
        assert_raises_rpc_error(-8, "hash_serialized_3 hash type cannot be queried for a specific block",
                                node.gettxoutsetinfo, "hash_serialized_3", 5)
        unspent = {"txid": coinbase, "vout": 0}
        assert_equal(node.gettxspendingprevout([unspent]), [unspent])
        node.stop()
        self.full_disk(address)

    def full_disk(self, address):
        """Every write of one file failing as on a full disk, from a block on (the
        indexes write on the scheduler's thread) or from a forced flush."""
        node = self.nodes[0]
        args = ["-coinstatsindex"]  # with -txindex and -blockfilterindex of extra_args
        fault = WriteFault(self.build_dir, self.tmpdir)
        indexes = os.path.join(node.chaindir, "indexes")
        filters = os.path.join(indexes, "blockfilter", "basic")
        appended = r"Failed to write block [0-9a-f]{64} to index database: "
        # Whichever file of the database LevelDB was writing when the disk
        # filled: its log, a table it flushed or its manifest.
        leveldb_file = r"Fatal LevelDB error: IO error: {}/[^/\s]+: No space left on device"
        # (what fails, part of its path, what makes it write, the fatal error)
        cases = [
            ("txindex", "/indexes/txindex/", "block",
             appended + leveldb_file.format(re.escape(os.path.join(indexes, "txindex")))),
            ("block filter database", "/basic/db/", "block",
             appended + leveldb_file.format(re.escape(os.path.join(filters, "db")))),
            ("block filter file", "/fltr0", "block",
             appended + re.escape(f"Cannot write block filter file {os.path.join(filters, 'fltr00000.dat')}: No "
                                  "space left on device (28)")),
            ("coin statistics index", "/indexes/coinstatsindex/", "block",
             appended + leveldb_file.format(re.escape(os.path.join(indexes, "coinstatsindex", "db")))),
            ("block index", "/blocks/index/", "flush",
             "System error while flushing: " + leveldb_file.format(re.escape(os.path.join(node.chaindir, "blocks",
                                                                                          "index")))),
            ("coins database", "/chainstate/", "flush",
             "System error while flushing: " + leveldb_file.format(re.escape(os.path.join(node.chaindir,
                                                                                          "chainstate")))),
        ]
        for what, text, trigger, fatal in cases:
            self.log(f"a full disk for the {what}")
            node.start_and_wait(args, env=fault.env())
            # A block of its own for the flush to write.
            height = node.generatetoaddress(1, address) and node.getblockcount()
            self.wait_until(lambda: all(i["best_block_height"] == height for i in node.getindexinfo().values()),
                            what="indexes synced")
            fault.arm("from", 1, text)
            try:
                if trigger == "block":
                    node.generatetoaddress(1, address)
                else:
                    node.gettxoutsetinfo("none")
            except (JSONRPCException, OSError):
                pass  # the node may stop before it answers
            node.wait_until_stopped(expected_status=1, expected_stderr=None, timeout=30)
            stderr = node.read_stderr()
            expected = "Error: A fatal internal error occurred, see debug.log for details: " + fatal
            if not re.search(expected, stderr):
                raise AssertionError(f"{what}: expected {expected!r} on stderr, got {stderr!r}")
            fault.disarm()

        # With room again, the node starts and the indexes follow the chain.
        node.start_and_wait(args)
        height = node.getblockcount()
        node.generatetoaddress(1, address)
        self.wait_until(lambda: all(i == {"synced": True, "best_block_height": height + 1}
                                    for i in node.getindexinfo().values()), what="indexes synced after the faults")
        node.stop()


if __name__ == "__main__":
    IndexTest().main()
