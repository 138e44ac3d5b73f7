#!/usr/bin/env python3
"""Watch-only imports of descriptors with many keys an index. An import of a
15-key multisig range takes about as long as deriving its keys; SIGTERM
during a long many-key import (a 20-key multisig, a taproot tree with 100
keys) ends the node within seconds with status 0, and the wallet loads
again afterwards."""

import signal
import threading
import time

from test_framework.hdkeys import hardened_path_key, master_key
from test_framework.test_framework import QuendalTestFramework
from test_framework.util import TestFailure, assert_equal
from wallet_routing import require_wallets

# Seconds within which a node must exit after SIGTERM.
STOP_WITHIN = 5
# Seconds a 15-key import of 400 indexes may take: its keys alone are
# derived in well under one.
IMPORT_WITHIN = 5


def tpubs(node, count, path, first=0):
    """count public keys in descriptor form, each followed by path."""
    keys = []
    for i in range(count):
        text = node.getdescriptorinfo(f"pk({hardened_path_key(master_key(7), first + i).tprv()}{path})")["descriptor"]
        keys.append(text[len("pk("):text.rindex(")")])
    return ",".join(keys)


class WalletManyKeysTest(QuendalTestFramework):
    def set_test_params(self):
        self.num_nodes = 1
        self.extra_args = [["-keypool=1"]]

    def run_test(self):
        node = self.nodes[0]
        require_wallets(node)
        self.test_import_takes_as_long_as_its_keys(node)
        self.test_sigterm_during_import(node, "m20", "a 20-key multisig",
                                        f"wsh(multi(1,{tpubs(node, 20, '/0/*')}))", 20_000)
        self.test_sigterm_during_import(node, "t100", "a taproot tree of 100 keys",
                                        f"tr({tpubs(node, 1, '/9999/*', 100)},multi_a(1,{tpubs(node, 100, '/*')}))",
                                        5_000)

    @staticmethod
    def import_request(node, desc, end):
        return [{"desc": node.getdescriptorinfo(desc)["descriptor"], "range": [0, end], "timestamp": "now"}]

    def test_import_takes_as_long_as_its_keys(self, node):
        self.log("a watch-only import of a 15-key multisig over 400 indexes takes about as long as its keys")
        node.createwallet("m15", True, True)
        w = node.wallet_rpc("m15")
        desc = f"wsh(multi(1,{tpubs(node, 15, '/0/*')}))"
        request = self.import_request(node, desc, 399)
        start = time.monotonic()
        [result] = w.importdescriptors(request)
        took = time.monotonic() - start
        self.log(f"imported in {took:.2f}s")
        assert_equal(result["success"], True)
        if took > IMPORT_WITHIN * self.timeout_factor:
            raise TestFailure(f"the import took {took:.1f}s")
        # The wallet watches what the descriptor gives at both ends.
        first, last = node.deriveaddresses(request[0]["desc"], [0, 399])[::399]
        for address in (first, last):
            assert_equal(w.getaddressinfo(address)["ismine"], True)

    def test_sigterm_during_import(self, node, name, shape, desc, end):
        self.log(f"SIGTERM during a watch-only import of {shape} over {end + 1} indexes ends the node within seconds")
        node.createwallet(name, True, True)
        request = self.import_request(node, desc, end)
        # The answer never comes: the node stops meanwhile.
        rpc = node.wallet_rpc(name, timeout=600)
        answer = []
        caller = threading.Thread(target=lambda: self.call(answer, rpc.importdescriptors, request), daemon=True)
        caller.start()
        # Well inside the top-up of the range, which takes seconds.
        time.sleep(0.5)
        if not caller.is_alive():
            raise TestFailure(f"the import ended before SIGTERM: {answer}")
        start = time.monotonic()
        node.stop_by_signal(signal.SIGTERM, timeout=STOP_WITHIN, expected_stderr=None)
        self.log(f"stopped {time.monotonic() - start:.1f}s after SIGTERM")
        caller.join(timeout=STOP_WITHIN)
        node.start_and_wait()
        node.loadwallet(name)
        assert name in node.listwallets()
        node.unloadwallet(name)

    @staticmethod
    def call(answer, method, *args):
        try:
            answer.append(method(*args))
        except Exception as e:
            answer.append(e)


if __name__ == "__main__":
    WalletManyKeysTest().main()
