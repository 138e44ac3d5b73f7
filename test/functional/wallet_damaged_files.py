#!/usr/bin/env python3
"""Loading wallet files damaged on disk: a descriptor cache record that holds
no valid extended key, a missing private key record and a missing last
hardened cache record. Each load either fails with the corrupted-wallet error
while the node keeps running, or repairs what the file still allows, so that
the listings work."""

import os
import shutil
import sqlite3

from test_framework.test_framework import QuendalTestFramework
from test_framework.util import TestFailure, assert_equal, assert_raises_rpc_error
from wallet_routing import require_wallets


def record_type(name):
    data = name.encode()
    return bytes([len(data)]) + data


CACHE = record_type("walletdescriptorcache")
LH_CACHE = record_type("walletdescriptorlhcache")
KEY = record_type("walletdescriptorkey")
CKEY = record_type("walletdescriptorckey")


def records(path, prefix):
    with sqlite3.connect(path) as db:
        return [(bytes(k), bytes(v)) for k, v in db.execute("SELECT key, value FROM main") if bytes(k).startswith(prefix)]


def change(path, statements):
    db = sqlite3.connect(path)
    with db:
        for sql, args in statements:
            db.execute(sql, args)
    db.close()


class WalletDamagedFilesTest(QuendalTestFramework):
    def set_test_params(self):
        self.num_nodes = 1

    def run_test(self):
        node = self.nodes[0]
        require_wallets(node)
        self.walletdir = os.path.join(node.chaindir, "wallets")
        self.pristine = {}
        for name, passphrase in (("plain", None), ("encrypted", "secret")):
            args = {"wallet_name": name}
            if passphrase:
                args["passphrase"] = passphrase
            node.createwallet(**args)
            w = node.wallet_rpc(name)
            node.generatetoaddress(1, w.getnewaddress())
            node.unloadwallet(name)
            self.pristine[name] = os.path.join(self.tmpdir, f"{name}.dat")
            shutil.copyfile(self.wallet_file(name), self.pristine[name])
        self.test_invalid_cache_key(node)
        self.test_missing_private_key(node)
        self.test_missing_last_hardened_key(node)

    def wallet_file(self, name):
        return os.path.join(self.walletdir, name, "wallet.dat")

    def damaged_copy(self, source, name, statements):
        """A wallet directory name holding a copy of source changed by statements."""
        os.makedirs(os.path.join(self.walletdir, name))
        shutil.copyfile(self.pristine[source], self.wallet_file(name))
        change(self.wallet_file(name), statements)

    def assert_corrupted(self, node, name):
        assert_raises_rpc_error(-4, f"{name}/wallet.dat: Wallet corrupted", node.loadwallet, name)
        assert_equal(node.getblockcount(), 2)
        if name in node.listwallets():
            raise TestFailure(f"{name} was loaded")

    def test_invalid_cache_key(self, node):
        self.log("a cache record whose 74 bytes are no valid extended key fails the load; the node keeps running")
        parents = [(k, v) for k, v in records(self.pristine["plain"], CACHE) if len(k) == len(CACHE) + 32 + 4]
        key, value = parents[0]
        # Eight bytes from the key's prefix byte on: no key of the curve.
        bad = value[:42] + bytes([0x05]) + bytes(7) + value[50:]
        self.damaged_copy("plain", "badxpub", [("UPDATE main SET value = ? WHERE key = ?", (bad, key))])
        self.assert_corrupted(node, "badxpub")
        assert_raises_rpc_error(-4, "Wallet corrupted", node.restorewallet, "restored", self.wallet_file("badxpub"))
        assert_equal(node.getblockcount(), 2)

        # A last hardened key and a key at depth 0 with a parent's fingerprint.
        lh_key, lh_value = records(self.pristine["plain"], LH_CACHE)[0]
        self.damaged_copy("plain", "badlh", [("UPDATE main SET value = ? WHERE key = ?",
                                              (lh_value[:42] + bytes(8) + lh_value[50:], lh_key))])
        self.assert_corrupted(node, "badlh")
        depth0 = value[:1] + bytes([0]) + b"\x01\x02\x03\x04" + value[6:]
        self.damaged_copy("plain", "baddepth", [("UPDATE main SET value = ? WHERE key = ?", (depth0, key))])
        self.assert_corrupted(node, "baddepth")

    def test_missing_private_key(self, node):
        self.log("an active descriptor without its private key in a wallet with private keys fails the load")
        for source, prefix in (("plain", KEY), ("encrypted", CKEY)):
            key, _ = records(self.pristine[source], prefix)[0]
            name = f"nokey_{source}"
            self.damaged_copy(source, name, [("DELETE FROM main WHERE key = ?", (key,))])
            self.assert_corrupted(node, name)

    def test_missing_last_hardened_key(self, node):
        self.log("missing last hardened cache records are rebuilt from the private keys")
        lh = records(self.pristine["plain"], LH_CACHE)
        assert_equal(len(lh), 8)
        self.damaged_copy("plain", "nolh", [("DELETE FROM main WHERE key = ?", (k,)) for k, _ in lh[:3]])
        node.loadwallet("nolh")
        w = node.wallet_rpc("nolh")
        assert_equal(len(w.listdescriptors(True)["descriptors"]), 8)
        [tx] = w.listtransactions()
        assert_equal(len(tx["parent_descs"]), 1)
        node.unloadwallet("nolh")
        assert_equal(sorted(records(self.wallet_file("nolh"), LH_CACHE)), sorted(lh))

        self.log("an encrypted wallet, locked while it loads, cannot rebuild them: the load fails")
        lh = records(self.pristine["encrypted"], LH_CACHE)
        self.damaged_copy("encrypted", "nolh_encrypted", [("DELETE FROM main WHERE key = ?", (lh[0][0],))])
        self.assert_corrupted(node, "nolh_encrypted")


if __name__ == "__main__":
    WalletDamagedFilesTest().main()
