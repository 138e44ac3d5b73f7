#!/usr/bin/env python3
"""Private broadcast over I2P alone: with only a SAM bridge configured the
node picks I2P addresses from its address manager and reaches them on
transient sessions, never on its listening session; each test peer behind
the bridge is told of the transaction, asks for it, gets it and a ping, and
the node closes the connection after the pong. Failed attempts are retried
on other addresses; a failure the bridge is to blame for (I2P_ERROR) is not
held against the address, one of the destination (CANT_REACH_PEER) is."""

import base64
import io
import socket
import struct
import threading

from p2p_private_broadcast import BehindProxyPeer
from test_framework.messages import MSG_TX, deser_compact_size
from test_framework.sam import Destination, FakeSamBridge
from test_framework.test_framework import QuendalTestFramework
from test_framework.util import OP_TRUE_ADDRESS, assert_equal, spend_op_true

NET_I2P = 5
BIP155_VERSION = 537_090_912


class PeerServer:
    """Takes every connection the bridge relays to it and serves it with a
    test peer that plays its part in a private broadcast."""

    def __init__(self, port, timeout_factor):
        self.peers = []
        self._lock = threading.Lock()
        self._timeout_factor = timeout_factor
        self._listener = socket.create_server(("127.0.0.1", port))
        self.port = port
        self._thread = threading.Thread(target=self._serve, daemon=True)
        self._thread.start()

    def _serve(self):
        while True:
            try:
                sock, _ = self._listener.accept()
            except OSError:
                return
            peer = BehindProxyPeer("i2p", answer_ping=True, timeout_factor=self._timeout_factor)
            with self._lock:
                self.peers.append(peer)
            peer.peer_accept(sock)

    def private_peers(self):
        with self._lock:
            return [p for p in self.peers if p.private]

    def close(self):
        try:
            self._listener.shutdown(socket.SHUT_RDWR)  # wakes the accept
        except OSError:
            pass
        self._listener.close()
        self._thread.join(timeout=10)
        with self._lock:
            peers = list(self.peers)
        for peer in peers:
            peer.peer_disconnect()


def attempts_by_i2p_address(path):
    """The attempt count of every I2P entry of a peers.dat file, by ".b32.i2p" name."""
    with open(path, "rb") as f:
        f.read(4)  # message start
        body = io.BytesIO(f.read())
    body.read(2 + 32)  # format, compatibility, bucket secret
    new_count, tried_count, _ = struct.unpack("<iii", body.read(12))
    found = {}
    for _ in range(new_count + tried_count):
        version, _time = struct.unpack("<II", body.read(8))
        assert_equal(version, BIP155_VERSION)
        deser_compact_size(body)  # services
        network = body.read(1)[0]
        addr = body.read(deser_compact_size(body))
        body.read(2)  # port
        body.read(1)  # source network
        body.read(deser_compact_size(body))
        _last_success, attempts = struct.unpack("<qi", body.read(12))
        if network == NET_I2P:
            found[base64.b32encode(addr).decode().lower().rstrip("=") + ".b32.i2p"] = attempts
    return found


class PrivateBroadcastI2PTest(QuendalTestFramework):
    def set_test_params(self):
        self.num_nodes = 1

    def setup_nodes(self):
        self.bridge = FakeSamBridge(timeout_factor=self.timeout_factor)
        self.server = PeerServer(self.ports.take(), self.timeout_factor)
        self.add_nodes(1, [["-privatebroadcast", f"-i2psam={self.bridge.address}", "-i2pacceptincoming=1",
                            # No automatic connections: every attempt at the bridge is a private one.
                            "-maxconnections=0", "-listen=1", "-debug=privatebroadcast", "-debug=i2p", "-debug=net"]])
        self.nodes[0].start_and_wait()

    def run_test(self):
        try:
            self.broadcast()
        finally:
            self.server.close()
            self.bridge.close()

    def add_destination(self, node, host=None, port=None, result=None):
        """A new routed destination in the node's address manager; one whose
        slot in the new table is already taken is replaced by another."""
        for _ in range(10):
            dest = Destination.generate()
            self.bridge.route(dest, host, port, result)
            if node.addpeeraddress(dest.b32, 0)["success"]:
                return dest
        raise AssertionError("no free slot in the new table")

    def connects_to(self, destination):
        return self.bridge.count("STREAM CONNECT") and any(
            f"DESTINATION={destination.public_b64} " in r for r in self.bridge.requests("STREAM CONNECT"))

    def broadcast(self):
        node = self.nodes[0]
        node.generatetoaddress(101, OP_TRUE_ADDRESS)
        prev = node.getblock(node.getblockhash(1))["tx"][0]
        value = int(round(node.gettxout(prev, 0)["value"] * 100_000_000))
        tx_hex = spend_op_true(prev, value, 10_000)
        self.wait_until(lambda: self.bridge.count("STREAM ACCEPT"), what="the listening session")
        [listening] = self.bridge.sessions()

        # First only addresses that fail: the node keeps trying them.
        router_fault = self.add_destination(node, result="I2P_ERROR")
        unreachable = self.add_destination(node, result="CANT_REACH_PEER")
        txid = node.sendrawtransaction(tx_hex)
        assert txid not in node.getrawmempool()
        self.wait_until(lambda: self.connects_to(router_fault) and self.connects_to(unreachable),
                        what="attempts at both failing addresses")
        assert_equal(self.server.private_peers(), [])

        good = [self.add_destination(node, "127.0.0.1", self.server.port) for _ in range(3)]
        self.wait_until(lambda: sum(1 for p in self.server.private_peers() if p.closed) >= 3,
                        what="three private connections to finish")
        for peer in self.server.private_peers():
            names = [m.msgtype.decode() for m in peer.received]
            assert_equal(names, ["version", "verack", "inv", "tx", "ping"])
            assert_equal([(i.type, i.hash) for i in peer.last_message["inv"].inv], [(MSG_TX, int(txid, 16))])
            assert_equal(peer.last_message["tx"].tx.serialize_with_witness().hex(), tx_hex)
        [info] = node.getprivatebroadcastinfo()["transactions"]
        good_names = {d.b32 + ":0" for d in good}
        assert_equal(len(info["peers"]), 3)
        assert all(p["address"] in good_names and "received" in p for p in info["peers"])

        # Never the listening session: every attempt ran on a transient one.
        ids = {r.split(" ")[2].removeprefix("ID=") for r in self.bridge.requests("STREAM CONNECT")}
        transient = {s.id for s in self.bridge.sessions() if s.transient}
        assert listening.id not in ids
        assert ids <= transient, (ids, transient)
        # The sessions of finished connections end with them.
        used = {r.split(" ")[2].removeprefix("ID=") for r in self.bridge.requests("STREAM CONNECT")
                if any(f"DESTINATION={d.public_b64} " in r for d in good)}
        self.wait_until(lambda: not any(s.open for s in self.bridge.sessions() if s.id in used),
                        what="the sessions of the finished connections to end")

        node.stop()
        attempts = attempts_by_i2p_address(f"{node.chaindir}/peers.dat")
        # However often each was tried, only the destination's own failures count.
        assert_equal(attempts[router_fault.b32], 0)
        assert attempts[unreachable.b32] >= 1, attempts


if __name__ == "__main__":
    PrivateBroadcastI2PTest().main()
