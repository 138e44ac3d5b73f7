#!/usr/bin/env python3
"""Private broadcast through a fake SOCKS5 proxy with test peers behind it:
the node presents itself anonymously, announces the one transaction, sends it
on request and a ping, and closes the connection after the pong; an
unconfirmed transaction gets a new connection at the next retry (mock time),
one that a block made invalid is given up there; the commands list and abort
the queue; the transaction coming back from an ordinary peer leaves the
queue; without Tor or I2P sendrawtransaction refuses."""

import hashlib
import socket
import struct
import threading
import time
from base64 import b32encode

from test_framework.messages import MSG_TX, CTransaction, msg_getdata, msg_tx, msg_version
from test_framework.p2p import P2PInterface
from test_framework.test_framework import QuendalTestFramework
from test_framework.util import OP_TRUE_ADDRESS, assert_equal, assert_raises_rpc_error, spend_op_true

PRIVATE_USER_AGENT = "/pynode:0.0.1/"
NODE_NETWORK_WITNESS = 1 | 8


def onion_address(n):
    """A well-formed version-3 onion address (checksum and version byte) for key n."""
    pubkey = hashlib.sha256(bytes([n])).digest()
    checksum = hashlib.sha3_256(b".onion checksum" + pubkey + b"\x03").digest()[:2]
    return b32encode(pubkey + checksum + b"\x03").decode().lower() + ".onion"


def read_exact(sock, n):
    data = b""
    while len(data) < n:
        chunk = sock.recv(n - len(data))
        if not chunk:
            raise OSError("closed during the SOCKS5 exchange")
        data += chunk
    return data


class BehindProxyPeer(P2PInterface):
    """The far end of one proxied connection. A private-broadcast connection
    is served as the test asks (answer the ping or not); any other one is
    closed once its "version" arrived."""

    def __init__(self, target, answer_ping, **kwargs):
        super().__init__(wtxidrelay=False, **kwargs)
        self.target = target
        self.answer_ping = answer_ping
        self.node_version = None

    @property
    def private(self):
        return self.node_version is not None and self.node_version.user_agent == PRIVATE_USER_AGENT

    def on_version(self, message):
        self.node_version = message
        if not self.private:
            self.peer_disconnect()
            return
        version = msg_version()
        version.services = NODE_NETWORK_WITNESS
        version.relay = 1
        self.send_message(version)
        super().on_version(message)

    def on_inv(self, message):
        self.send_message(msg_getdata(message.inv))

    def on_ping(self, message):
        if self.answer_ping:
            super().on_ping(message)


class FakeSocks5Proxy:
    """A SOCKS5 server on loopback that says yes to every CONNECT (with or
    without user name and password) and hands the socket to a test peer."""

    def __init__(self, port):
        self.peers = []
        self.answer_ping = True
        self._lock = threading.Lock()
        self._listener = socket.create_server(("127.0.0.1", port))
        threading.Thread(target=self._serve, daemon=True).start()

    def _serve(self):
        while True:
            try:
                sock, _ = self._listener.accept()
            except OSError:
                return
            threading.Thread(target=self._handshake, args=(sock,), daemon=True).start()

    def _handshake(self, sock):
        try:
            version, count = read_exact(sock, 2)
            methods = read_exact(sock, count)
            if 2 in methods:
                sock.sendall(b"\x05\x02")
                read_exact(sock, 1)
                read_exact(sock, read_exact(sock, 1)[0])  # user name
                read_exact(sock, read_exact(sock, 1)[0])  # password
                sock.sendall(b"\x01\x00")
            else:
                sock.sendall(b"\x05\x00")
            _, command, _, kind = read_exact(sock, 4)
            if kind == 3:
                host = read_exact(sock, read_exact(sock, 1)[0]).decode()
            else:
                host = socket.inet_ntop(socket.AF_INET if kind == 1 else socket.AF_INET6,
                                        read_exact(sock, 4 if kind == 1 else 16))
            port = struct.unpack(">H", read_exact(sock, 2))[0]
            sock.sendall(b"\x05\x00\x00\x01" + bytes(6))
        except OSError:
            sock.close()
            return
        with self._lock:
            peer = BehindProxyPeer(f"{host}:{port}", self.answer_ping)
            self.peers.append(peer)
        peer.peer_accept(sock)

    def private_peers(self):
        with self._lock:
            return [p for p in self.peers if p.private]

    def close(self):
        self._listener.close()


class PrivateBroadcastTest(QuendalTestFramework):
    def set_test_params(self):
        self.num_nodes = 2

    def setup_nodes(self):
        self.add_nodes(2)
        self.proxy_port = self.ports.take()
        self.proxy = FakeSocks5Proxy(self.proxy_port)
        # No wallet loader: it would forward the node's scheduler a second
        # time on each mockscheduler call.
        self.nodes[0].start_and_wait([
            "-privatebroadcast", f"-proxy=127.0.0.1:{self.proxy_port}", "-listenonion=0",
            "-debug=privatebroadcast", "-debug=net", "-disablewallet",
        ])
        # Tor may only come later through its control port, which is not there.
        self.nodes[1].start_and_wait(["-privatebroadcast", "-listenonion=1", "-torcontrol=127.0.0.1:1"])

    def run_test(self):
        node = self.nodes[0]
        node.generatetoaddress(101, OP_TRUE_ADDRESS)
        self.spendable = [node.getblock(node.getblockhash(h))["tx"][0] for h in (1, 2)]
        # Six onion addresses; one whose slot in the new table is taken (the
        # table's key is random) is replaced by the next.
        added, n = 0, 0
        while added < 6 and n < 24:
            added += node.addpeeraddress(onion_address(n), 8333)["success"]
            n += 1
        assert_equal(added, 6)
        try:
            self.broadcast_and_confirm()
            self.stale_transaction_gets_a_new_connection()
            self.abort()
            self.stale_and_no_longer_valid_is_given_up()
            self.received_back_leaves_the_queue()
            self.unreachable()
        finally:
            self.proxy.close()

    def spend(self, i, fee=10_000):
        value = int(round(self.nodes[0].gettxout(self.spendable[i], 0)["value"] * 100_000_000))
        return spend_op_true(self.spendable[i], value, fee)

    def broadcast_and_confirm(self):
        node = self.nodes[0]
        self.tx_hex = self.spend(0)
        txid = node.sendrawtransaction(self.tx_hex)
        self.txid = txid
        assert txid not in node.getrawmempool()
        self.wait_until(lambda: sum(1 for p in self.proxy.private_peers() if p.closed) >= 3,
                        what="three private connections to finish")
        for peer in self.proxy.private_peers():
            version = peer.node_version
            assert_equal((version.services, version.time, version.start_height, version.relay), (0, 0, 0, 0))
            assert_equal((version.addr_recv.addr, version.addr_recv.port), (bytes(16), 0))
            names = [m.msgtype.decode() for m in peer.received]
            assert_equal(names, ["version", "verack", "inv", "tx", "ping"])
            inv = peer.last_message["inv"].inv
            assert_equal([(i.type, i.hash) for i in inv], [(MSG_TX, int(txid, 16))])
            assert_equal(peer.last_message["tx"].tx.serialize_with_witness().hex(), self.tx_hex)
            assert peer.target.endswith(".onion:8333")
        [info] = node.getprivatebroadcastinfo()["transactions"]
        assert_equal((info["txid"], info["hex"]), (txid, self.tx_hex))
        assert_equal(len(info["peers"]), 3)
        assert all("received" in p and p["address"].endswith(".onion:8333") for p in info["peers"])
        assert txid not in node.getrawmempool()
        # Queued already: no more connections. A transaction that fails the acceptance test is not queued.
        with node.assert_debug_log(["Ignoring unnecessary request to schedule an already scheduled transaction"]):
            assert_equal(node.sendrawtransaction(self.tx_hex), txid)
        assert_raises_rpc_error(-25, "bad-txns-inputs-missingorspent", node.sendrawtransaction,
                                spend_op_true("11" * 32, 100_000, 10_000))
        assert_equal(len(node.getprivatebroadcastinfo()["transactions"]), 1)

    def stale_transaction_gets_a_new_connection(self):
        node = self.nodes[0]
        before = len(self.proxy.private_peers())
        self.proxy.answer_ping = False
        # A minute without a confirmation makes it stale; the retry runs within three minutes.
        node.setmocktime(int(time.time()) + 70)
        node.mockscheduler(180)
        self.wait_until(lambda: len(self.proxy.private_peers()) > before and
                        "ping" in self.proxy.private_peers()[-1].message_count,
                        what="a new private connection for the stale transaction")
        [info] = node.getprivatebroadcastinfo()["transactions"]
        assert_equal(len(info["peers"]), before + 1)
        assert "received" not in info["peers"][-1]
        node.setmocktime(0)

    def abort(self):
        node = self.nodes[0]
        assert_raises_rpc_error(-8, "id must be of length 64 (not 63, for '" + "a" * 63 + "')",
                                node.abortprivatebroadcast, "a" * 63)
        assert_raises_rpc_error(-5, "Transaction not in private broadcast queue. Check getprivatebroadcastinfo.",
                                node.abortprivatebroadcast, "00" * 32)
        wtxid = node.getprivatebroadcastinfo()["transactions"][0]["wtxid"]
        removed = node.abortprivatebroadcast(wtxid)["removed_transactions"]
        assert_equal(removed, [{"txid": self.txid, "wtxid": wtxid, "hex": self.tx_hex}])
        assert_equal(node.getprivatebroadcastinfo(), {"transactions": []})
        assert_raises_rpc_error(-5, "Transaction not in private broadcast queue", node.abortprivatebroadcast, wtxid)

    def stale_and_no_longer_valid_is_given_up(self):
        node = self.nodes[0]
        self.proxy.answer_ping = False
        tx_hex = self.spend(0, fee=20_000)
        txid = node.sendrawtransaction(tx_hex)
        assert_equal(len(node.getprivatebroadcastinfo()["transactions"]), 1)
        # A block spends the same coin: the retry's acceptance test fails.
        node.generateblock(OP_TRUE_ADDRESS, [self.spend(0, fee=30_000)])
        with node.assert_debug_log([f"Giving up broadcast attempts for txid={txid}",
                                    "bad-txns-inputs-missingorspent"],
                                   [f"Reattempting broadcast of stale txid={txid}"]):
            node.setmocktime(int(time.time()) + 70)
            node.mockscheduler(180)
            self.wait_until(lambda: node.getprivatebroadcastinfo() == {"transactions": []},
                            what="the transaction given up")
        node.setmocktime(0)

    def received_back_leaves_the_queue(self):
        node = self.nodes[0]
        self.proxy.answer_ping = True
        tx_hex = self.spend(1)
        txid = node.sendrawtransaction(tx_hex)
        assert_equal(len(node.getprivatebroadcastinfo()["transactions"]), 1)
        peer = node.add_p2p_connection(P2PInterface())
        peer.send_message(msg_tx(CTransaction.from_bytes(bytes.fromhex(tx_hex))))
        self.wait_until(lambda: txid in node.getrawmempool(), what="the transaction in the pool")
        assert_equal(node.getprivatebroadcastinfo(), {"transactions": []})
        node.disconnect_p2ps()

    def unreachable(self):
        node = self.nodes[1]
        node.generatetoaddress(101, OP_TRUE_ADDRESS)
        prev = node.getblock(node.getblockhash(1))["tx"][0]
        value = int(round(node.gettxout(prev, 0)["value"] * 100_000_000))
        assert_raises_rpc_error(-1, "-privatebroadcast is enabled, but none of the Tor or I2P networks is reachable.",
                                node.sendrawtransaction, spend_op_true(prev, value, 10_000))
        assert_equal(node.getprivatebroadcastinfo(), {"transactions": []})


if __name__ == "__main__":
    PrivateBroadcastTest().main()
