#!/usr/bin/env python3
"""The node's listening options at start-up: an upload target that does not
parse, a -bind suffix other than "onion" and an address bound twice end
start-up with their messages."""

from test_framework.test_framework import QuendalTestFramework


class P2PListenTest(QuendalTestFramework):
    def set_test_params(self):
        self.num_nodes = 1

    def setup_nodes(self):
        self.add_nodes(self.num_nodes)

    def run_test(self):
        node = self.nodes[0]
        port = node.p2p_port
        node.assert_start_raises_init_error(["-maxuploadtarget=5X"], "Unable to parse -maxuploadtarget: '5X'")
        node.assert_start_raises_init_error(["-bind=127.0.0.1=tor"], "Cannot resolve -bind address: '127.0.0.1=tor'")
        # The configuration binds 127.0.0.1 on the node's port already.
        node.assert_start_raises_init_error(
            [f"-whitebind=noban@127.0.0.1:{port}"],
            f"Duplicate binding configuration for address 127.0.0.1:{port}. Please check your -bind, "
            "-bind=...=onion and -whitebind settings.")


if __name__ == "__main__":
    P2PListenTest().main()
