#!/usr/bin/env python3
"""The network commands with real peers on loopback: addnode "add", "onetry"
and "remove" against getaddednodeinfo and getpeerinfo; sendmsgtopeer's bytes
reach a test peer that checks the frame header itself; the upload target of
-maxuploadtarget in getnettotals, growing with traffic; setban drops a
connected peer and refuses its next connection."""

import struct

from test_framework.messages import hash256
from test_framework.p2p import MAGIC_BYTES, P2PInterface
from test_framework.test_framework import QuendalTestFramework, require
from test_framework.util import assert_equal, assert_raises_rpc_error

MIB = 1024 * 1024


class RecordingPeer(P2PInterface):
    """Keeps the raw bytes of every complete frame before the framework parses it."""

    def __init__(self):
        super().__init__()
        self.raw = b""

    def _take_frames(self, buffer):
        rest = super()._take_frames(buffer)
        with self._cv:
            self.raw += buffer[:len(buffer) - len(rest)]
        return rest

    def frames(self):
        """(magic, type, length, checksum, payload) of each frame, read here from the raw bytes."""
        with self._cv:
            data = self.raw
        frames = []
        while data:
            magic, msgtype, length, checksum = struct.unpack("<4s12sI4s", data[:24])
            frames.append((magic, msgtype, length, checksum, data[24:24 + length]))
            data = data[24 + length:]
        return frames


class NetPeersTest(QuendalTestFramework):
    def set_test_params(self):
        self.num_nodes = 3
        self.extra_args = [["-maxuploadtarget=800", "-debug=net"], [], []]

    def run_test(self):
        self.added_nodes()
        self.send_message_to_peer()
        self.upload_target()
        self.ban_connected_peer()

    def peers_of(self, node, kind):
        return [p for p in node.getpeerinfo() if p["connection_type"] == kind]

    def added_nodes(self):
        node0, node1, node2 = self.nodes
        target1 = f"127.0.0.1:{node1.p2p_port}"
        node0.addnode(target1, "add")
        assert_raises_rpc_error(-23, "Error: Node already added", node0.addnode, target1, "add")
        self.wait_until(lambda: node0.getaddednodeinfo(target1)[0]["connected"], what="the added node to connect")
        [info] = node0.getaddednodeinfo()
        assert_equal(info["addednode"], target1)
        assert_equal(info["addresses"], [{"address": target1, "connected": "outbound"}])
        [manual] = self.peers_of(node0, "manual")
        assert_equal(manual["addr"], target1)
        self.wait_until(lambda: len(node1.getpeerinfo()) == 1, what="node1 to see its inbound peer")
        assert_equal(node1.getpeerinfo()[0]["inbound"], True)

        # "onetry" connects once and is not listed as added.
        target2 = f"127.0.0.1:{node2.p2p_port}"
        node0.addnode(target2, "onetry")
        self.wait_until(lambda: len(self.peers_of(node0, "manual")) == 2, what="the onetry connection")
        assert_equal([a["addednode"] for a in node0.getaddednodeinfo()], [target1])
        assert_raises_rpc_error(-24, "Error: Node has not been added.", node0.getaddednodeinfo, target2)

        # Removing leaves the list and keeps the connection up until it ends.
        node0.addnode(target1, "remove")
        assert_equal(node0.getaddednodeinfo(), [])
        assert_raises_rpc_error(-24, "Error: Node could not be removed. It has not been added previously.",
                                node0.addnode, target1, "remove")
        node0.disconnectnode(target1)
        node0.disconnectnode(target2)
        self.wait_until(lambda: node0.getconnectioncount() == 0, what="the manual peers to go")

    def send_message_to_peer(self):
        node = self.nodes[0]
        peer = node.add_p2p_connection(RecordingPeer())
        peer.sync_with_ping()  # the node has taken our verack: the handshake is complete
        [info] = node.getpeerinfo()
        body = bytes(range(256)) * 3
        assert_equal(node.sendmsgtopeer(info["id"], "qdtest", body.hex()), {})
        peer.wait_until(lambda: peer.message_count["qdtest"] == 1, what="the raw message")
        [frame] = [f for f in peer.frames() if f[1].rstrip(b"\x00") == b"qdtest"]
        magic, msgtype, length, checksum, payload = frame
        assert_equal(magic, MAGIC_BYTES["regtest"])
        assert_equal(msgtype, b"qdtest" + bytes(6))
        assert_equal(length, len(body))
        assert_equal(checksum, hash256(body)[:4])
        assert_equal(payload, body)

        assert_raises_rpc_error(-8, "Error: msg_type too long, max length is 12", node.sendmsgtopeer, info["id"],
                                "a" * 13, "00")
        assert_raises_rpc_error(-8, "Error parsing input for msg", node.sendmsgtopeer, info["id"], "qdtest", "zz")
        assert_raises_rpc_error(-1, "Error: Could not send message to peer", node.sendmsgtopeer, info["id"] + 100,
                                "qdtest", "00")
        node.disconnect_p2ps()
        self.wait_until(lambda: node.getconnectioncount() == 0, what="the peer to go")

    def upload_target(self):
        node = self.nodes[0]
        totals = node.getnettotals()["uploadtarget"]
        assert_equal((totals["timeframe"], totals["target"]), (86400, 800 * MIB))
        assert_equal((totals["target_reached"], totals["serve_historical_blocks"]), (False, True))
        require(0 < totals["time_left_in_cycle"] <= 86400, f"time left {totals['time_left_in_cycle']}")
        left_before = totals["bytes_left_in_cycle"]
        sent_before = node.getnettotals()["totalbytessent"]

        peer = node.add_p2p_connection(P2PInterface())
        peer.sync_with_ping()
        [info] = node.getpeerinfo()
        node.sendmsgtopeer(info["id"], "qdtest", "00" * 100_000)
        peer.wait_until(lambda: peer.message_count["qdtest"] == 1, what="the large message")
        totals = node.getnettotals()
        require(totals["totalbytessent"] >= sent_before + 100_000, f"sent {totals['totalbytessent']}")
        require(totals["uploadtarget"]["bytes_left_in_cycle"] <= left_before - 100_000,
                f"left {totals['uploadtarget']['bytes_left_in_cycle']} of {left_before}")
        node.disconnect_p2ps()
        self.wait_until(lambda: node.getconnectioncount() == 0, what="the peer to go")

        # A target below the buffer kept for historical blocks (144 cycles of
        # 600 s times 4,000,000 bytes) stops serving them at once.
        self.restart_node(0, ["-maxuploadtarget=500M"])
        totals = node.getnettotals()["uploadtarget"]
        assert_equal(totals["target"], 500 * MIB)
        assert_equal((totals["target_reached"], totals["serve_historical_blocks"]), (False, False))

    def ban_connected_peer(self):
        node = self.nodes[0]
        peer = node.add_p2p_connection(P2PInterface())
        node.setban("127.0.0.1", "add")
        peer.wait_for_disconnect()
        self.wait_until(lambda: node.getconnectioncount() == 0, what="the banned peer to go")
        with node.assert_debug_log(["dropped (banned)"]):
            again = P2PInterface()
            again.peer_connect("127.0.0.1", node.p2p_port, send_version=False)
            again.wait_for_disconnect()
        require(not again.message_count["version"], "a banned address got a version")
        node.setban("127.0.0.1", "remove")
        node.add_p2p_connection(P2PInterface())
        assert_equal(node.getconnectioncount(), 1)


if __name__ == "__main__":
    NetPeersTest().main()
