#!/usr/bin/env python3
"""Test that the RPC server gives back the memory of a very large request
once it has been answered, instead of keeping it with the worker."""

import base64
import http.client
import time

from test_framework.test_framework import QuendalTestFramework, SkipTest, require
from test_framework.util import read_cookie

STRING_BYTES = 12_000_000


def resident_mib(pid):
    with open(f"/proc/{pid}/status", encoding="utf8") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1]) / 1024
    raise RuntimeError("no VmRSS")


class RpcLargeRequestsTest(QuendalTestFramework):
    def set_test_params(self):
        self.num_nodes = 1
        # One worker, so each request lands on the same allocator arena.
        self.extra_args = [["-rpcthreads=1"]]

    def skip_if_missing(self):
        # The sanitizers' allocators keep freed memory in quarantine and shadow it, so the
        # resident size says nothing about what the server gives back.
        if self.sanitizers():
            raise SkipTest("resident memory is the sanitizer allocator's, not the server's")

    def post(self, body):
        user, password = read_cookie(self.nodes[0].datadir)
        auth = base64.b64encode(f"{user}:{password}".encode()).decode()
        conn = http.client.HTTPConnection("127.0.0.1", self.nodes[0].rpc_port, timeout=120 * self.timeout_factor)
        try:
            conn.request("POST", "/", body, {"Authorization": "Basic " + auth})
            reply = conn.getresponse()
            data = reply.read()
        finally:
            conn.close()
        return reply.status, len(data)

    def run_test(self):
        node = self.nodes[0]
        for _ in range(3):
            node.getblockcount()
        before = resident_mib(node.process.pid)
        body = '{"method":"echo","params":["' + "x" * STRING_BYTES + '"]}'
        for _ in range(2):
            status, size = self.post(body)
            require(status == 200 and size > STRING_BYTES, f"unexpected reply: {status}, {size} bytes")
        self.wait_until(lambda: node.getblockcount() == 0)  # the server is idle again
        # Kept: about 69 MiB without the release, about 34 with it (the worker
        # arena's top that the allocator keeps for reuse). The release runs on
        # the event thread after the reply has gone, so give it a moment.
        deadline = time.monotonic() + 10 * self.timeout_factor
        while True:
            after = resident_mib(node.process.pid)
            if after - before < 52 or time.monotonic() > deadline:
                break
            time.sleep(0.1)
        self.log(f"resident memory {before:.0f} MiB before, {after:.0f} MiB after two requests of "
                 f"{len(body) >> 20} MiB")
        require(after - before < 52, f"{after - before:.0f} MiB kept after the requests")


if __name__ == "__main__":
    RpcLargeRequestsTest().main()
