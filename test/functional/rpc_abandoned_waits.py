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


# Clients that say they close after the call, and so may shut their sending side while they wait.
CLOSING_CLIENTS = [
    ("HTTP/1.1", "Connection: close\r\n"),
    ("HTTP/1.1", "Connection: TE, Close\r\n"),
    ("HTTP/1.0", ""),
]
HALF_CLOSED_WAIT_MS = 1500


def raw_post(port, authorization, method, params, version="HTTP/1.1", headers=""):
    """A socket that has sent the call; its answer is left unread."""
    body = json.dumps({"method": method, "params": params, "id": 1})
    sock = socket.create_connection(("127.0.0.1", port))
    sock.sendall((f"POST / {version}\r\nHost: localhost\r\nAuthorization: {authorization}\r\n{headers}"
                  f"Content-Length: {len(body)}\r\n\r\n{body}").encode())
    return sock


def read_all(sock):
    data = b""
    while chunk := sock.recv(4096):
        data += chunk
    return data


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

    def run_half_closed(self):
        """A client that is done sending has not gone: its wait runs its full time."""
        node = self.nodes[0]
        node.start_and_wait(["-rpcthreads=2"])
        user, password = read_cookie(node.datadir)
        authorization = "Basic " + base64.b64encode(f"{user}:{password}".encode()).decode()
        for version, headers in CLOSING_CLIENTS:
            sock = raw_post(node.rpc_port, authorization, "waitforblockheight", [FAR_HEIGHT, HALF_CLOSED_WAIT_MS],
                            version, headers)
            start = time.monotonic()
            sock.shutdown(socket.SHUT_WR)
            answer = read_all(sock)
            waited = time.monotonic() - start
            # The server may look whether the client is still there with interim answers (HTTP/1.1 only).
            while answer.startswith(b"HTTP/1.1 100 "):
                answer = answer[answer.index(b"\r\n\r\n") + 4:]
            sock.close()
            require(answer.startswith(f"{version} 200".encode()) or answer.startswith(b"HTTP/1.1 200"),
                    f"{version} {headers!r}: answered {answer[:40]!r}")
            require(waited >= HALF_CLOSED_WAIT_MS / 1000 - 0.1,
                    f"{version} {headers!r}: the wait ended after {waited:.2f} s when its client shut its sending side")
        node.stop()

    def run_test(self):
        for case in CASES:
            self.run_case(*case)
        self.run_half_closed()


if __name__ == "__main__":
    RpcAbandonedWaitsTest().main()
