#!/usr/bin/env python3
"""getblockfrompeer: a side-branch block whose header a node learnt through
submitheader is fetched from the peer that holds it, and then reads; the
command's refusals (unknown header, data already there, unknown peer, a
header above a pruning node's tip)."""

from test_framework.test_framework import QuendalTestFramework
from test_framework.util import assert_equal, assert_raises_rpc_error, segwit_address

ADDRESS = segwit_address("qdrt", 0, bytes(20))
SIDE_ADDRESS = segwit_address("qdrt", 0, bytes([1] * 20))


class GetBlockFromPeerTest(QuendalTestFramework):
    def set_test_params(self):
        self.num_nodes = 3

    def setup_nodes(self):
        self.add_nodes(self.num_nodes)
        self.nodes[0].start_and_wait([])
        self.nodes[1].start_and_wait([])
        self.nodes[2].start_and_wait(["-prune=550"])

    def run_test(self):
        node0, node1, node2 = self.nodes
        # Apart: node 0 mines the longer branch, node 1 a short side branch.
        node0.generatetoaddress(3, ADDRESS)
        [side] = node1.generatetoaddress(1, SIDE_ADDRESS)
        self.connect_nodes(0, 1)
        self.sync_blocks([node0, node1])
        assert_equal(node1.getbestblockhash(), node0.getbestblockhash())

        # Node 0 does not download the lower-work side block by itself.
        assert_raises_rpc_error(-1, "Block header missing", node0.getblockfrompeer, "11" * 32, 0)
        node0.submitheader(node1.getblockheader(side, False))
        assert_raises_rpc_error(-1, "Block not available (not fully downloaded)", node0.getblock, side)
        assert_raises_rpc_error(-8, "blockhash must be of length 64", node0.getblockfrompeer, "ab", 0)
        assert_raises_rpc_error(-1, "Peer does not exist", node0.getblockfrompeer, side, 1000)

        [peer] = node0.getpeerinfo()
        assert_equal(node0.getblockfrompeer(side, peer["id"]), {})
        self.wait_until(lambda: self.has_block(node0, side), what="the fetched block")
        assert_equal(node0.getblock(side)["hash"], side)
        assert_equal(node0.getblockheader(side)["confirmations"], -1)
        assert_raises_rpc_error(-1, "Block already downloaded", node0.getblockfrompeer, side, peer["id"])

        # A pruning node fetches only blocks at or below its tip.
        first = node0.getblockhash(1)
        node2.submitheader(node0.getblockheader(first, False))
        assert_raises_rpc_error(-1, "In prune mode, only blocks that the node has already synced previously can "
                                "be fetched from a peer", node2.getblockfrompeer, first, 0)

    @staticmethod
    def has_block(node, blockhash):
        try:
            node.getblock(blockhash)
            return True
        except Exception:
            return False


if __name__ == "__main__":
    GetBlockFromPeerTest().main()
