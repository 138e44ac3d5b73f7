#!/usr/bin/env python3
"""Three nodes on loopback. Blocks mined on one reach the others headers-first,
over the encrypted transport (-connect with -v2transport on both ends) and the
plain one (addnode onetry from a node with -v2transport=0); a longer branch mined apart wins everywhere once
the nodes meet again; a node restarted with -connect catches up."""

import threading

from test_framework.test_framework import QuendalTestFramework
from test_framework.util import assert_equal, read_cookie, segwit_address

ADDRESS = segwit_address("qdrt", 0, bytes(20))


class SyncTest(QuendalTestFramework):
    def set_test_params(self):
        self.num_nodes = 3

    def setup_nodes(self):
        self.add_nodes(self.num_nodes)
        self.nodes[0].start_and_wait(["-v2transport=1"])
        self.nodes[1].start_and_wait(self.connect_args())
        self.nodes[2].start_and_wait(["-v2transport=0"])

    def connect_args(self):
        return [f"-connect=127.0.0.1:{self.nodes[0].p2p_port}", "-v2transport=1"]

    def run_test(self):
        node0, node1, node2 = self.nodes
        node0.generatetoaddress(120, ADDRESS)
        self.sync_blocks([node0, node1])
        assert_equal(node1.getblockcount(), 120)

        self.connect_nodes(2, 0)
        self.sync_blocks()
        assert_equal(node2.getblockcount(), 120)

        # The encrypted transport where both ends offer it, the plain one otherwise.
        [v2_peer] = node1.getpeerinfo()
        assert_equal(v2_peer["transport_protocol_type"], "v2")
        inbound_v2 = [p for p in node0.getpeerinfo() if p["transport_protocol_type"] == "v2"]
        assert_equal(len(inbound_v2), 1)
        assert_equal(inbound_v2[0]["session_id"], v2_peer["session_id"])
        [v1_peer] = node2.getpeerinfo()
        assert_equal(v1_peer["transport_protocol_type"], "v1")

        # A long poll on node 0 returns once node 1's block has reached it.
        longpollid = node0.getblocktemplate({"rules": ["segwit"]})["longpollid"]
        user, password = read_cookie(node0.datadir)
        replies = []
        poller = threading.Thread(target=lambda: replies.append(
            node0.rpc_with(user, password, timeout=120).getblocktemplate(
                {"rules": ["segwit"], "longpollid": longpollid})))
        poller.start()
        poller.join(1)
        assert poller.is_alive(), "the long poll returned before anything changed"
        [mined] = node1.generatetoaddress(1, ADDRESS)
        poller.join(60)
        assert not poller.is_alive(), "the long poll did not return"
        assert_equal(replies[0]["previousblockhash"], mined)
        self.sync_blocks()

        # Node 2 goes away and mines a longer branch of its own.
        node2.stop()
        node0.generatetoaddress(5, ADDRESS)
        self.sync_blocks([node0, node1])
        node2.start_and_wait(["-v2transport=0"])
        branch_tip = node2.generatetoaddress(10, ADDRESS)[-1]
        assert_equal(node2.getblockcount(), 131)
        self.connect_nodes(2, 0)
        self.sync_blocks()
        assert_equal(node0.getbestblockhash(), branch_tip)
        assert_equal(node1.getbestblockhash(), branch_tip)

        # A node restarted with -connect reconnects and follows new blocks.
        node1.stop()
        tip = node0.generatetoaddress(3, ADDRESS)[-1]
        node1.start_and_wait(self.connect_args())
        self.sync_blocks([node0, node1])
        assert_equal(node1.getbestblockhash(), tip)


if __name__ == "__main__":
    SyncTest().main()
