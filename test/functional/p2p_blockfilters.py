#!/usr/bin/env python3
"""Compact block filters served to a test peer by a node with
-blockfilterindex -peerblockfilters: the filter-header chain recomputed from
the served filters matches the served hashes and checkpoints; the request
limits (1,000 filters, 2,000 headers) hold at their bounds; requests the node
would never serve disconnect the peer."""

import threading

from test_framework.messages import hash256, msg_getcfcheckpt, msg_getcfheaders, msg_getcfilters, ser_uint256
from test_framework.p2p import P2PInterface
from test_framework.test_framework import QuendalTestFramework, require
from test_framework.util import assert_equal, segwit_address

TIP_HEIGHT = 2001
NODE_COMPACT_FILTERS = 1 << 6


def filter_header(filter_data, prev_header):
    return int.from_bytes(hash256(hash256(filter_data) + ser_uint256(prev_header)), "little")


class FilterPeer(P2PInterface):
    def __init__(self):
        super().__init__()
        self.filters = []
        self.filters_lock = threading.Lock()

    def on_cfilter(self, message):
        with self.filters_lock:
            self.filters.append(message)

    def request(self, message, reply_type):
        """Sends message and returns the reply of reply_type that follows it."""
        with self._cv:
            wanted = self.message_count[reply_type] + 1
        self.send_message(message)
        self.wait_until(lambda: self.message_count[reply_type] >= wanted, what=f"a {reply_type!r} reply")
        return self.last_message[reply_type]

    def take_filters(self, count):
        self.wait_until(lambda: len(self.filters) >= count, what=f"{count} cfilter messages")
        with self.filters_lock:
            taken, self.filters = self.filters[:count], self.filters[count:]
        return taken


class BlockFiltersTest(QuendalTestFramework):
    def set_test_params(self):
        self.num_nodes = 2
        self.extra_args = [["-blockfilterindex", "-peerblockfilters", "-debug=net"],
                           ["-blockfilterindex", "-debug=net"]]

    def run_test(self):
        node = self.nodes[0]
        node.generatetoaddress(TIP_HEIGHT, segwit_address("qdrt", 0, bytes(20)))
        self.wait_until(lambda: node.getindexinfo("basic block filter index") ==
                        {"basic block filter index": {"synced": True, "best_block_height": TIP_HEIGHT}},
                        what="the filter index at the tip")
        require(int(node.getnetworkinfo()["localservices"], 16) & NODE_COMPACT_FILTERS,
                "the compact-filters service is not offered")
        self.hashes = [int(node.getblockhash(h), 16) for h in range(TIP_HEIGHT + 1)]

        self.served_filters_rebuild_the_header_chain()
        self.limits_hold_at_their_bounds()
        self.unservable_requests_disconnect()

    def served_filters_rebuild_the_header_chain(self):
        node = self.nodes[0]
        peer = node.add_p2p_connection(FilterPeer())
        filters = []
        for start, stop in ((0, 999), (1000, 1999), (2000, TIP_HEIGHT)):
            peer.send_message(msg_getcfilters(0, start, self.hashes[stop]))
            filters += peer.take_filters(stop - start + 1)
        assert_equal([f.block_hash for f in filters], self.hashes)
        require(all(f.filter_type == 0 for f in filters), "a filter of another type")

        headers = []
        for f in filters:
            headers.append(filter_header(f.filter_data, headers[-1] if headers else 0))

        reply = peer.request(msg_getcfheaders(0, 1, self.hashes[2000]), "cfheaders")
        assert_equal((reply.filter_type, reply.stop_hash, reply.prev_header), (0, self.hashes[2000], headers[0]))
        assert_equal(reply.hashes, [int.from_bytes(hash256(f.filter_data), "little") for f in filters[1:2001]])

        reply = peer.request(msg_getcfheaders(0, 0, self.hashes[10]), "cfheaders")
        assert_equal((reply.prev_header, len(reply.hashes)), (0, 11))

        # The checkpoints are the index's own headers: they anchor the recomputed chain.
        for stop, expected in ((999, []), (2000, [headers[1000], headers[2000]]),
                               (TIP_HEIGHT, [headers[1000], headers[2000]])):
            reply = peer.request(msg_getcfcheckpt(0, self.hashes[stop]), "cfcheckpt")
            assert_equal((reply.stop_hash, reply.headers), (self.hashes[stop], expected))

        require(not peer.closed, "the peer was disconnected")
        node.disconnect_p2ps()

    def limits_hold_at_their_bounds(self):
        node = self.nodes[0]
        peer = node.add_p2p_connection(FilterPeer())
        peer.send_message(msg_getcfilters(0, 1000, self.hashes[1999]))
        assert_equal(len(peer.take_filters(1000)), 1000)
        assert_equal(len(peer.request(msg_getcfheaders(0, 1, self.hashes[2000]), "cfheaders").hashes), 2000)
        node.disconnect_p2ps()

        for message, text in ((msg_getcfilters(0, 0, self.hashes[1000]), "too many cfilters/cfheaders: 1001 / 1000"),
                              (msg_getcfheaders(0, 0, self.hashes[2000]), "too many cfilters/cfheaders: 2001 / 2000")):
            self.expect_disconnect(node, message, text)

    def unservable_requests_disconnect(self):
        node = self.nodes[0]
        cases = (
            (msg_getcfilters(1, 0, self.hashes[10]), "unsupported block filter type: 1"),
            (msg_getcfcheckpt(0, 0x1234), "peer requested invalid block hash"),
            (msg_getcfheaders(0, 11, self.hashes[10]), "with start height 11 and stop height 10"),
        )
        for message, text in cases:
            self.expect_disconnect(node, message, text)
        # A node with the index that does not offer the service serves nothing.
        other = self.nodes[1]
        genesis = int(other.getblockhash(0), 16)
        self.expect_disconnect(other, msg_getcfcheckpt(0, genesis), "unsupported block filter type: 0")

    def expect_disconnect(self, node, message, text):
        with node.assert_debug_log([text]):
            peer = node.add_p2p_connection(FilterPeer())
            peer.send_message(message)
            peer.wait_for_disconnect()
        node.disconnect_p2ps()


if __name__ == "__main__":
    BlockFiltersTest().main()
