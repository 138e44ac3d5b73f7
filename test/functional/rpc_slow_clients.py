#!/usr/bin/env python3
"""Test that clients which trickle their requests cannot take the RPC server
or the node's descriptors: with 1,100 of them held open under a limit of
1,024 descriptors, a correct client's calls still succeed and a new peer
completes its handshake."""

import socket
import threading
import time

from test_framework.p2p import P2PInterface
from test_framework.test_framework import QuendalTestFramework, require, require_descriptors
from test_framework.util import OP_TRUE_ADDRESS, read_cookie

SLOW_CLIENTS = 1100
# The test's own descriptors besides the slow clients: its peer, its calls,
# the node's log and output files, Python's own.
OWN_DESCRIPTORS = 100
DESCRIPTOR_LIMIT = 1024
PARTIAL_REQUEST = b"POST / HTTP/1.1\r\nHost: localhost\r\nX-Pad: "


class Trickler:
    """Holds connections that each send one more header byte every couple of
    seconds, reopening any the node closes."""

    def __init__(self, port, count):
        self.port = port
        self.socks = [self.open() for _ in range(count)]
        self.reopened = 0
        self.stopping = threading.Event()
        self.thread = threading.Thread(target=self.run, daemon=True)

    def open(self):
        sock = socket.create_connection(("127.0.0.1", self.port), timeout=5)
        sock.sendall(PARTIAL_REQUEST)
        return sock

    def run(self):
        while not self.stopping.wait(2):
            for i, sock in enumerate(self.socks):
                try:
                    sock.sendall(b"a")
                except OSError:
                    sock.close()
                    try:
                        self.socks[i] = self.open()
                        self.reopened += 1
                    except OSError:
                        pass

    def stop(self):
        self.stopping.set()
        self.thread.join()
        for sock in self.socks:
            sock.close()


class RpcSlowClientsTest(QuendalTestFramework):
    def set_test_params(self):
        self.num_nodes = 1

    def skip_if_missing(self):
        require_descriptors(SLOW_CLIENTS + OWN_DESCRIPTORS)

    def setup_nodes(self):
        node = self.add_nodes(1)[0]
        node.start(nofile_limit=DESCRIPTOR_LIMIT)
        node.wait_for_rpc_connection()

    def run_test(self):
        node = self.nodes[0]
        node.generatetoaddress(3, OP_TRUE_ADDRESS)
        trickler = Trickler(node.rpc_port, SLOW_CLIENTS)
        trickler.thread.start()
        try:
            time.sleep(3)  # every slow connection has trickled at least once
            user, password = read_cookie(node.datadir)
            calls, answered = 20, 0
            for _ in range(calls):
                try:
                    if node.rpc_with(user, password, timeout=10).getblockcount() == 3:
                        answered += 1
                except Exception as e:  # a refused or dropped call counts as failed
                    self.log(f"call failed: {e!r}")
                time.sleep(0.2)
            self.log(f"{answered} of {calls} calls answered; {trickler.reopened} slow connections reopened")
            require(answered * 10 >= calls * 9, f"only {answered} of {calls} calls were answered")

            peer = node.add_p2p_connection(P2PInterface())
            peer.sync_with_ping()
        finally:
            trickler.stop()
        require(node.getblockcount() == 3, "the node lost its chain")


if __name__ == "__main__":
    RpcSlowClientsTest().main()
