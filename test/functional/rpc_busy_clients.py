#!/usr/bin/env python3
"""Test that clients holding the RPC server busy cannot turn away the others:
with long-poll calls or wrong-password loops on every connection the node
allows, under lowered descriptor limits and with a deep work queue, a correct
client is served within a few seconds and quendal-cli stop ends the node.

The load runs in a child process of its own (this file with --load), so that
its loops never hold back the probes' interpreter."""

import asyncio
import base64
import json
import signal
import subprocess
import sys
import time

LOAD_FLAG = "--load"


async def load_client(port, request, counts, stopping):
    reader = writer = None
    while not stopping.is_set():
        try:
            if writer is None:
                reader, writer = await asyncio.open_connection("127.0.0.1", port)
            writer.write(request)
            await writer.drain()
            head = await reader.readuntil(b"\r\n\r\n")
            lines = head.decode("latin-1").split("\r\n")
            status = int(lines[0].split()[1])
            headers = {k.strip().lower(): v.strip() for k, _, v in (line.partition(":") for line in lines[1:] if line)}
            await reader.readexactly(int(headers.get("content-length", "0")))
            counts[status] = counts.get(status, 0) + 1
            if headers.get("connection", "").lower() == "close":
                writer.close()
                reader = writer = None
            if status != 200:
                await asyncio.sleep(0.01)
        except (OSError, asyncio.IncompleteReadError, ValueError, IndexError):
            counts["dropped"] = counts.get("dropped", 0) + 1
            if writer is not None:
                writer.close()
            reader = writer = None
            await asyncio.sleep(0.01)


def run_load(port, clients, authorization, body):
    """Keeps clients connections posting body until SIGTERM, then prints the statuses seen."""
    request = (f"POST / HTTP/1.1\r\nHost: localhost\r\nAuthorization: {authorization}\r\n"
               f"Content-Length: {len(body)}\r\n\r\n{body}").encode()
    counts = {}

    async def main():
        stopping = asyncio.Event()
        asyncio.get_running_loop().add_signal_handler(signal.SIGTERM, stopping.set)
        tasks = [asyncio.create_task(load_client(port, request, counts, stopping)) for _ in range(clients)]
        await stopping.wait()
        for task in tasks:
            task.cancel()
        await asyncio.gather(*tasks, return_exceptions=True)

    asyncio.run(main())
    print(json.dumps({str(k): v for k, v in counts.items()}), flush=True)


if __name__ == "__main__" and len(sys.argv) > 1 and sys.argv[1] == LOAD_FLAG:
    run_load(int(sys.argv[2]), int(sys.argv[3]), sys.argv[4], sys.argv[5])
    sys.exit(0)

from test_framework.test_framework import QuendalTestFramework, require, require_descriptors  # noqa: E402
from test_framework.util import read_cookie  # noqa: E402

LONG_POLL = json.dumps({"method": "waitfornewblock", "params": [40000], "id": 1})
WRONG_PASSWORD = json.dumps({"method": "getblockcount", "id": 1})
PROBES = 8
# How soon a correct client must be served, and the node end after a stop.
SERVED_WITHIN = 5
# Limit, options, load clients, what they post and whether they log in.
CASES = [
    (256, [], 30, LONG_POLL, True),
    (256, [], 30, WRONG_PASSWORD, False),
    (1024, ["-rpcworkqueue=512"], 300, LONG_POLL, True),
    (1024, ["-rpcworkqueue=512"], 300, WRONG_PASSWORD, False),
]


class RpcBusyClientsTest(QuendalTestFramework):
    def set_test_params(self):
        self.num_nodes = 1

    def skip_if_missing(self):
        require_descriptors(max(case[2] for case in CASES) + 200)

    def setup_nodes(self):
        self.add_nodes(1)

    def served_within(self, node, user, password):
        """Seconds until a correct getblockcount is answered, retrying on fresh connections; None when it is not."""
        start = time.monotonic()
        while time.monotonic() - start < SERVED_WITHIN:
            try:
                if node.rpc_with(user, password, timeout=SERVED_WITHIN).getblockcount() == 0:
                    return time.monotonic() - start
            except Exception as e:  # refused, dropped or a 503
                self.log(f"probe failed: {e!r}")
            time.sleep(0.05)
        return None

    def run_case(self, limit, options, clients, body, logs_in):
        node = self.nodes[0]
        node.start_and_wait(options, nofile_limit=limit)
        user, password = read_cookie(node.datadir)
        secret = password if logs_in else "wrong" + password
        authorization = "Basic " + base64.b64encode(f"{user}:{secret}".encode()).decode()
        load = subprocess.Popen([sys.executable, __file__, LOAD_FLAG, str(node.rpc_port), str(clients),
                                 authorization, body], stdout=subprocess.PIPE, text=True)
        try:
            time.sleep(3)  # every load client has posted, and the waits are in place
            times = [self.served_within(node, user, password) for _ in range(PROBES)]
            self.log(f"limit {limit} {' '.join(options)}, {clients} clients: probes served after {times}")
            require(all(t is not None for t in times),
                    f"{times.count(None)} of {PROBES} correct clients were not served within {SERVED_WITHIN} s")
            started = time.monotonic()
            node.cli("stop")
            node.wait_until_stopped(timeout=30, expected_stderr=None)
            require(time.monotonic() - started < 2 * SERVED_WITHIN, "the node took too long to stop")
        finally:
            load.send_signal(signal.SIGTERM)
            counts = json.loads(load.communicate(timeout=60)[0] or "{}")
            if node.running:
                node.kill()
        self.log(f"load statuses: {counts}")
        # The load did load the server: waits were answered only by the stop, wrong passwords got 401.
        require(sum(v for k, v in counts.items() if k != "200") > 0, "the load was never refused")
        if not logs_in:
            require(counts.get("401", 0) > 0, "no wrong password was answered 401")

    def run_test(self):
        for case in CASES:
            self.run_case(*case)


if __name__ == "__main__":
    RpcBusyClientsTest().main()
