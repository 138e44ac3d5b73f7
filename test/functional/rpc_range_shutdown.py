#!/usr/bin/env python3
"""Calls that expand a descriptor over a long range give way to a shutdown:
SIGTERM or stop while deriveaddresses, scantxoutset, scanblocks,
getdescriptoractivity or utxoupdatepsbt expands a range of a million
positions ends the node within seconds with status 0, and the call ends in
an error, never in success or the full result."""

import signal
import threading
import time

from test_framework.authproxy import JSONRPCException
from test_framework.hdkeys import master_key
from test_framework.test_framework import QuendalTestFramework
from test_framework.util import OP_TRUE_ADDRESS, TestFailure, read_cookie

LONG_RANGE = 999999
# Seconds within which a node must exit after SIGTERM or stop.
STOP_WITHIN = 10


class RangeShutdownTest(QuendalTestFramework):
    def set_test_params(self):
        self.num_nodes = 1
        self.extra_args = [["-blockfilterindex=1"]]

    def run_test(self):
        node = self.nodes[0]
        desc = f"wpkh({master_key(0x31).tprv()}/0h/*h)"
        desc += "#" + node.getdescriptorinfo(desc)["checksum"]
        scan_objects = [{"desc": desc, "range": LONG_RANGE}]
        tip = node.generatetoaddress(1, OP_TRUE_ADDRESS)[0]
        self.wait_until(lambda: node.getindexinfo()["basic block filter index"]["synced"], what="filter index synced")
        psbt = node.createpsbt([{"txid": "11" * 32, "vout": 0}], [{OP_TRUE_ADDRESS: 1}])
        rows = [
            ("deriveaddresses", (desc, [0, LONG_RANGE]), "SIGTERM"),
            ("deriveaddresses", (desc, [0, LONG_RANGE]), "stop"),
            ("scantxoutset", ("start", scan_objects), "SIGTERM"),
            ("scantxoutset", ("start", scan_objects), "stop"),
            ("scanblocks", ("start", scan_objects), "SIGTERM"),
            ("scanblocks", ("start", scan_objects), "stop"),
            ("getdescriptoractivity", ([tip], scan_objects), "SIGTERM"),
            ("utxoupdatepsbt", (psbt, scan_objects), "stop"),
        ]
        for method, params, how in rows:
            if not node.running:
                node.start_and_wait()
            self.log(f"{how} during {method} over {LONG_RANGE + 1} positions")
            self.interrupt(node, method, params, how)

    def interrupt(self, node, method, params, how):
        outcome = {}
        rpc = node.rpc_with(*read_cookie(node.datadir, node.chain), timeout=120)

        def call():
            try:
                outcome["result"] = getattr(rpc, method)(*params)
            except JSONRPCException as e:
                outcome["error"] = e.error
            except Exception as e:  # the connection may close under the call
                outcome["dropped"] = repr(e)

        caller = threading.Thread(target=call, daemon=True)
        caller.start()
        self.wait_until(lambda: any(c["method"] == method for c in node.getrpcinfo()["active_commands"]),
                        what=f"{method} to run")
        time.sleep(1)
        start = time.monotonic()
        if how == "SIGTERM":
            node.stop_by_signal(signal.SIGTERM, timeout=STOP_WITHIN, expected_stderr=None)
        else:
            node.stop(expected_stderr=None)
        took = time.monotonic() - start
        self.log(f"node ended {took:.1f}s after {how}; the call: {sorted(outcome)}")
        if took > STOP_WITHIN * self.timeout_factor:
            raise TestFailure(f"{method}: the node took {took:.1f}s to end after {how}")
        caller.join(timeout=STOP_WITHIN)
        if caller.is_alive():
            raise TestFailure(f"{method} still waits for its answer after the node ended")
        if "result" in outcome:
            raise TestFailure(f"{method} answered success after {how}: {str(outcome['result'])[:200]}")
        if "error" in outcome and outcome["error"] != {"code": -9, "message": "Shutting down"}:
            raise TestFailure(f"{method} ended with {outcome['error']}, not the shutdown's error")


if __name__ == "__main__":
    RangeShutdownTest().main()
