#!/usr/bin/env python3
"""Test that -rpcservertimeout is a time-out of silence: a request whose bytes
keep coming is read to its end and answered however long it takes to arrive,
through RPC and REST, while a client that stops sending in the middle of its
request is refused with 408 rather than dropped without an answer."""

import base64
import http.client
import json
import socket
import threading
import time

from test_framework.test_framework import QuendalTestFramework, require
from test_framework.util import TestFailure, read_cookie

TIMEOUT = 3  # -rpcservertimeout
TRICKLE_TIME = 2 * TIMEOUT  # how long each slow request takes to arrive
TRICKLERS = 30  # beyond the dozen connections a limit of 200 descriptors leaves


def trickle_flood(port, data, stopping, count=TRICKLERS, first=0, step=1):
    """Keeps count connections that send the first bytes of data, then step more now and then, a new
    one for each the server closes."""
    socks = []
    while not stopping.is_set():
        while len(socks) < count:
            try:
                sock = socket.create_connection(("127.0.0.1", port), timeout=2)
                sock.sendall(data[:first])
            except OSError:
                break
            sock.setblocking(False)
            socks.append([sock, first])
        kept = []
        for entry in socks:
            sock, sent = entry
            try:
                if sock.recv(1) == b"":
                    raise ConnectionError
            except BlockingIOError:
                pass
            except OSError:
                sock.close()
                continue
            try:
                entry[1] += sock.send(data[sent:sent + step]) if step else 0
            except BlockingIOError:
                pass
            except OSError:
                sock.close()
                continue
            kept.append(entry)
        socks = kept
        stopping.wait(0.3)
    for sock, _ in socks:
        sock.close()


def trickle(port, data, pieces):
    """Sends data in pieces spread over TRICKLE_TIME, then reads the whole answer."""
    sock = socket.create_connection(("127.0.0.1", port), timeout=30)
    step = -(-len(data) // pieces)
    start = time.monotonic()
    try:
        for i in range(0, len(data), step):
            sock.sendall(data[i:i + step])
            time.sleep(TRICKLE_TIME / pieces)
        took = time.monotonic() - start
        answer = b""
        while chunk := sock.recv(65536):
            answer += chunk
        return took, answer
    finally:
        sock.close()


class RpcSlowUploadsTest(QuendalTestFramework):
    def set_test_params(self):
        self.num_nodes = 1

    def setup_nodes(self):
        self.add_nodes(1)
        self.nodes[0].start_and_wait([f"-rpcservertimeout={TIMEOUT}", "-rest"])

    def run_test(self):
        node = self.nodes[0]
        user, password = read_cookie(node.datadir)
        authorization = "Basic " + base64.b64encode(f"{user}:{password}".encode()).decode()
        # A call with a large body, as a big sendrawtransaction on a slow link is.
        body = json.dumps({"method": "getblockcount", "id": 1, "params": [], "pad": "x" * 400_000})
        rpc = (f"POST / HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\nAuthorization: {authorization}\r\n"
               f"Content-Length: {len(body)}\r\n\r\n{body}").encode()
        # A REST request whose header lines come slowly.
        rest = ("GET /rest/chaininfo.json HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n"
                + "".join(f"X-Pad-{i}: {'y' * 40}\r\n" for i in range(60)) + "\r\n").encode()
        for what, data, check in (("RPC", rpc, lambda b: json.loads(b)["result"] == 0),
                                  ("REST", rest, lambda b: json.loads(b)["blocks"] == 0)):
            took, answer = trickle(node.rpc_port, data, 60)
            head, _, reply_body = answer.partition(b"\r\n\r\n")
            self.log(f"{what}: a request that took {took:.1f} s to arrive was answered {head[:15]!r}")
            require(took > TIMEOUT + 1, f"the {what} request arrived too fast to test the time-out")
            require(head.startswith(b"HTTP/1.1 200"), f"the trickled {what} request got {answer[:60]!r}")
            require(check(reply_body), f"the trickled {what} request got the wrong answer {reply_body[:80]!r}")

        # A client that stops in the middle of its request is told so.
        sock = socket.create_connection(("127.0.0.1", node.rpc_port), timeout=30)
        sock.sendall(rpc[:1000])
        start = time.monotonic()
        answer = b""
        while chunk := sock.recv(4096):
            answer += chunk
        waited = time.monotonic() - start
        sock.close()
        self.log(f"a stalled request was answered {answer[:28]!r} after {waited:.1f} s")
        require(answer.startswith(b"HTTP/1.1 408"), f"a stalled request got {answer[:60]!r}")
        require(TIMEOUT - 0.5 <= waited < TIMEOUT + 3, f"a stalled request was refused after {waited:.1f} s")
        require(node.getblockcount() == 0, "the node does not answer")
        self.slow_senders_beside_a_kept_connection(rpc)

    def slow_senders_beside_a_kept_connection(self, request):
        """At the connection limit, slow senders that keep coming make room for each other, not at the
        expense of a correct client's kept connection between its calls."""
        node = self.nodes[0]
        node.stop()
        node.start_and_wait(["-debug=http"], nofile_limit=200)
        user, password = read_cookie(node.datadir)
        headers = {"Authorization": "Basic " + base64.b64encode(f"{user}:{password}".encode()).decode()}
        client = http.client.HTTPConnection("127.0.0.1", node.rpc_port, timeout=10)
        stopping = threading.Event()
        flood = threading.Thread(target=trickle_flood, args=(node.rpc_port, request, stopping))
        answered, failures = 0, []
        try:
            client.request("POST", "/", '{"method":"getblockcount","id":1}', headers)  # connected before the flood
            client.getresponse().read()
            flood.start()
            start = time.monotonic()
            while time.monotonic() - start < 5:
                try:
                    client.request("POST", "/", '{"method":"getblockcount","id":1}', headers)
                    reply = client.getresponse()
                    reply.read()
                    answered += reply.status == 200
                except (OSError, http.client.HTTPException) as e:
                    failures.append(f"{time.monotonic() - start:.1f} s: {e!r}")
                    client.close()  # the next call connects again
                time.sleep(0.1)
        finally:
            stopping.set()
            flood.join()
            client.close()
        closed = node.debug_log_bytes().count(b"closing one whose request is still incomplete")
        self.log(f"a kept connection beside {TRICKLERS} slow senders: {answered} calls answered, "
                 f"{len(failures)} failed; {closed} slow senders closed for room")
        require(closed > 0, "the slow senders never filled the connection limit")
        require(not failures, f"the correct client's kept connection was cut: {failures[:3]}")

        # Connections that sent the start of a request and stall, twice as many as the limit holds:
        # while none has had its fair time, a correct client waits for room rather than being closed.
        stopping.clear()
        flood = threading.Thread(target=trickle_flood, args=(node.rpc_port, request, stopping, 40, 30, 0))
        times = []
        try:
            flood.start()
            time.sleep(1)
            for _ in range(2):
                start = time.monotonic()
                try:
                    require(node.rpc_with(user, password, timeout=10).getblockcount() == 0, "a wrong answer")
                except (OSError, http.client.HTTPException) as e:
                    raise TestFailure(f"a correct call beside stalled requests failed after "
                                      f"{time.monotonic() - start:.2f} s: {e!r}")
                times.append(time.monotonic() - start)
            start = time.monotonic()
            node.cli("stop")
            times.append(time.monotonic() - start)
        finally:
            stopping.set()
            flood.join()
        self.log(f"beside stalled requests: correct calls and the stop answered after {max(times):.2f} s at most")
        require(max(times) < 5, f"a correct call beside stalled requests took {max(times):.2f} s")
        # A low descriptor limit makes the node warn that it keeps fewer peers.
        node.wait_until_stopped(expected_stderr=None)


if __name__ == "__main__":
    RpcSlowUploadsTest().main()
