#!/usr/bin/env python3
"""Test the fee estimator's commands and file on a regtest node: a fresh
estimator answers with errors (every horizon of the raw estimate), the commands check their
arguments, shutdown writes fee_estimates.dat and start-up reads it back, a
corrupt file is refused and replaced, and -blocksonly runs without an
estimator."""

import os
from decimal import Decimal

from test_framework.test_framework import QuendalTestFramework
from test_framework.util import assert_equal, assert_raises_rpc_error, segwit_address


class FeeEstimationTest(QuendalTestFramework):
    def set_test_params(self):
        self.num_nodes = 1
        self.extra_args = [["-rpcdoccheck=1", "-debug=estimatefee"]]

    def run_test(self):
        node = self.nodes[0]
        estimates = os.path.join(node.chaindir, "fee_estimates.dat")

        for target, horizons in ((6, ["short", "medium", "long"]), (24, ["medium", "long"]), (100, ["long"])):
            raw = node.estimaterawfee(target)
            assert_equal(list(raw.keys()), horizons)
            for name in horizons:
                assert_equal(raw[name]["errors"], ["Insufficient data or no feerate found which meets threshold"])
                assert "feerate" not in raw[name] and "pass" not in raw[name]
                # Without data the whole ladder is one range that never gathered enough.
                assert_equal(raw[name]["fail"]["startrange"], 0)
                assert_equal(raw[name]["fail"]["endrange"], Decimal("1e99"))
        assert_equal(node.estimaterawfee(1, 0)["long"]["scale"], 24)
        assert_equal(node.estimaterawfee(1, 1)["short"]["decay"], Decimal("0.962"))
        assert_equal(node.estimatesmartfee(6), {"errors": ["Insufficient data or no feerate found"], "blocks": 0})
        assert_equal(node.estimatesmartfee(1, "CONSERVATIVE")["blocks"], 0)
        for mode in ("", "auto"):
            assert_raises_rpc_error(-8, 'Invalid estimate_mode parameter, must be one of: "unset", "economical", '
                                    '"conservative"', node.estimatesmartfee, 2, mode)
        for target in (0, 1009):
            assert_raises_rpc_error(-8, "Invalid conf_target, must be between 1 and 1008", node.estimaterawfee, target)
            assert_raises_rpc_error(-8, "Invalid conf_target, must be between 1 and 1008", node.estimatesmartfee, target)
        for threshold in (-0.01, 1.01):
            assert_raises_rpc_error(-8, "Invalid threshold", node.estimaterawfee, 6, threshold)

        node.generatetoaddress(3, segwit_address("qdrt", 0, bytes(20)))
        node.stop()
        assert os.path.exists(estimates)
        assert not os.path.exists(estimates + ".new")

        with node.assert_debug_log(["Reading estimates: 237 buckets counting confirms up to 1008 blocks"]):
            node.start_and_wait()
        node.stop()

        with open(estimates, "wb") as f:
            f.write(b"\x01\x02\x03")
        with node.assert_debug_log(["Failed to read fee estimates from"]):
            node.start_and_wait()
        node.stop()
        assert os.path.getsize(estimates) > 3

        node.start_and_wait(["-blocksonly"])
        assert_raises_rpc_error(-32603, "Fee estimation disabled", node.estimaterawfee, 6)
        node.stop()


if __name__ == "__main__":
    FeeEstimationTest().main()
