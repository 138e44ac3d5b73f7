#!/usr/bin/env python3
"""Loading wallet files damaged on disk: a descriptor cache record that holds
no valid extended key, a missing private key record (alone or beside a record
that alone loads with a warning), a missing last hardened cache record,
records repeated under a key with a byte added or with a byte added to their
value, descriptor ranges that are empty or that their next index has left,
a missing flags record, and encrypted keys without a master key that could
decrypt them (its record deleted or of no usable form). Each load either fails with the
corrupted-wallet error while the node keeps running, or repairs what the file
still allows, so that the listings work."""

import os
import shutil
import sqlite3

from test_framework.test_framework import QuendalTestFramework
from test_framework.util import TestFailure, assert_equal, assert_raises_rpc_error
from wallet_routing import require_wallets


def record_type(name):
    data = name.encode()
    return bytes([len(data)]) + data


DESCRIPTOR = record_type("walletdescriptor")
CACHE = record_type("walletdescriptorcache")
LH_CACHE = record_type("walletdescriptorlhcache")
KEY = record_type("walletdescriptorkey")
CKEY = record_type("walletdescriptorckey")
ACTIVE_EXTERNAL = record_type("activeexternalspk")
NAME = record_type("name")
PURPOSE = record_type("purpose")
TX = record_type("tx")
MKEY = record_type("mkey")
FLAGS = record_type("flags")
ORDER_POS_NEXT = record_type("orderposnext")

MASTER_KEY_MISSING = ("Wallet corrupted: its private keys are encrypted, but the master key that decrypts them is "
                      "missing")

# Enough transactions for the load to share their reading and their owned
# outputs among threads.
MINED_BLOCKS = 520


def compact_size(data, pos):
    """The count at pos and the position after it."""
    first = data[pos]
    if first < 253:
        return first, pos + 1
    width = {253: 2, 254: 4, 255: 8}[first]
    return int.from_bytes(data[pos + 1:pos + 1 + width], "little"), pos + 1 + width


def descriptor_fields(value):
    """A descriptor record's value as (text, created_at, next_index, range_begin, range_end)."""
    n, pos = compact_size(value, 0)
    text = value[pos:pos + n].decode()
    pos += n
    numbers = value[pos:]
    assert_equal(len(numbers), 8 + 4 * 3)
    return (text, int.from_bytes(numbers[:8], "little"),
            *(int.from_bytes(numbers[8 + 4 * i:12 + 4 * i], "little", signed=True) for i in range(3)))


def descriptor_value(text, created_at, next_index, begin, end):
    data = text.encode()
    return (bytes([len(data)]) + data + created_at.to_bytes(8, "little") +
            b"".join(i.to_bytes(4, "little", signed=True) for i in (next_index, begin, end)))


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
        for name, passphrase, blocks in (("plain", None, 1), ("encrypted", "secret", 1), ("mined", None, MINED_BLOCKS)):
            args = {"wallet_name": name}
            if passphrase:
                args["passphrase"] = passphrase
            node.createwallet(**args)
            w = node.wallet_rpc(name)
            node.generatetoaddress(blocks, w.getnewaddress())
            if name == "plain":
                self.make_derived_wallets(node, w)
            node.unloadwallet(name)
            self.keep_pristine(name)
        self.height = node.getblockcount()
        self.test_invalid_cache_key(node)
        self.test_missing_private_key(node)
        self.test_missing_last_hardened_key(node)
        self.test_repeated_descriptor_records(node)
        self.test_bytes_past_the_fields(node)
        self.test_descriptor_ranges(node)
        self.test_missing_flags(node)
        self.test_missing_master_key(node)

    def keep_pristine(self, name):
        self.pristine[name] = os.path.join(self.tmpdir, f"{name}.dat")
        shutil.copyfile(self.wallet_file(name), self.pristine[name])

    def make_derived_wallets(self, node, plain):
        """A watch-only wallet holding one of plain's descriptors, inactive,
        and a wallet with private keys holding one inactive descriptor."""
        public = plain.listdescriptors()["descriptors"][0]["desc"]
        node.createwallet(wallet_name="watchonly", disable_private_keys=True)
        result = node.wallet_rpc("watchonly").importdescriptors([{"desc": public, "timestamp": "now", "range": [0, 4]}])
        assert all(r["success"] for r in result), result
        node.unloadwallet("watchonly")
        self.keep_pristine("watchonly")

        private = plain.listdescriptors(True)["descriptors"][0]["desc"]
        node.createwallet(wallet_name="inactive", blank=True)
        result = node.wallet_rpc("inactive").importdescriptors([{"desc": private, "timestamp": "now", "range": [0, 4]}])
        assert all(r["success"] for r in result), result
        node.unloadwallet("inactive")
        self.keep_pristine("inactive")

    def wallet_file(self, name):
        return os.path.join(self.walletdir, name, "wallet.dat")

    def damaged_copy(self, source, name, statements):
        """A wallet directory name holding a copy of source changed by statements."""
        os.makedirs(os.path.join(self.walletdir, name))
        shutil.copyfile(self.pristine[source], self.wallet_file(name))
        change(self.wallet_file(name), statements)

    def assert_corrupted(self, node, name, restore=False):
        """Loading name (and restoring its file, with restore) fails as corrupted; the node answers."""
        assert_raises_rpc_error(-4, f"{name}/wallet.dat: Wallet corrupted", node.loadwallet, name)
        assert_equal(node.getblockcount(), self.height)
        if restore:
            assert_raises_rpc_error(-4, "Wallet corrupted", node.restorewallet, f"restored_{name}", self.wallet_file(name))
            assert_equal(node.getblockcount(), self.height)
        if set(node.listwallets()) & {name, f"restored_{name}"}:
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
        assert_equal(node.getblockcount(), self.height)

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

        self.log("beside a record that alone loads with a warning, it still fails the load")
        key, _ = records(self.pristine["plain"], KEY)[0]
        [(_, tx_value)] = records(self.pristine["plain"], TX)
        for name, added in (("nokey_orderpos", (ORDER_POS_NEXT, bytes(9))),
                            ("nokey_txid", (TX + bytes([1]) * 32, tx_value))):
            self.damaged_copy("plain", name, [("DELETE FROM main WHERE key = ?", (key,)),
                                              ("INSERT OR REPLACE INTO main (key, value) VALUES (?, ?)", added)])
            self.assert_corrupted(node, name)

        self.log("so does an inactive one, which the listings could not show with its private key")
        [(key, _)] = records(self.pristine["inactive"], KEY)
        self.damaged_copy("inactive", "nokey_inactive", [("DELETE FROM main WHERE key = ?", (key,))])
        self.assert_corrupted(node, "nokey_inactive", restore=True)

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

    def test_repeated_descriptor_records(self, node):
        self.log("every descriptor record repeated under its key with a byte added fails the load; the node keeps running")
        copy_all = ("INSERT INTO main SELECT CAST(key || x'00' AS BLOB), value FROM main WHERE substr(key, 1, ?) = ?",
                    (len(DESCRIPTOR), DESCRIPTOR))
        self.damaged_copy("mined", "repeated_all", [copy_all])
        self.assert_corrupted(node, "repeated_all", restore=True)

        self.log("so does the external wpkh descriptor's record alone")
        [(key, value)] = [(k, v) for k, v in records(self.pristine["mined"], DESCRIPTOR)
                          if descriptor_fields(v)[0].startswith("wpkh(") and "/0/*)" in descriptor_fields(v)[0]]
        self.damaged_copy("mined", "repeated_wpkh", [("INSERT INTO main VALUES (?, ?)", (key + b"\x00", value))])
        self.assert_corrupted(node, "repeated_wpkh", restore=True)

        self.log("the file they were made from loads, with every transaction")
        node.restorewallet("mined_intact", self.pristine["mined"])
        w = node.wallet_rpc("mined_intact")
        assert_equal(w.getwalletinfo()["txcount"], MINED_BLOCKS)
        assert_equal(len(w.listunspent()), MINED_BLOCKS - 100)
        node.unloadwallet("mined_intact")

    def test_bytes_past_the_fields(self, node):
        self.log("a record repeated under its key with a byte added, or with a byte added to its value, is damaged")
        # (wallet, record type, whether the byte goes to the key)
        cases = [
            ("plain", KEY, True), ("plain", CACHE, True), ("plain", LH_CACHE, True), ("plain", NAME, True),
            ("plain", PURPOSE, True), ("encrypted", CKEY, True),
            ("plain", DESCRIPTOR, False), ("plain", KEY, False), ("plain", CACHE, False), ("plain", NAME, False),
            ("plain", ACTIVE_EXTERNAL, False), ("plain", FLAGS, False), ("mined", TX, False),
            ("encrypted", CKEY, False), ("encrypted", MKEY, False),
        ]
        for i, (source, prefix, in_key) in enumerate(cases):
            key, value = records(self.pristine[source], prefix)[0]
            name = f"trailing_{i}"
            if in_key:
                statement = ("INSERT INTO main VALUES (?, ?)", (key + b"\x00", value))
            else:
                statement = ("UPDATE main SET value = ? WHERE key = ?", (value + b"\x00", key))
            self.damaged_copy(source, name, [statement])
            self.assert_corrupted(node, name, restore=True)

    def change_descriptor(self, source, name, pick, change_fields):
        """A copy of source whose first descriptor record that pick accepts has its fields changed."""
        for key, value in records(self.pristine[source], DESCRIPTOR):
            fields = descriptor_fields(value)
            if pick(fields):
                self.damaged_copy(source, name, [("UPDATE main SET value = ? WHERE key = ?",
                                                  (descriptor_value(*change_fields(*fields)), key))])
                return fields
        raise TestFailure("no such descriptor")

    def test_descriptor_ranges(self, node):
        self.log("an empty range (as a migration makes of a chain never used) loads, and the wallet tops it up")
        self.change_descriptor("plain", "empty_range", lambda f: f[0].startswith("tr(") and "/0/*)" in f[0],
                               lambda text, created, next_index, begin, end: (text, created, 0, 0, 0))
        for name, load in (("restored_empty_range", lambda: node.restorewallet("restored_empty_range",
                                                                                self.wallet_file("empty_range"))),
                           ("empty_range", lambda: node.loadwallet("empty_range"))):
            load()
            w = node.wallet_rpc(name)
            assert w.getaddressinfo(w.getnewaddress("", "bech32m"))["ismine"]
            [listed] = [d for d in w.listdescriptors()["descriptors"] if d["desc"].startswith("tr(") and not d["internal"]]
            assert_equal(listed["next_index"], 1)
            assert listed["range"][1] > 1, listed
            node.unloadwallet(name)

        self.log("a next index outside its range fails the load")
        self.change_descriptor("plain", "next_past_empty", lambda f: f[2] == 1,
                               lambda text, created, next_index, begin, end: (text, created, 1, 0, 0))
        self.assert_corrupted(node, "next_past_empty", restore=True)
        # The first top-up would derive every key up to it.
        self.change_descriptor("plain", "next_far_past", lambda f: f[0].startswith("wpkh(") and "/1/*)" in f[0],
                               lambda text, created, next_index, begin, end: (text, created, 2_000_000_000, begin, end))
        self.assert_corrupted(node, "next_far_past", restore=True)

    def test_missing_flags(self, node):
        self.log("a descriptor wallet without its flags record fails the load instead of loading as a legacy wallet")
        self.damaged_copy("watchonly", "noflags", [("DELETE FROM main WHERE key = ?", (FLAGS,))])
        self.assert_corrupted(node, "noflags", restore=True)

    def test_missing_master_key(self, node):
        self.log("encrypted keys without a master key that could decrypt them fail the load, which names it and writes nothing")
        [(key, value)] = records(self.pristine["encrypted"], MKEY)
        # The value: the encrypted master key (48 bytes), the salt (8), the
        # derivation method, its rounds, other parameters.
        assert_equal((value[0], value[49], len(value)), (48, 8, 67))
        method_at = 1 + 48 + 1 + 8

        def replaced(at, data):
            return [("UPDATE main SET value = ? WHERE key = ?", (value[:at] + data + value[at + len(data):], key))]
        cases = [
            ("nomkey", [("DELETE FROM main WHERE key = ?", (key,))]),
            ("mkey_method", replaced(method_at, (1).to_bytes(4, "little"))),
            ("mkey_rounds", replaced(method_at + 4, bytes(4))),
            ("mkey_short", [("UPDATE main SET value = ? WHERE key = ?", (bytes([32]) + value[1:33] + value[49:], key))]),
        ]
        for name, statements in cases:
            self.damaged_copy("encrypted", name, statements)
            with open(self.wallet_file(name), "rb") as f:
                before = f.read()
            assert_raises_rpc_error(-4, f"{name}/wallet.dat: {MASTER_KEY_MISSING}", node.loadwallet, name)
            self.assert_corrupted(node, name, restore=True)
            with open(self.wallet_file(name), "rb") as f:
                assert f.read() == before, name


if __name__ == "__main__":
    WalletDamagedFilesTest().main()
