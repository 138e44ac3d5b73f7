#!/usr/bin/env python3
"""The node listens for peers at start-up: a test peer's connection is admitted
and completes the version handshake, after which the node asks it for
headers; a port already in use, a -bind suffix other than "onion" and an address bound twice end start-up
with their messages."""

import socket

from test_framework.messages import PROTOCOL_VERSION
from test_framework.p2p import P2PInterface
from test_framework.test_framework import QuendalTestFramework, require
from test_framework.util import assert_equal


class P2PListenTest(QuendalTestFramework):
    def set_test_params(self):
        self.num_nodes = 1

    def setup_nodes(self):
        self.add_nodes(self.num_nodes)

    def run_test(self):
        self.startup_errors()
        self.peer_is_admitted_and_handshakes()

    def startup_errors(self):
        node = self.nodes[0]
        port = node.p2p_port
        node.assert_start_raises_init_error(["-maxuploadtarget=5X"], "Unable to parse -maxuploadtarget: '5X'")
        node.assert_start_raises_init_error(["-bind=127.0.0.1=tor"], "Cannot resolve -bind address: '127.0.0.1=tor'")
        # The configuration binds 127.0.0.1 on the node's port already.
        node.assert_start_raises_init_error(
            [f"-whitebind=noban@127.0.0.1:{port}"],
            f"Duplicate binding configuration for address 127.0.0.1:{port}. Please check your -bind, "
            "-bind=...=onion and -whitebind settings.")
        # The Tor control connection keeps retrying a control port that is
        # closed; shutdown ends it.
        with node.assert_debug_log(["Error connecting to Tor control socket"], timeout=10):
            node.start_and_wait(["-listenonion=1", f"-torcontrol=127.0.0.1:{self.ports.take()}", "-debug=tor"])
        node.stop()
        with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as busy:
            busy.bind(("127.0.0.1", port))
            busy.listen(1)
            stderr = node.assert_start_raises_init_error(
                [], f"Unable to bind to 127.0.0.1:{port} on this computer. Zolta Core is probably already running.")
            require("Failed to listen on any port. Use -listen=0 if you want this." in stderr, stderr)

    def peer_is_admitted_and_handshakes(self):
        node = self.nodes[0]
        with node.assert_debug_log([f"Bound to 127.0.0.1:{node.p2p_port}"]):
            node.start_and_wait(["-debug=net"])
        with node.assert_debug_log(["connection from 127.0.0.1", "accepted"]):
            peer = node.add_p2p_connection(P2PInterface())
        version = peer.last_message["version"]
        assert_equal(version.version, PROTOCOL_VERSION)
        require(version.user_agent.startswith("/Wendrik:"), version.user_agent)
        assert_equal(version.start_height, node.getblockcount())
        # After the handshake the node asks the new peer for headers.
        peer.wait_until(lambda: "getheaders" in peer.last_message, what="getheaders")
        assert_equal(peer.last_message["getheaders"].locator.have[0], int(node.getbestblockhash(), 16))
        # A peer that only connects is admitted too; both go when they close.
        with node.assert_debug_log(["socket closed"]):
            quiet = node.add_p2p_connection(P2PInterface(), wait_for_verack=False, send_version=False)
            node.disconnect_p2ps()
        require(quiet.closed and peer.closed, "test peers still connected")
        # The node keeps admitting peers after others left.
        node.add_p2p_connection(P2PInterface())


if __name__ == "__main__":
    P2PListenTest().main()
