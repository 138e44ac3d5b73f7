#!/usr/bin/env python3
"""I2P through a SAM bridge with inbound connections accepted: the persistent
session's key file is made owner-only once and reused after a restart, so
the node keeps its ".b32.i2p" address, and an empty or cut one is named
and never sent to the bridge; an inbound stream is admitted by the
accepting thread and a test peer completes the handshake through it, while
a banned caller is dropped; "addnode ... onetry" to a ".b32.i2p" name looks
it up and connects on the listening session, while a non-zero port is
refused without a word to the bridge; two daemons on one bridge connect to
each other; the accepting thread backs off by one more second after each
failed listen or accept, keeps its session on a bad announcement, re-creates
it after one that says the session is unusable, and withdraws the advertised
address while the bridge refuses."""

import os
import stat
import time

from test_framework.p2p import P2PInterface
from test_framework.sam import Destination, FakeSamBridge, routed_listening_peer
from test_framework.test_framework import QuendalTestFramework
from test_framework.util import assert_equal


class I2PTest(QuendalTestFramework):
    def set_test_params(self):
        self.num_nodes = 2

    def setup_nodes(self):
        self.bridge = FakeSamBridge(timeout_factor=self.timeout_factor)
        args = [f"-i2psam={self.bridge.address}", "-i2pacceptincoming=1", "-debug=i2p", "-debug=net"]
        self.add_nodes(2, [args, args])
        for node in self.nodes:
            node.start_and_wait()

    def run_test(self):
        try:
            self.key_file_and_restart()
            self.short_key_file()
            self.inbound()
            self.banned_inbound()
            self.outbound()
            self.between_daemons()
            self.accept_back_off()
        finally:
            for node in self.nodes:
                node.disconnect_p2ps()
            self.bridge.close()

    def i2p_locals(self, node):
        return [(a["address"], a["port"]) for a in node.getnetworkinfo()["localaddresses"]
                if a["address"].endswith(".b32.i2p")]

    def listening_session(self, node):
        """The node's open session at the bridge, once it waits in STREAM ACCEPT."""
        def found():
            names = self.i2p_locals(node)
            session = names and self.bridge.session_of(names[0][0])
            return session and session.open and session.waiting_accepts
        self.wait_until(found, what=f"node{node.index} listening over I2P")
        return self.bridge.session_of(self.i2p_locals(node)[0][0])

    def key_file_and_restart(self):
        node = self.nodes[0]
        self.listening_session(self.nodes[1])
        session = self.listening_session(node)
        assert not session.transient
        assert_equal(self.i2p_locals(node), [(session.destination.b32, 0)])
        key_path = os.path.join(node.chaindir, "i2p_private_key")
        mode = os.stat(key_path).st_mode
        assert_equal(stat.S_IMODE(mode), 0o600)
        with open(key_path, "rb") as f:
            key = f.read()
        # Exactly the key blob the bridge generated, raw.
        assert_equal(key, session.destination.private_blob)
        i2p = [n for n in node.getnetworkinfo()["networks"] if n["name"] == "i2p"][0]
        assert_equal((i2p["reachable"], i2p["proxy"]), (True, self.bridge.address))
        generated = self.bridge.count("DEST GENERATE")
        assert_equal(generated, 2)  # one per node

        with node.assert_debug_log(["Accept was interrupted"]):
            self.restart_node(0)
        again = self.listening_session(node)
        assert again.id != session.id
        assert_equal(again.destination.public, session.destination.public)
        assert_equal(self.i2p_locals(node), [(session.destination.b32, 0)])
        assert_equal(self.bridge.count("DEST GENERATE"), generated)
        with open(key_path, "rb") as f:
            assert_equal(f.read(), key)
        create = [r for r in self.bridge.requests("SESSION CREATE") if f"ID={again.id} " in r]
        assert_equal(len(create), 1)
        assert f"DESTINATION={session.destination.private_b64} " in create[0]
        assert "SIGNATURE_TYPE" not in create[0]
        self.own = session.destination

    def short_key_file(self):
        """An empty or cut key file is named and never sent to the bridge; it
        is kept, and the node listens again once the key is whole."""
        node = self.nodes[0]
        key_path = os.path.join(node.chaindir, "i2p_private_key")
        with open(key_path, "rb") as f:
            key = f.read()
        for name, content in [("empty", b""), ("cut", key[:100])]:
            self.log(f"i2p_private_key: {name}")
            node.stop()
            with open(key_path, "wb") as f:
                f.write(content)
            creates = self.bridge.count("SESSION CREATE")
            with node.assert_debug_log([f'Couldn\'t listen: Cannot use the I2P private key in "{key_path}": '
                                        f"The private key is too short ({len(content)} < 387)"], timeout=10):
                node.start_and_wait()
            assert_equal(self.bridge.count("SESSION CREATE"), creates)
            with open(key_path, "rb") as f:
                assert_equal(f.read(), content)
        node.stop()
        with open(key_path, "wb") as f:
            f.write(key)
        node.start_and_wait()
        assert_equal(self.listening_session(node).destination.public, self.own.public)

    def inbound(self):
        node = self.nodes[0]
        self.listening_session(node)
        caller = Destination.generate()
        sock = self.bridge.dial(self.own, caller)
        peer = P2PInterface(timeout_factor=self.timeout_factor)
        peer.peer_accept(sock)
        node.p2ps.append(peer)
        peer.send_version()
        peer.wait_for_verack()
        peer.sync_with_ping()
        [info] = [p for p in node.getpeerinfo() if p["inbound"]]
        assert_equal((info["network"], info["addr"], info["addrbind"]), ("i2p", caller.b32 + ":0", self.own.b32 + ":0"))
        # The thread waits for the next one at once.
        self.listening_session(node)
        node.disconnect_p2ps()
        self.wait_until(lambda: not node.getpeerinfo(), what="the inbound peer to go")

    def banned_inbound(self):
        """An I2P caller is admitted by the rules of every inbound peer: a banned one is dropped."""
        node = self.nodes[0]
        self.listening_session(node)
        caller = Destination.generate()
        node.setban(caller.b32, "add")
        with node.assert_debug_log([f"connection from {caller.b32}:0 dropped (banned)"]):
            sock = self.bridge.dial(self.own, caller)
        peer = P2PInterface(timeout_factor=self.timeout_factor)
        peer.peer_accept(sock)
        peer.wait_for_disconnect()
        assert_equal(node.getpeerinfo(), [])
        node.setban(caller.b32, "remove")

    def outbound(self):
        node = self.nodes[0]
        session = self.listening_session(node)
        target, peer = routed_listening_peer(self.bridge, self.ports.take(), self.timeout_factor)
        node.addnode(target.b32 + ":0", "onetry", False)
        peer.wait_for_verack()
        node.p2ps.append(peer)
        [info] = node.getpeerinfo()
        assert_equal((info["network"], info["addr"], info["connection_type"], info["addrbind"]),
                     ("i2p", target.b32 + ":0", "manual", self.own.b32 + ":0"))
        # On the listening session: no transient one was made.
        assert_equal(self.bridge.requests("NAMING LOOKUP")[-1], f"NAMING LOOKUP NAME={target.b32}")
        assert_equal(self.bridge.requests("STREAM CONNECT")[-1],
                     f"STREAM CONNECT ID={session.id} DESTINATION={target.public_b64} SILENT=false")
        assert not any(s.transient for s in self.bridge.sessions())
        node.disconnect_p2ps()
        self.wait_until(lambda: not node.getpeerinfo(), what="the outbound peer to go")

        # I2P has no ports: a non-zero one is refused before the bridge hears of it.
        before = len(self.bridge.requests())
        with node.assert_debug_log([f"Error connecting to {target.b32}:8333, connection refused due to arbitrary port 8333"]):
            node.addnode(target.b32 + ":8333", "onetry", False)
        assert_equal(len(self.bridge.requests()), before)
        assert_equal(node.getpeerinfo(), [])

    def between_daemons(self):
        a, b = self.nodes
        self.listening_session(a)
        b_session = self.listening_session(b)
        # An I2P name without a port gets port 0.
        b.addnode(self.own.b32, "onetry")
        self.wait_until(lambda: len(a.getpeerinfo()) == 1 and len(b.getpeerinfo()) == 1
                        and a.getpeerinfo()[0]["version"] and b.getpeerinfo()[0]["version"],
                        what="the two daemons to connect over I2P")
        [in_info], [out_info] = a.getpeerinfo(), b.getpeerinfo()
        assert_equal((in_info["inbound"], in_info["network"], in_info["addr"]),
                     (True, "i2p", b_session.destination.b32 + ":0"))
        assert_equal((out_info["inbound"], out_info["network"], out_info["addr"]), (False, "i2p", self.own.b32))
        assert_equal((in_info["transport_protocol_type"], out_info["transport_protocol_type"]), ("v2", "v2"))
        # The other node goes, so that the bridge hears only node0 below.
        b.stop()

    def accept_back_off(self):
        node = self.nodes[0]
        first = self.listening_session(node)

        # A line that is no destination: the session stays, the thread waits and listens again on it.
        with node.assert_debug_log(['Error accepting: Cannot decode Base64: "not-a-destination!"'], timeout=10):
            self.bridge.dial(self.own, line="not-a-destination!")
        self.wait_until(lambda: self.listening_session(node).id == first.id and
                        self.bridge.count(f"STREAM ACCEPT ID={first.id}") >= 2, what="a new accept on the same session")
        assert self.bridge.session_of(self.own).open

        # A line that says the session is unusable: it is closed and made anew with the same key.
        line = "STREAM STATUS RESULT=I2P_ERROR MESSAGE=gone"
        with node.assert_debug_log([f"Error accepting (will close the session): unexpected reply that hints the "
                                    f"session is unusable: {line}", f"Destroying I2P SAM session {first.id}"],
                                   timeout=10):
            self.bridge.dial(self.own, line=line)
        self.wait_until(lambda: self.listening_session(node).id != first.id, what="a new session")
        assert_equal(self.i2p_locals(node), [(self.own.b32, 0)])
        assert_equal(self.bridge.count("DEST GENERATE"), 2)

        # A stream accepted resets the wait.
        self.inbound()

        # The bridge goes away and then refuses the session: each failure waits a second longer,
        # the address is withdrawn while the node cannot listen, and the key never reaches the log.
        self.bridge.set_result("SESSION CREATE", "I2P_ERROR", times=None)
        refused = 'Couldn\'t listen: Unexpected reply to "SESSION CREATE ...": "SESSION STATUS RESULT=I2P_ERROR"'
        start = len(self.bridge.requests())
        with node.assert_debug_log([refused], timeout=30):
            dropped = time.monotonic()
            self.bridge.drop_sessions()
            self.wait_until(lambda: len([r for r in self.bridge.requests()[start:] if r.startswith("SESSION CREATE")]) >= 2,
                            what="two refused sessions")
        times = [dropped] + [t for t, r in self.bridge.timed_requests("SESSION CREATE")][-2:]
        gaps = [later - earlier for earlier, later in zip(times, times[1:])]
        self.log(f"waits before refused sessions: {', '.join(f'{g:.2f}s' for g in gaps)}")
        # 1 s after the failed accept, 2 s after the first refusal (the clock's resolution aside).
        assert gaps[0] >= 0.95 and gaps[1] >= 1.95, gaps
        assert self.own.private_b64.encode() not in node.debug_log_bytes()
        self.wait_until(lambda: not self.i2p_locals(node), what="the I2P address to be withdrawn")

        self.bridge.clear_results()
        back = self.listening_session(node)
        assert_equal(back.destination.public, self.own.public)
        assert_equal(self.i2p_locals(node), [(self.own.b32, 0)])


if __name__ == "__main__":
    I2PTest().main()
