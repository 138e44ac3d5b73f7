#!/usr/bin/env python3
"""Where the JSON-RPC server listens and with which threads: the "http" thread
and one "http_pool_N" per -rpcthreads; -rpcbind without -rpcallowip stays on
loopback with a warning; a bad -rpcallowip or -rpcbind port ends start-up."""

import os

from test_framework.authproxy import port_open
from test_framework.test_framework import QuendalTestFramework
from test_framework.util import assert_equal, TestFailure


def thread_names(pid):
    names = set()
    for task in os.listdir(f"/proc/{pid}/task"):
        try:
            with open(f"/proc/{pid}/task/{task}/comm", encoding="utf8") as f:
                names.add(f.read().strip())
        except FileNotFoundError:
            pass  # the thread ended meanwhile
    return names


class RpcBindTest(QuendalTestFramework):
    def set_test_params(self):
        self.num_nodes = 1

    def setup_nodes(self):
        self.add_nodes(1)

    def run_test(self):
        node = self.nodes[0]

        node.start_and_wait(["-rpcthreads=3"])
        wanted = {"http", "http_pool_0", "http_pool_1", "http_pool_2"}
        self.wait_until(lambda: wanted <= thread_names(node.process.pid), what="the HTTP threads")
        if "http_pool_3" in thread_names(node.process.pid):
            raise TestFailure("more HTTP workers than -rpcthreads asks for")
        node.stop()

        # A bind address without an allow list is ignored: loopback only.
        with node.assert_debug_log(["Option -rpcbind was ignored because -rpcallowip was not specified"]):
            node.start_and_wait(["-rpcbind=0.0.0.0"])
        assert_equal(node.getblockcount(), 0)
        if not port_open("127.0.0.1", node.rpc_port):
            raise TestFailure("the RPC port is not open on loopback")
        node.stop()

        node.assert_start_raises_init_error(
            ["-rpcallowip=300.1.1.1"], "Invalid -rpcallowip subnet specification: 300.1.1.1.")
        node.assert_start_raises_init_error(
            ["-rpcallowip=127.0.0.1", "-rpcbind=127.0.0.1:99999"],
            "Invalid port specified in -rpcbind: '127.0.0.1:99999'")

        # The node still starts afterwards, on the same directory.
        node.start_and_wait()


if __name__ == "__main__":
    RpcBindTest().main()
