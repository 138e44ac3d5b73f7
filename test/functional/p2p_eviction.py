#!/usr/bin/env python3
"""Inbound eviction under a small -maxconnections: once the inbound slots are
full, each further test peer is admitted by evicting one of the others, and
the node never holds more inbound peers than its limit."""

from test_framework.p2p import P2PInterface
from test_framework.test_framework import QuendalTestFramework
from test_framework.util import assert_equal

MAX_CONNECTIONS = 40
# Eight full-relay, two block-relay-only and one feeler slot stay outbound.
INBOUND_SLOTS = MAX_CONNECTIONS - 11


class EvictionTest(QuendalTestFramework):
    def set_test_params(self):
        self.num_nodes = 1
        self.extra_args = [[f"-maxconnections={MAX_CONNECTIONS}"]]

    def run_test(self):
        node = self.nodes[0]
        self.log(f"{INBOUND_SLOTS} test peers fill the inbound slots")
        peers = [node.add_p2p_connection(P2PInterface()) for _ in range(INBOUND_SLOTS)]
        for peer in peers:
            peer.sync_with_ping()
        assert_equal(len(node.getpeerinfo()), INBOUND_SLOTS)

        self.log("each further peer takes the place of an evicted one")
        for _ in range(3):
            newcomer = node.add_p2p_connection(P2PInterface())
            newcomer.sync_with_ping()
            self.wait_until(lambda: sum(p.closed for p in peers) == len(peers) - INBOUND_SLOTS + 1,
                            what="one evicted peer")
            peers.append(newcomer)
            self.wait_until(lambda: len(node.getpeerinfo()) == INBOUND_SLOTS, what="the inbound limit")
        assert not newcomer.closed
        assert_equal(sum(p.closed for p in peers), 3)


if __name__ == "__main__":
    EvictionTest().main()
