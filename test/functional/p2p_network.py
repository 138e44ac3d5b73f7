#!/usr/bin/env python3
"""Five nodes in a line on loopback (0-1-2-3-4). A transaction sent to one end
reaches every pool hop by hop and is mined at the other end; the line is cut
in the middle, both halves mine, and the longer half wins everywhere when the
line is joined again; a restarted node comes back at its tip and its blocks
reach everyone."""

from test_framework.hdkeys import GENERATOR_PUBKEY, wif_of
from test_framework.test_framework import QuendalTestFramework
from test_framework.util import assert_equal, segwit_address

OTHER = segwit_address("qdrt", 0, bytes(20))


class NetworkTest(QuendalTestFramework):
    def set_test_params(self):
        self.num_nodes = 5

    def setup_nodes(self):
        self.add_nodes(self.num_nodes)
        for node in self.nodes:
            node.start_and_wait([])
        for a in range(self.num_nodes - 1):
            self.connect_nodes(a, a + 1)

    def in_every_pool(self, txid, nodes=None):
        return all(txid in n.getrawmempool() for n in (nodes or self.nodes))

    def run_test(self):
        n = self.nodes
        wif = wif_of(1)
        address = n[0].decodescript("21" + GENERATOR_PUBKEY + "ac")["segwit"]["address"]

        self.log("Mine at one end; every node follows")
        hashes = n[0].generatetoaddress(101, address)
        self.sync_blocks()

        self.log("A transaction crosses four hops and is mined at the far end")
        coinbase = n[0].getblock(hashes[0])["tx"][0]
        value = n[0].getrawtransaction(coinbase, 1, hashes[0])["vout"][0]["value"]
        unsigned = n[0].createrawtransaction([{"txid": coinbase, "vout": 0}], [{address: round(float(value) - 0.0001, 8)}])
        signed = n[0].signrawtransactionwithkey(unsigned, [wif])["hex"]
        txid = n[0].sendrawtransaction(signed)
        self.wait_until(lambda: self.in_every_pool(txid), what="the transaction in every pool")
        [mined] = n[4].generatetoaddress(1, OTHER)
        self.sync_blocks()
        assert txid in n[0].getblock(mined)["tx"]
        for node in n:
            assert_equal(node.getmempoolinfo()["size"], 0)

        self.log("Cut the line between 2 and 3; the longer half wins when it is joined again")
        n[2].disconnectnode(f"127.0.0.1:{n[3].p2p_port}")
        self.wait_until(lambda: len(n[2].getpeerinfo()) == 1 and len(n[3].getpeerinfo()) == 1, what="the cut")
        n[0].generatetoaddress(2, OTHER)
        self.sync_blocks(n[:3])
        longer = n[4].generatetoaddress(3, OTHER)
        self.sync_blocks(n[3:])
        self.connect_nodes(2, 3)
        self.sync_blocks()
        assert_equal(n[0].getbestblockhash(), longer[-1])
        assert_equal(n[0].getblockcount(), 105)

        self.log("A restarted node comes back at its tip and its blocks reach everyone")
        self.restart_node(2)
        assert_equal(n[2].getbestblockhash(), longer[-1])
        self.connect_nodes(2, 1)
        self.connect_nodes(2, 3)
        [after] = n[2].generatetoaddress(1, OTHER)
        self.sync_blocks()
        assert_equal(n[0].getbestblockhash(), after)


if __name__ == "__main__":
    NetworkTest().main()
