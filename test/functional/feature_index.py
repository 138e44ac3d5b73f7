#!/usr/bin/env python3
"""A regtest node with -txindex and -blockfilterindex: the indexes sync in the
background, getindexinfo reports them, getrawtransaction finds a confirmed
transaction without a block hash, REST serves block filters and filter
headers, and after a restart the indexes resume and follow new blocks. With
the coin statistics and spender indexes added, gettxoutsetinfo answers from
the index, also for a past height, and gettxspendingprevout asks the index."""

import http.client
import json

from test_framework.test_framework import QuendalTestFramework
from test_framework.util import assert_equal, assert_raises_rpc_error, segwit_address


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


if __name__ == "__main__":
    IndexTest().main()
