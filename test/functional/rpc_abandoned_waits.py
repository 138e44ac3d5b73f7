#!/usr/bin/env python3
"""Test that a call waiting for a block gives back its place under the cap on
waiting calls once its client has gone: the clients close their connections
during the waits, and another wait is then served within a moment instead of
being refused with 503."""

import base64
import json
import socket
import time

from test_framework.test_framework import QuendalTestFramework, require
from test_framework.util import read_cookie, wait_until

FAR_HEIGHT = 1_000_000
# Threads, how many waits their clients abandon (the whole cap), and the call they wait in.
CASES = [
    (2, 1, ("waitforblockheight", [FAR_HEIGHT])),
    (2, 1, ("waitfornewblock", [])),
    (2, 1, ("waitforblock", ["11" * 32])),
    (16, 15, ("waitfornewblock", [])),
]


def raw_post(port, authorization, method, params):
    """A socket that has sent the call; its answer is left unread."""
    body = json.dumps({"method": method, "params": params, "id": 1})
    sock = socket.create_connection(("127.0.0.1", port))
    sock.sendall((f"POST / HTTP/1.1\r\nHost: localhost\r\nAuthorization: {authorization}\r\n"
                  f"Content-Length: {len(body)}\r\n\r\n{body}").encode())
    return sock


class RpcAbandonedWaitsTest(QuendalTestFramework):
    def set_test_params(self):
        self.num_nodes = 1

    def setup_nodes(self):
        self.add_nodes(1)

    def another_wait_status(self, node, user, password):
        """The status a short wait is answered with: 200, or 503 while the cap is full."""
        try:
            node.rpc_with(user, password).waitfornewblock(100)
            return 200
        except Exception as e:
            return getattr(e, "http_status", None) or repr(e)

    def run_case(self, threads, abandoned, call):
        node = self.nodes[0]
        node.start_and_wait([f"-rpcthreads={threads}"])
        user, password = read_cookie(node.datadir)
        authorization = "Basic " + base64.b64encode(f"{user}:{password}".encode()).decode()
        waits = [raw_post(node.rpc_port, authorization, *call) for _ in range(abandoned)]
        rpc = node.rpc_with(user, password)
        # Beside the look itself, every abandoned call runs.
        wait_until(lambda: len(rpc.getrpcinfo()["active_commands"]) == abandoned + 1, timeout=10,
                   what=f"{abandoned} {call[0]} running")
        require(self.another_wait_status(node, user, password) == 503, "the cap on waiting calls was not taken")
        closed = time.monotonic()
        for sock in waits:
            sock.close()
        wait_until(lambda: self.another_wait_status(node, user, password) == 200, timeout=5,
                   what=f"a wait served after {abandoned} abandoned {call[0]}")
        after = time.monotonic() - closed
        self.log(f"-rpcthreads={threads}: {abandoned} abandoned {call[0]} gave back their places in {after:.2f} s")
        require(after < 2, f"the abandoned waits held their places for {after:.2f} s")
        node.stop()

    def run_test(self):
        for case in CASES:
            self.run_case(*case)


if __name__ == "__main__":
    RpcAbandonedWaitsTest().main()
