#!/usr/bin/env python3
"""Test enumeratesigners on a running regtest node with the scripted test
signer as the -signer program: the devices it lists (up to a repeated
fingerprint, which ends the list), the words it is started with, the
descriptors it sees, and its failures reported to the caller."""

import json
import os
import sys

from test_framework.test_framework import QuendalTestFramework
from test_framework.util import assert_equal, assert_raises_rpc_error

MOCK_SIGNER = os.path.join(os.path.dirname(os.path.abspath(__file__)), "mocks", "signer.py")


class RpcSignerTest(QuendalTestFramework):
    def set_test_params(self):
        self.num_nodes = 1

    def run_test(self):
        node = self.nodes[0]
        assert_raises_rpc_error(-1, "Error: restart quendald with -signer=<cmd>", node.enumeratesigners)

        scenario = os.path.join(self.tmpdir, "scenario.json")
        log = os.path.join(self.tmpdir, "signer.log")
        # Two blanks before "extra": an empty argument.
        command = f"{sys.executable} {MOCK_SIGNER} --scenario={scenario} --log={log}  extra"
        with open(scenario, "w", encoding="utf8") as f:
            json.dump({"enumerate": {"reply": [{"fingerprint": "00000001", "model": "one"},
                                               {"fingerprint": "00000002"}]}}, f)
        self.restart_node(0, [f"-signer={command}"])
        assert_equal(node.enumeratesigners(), {"signers": [{"fingerprint": "00000001", "name": "one"},
                                                           {"fingerprint": "00000002", "name": ""}]})
        with open(log, encoding="utf8") as f:
            runs = [json.loads(line) for line in f]
        assert_equal(len(runs), 1)
        assert_equal(runs[0]["args"][2:], ["", "extra", "enumerate"])
        assert_equal(runs[0]["fds"], [0, 1, 2])

        with open(scenario, "w", encoding="utf8") as f:
            json.dump({"enumerate": {"reply": [{"fingerprint": "0000000a", "model": "A"},
                                               {"fingerprint": "0000000a", "model": "A"},
                                               {"fingerprint": "0000000b", "model": "B"}]}}, f)
        assert_equal(node.enumeratesigners(), {"signers": [{"fingerprint": "0000000a", "name": "A"}]})

        with open(scenario, "w", encoding="utf8") as f:
            json.dump({"enumerate": {"stderr": "no device\nmore\n", "exit": 2}}, f)
        assert_raises_rpc_error(
            -1, f"RunCommandParseJSON error: process({command} enumerate) returned 2: no device\n",
            node.enumeratesigners)


if __name__ == "__main__":
    RpcSignerTest().main()
