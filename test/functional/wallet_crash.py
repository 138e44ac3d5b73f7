#!/usr/bin/env python3
"""A wallet killed with SIGKILL keeps every answered call: the addresses that
getnewaddress returned, to one client and to eight at once, are the wallet's
own with their label after a restart, and none is handed out again; the
payments that a rescan reported are there after a restart too. A createwallet
or restorewallet killed at any of its writes leaves nothing: after a restart
the name is not listed, a load says it does not exist, and the same call
makes the whole wallet."""

import http.client
import json
import os
import shutil
import threading

from test_framework.authproxy import JSONRPCException
from test_framework.test_framework import QuendalTestFramework
from test_framework.util import assert_equal, assert_raises_rpc_error
from test_framework.write_fault import WriteFault

# The ways createwallet makes a wallet, and what the made one must show.
CREATIONS = [
    ("plain", {}),
    ("blank", {"blank": True}),
    ("watchonly", {"disable_private_keys": True}),
    ("secret", {"passphrase": "pass", "load_on_startup": True}),
    ("secretblank", {"blank": True, "passphrase": "pass"}),
]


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

        backup = os.path.join(self.tmpdir, "w.bak")
        node.wallet_rpc("w").backupwallet(backup)
        # Payments after the backup: the restore's load catches up and writes them.
        for address in paid[:3]:
            node.rpc.generatetoaddress(1, address)
        self.test_cut_creations(node, paid[0], backup)

    def killed_at(self, node, k, text, call):
        """call, with the node killed just before its k-th write to a file whose path holds text."""
        self.fault.arm("kill", k, text)
        try:
            call()
            raise AssertionError(f"the call answered although write {k} killed the node")
        except (OSError, http.client.HTTPException, JSONRPCException):
            pass
        node.process.wait(30)
        node.kill()
        self.fault.disarm()
        node.start_and_wait(env=self.fault.env(node.env))

    def writes_of(self, text, call):
        self.fault.arm("kill", 10**9, text)
        call()
        count = self.fault.count()
        self.fault.disarm()
        return count

    def assert_absent(self, node, name):
        """What a cut call left is no wallet: not listed, not on the start-up
        list, and a load says it does not exist."""
        assert name not in [entry["name"] for entry in node.listwalletdir()["wallets"]]
        with open(os.path.join(node.chaindir, "settings.json"), encoding="utf8") as f:
            assert name not in json.load(f).get("wallet", []), f"{name} stayed on the start-up list"
        assert_raises_rpc_error(-18, "Path does not exist.", node.loadwallet, name)

    def drop(self, node, name):
        node.unloadwallet(wallet_name=name, load_on_startup=False)
        shutil.rmtree(os.path.join(self.walletdir, name))

    def test_cut_creations(self, node, paid_address, backup):
        self.log("createwallet and restorewallet killed at a write: after a restart nothing is left of them")
        self.walletdir = os.path.join(node.chaindir, "wallets")
        self.fault = WriteFault(self.build_dir, self.tmpdir)
        node.stop()
        node.start_and_wait(env=self.fault.env(node.env))
        for name, args in CREATIONS:
            text = os.path.join(self.walletdir, name) + os.sep
            count = self.writes_of(text, lambda: node.createwallet(wallet_name=name, **args))
            self.drop(node, name)
            # The first, a quarter in and the last writes; the first, middle and last for the other kinds.
            for k in sorted({1, 2, count // 4, count - 1, count} if not args else {1, count // 2, count}):
                self.killed_at(node, k, text, lambda: node.createwallet(wallet_name=name, **args))
                self.assert_absent(node, name)
                assert_equal(node.createwallet(wallet_name=name, **args)["name"], name)
                info = node.wallet_rpc(name).getwalletinfo()
                assert_equal("unlocked_until" in info, "passphrase" in args)
                if not (args.get("blank") or args.get("disable_private_keys")):
                    node.wallet_rpc(name).getnewaddress()
                self.drop(node, name)

        text = os.path.join(self.walletdir, "restored") + os.sep
        restore = lambda: node.restorewallet("restored", backup, True)  # noqa: E731
        count = self.writes_of(text, restore)
        payments = len(node.wallet_rpc("restored").listtransactions("*", 1000))
        self.drop(node, "restored")
        for k in sorted({1, 2, count // 3, 2 * count // 3, count}):
            self.killed_at(node, k, text, restore)
            self.assert_absent(node, "restored")
            assert_equal(restore()["name"], "restored")
            restored = node.wallet_rpc("restored")
            assert restored.getaddressinfo(paid_address)["ismine"]
            assert_equal(len(restored.listtransactions("*", 1000)), payments)
            self.drop(node, "restored")


if __name__ == "__main__":
    WalletCrashTest().main()
