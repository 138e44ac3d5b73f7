#!/usr/bin/env python3
"""Test that a call waiting for a block gives back its place under the cap on
waiting calls once its client has gone: the clients close their connections
during the waits, or quendal-cli is killed in each kind of wait, and another
wait is then served within a moment instead of being refused with 503. A
client that only shuts its sending side, keep-alive or not, still gets its
answer at the wait's end."""

import base64
import json
import signal
import socket
import subprocess
import time

from test_framework.test_framework import QuendalTestFramework, require
from test_framework.util import OP_TRUE_ADDRESS, read_cookie, wait_until

FAR_HEIGHT = 1_000_000
# Threads, how many waits their clients abandon (the whole cap), and the call they wait in.
CASES = [
    (2, 1, ("waitforblockheight", [FAR_HEIGHT])),
    (2, 1, ("waitfornewblock", [])),
    (2, 1, ("waitforblock", ["11" * 32])),
    (16, 15, ("waitfornewblock", [])),
]


# Clients that shut their sending side while they wait: those that say they close after the call,
# and one that keeps its connection.
CLOSING_CLIENTS = [
    ("HTTP/1.1", "Connection: close\r\n"),
    ("HTTP/1.1", "Connection: TE, Close\r\n"),
    ("HTTP/1.0", ""),
    ("HTTP/1.1", ""),
]
HALF_CLOSED_WAIT_MS = 1500
UNKNOWN_HASH = "11" * 32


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

    def run_killed_cli(self):
        """quendal-cli killed in each kind of wait, as Ctrl-C or a killed script leaves it: the wait
        ends and gives back its worker and its place; it says nothing of a close in its request."""
        node = self.nodes[0]
        node.start_and_wait(["-rpcthreads=2"])
        node.generatetoaddress(1, OP_TRUE_ADDRESS)
        user, password = read_cookie(node.datadir)
        tip = node.getbestblockhash()
        template = {"rules": ["segwit"], "longpollid": node.getblocktemplate({"rules": ["segwit"]})["longpollid"]}
        waits = [
            (["waitfornewblock"], signal.SIGKILL),
            (["waitforblockheight", str(FAR_HEIGHT)], signal.SIGTERM),
            (["waitforblock", UNKNOWN_HASH], signal.SIGKILL),
            (["getblocktemplate", json.dumps(template)], signal.SIGTERM),
        ]
        rpc = node.rpc_with(user, password)
        for args, sig in waits:
            cli = subprocess.Popen([node.quendal_cli, f"-datadir={node.datadir}"] + args,
                                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            try:
                wait_until(lambda: any(c["method"] == args[0] for c in rpc.getrpcinfo()["active_commands"]),
                           timeout=10, what=f"quendal-cli {args[0]} waiting")
                require(self.another_wait_status(node, user, password) == 503, "the cap on waiting calls was not taken")
                killed = time.monotonic()
                cli.send_signal(sig)
                cli.wait(timeout=10)
            finally:
                if cli.poll() is None:
                    cli.kill()
                    cli.wait()
            wait_until(lambda: self.another_wait_status(node, user, password) == 200, timeout=5,
                       what=f"a wait served after quendal-cli {args[0]} was killed")
            after = time.monotonic() - killed
            wait_until(lambda: not any(c["method"] == args[0] for c in rpc.getrpcinfo()["active_commands"]),
                       timeout=5, what=f"the killed client's {args[0]} ended")
            self.log(f"quendal-cli {args[0]} killed by {sig.name}: its place was free after {after:.2f} s")
            require(after < 2, f"the killed client's {args[0]} held its place for {after:.2f} s")
            require(node.getbestblockhash() == tip, "the chain moved")
        node.stop()

    def run_half_closed(self):
        """A client that is done sending has not gone: its wait runs its full time."""
        node = self.nodes[0]
        node.start_and_wait(["-rpcthreads=2"])
        user, password = read_cookie(node.datadir)
        authorization = "Basic " + base64.b64encode(f"{user}:{password}".encode()).decode()
        calls = [("waitforblockheight", [FAR_HEIGHT, HALF_CLOSED_WAIT_MS])]
        cases = [(client, call) for client in CLOSING_CLIENTS for call in calls]
        # The keep-alive client in every kind of wait that has a time-out.
        cases += [(CLOSING_CLIENTS[-1], call) for call in [("waitfornewblock", [HALF_CLOSED_WAIT_MS]),
                                                          ("waitforblock", [UNKNOWN_HASH, HALF_CLOSED_WAIT_MS])]]
        for (version, headers), (method, params) in cases:
            sock = raw_post(node.rpc_port, authorization, method, params, version, headers)
            start = time.monotonic()
            sock.shutdown(socket.SHUT_WR)
            answer = read_all(sock)
            waited = time.monotonic() - start
            # The server may look whether the client is still there with interim answers (HTTP/1.1 only).
            while answer.startswith(b"HTTP/1.1 100 "):
                answer = answer[answer.index(b"\r\n\r\n") + 4:]
            sock.close()
            require(answer.startswith(f"{version} 200".encode()) or answer.startswith(b"HTTP/1.1 200"),
                    f"{version} {headers!r} {method}: answered {answer[:40]!r}")
            require(waited >= HALF_CLOSED_WAIT_MS / 1000 - 0.1,
                    f"{version} {headers!r} {method}: the wait ended after {waited:.2f} s when its client shut its "
                    "sending side")
        node.stop()

    def run_test(self):
        for case in CASES:
            self.run_case(*case)
        self.run_killed_cli()
        self.run_half_closed()


if __name__ == "__main__":
    RpcAbandonedWaitsTest().main()
