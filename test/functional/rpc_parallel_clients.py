#!/usr/bin/env python3
"""The JSON-RPC server under parallel clients: while one client mines, eight
others send single calls on fresh connections and batches on kept-alive ones
to a node with fewer workers than clients; every reply belongs to its own
request and is right, and the node then stops cleanly."""

import base64
import http.client
import json
import threading

from test_framework.authproxy import batch_entry
from test_framework.test_framework import QuendalTestFramework
from test_framework.util import assert_equal, read_cookie, segwit_address, TestFailure

ADDRESS = segwit_address("qdrt", 0, bytes(20))
CLIENTS = 8
ROUNDS = 25


class ParallelClientsTest(QuendalTestFramework):
    def set_test_params(self):
        self.num_nodes = 1
        self.extra_args = [["-rpcthreads=3"]]

    def run_test(self):
        node = self.nodes[0]
        hashes = node.generatetoaddress(20, ADDRESS)
        user, password = read_cookie(node.datadir)
        auth = "Basic " + base64.b64encode(f"{user}:{password}".encode()).decode()
        errors = []

        def client(index):
            rpc = node.rpc_with(user, password, timeout=120)
            conn = http.client.HTTPConnection("127.0.0.1", node.rpc_port, timeout=120)
            try:
                last_count = 0
                for r in range(ROUNDS):
                    height = (index + r) % len(hashes)
                    if rpc.getblockhash(height + 1) != hashes[height]:
                        raise TestFailure(f"client {index}: wrong hash at height {height + 1}")
                    count = rpc.getblockcount()
                    if count < last_count:
                        raise TestFailure(f"client {index}: block count went back from {last_count} to {count}")
                    last_count = count
                    # A batch on the same kept-alive connection each round.
                    ids = [index * 1000 + r * 10 + k for k in range(3)]
                    calls = [batch_entry("getblockhash", [height + 1], ids[0]),
                             batch_entry("getblockheader", [hashes[height]], ids[1]),
                             batch_entry("getblockhash", [10**6], ids[2])]
                    conn.request("POST", "/", json.dumps(calls), {"Authorization": auth,
                                                                  "Content-type": "application/json"})
                    response = conn.getresponse()
                    replies = {reply["id"]: reply for reply in json.loads(response.read())}
                    if sorted(replies) != ids:
                        raise TestFailure(f"client {index}: batch answered ids {sorted(replies)}, sent {ids}")
                    if replies[ids[0]]["result"] != hashes[height]:
                        raise TestFailure(f"client {index}: wrong hash in a batch")
                    if replies[ids[1]]["result"]["height"] != height + 1:
                        raise TestFailure(f"client {index}: wrong header in a batch")
                    if replies[ids[2]]["error"] is None:
                        raise TestFailure(f"client {index}: a height beyond the tip had no error")
            except Exception as e:  # reported by the main thread
                errors.append(e)
            finally:
                conn.close()

        def miner():
            try:
                miner_rpc = node.rpc_with(user, password, timeout=120)
                for _ in range(10):
                    miner_rpc.generatetoaddress(1, ADDRESS)
            except Exception as e:
                errors.append(e)

        threads = [threading.Thread(target=client, args=(i,)) for i in range(CLIENTS)]
        threads.append(threading.Thread(target=miner))
        for thread in threads:
            thread.start()
        for thread in threads:
            thread.join(300 * self.timeout_factor)
            if thread.is_alive():
                raise TestFailure("a client did not finish")
        if errors:
            raise errors[0]
        assert_equal(node.getblockcount(), 30)


if __name__ == "__main__":
    ParallelClientsTest().main()
