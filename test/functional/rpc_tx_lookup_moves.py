#!/usr/bin/env python3
"""Test that a transaction is found by getrawtransaction and REST /rest/tx
while it moves from the pool into a block: with -txindex, pollers ask for it
without pause while the block that confirms it is connected, and never hear
that it does not exist."""

import base64
import http.client
import json
import multiprocessing
import socket
import time

from test_framework.test_framework import QuendalTestFramework, require
from test_framework.util import OP_TRUE_ADDRESS, read_cookie, spend_op_true

MOVES = 40
REST_POLLERS = 4
RPC_POLLERS = 2
BATCH = 50


def poll(node_port, cookie, txid, rest, stopping, results):
    """Asks for txid until stopping is set, in pipelined batches so that the
    server is never idle; puts the count of look-ups and the misses."""
    if rest:
        request = f"GET /rest/tx/{txid}.hex HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n".encode()
    else:
        body = json.dumps({"jsonrpc": "2.0", "method": "getrawtransaction", "params": [txid], "id": 1})
        auth = base64.b64encode(":".join(cookie).encode()).decode()
        request = (f"POST / HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Basic {auth}\r\n"
                   f"Content-Type: application/json\r\nContent-Length: {len(body)}\r\n\r\n{body}").encode()
    misses, asked = [], 0
    with socket.create_connection(("127.0.0.1", node_port), timeout=60) as sock:
        replies = sock.makefile("rb")
        while not stopping.is_set():
            sock.sendall(request * BATCH)
            for _ in range(BATCH):
                status = int(replies.readline().split()[1])
                length = 0
                while (line := replies.readline()) not in (b"\r\n", b""):
                    name, _, value = line.partition(b":")
                    if name.strip().lower() == b"content-length":
                        length = int(value)
                data = replies.read(length)
                asked += 1
                if status != 200:
                    misses.append(f"{'REST' if rest else 'RPC'} {status} {data[:100]!r}")
    results.put((asked, misses))


class RpcTxLookupMovesTest(QuendalTestFramework):
    def set_test_params(self):
        self.num_nodes = 1
        self.extra_args = [["-txindex", "-rest"]]

    def run_test(self):
        node = self.nodes[0]
        [first] = node.generatetoaddress(1, OP_TRUE_ADDRESS)
        node.generatetoaddress(100, OP_TRUE_ADDRESS)
        coinbase = node.getblock(first, 2)["tx"][0]
        prev, value = coinbase["txid"], int(coinbase["vout"][0]["value"] * 100_000_000)
        misses, asked = [], 0
        cookie = read_cookie(node.datadir, node.chain)
        # Processes rather than threads: the look-ups run side by side.
        context = multiprocessing.get_context("fork")
        for _ in range(MOVES):
            txid = node.sendrawtransaction(spend_op_true(prev, value, 1000))
            value -= 1000
            stopping, results = context.Event(), context.Queue()
            pollers = [context.Process(target=poll, args=(node.rpc_port, cookie, txid, i < REST_POLLERS, stopping,
                                                          results), daemon=True)
                       for i in range(REST_POLLERS + RPC_POLLERS)]
            for poller in pollers:
                poller.start()
            time.sleep(0.05)
            [block] = node.generatetoaddress(1, OP_TRUE_ADDRESS)
            self.wait_until(lambda: node.getrawtransaction(txid, True).get("blockhash") == block,
                            what="the transaction in its block")
            stopping.set()
            for _ in pollers:
                got_asked, got_misses = results.get(timeout=60)
                asked += got_asked
                misses += got_misses
            for poller in pollers:
                poller.join()
            prev = txid
        self.log(f"{asked} look-ups during {MOVES} moves, {len(misses)} missed")
        require(not misses, f"{len(misses)} of {asked} look-ups missed a transaction: {misses[:5]}")


if __name__ == "__main__":
    RpcTxLookupMovesTest().main()
