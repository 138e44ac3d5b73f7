#!/usr/bin/env python3
"""Outbound I2P without inbound I2P: no session exists until a connection
is wanted; a non-zero port is refused without a word to the bridge; each
connection runs on a transient session of its own, made for it and ended
with it; a session whose connect failed is kept as a spare and used for the
next attempt, which a failure returns to the spares and a success takes
into its connection, so that the next attempt needs a new session again;
of many attempts failing at once, only ten sessions are kept as spares."""

import threading

from test_framework.sam import Destination, FakeSamBridge, routed_listening_peer
from test_framework.test_framework import QuendalTestFramework
from test_framework.util import assert_equal, read_cookie


# One more concurrent failing attempt than there may be spare sessions.
MAX_SPARES = 10
CONCURRENT = MAX_SPARES + 1


class I2PTransientTest(QuendalTestFramework):
    def set_test_params(self):
        self.num_nodes = 1

    def setup_nodes(self):
        self.bridge = FakeSamBridge(timeout_factor=self.timeout_factor)
        # Enough RPC workers for the concurrent attempts below.
        self.add_nodes(1, [[f"-i2psam={self.bridge.address}", "-i2pacceptincoming=0", "-debug=i2p", "-debug=net",
                            f"-rpcthreads={CONCURRENT + 2}"]])
        self.nodes[0].start_and_wait()

    def run_test(self):
        try:
            self.nothing_before_a_connection()
            self.sessions_and_spares()
            self.at_most_ten_spares()
        finally:
            self.nodes[0].disconnect_p2ps()
            self.bridge.close()

    def nothing_before_a_connection(self):
        node = self.nodes[0]
        target = Destination.generate()
        with node.assert_debug_log([f"Error connecting to {target.b32}:8333, connection refused due to arbitrary port 8333"]):
            node.addnode(target.b32 + ":8333", "onetry", False)
        assert_equal(self.bridge.requests(), [])
        assert not any(a["address"].endswith(".b32.i2p") for a in node.getnetworkinfo()["localaddresses"])

    def connect_peer(self):
        """A test peer behind a new destination, reached through the bridge."""
        node = self.nodes[0]
        target, peer = routed_listening_peer(self.bridge, self.ports.take(), self.timeout_factor)
        node.addnode(target.b32 + ":0", "onetry", False)
        peer.wait_for_verack()
        node.p2ps.append(peer)
        info = [p for p in node.getpeerinfo() if p["addr"] == target.b32 + ":0"]
        assert_equal([(p["network"], p["connection_type"]) for p in info], [("i2p", "manual")])
        return target, info[0]

    def last_connect_session(self):
        request = self.bridge.requests("STREAM CONNECT")[-1]
        return request.split(" ")[2].removeprefix("ID=")

    def fail_to_connect(self, result):
        """A connection attempt the bridge answers with result; the session id it used."""
        node = self.nodes[0]
        target = Destination.generate()
        if result == "KEY_NOT_FOUND":
            # An unknown name: the lookup fails, STREAM CONNECT is never sent.
            connects = self.bridge.count("STREAM CONNECT")
            expected = (f'Error connecting to {target.b32}:0: Unexpected reply to "NAMING LOOKUP NAME={target.b32}": '
                        f'"NAMING REPLY RESULT=KEY_NOT_FOUND NAME={target.b32}"')
        else:
            self.bridge.route(target, "127.0.0.1", 1)
            self.bridge.set_result("STREAM CONNECT", result)
            expected = f'Error connecting to {target.b32}:0: "STREAM STATUS RESULT={result}"'
        with node.assert_debug_log([expected]):
            node.addnode(target.b32 + ":0", "onetry", False)
        if result == "KEY_NOT_FOUND":
            assert_equal(self.bridge.count("STREAM CONNECT"), connects)
            return None
        return self.last_connect_session()

    def sessions_and_spares(self):
        node = self.nodes[0]
        first_target, first = self.connect_peer()
        [s1] = self.bridge.sessions()
        assert s1.transient
        [create] = self.bridge.requests("SESSION CREATE")
        assert_equal(create, f"SESSION CREATE STYLE=STREAM ID={s1.id} DESTINATION=TRANSIENT SIGNATURE_TYPE=7 "
                             "i2cp.leaseSetEncType=4,0 inbound.quantity=1 outbound.quantity=1")
        assert_equal(first["addrbind"], s1.destination.b32 + ":0")
        assert_equal(self.last_connect_session(), s1.id)
        # Outbound-only: nothing is advertised and nothing listens.
        assert_equal(self.bridge.count("STREAM ACCEPT"), 0)
        assert not any(a["address"].endswith(".b32.i2p") for a in node.getnetworkinfo()["localaddresses"])

        # The first session belongs to its connection: a failure needs a new one, which then
        # stays as the spare for every failed attempt after it, whatever the failure.
        spare = self.fail_to_connect("CANT_REACH_PEER")
        assert spare != s1.id
        assert_equal(len(self.bridge.sessions()), 2)
        for result in ("I2P_ERROR", "TIMEOUT", "KEY_NOT_FOUND", "CANT_REACH_PEER"):
            used = self.fail_to_connect(result)
            assert used in (None, spare), (result, used)
            assert_equal(len(self.bridge.sessions()), 2)
        assert all(s.open for s in self.bridge.sessions())

        # A session the bridge no longer knows is closed; the next attempt makes it anew.
        target = Destination.generate()
        self.bridge.route(target, "127.0.0.1", 1)
        self.bridge.set_result("STREAM CONNECT", "INVALID_ID")
        with node.assert_debug_log([f"Error connecting to {target.b32}:0: Invalid session id",
                                    f"Destroying I2P SAM session {spare}"]):
            node.addnode(target.b32 + ":0", "onetry", False)
        self.wait_until(lambda: not self.bridge.sessions()[1].open, what="the spare's session to end")
        spare = self.fail_to_connect("CANT_REACH_PEER")
        assert_equal(len(self.bridge.sessions()), 3)
        assert_equal(spare, self.bridge.sessions()[2].id)

        # A success takes the spare into its connection.
        second_target, second = self.connect_peer()
        assert_equal(self.last_connect_session(), spare)
        assert_equal(second["addrbind"], self.bridge.sessions()[2].destination.b32 + ":0")
        assert_equal(len(self.bridge.sessions()), 3)
        fourth = self.fail_to_connect("CANT_REACH_PEER")
        assert fourth != spare
        assert_equal(len(self.bridge.sessions()), 4)

        # A transient session ends with its connection.
        node.disconnectnode(first_target.b32 + ":0")
        self.wait_until(lambda: not self.bridge.sessions()[0].open, what="the first session to end")
        assert all(s.open for s in self.bridge.sessions()[2:])
        node.disconnectnode(second_target.b32 + ":0")
        self.wait_until(lambda: not self.bridge.sessions()[2].open, what="the second connection's session to end")
        assert self.bridge.sessions()[3].open

    def at_most_ten_spares(self):
        """Attempts failing at once each hold a session of their own; of these only ten are kept."""
        node = self.nodes[0]
        before = self.bridge.sessions()
        connected = {p["addrbind"] for p in node.getpeerinfo()}
        spares = [s.id for s in before if s.open and s.destination.b32 + ":0" not in connected]
        targets = [Destination.generate() for _ in range(CONCURRENT)]
        for target in targets:
            self.bridge.route(target, result="CANT_REACH_PEER")
        self.bridge.hold("STREAM CONNECT")
        cookie = read_cookie(node.datadir)
        errors = []

        def attempt(target):
            try:
                node.rpc_with(*cookie).addnode(target.b32 + ":0", "onetry", False)
            except Exception as e:  # reported by the main thread
                errors.append(e)
        threads = [threading.Thread(target=attempt, args=(t,)) for t in targets]
        for thread in threads:
            thread.start()
        try:
            self.bridge.wait_until(lambda: self.bridge.held() == CONCURRENT, what=f"{CONCURRENT} held connects")
        finally:
            self.bridge.release("STREAM CONNECT")
            for thread in threads:
                thread.join(timeout=60 * self.timeout_factor)
        assert_equal(errors, [])
        made = self.bridge.sessions()[len(before):]
        assert_equal(len(made), CONCURRENT - len(spares))
        in_flight = {s.id for s in made} | set(spares)
        self.wait_until(lambda: sum(1 for s in self.bridge.sessions() if s.id in in_flight and not s.open) == 1,
                        what="one session beyond the spares to end")
        kept = {s.id for s in self.bridge.sessions() if s.id in in_flight and s.open}
        assert_equal(len(kept), MAX_SPARES)

        # The kept ones serve the next attempts: no new session is made for them.
        for _ in range(MAX_SPARES):
            assert self.fail_to_connect("CANT_REACH_PEER") in kept
        assert_equal(len(self.bridge.sessions()), len(before) + len(made))


if __name__ == "__main__":
    I2PTransientTest().main()
