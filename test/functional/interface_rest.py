#!/usr/bin/env python3
"""REST on a regtest node started with -rest, over real HTTP."""

import http.client
import json

from test_framework.test_framework import QuendalTestFramework
from test_framework.util import assert_equal


class RESTTest(QuendalTestFramework):
    def set_test_params(self):
        self.num_nodes = 1
        self.extra_args = [["-rest"]]

    def get(self, path, body=None, method="GET"):
        conn = http.client.HTTPConnection("127.0.0.1", self.nodes[0].rpc_port, timeout=30)
        conn.request(method, path, body=body)
        reply = conn.getresponse()
        data = reply.read()
        conn.close()
        return reply.status, reply.getheader("Content-Type"), data

    def run_test(self):
        node = self.nodes[0]
        genesis = node.getblockhash(0)

        status, ctype, body = self.get(f"/rest/block/{genesis}.hex")
        assert_equal((status, ctype), (200, "text/plain"))
        assert_equal(body.decode(), node.getblock(genesis, 0) + "\n")
        status, _, raw = self.get(f"/rest/block/{genesis}.bin")
        assert_equal(raw.hex(), node.getblock(genesis, 0))

        status, _, body = self.get(f"/rest/block/{genesis}")
        assert_equal((status, body), (404, b"output format not found (available: .bin, .hex, .json)\r\n"))
        status, _, body = self.get(f"/rest/block/{genesis}.JSON")
        assert_equal((status, body), (400, f"Invalid hash: {genesis}.JSON\r\n".encode()))

        status, _, body = self.get(f"/rest/block/notxdetails/{genesis}.json")
        assert_equal(status, 200)
        assert_equal(json.loads(body)["hash"], genesis)

        assert_equal(self.get(f"/rest/spenttxouts/{genesis}.bin")[2], b"\x01\x00")
        assert_equal(self.get(f"/rest/spenttxouts/{genesis}.hex")[2], b"0100\n")

        status, _, body = self.get(f"/rest/headers/1/{genesis}.hex")
        assert_equal(body.decode(), node.getblockheader(genesis, False) + "\n")
        assert_equal(self.get("/rest/blockhashbyheight/0.hex")[2], f"{genesis}\n".encode())

        status, ctype, body = self.get("/rest/chaininfo.json")
        assert_equal((status, ctype), (200, "application/json"))
        assert_equal(json.loads(body)["bestblockhash"], node.getbestblockhash())

        coinbase = json.loads(self.get(f"/rest/block/{genesis}.json")[2])["tx"][0]["txid"]
        outpoints = "/".join([f"{coinbase}-0"] * 15)
        assert_equal(self.get(f"/rest/getutxos/{outpoints}.json")[0], 200)
        status, _, body = self.get(f"/rest/getutxos/{outpoints}/{coinbase}-0.json")
        assert_equal((status, body), (400, b"Error: max outpoints exceeded (max: 15, tried: 16)\r\n"))
        status, _, body = self.get(f"/rest/getutxos/{coinbase}-0.bin", body=b"\x00\x01" + bytes(36), method="POST")
        assert_equal((status, body), (400, b"Combination of URI scheme inputs and raw post data is not allowed\r\n"))
        status, _, body = self.get("/rest/getutxos.bin", body=b"\x00\xfe\x00\x00\x00\x02" + bytes(36), method="POST")
        assert_equal((status, body), (400, b"Parse error\r\n"))
        node.stop()


if __name__ == "__main__":
    RESTTest().main()
