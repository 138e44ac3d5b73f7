#!/usr/bin/env python3
"""The JSON-RPC server: by default it answers with the cookie, which only its
owner can read, refuses wrong credentials, accepts an -rpcauth user, and with
-server=0 no RPC port is open."""

import os
import signal
import stat

from test_framework.authproxy import JSONRPCException, batch_entry, port_open
from test_framework.test_framework import QuendalTestFramework
from test_framework.util import assert_equal, TestFailure, rpcauth_line


class RpcCookieServerTest(QuendalTestFramework):
    def set_test_params(self):
        self.num_nodes = 1

    def setup_nodes(self):
        self.add_nodes(1)
        self.nodes[0].start_and_wait([f"-rpcauth={rpcauth_line('alice', 'wonderland')}"])

    def run_test(self):
        node = self.nodes[0]
        mode = stat.S_IMODE(os.stat(node.cookie_path).st_mode)
        if mode & 0o077:
            raise TestFailure(f"the cookie file has mode {oct(mode)}, readable by others than its owner")
        user, _password = open(node.cookie_path, encoding="utf8").read().split(":", 1)
        assert_equal(user, "__cookie__")

        assert_equal(node.getblockcount(), 0)
        assert_equal(node.rpc_with("alice", "wonderland").getblockcount(), 0)
        replies = node.rpc.batch([batch_entry("getblockcount", [], 1), batch_entry("nosuchmethod", [], 2)])
        assert_equal([r["id"] for r in replies], [1, 2])
        assert_equal(replies[0]["result"], 0)
        assert_equal(replies[1]["error"]["code"], -32601)

        for user, password in (("alice", "wrong"), ("__cookie__", "wrong"), ("bob", "wonderland")):
            try:
                node.rpc_with(user, password).getblockcount()
            except JSONRPCException as e:
                assert_equal(e.http_status, 401)
            else:
                raise TestFailure(f"{user}:{password} was accepted")

        node.stop()

        # -server=0: the node runs without any RPC port.
        with node.assert_debug_log(["Done loading"], timeout=60):
            node.start(["-server=0"])
        if port_open("127.0.0.1", node.rpc_port) or os.path.exists(node.cookie_path):
            raise TestFailure("-server=0 opened the RPC port or wrote a cookie")
        node.stop_by_signal(signal.SIGTERM)


if __name__ == "__main__":
    RpcCookieServerTest().main()
