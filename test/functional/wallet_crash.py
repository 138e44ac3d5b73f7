#!/usr/bin/env python3
"""A wallet killed with SIGKILL keeps every answered call: the addresses that
getnewaddress returned, to one client and to eight at once, are the wallet's
own with their label after a restart, and none is handed out again; the
payments that a rescan reported are there after a restart too."""

import threading

from test_framework.authproxy import JSONRPCException
from test_framework.test_framework import QuendalTestFramework
from test_framework.util import assert_equal


class WalletCrashTest(QuendalTestFramework):
    def set_test_params(self):
        self.num_nodes = 1
        self.extra_args = [["-rpcthreads=16", "-keypool=10"]]

    def draw(self, node, count, clients):
        handed = []
        lock = threading.Lock()
        errors = []

        def client():
            try:
                w = node.wallet_rpc("w")
                for _ in range(count // clients):
                    address = w.getnewaddress("crash")
                    with lock:
                        handed.append(address)
            except Exception as e:  # noqa: BLE001 - reported below
                errors.append(e)

        threads = [threading.Thread(target=client) for _ in range(clients)]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        assert_equal(errors, [])
        return handed

    def kill_and_restart(self, node, wallets):
        node.kill()
        node.start_and_wait()
        for name in wallets:
            try:
                node.rpc.loadwallet(name)
            except JSONRPCException as e:
                if "already loaded" not in str(e.error.get("message", "")):
                    raise

    def run_test(self):
        node = self.nodes[0]
        node.rpc.createwallet("w")
        w = node.wallet_rpc("w")
        paid = [w.getnewaddress() for _ in range(6)]
        for address in paid:
            node.rpc.generatetoaddress(1, address)
        # A clean restart, so that the node's own chain survives the kills.
        self.restart_node(0)
        node.rpc.loadwallet("w")

        handed = self.draw(node, 24, 1) + self.draw(node, 48, 8)
        assert_equal(len(set(handed)), len(handed))
        self.kill_and_restart(node, ["w"])
        w = node.wallet_rpc("w")
        assert set(handed) <= set(w.getaddressesbylabel("crash"))
        for address in handed[::7]:
            assert w.getaddressinfo(address)["ismine"]
        assert w.getnewaddress() not in handed + paid
        assert_equal(len(w.listtransactions("*", 1000)), len(paid))

        # A blank wallet with the same descriptors finds the payments by a
        # rescan; what the rescan answered is on disk.
        descriptors = w.listdescriptors(True)["descriptors"]
        node.rpc.createwallet("r", False, True)
        r = node.wallet_rpc("r")
        requests = [{"desc": d["desc"], "timestamp": "now", "active": d["active"], "internal": d.get("internal", False),
                     "range": d["range"]} for d in descriptors if "range" in d]
        assert all(result["success"] for result in r.importdescriptors(requests))
        r.rescanblockchain(0)
        assert_equal(len(r.listtransactions("*", 1000)), len(paid))
        self.kill_and_restart(node, ["w", "r"])
        r = node.wallet_rpc("r")
        assert_equal(len(r.listtransactions("*", 1000)), len(paid))
        assert r.getnewaddress() not in paid


if __name__ == "__main__":
    WalletCrashTest().main()
