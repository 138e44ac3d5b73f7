#!/usr/bin/env python3
"""Pings and fee filters against a running node, with test peers that answer
pings as they choose: every kind of bad pong is logged and either keeps or
cancels the outstanding ping, the ping RPC makes a fresh ping replace an
outstanding one, a peer that never answers is dropped after 20 minutes of mock
time, an old peer gets pings without a nonce; fee filters out of range are
ignored, and the node's own filter is the rounded money supply during initial
block download and its relay floor after it."""

import struct
import time

from test_framework.messages import MAX_MONEY, msg_feefilter, msg_generic, msg_pong
from test_framework.p2p import P2PInterface
from test_framework.test_framework import QuendalTestFramework, require
from test_framework.util import assert_equal, segwit_address

ADDRESS = segwit_address("qdrt", 0, bytes(20))


def largest_fee_level():
    """The top of the node's fee-filter ladder: half the 100 per kvB floor, in steps of 1.1 up to 10,000,000."""
    level = 50.0
    while level * 1.1 <= 1e7:
        level *= 1.1
    return int(level)


class SilentPeer(P2PInterface):
    """Keeps the nonces of the pings it gets and answers none of them."""

    def __init__(self, **kwargs):
        super().__init__(**kwargs)
        self.ping_nonces = []

    def on_ping(self, message):
        self.ping_nonces.append(message.nonce)

    def wait_for_ping(self, count):
        self.wait_until(lambda: len(self.ping_nonces) >= count, what=f"ping {count}")
        return self.ping_nonces[count - 1]


class OldPeer(P2PInterface):
    """Announces protocol version 60000, the last one whose pings carry no nonce."""

    def make_version(self):
        version = super().make_version()
        version.version = 60000
        return version


class PingTest(QuendalTestFramework):
    def set_test_params(self):
        self.num_nodes = 1
        self.extra_args = [["-debug=net"]]

    def run_test(self):
        self.node = self.nodes[0]
        self.fee_filter_during_and_after_initial_download()
        self.bad_pongs()
        self.queued_ping_replaces_outstanding()
        self.old_peer_pings_without_nonce()
        self.fee_filter_range()
        self.ping_timeout()

    def drop_peers(self):
        self.node.disconnect_p2ps()
        self.wait_until(lambda: self.node.getconnectioncount() == 0, what="the peers to go")

    def peer_info(self):
        [info] = self.node.getpeerinfo()
        return info

    def fee_filter_during_and_after_initial_download(self):
        node = self.node
        require(node.getblockchaininfo()["initialblockdownload"], "a fresh node out of initial download")
        peer = node.add_p2p_connection(P2PInterface())
        # The first one goes out with the first send pass after the handshake.
        peer.wait_until(lambda: peer.message_count["feefilter"] >= 1, what="a fee filter")
        assert_equal(peer.last_message["feefilter"].feerate, largest_fee_level())
        node.generatetoaddress(1, ADDRESS)
        relay_floor = round(node.getmempoolinfo()["minrelaytxfee"] * 100_000_000)
        peer.wait_until(lambda: peer.last_message["feefilter"].feerate == relay_floor, what="the real fee filter")
        # The round trip of the node's first ping shows in the statistics.
        self.wait_until(lambda: "pingtime" in self.peer_info(), what="pingtime")
        info = self.peer_info()
        require(info["minping"] <= info["pingtime"], f"minping above pingtime: {info}")
        require("pingwait" not in info, f"pingwait without an outstanding ping: {info}")
        self.drop_peers()

    def bad_pongs(self):
        node = self.node
        peer = node.add_p2p_connection(SilentPeer())
        nonce = peer.wait_for_ping(1)
        require(nonce != 0, "a ping without a nonce to a current peer")

        with node.assert_debug_log([f"Nonce mismatch, {nonce:x} expected, {nonce + 1:x} received, 8 bytes"]):
            peer.send_message(msg_pong(nonce + 1))
            peer.sync_with_ping()
        self.wait_until(lambda: "pingwait" in self.peer_info(), what="pingwait")

        with node.assert_debug_log([f"Nonce zero, {nonce:x} expected, 0 received, 8 bytes"]):
            peer.send_message(msg_pong(0))
            peer.sync_with_ping()
        require("pingwait" not in self.peer_info(), "a zero-nonce pong left the ping outstanding")

        with node.assert_debug_log(["Unsolicited pong without ping, 0 expected, 7 received, 8 bytes"]):
            peer.send_message(msg_pong(7))
            peer.sync_with_ping()
        require("pingtime" not in self.peer_info(), "an unsolicited pong measured a round trip")

        node.ping()
        nonce = peer.wait_for_ping(2)
        with node.assert_debug_log([f"Short payload, {nonce:x} expected, 0 received, 4 bytes"]):
            peer.send_message(msg_generic(b"pong", b"\x01\x02\x03\x04"))
            peer.sync_with_ping()
        require("pingwait" not in self.peer_info(), "a short pong left the ping outstanding")

        # The clock set back below the ping's send time.
        node.ping()
        nonce = peer.wait_for_ping(3)
        node.setmocktime(int(time.time()) - 3600)
        with node.assert_debug_log([f"Timing mishap, {nonce:x} expected, {nonce:x} received, 8 bytes"]):
            peer.send_message(msg_pong(nonce))
            peer.sync_with_ping()
        node.setmocktime(0)
        info = self.peer_info()
        require("pingwait" not in info and "pingtime" not in info, f"a negative round trip was kept: {info}")
        self.drop_peers()

    def queued_ping_replaces_outstanding(self):
        node = self.node
        peer = node.add_p2p_connection(SilentPeer())
        first = peer.wait_for_ping(1)
        node.ping()
        second = peer.wait_for_ping(2)
        require(second not in (0, first), "the queued ping reused the outstanding nonce")
        with node.assert_debug_log([f"Nonce mismatch, {second:x} expected, {first:x} received"]):
            peer.send_message(msg_pong(first))
            peer.sync_with_ping()
        peer.send_message(msg_pong(second))
        self.wait_until(lambda: "pingtime" in self.peer_info(), what="pingtime from the second ping")
        require("pingwait" not in self.peer_info(), "the answered ping is still outstanding")
        self.drop_peers()

    def old_peer_pings_without_nonce(self):
        node = self.node
        peer = node.add_p2p_connection(OldPeer())
        peer.wait_until(lambda: peer.message_count["ping"] >= 1, what="a ping")
        assert_equal(peer.last_message["ping"].serialize(), b"")
        # Nothing can answer it, so nothing is outstanding.
        require("pingwait" not in self.peer_info(), "a ping without nonce left outstanding")
        self.drop_peers()

    def fee_filter_range(self):
        node = self.node
        peer = node.add_p2p_connection(P2PInterface())
        cases = [(5000, True), (-1, False), (MAX_MONEY + 1, False), (MAX_MONEY, True)]
        expected = 0
        for value, accepted in cases:
            text = f"received: feefilter of {value / 1e8:.8f} "
            with node.assert_debug_log([text] if accepted else [], [] if accepted else ["received: feefilter of"]):
                peer.send_message(msg_feefilter(value))
                peer.sync_with_ping()
            expected = value if accepted else expected
            assert_equal(round(self.peer_info()["minfeefilter"] * 100_000_000), expected)
        self.drop_peers()

    def ping_timeout(self):
        node = self.node
        start = int(time.time())
        node.setmocktime(start)
        peer = node.add_p2p_connection(SilentPeer())
        # The ping has left at the mock start: the clock may move on.
        peer.wait_for_ping(1)
        # Traffic halfway keeps the connection's own inactivity check quiet.
        node.setmocktime(start + 10 * 60)
        peer.sync_with_ping()
        node.setmocktime(start + 20 * 60)
        peer.sync_with_ping()
        require(not peer.closed, "dropped at exactly 20 minutes")
        with node.assert_debug_log(["ping timeout: 1201.000000s"], timeout=30):
            node.setmocktime(start + 20 * 60 + 1)
            peer.wait_for_disconnect()
        node.setmocktime(0)


if __name__ == "__main__":
    PingTest().main()
