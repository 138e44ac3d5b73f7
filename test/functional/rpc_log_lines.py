#!/usr/bin/env python3
"""Test that text from a caller or a peer cannot write a line of its own into
debug.log: method names refused by a whitelist (single calls and batches),
unknown methods, REST paths and user agents carry a line feed and a forged
line, and every line of the log is still the node's own."""

import http.client
import json

from test_framework.authproxy import JSONRPCException, batch_entry
from test_framework.p2p import P2PInterface
from test_framework.test_framework import QuendalTestFramework, require
from test_framework.util import rpcauth_line

FORGED = "1999-01-01T00:00:00Z [warning] FORGED LINE"


class ForgingPeer(P2PInterface):
    def make_version(self):
        version = super().make_version()
        version.user_agent = f"/agent:1/\n{FORGED} by a peer\r\n"
        return version


class RpcLogLinesTest(QuendalTestFramework):
    def set_test_params(self):
        self.num_nodes = 1

    def setup_nodes(self):
        self.add_nodes(1)
        self.nodes[0].start_and_wait([f"-rpcauth={rpcauth_line('alice', 'wonderland')}",
                                      "-rpcwhitelist=alice:getblockcount", "-rpcwhitelistdefault=0", "-rest", "-debug=rpc", "-debug=http",
                                      "-debug=net"])

    def run_test(self):
        node = self.nodes[0]
        alice = node.rpc_with("alice", "wonderland")
        start = len(node.debug_log_bytes())

        self.log("a whitelisted user's refused method, alone and in a batch")
        for text in (f"x\n{FORGED} by alice", f"y\r\n{FORGED} by alice\n"):
            try:
                alice.request(text, [])
                raise AssertionError("a method outside the whitelist was run")
            except JSONRPCException as e:
                require(e.http_status == 403, f"HTTP status {e.http_status}")
            status, _ = alice.raw_post(json.dumps([batch_entry("getblockcount", [], 1), batch_entry(text, [], 2)]))
            require(status == 403, f"HTTP status {status} for a batch")

        self.log("an unknown method of a user without a whitelist")
        try:
            node.rpc.request(f"nosuch\n{FORGED} by the cookie", [])
            raise AssertionError("an unknown method was run")
        except JSONRPCException as e:
            require(e.code == -32601, f"code {e.code}")

        self.log("a REST path")
        conn = http.client.HTTPConnection("127.0.0.1", node.rpc_port, timeout=30)
        conn.request("GET", "/rest/tx/%0A" + FORGED.replace(" ", "%20") + ".json")
        conn.getresponse().read()
        conn.close()

        self.log("a peer's user agent")
        node.add_p2p_connection(ForgingPeer()).sync_with_ping()
        node.disconnect_p2ps()
        require(node.getblockcount() == 0, "the node did not answer")

        added = node.debug_log_bytes()[start:].decode("utf8", errors="replace")
        require("FORGED" in added, f"nothing was logged: {added[-3000:]!r}")
        for line in added.splitlines():
            require(not line.startswith("1999-") and not line.startswith(FORGED),
                    f"a forged line in debug.log: {line!r}")
        require("\\x0a1999-01-01T00:00:00Z [warning] FORGED LINE by alice" in added,
                f"the refused method was not logged escaped: {added[-3000:]!r}")


if __name__ == "__main__":
    RpcLogLinesTest().main()
