#!/usr/bin/env python3
"""migratewallet over legacy wallet files written by the test's own legacy
writer: a wallet with keys, a watched script and a solvable script becomes
three descriptor wallets; the backup "<name>_<time>.legacy.bak" is the
legacy file, owner-only like the new wallet file; an encrypted wallet needs
its passphrase (both refusal texts; a refused attempt leaves no backup) and
stays encrypted; a file of watched scripts alone migrates into its watching
wallet, while a script record not marked as watched holds no legacy data and
is refused. A settings file that cannot list the new wallets fails the
migration before anything changes."""

import json
import os
import re
import stat
import time

from test_framework.hdkeys import wif_of
from test_framework.legacy_records import LegacyRecords
from test_framework.test_framework import QuendalTestFramework
from test_framework.util import assert_equal, assert_raises_rpc_error
from wallet_routing import require_wallets

NO_PASSPHRASE = "Error: Wallet decryption failed, the wallet passphrase was not provided or was incorrect."
NULL_CHARACTER = ("Error: Wallet decryption failed, the wallet passphrase entered was incorrect. The passphrase "
                  "contains a null character (ie - a zero byte).")
BDB_MAGIC = 0x00053162


class WalletMigrateTest(QuendalTestFramework):
    def set_test_params(self):
        self.num_nodes = 1

    def setup_nodes(self):
        # The files migration makes must be owner-only whatever the umask.
        previous = os.umask(0)
        try:
            super().setup_nodes()
        finally:
            os.umask(previous)

    def run_test(self):
        node = self.nodes[0]
        require_wallets(node)
        self.walletdir = os.path.join(node.chaindir, "wallets")
        self.foreign = [self.key(node, 200 + i) for i in range(2)]
        self.test_keys_watched_and_solvable(node)
        self.test_encrypted(node)
        self.test_watched_only(node)

    @staticmethod
    def key(node, n):
        """(secret bytes, compressed public key, its P2PKH address) of secret n."""
        desc = node.getdescriptorinfo(f"pkh({wif_of(n)})")["descriptor"]
        pubkey = bytes.fromhex(re.match(r"pkh\(([0-9a-f]{66})\)", desc).group(1))
        return n.to_bytes(32, "big"), pubkey, node.deriveaddresses(desc)[0]

    def write(self, name, records):
        records.write(os.path.join(self.walletdir, name, "wallet.dat"))

    def descriptors(self, node, name):
        return [d["desc"] for d in node.wallet_rpc(name).listdescriptors()["descriptors"]]

    @staticmethod
    def startup_list(node):
        """The names the settings file loads at start-up."""
        path = os.path.join(node.chaindir, "settings.json")
        if not os.path.exists(path):
            return []
        with open(path, encoding="utf-8") as f:
            return json.load(f).get("wallet", [])

    @staticmethod
    def is_legacy_file(path):
        with open(path, "rb") as f:
            head = f.read(16)
        return int.from_bytes(head[12:16], "little") == BDB_MAGIC

    def test_keys_watched_and_solvable(self, node):
        self.log("keys, a watched script and a solvable script: three wallets and an owner-only backup")
        records = LegacyRecords()
        own = [self.key(node, 100 + i) for i in range(2)]
        for secret, pubkey, _ in own:
            records.add_key(secret, pubkey)
        watched = self.foreign[0]
        watched_script = bytes.fromhex(node.validateaddress(watched[2])["scriptPubKey"])
        records.add_watch_script(watched_script)
        # 1-of-2 multisig of keys the wallet does not hold: solvable, not owned.
        multisig = bytes([0x51]) + b"".join(bytes([33]) + k[1] for k in (self.foreign[1], own[0])) + bytes([0x52, 0xAE])
        records.add_script(multisig)
        self.write("keys", records)
        with open(os.path.join(self.walletdir, "keys", "wallet.dat"), "rb") as f:
            legacy_bytes = f.read()

        self.log("a settings file that cannot list the new wallets fails the migration, which changes nothing")
        settings = os.path.join(node.chaindir, "settings.json")
        listed_before = self.startup_list(node)
        walletdir_before = sorted(os.listdir(self.walletdir))
        # A directory where the new settings file would be written makes every write fail.
        blocker = settings + ".tmp"
        os.mkdir(blocker)
        try:
            assert_raises_rpc_error(-4, f"Wallet load on startup setting could not be updated: the settings file "
                                        f"{settings} could not be written. Nothing was changed.",
                                    node.migratewallet, "keys")
        finally:
            os.rmdir(blocker)
        assert_equal(sorted(os.listdir(self.walletdir)), walletdir_before)
        with open(os.path.join(self.walletdir, "keys", "wallet.dat"), "rb") as f:
            assert f.read() == legacy_bytes, "the failed migration changed the legacy file"
        assert_equal(self.startup_list(node), listed_before)
        assert "keys" not in node.listwallets()

        result = node.migratewallet("keys")
        assert_equal(self.startup_list(node), listed_before + ["keys_watchonly", "keys_solvables"])
        assert_equal((result["wallet_name"], result["watchonly_name"], result["solvables_name"]),
                     ("keys", "keys_watchonly", "keys_solvables"))
        backup = result["backup_path"]
        assert re.fullmatch(re.escape(os.path.join(self.walletdir, "keys_")) + r"\d+\.legacy\.bak", backup), backup
        for path in (backup, os.path.join(self.walletdir, "keys", "wallet.dat")):
            assert_equal(stat.S_IMODE(os.stat(path).st_mode), 0o600)
        with open(backup, "rb") as f:
            assert f.read() == legacy_bytes, "the backup is not the legacy file"
        assert_equal(sorted(node.listwallets()), ["keys", "keys_solvables", "keys_watchonly"])

        own_descs = self.descriptors(node, "keys")
        for _, pubkey, address in own:
            assert any(re.match(rf"combo\(\[[0-9a-f]{{8}}\]{pubkey.hex()}\)#", d) for d in own_descs), own_descs
            info = node.wallet_rpc("keys").getaddressinfo(address)
            assert_equal((info["ismine"], info["solvable"]), (True, True))
        assert_equal([d.split("#")[0] for d in self.descriptors(node, "keys_watchonly")], [f"addr({watched[2]})"])
        assert_equal(node.wallet_rpc("keys_watchonly").getaddressinfo(watched[2])["ismine"], True)
        assert_equal(node.wallet_rpc("keys").getaddressinfo(watched[2])["ismine"], False)
        # The redeem script as P2SH and as P2WSH, the wallet's own key with its origin.
        multi = re.escape(f"multi(1,{self.foreign[1][1].hex()},[") + "[0-9a-f]{8}" + re.escape(f"]{own[0][1].hex()})")
        solvable = self.descriptors(node, "keys_solvables")
        assert_equal(len(solvable), 2)
        assert re.match(rf"sh\({multi}\)#", solvable[0]) and re.match(rf"wsh\({multi}\)#", solvable[1]), solvable
        for name in ("keys_watchonly", "keys_solvables"):
            assert_equal(node.wallet_rpc(name).getwalletinfo()["private_keys_enabled"], False)

        assert_raises_rpc_error(-4, "Error: This wallet is already a descriptor wallet", node.migratewallet, "keys")

    def test_encrypted(self, node):
        self.log("an encrypted wallet: both decryption texts, then a migration that keeps it encrypted")
        records = LegacyRecords()
        secret, pubkey, address = self.key(node, 150)
        records.add_key(secret, pubkey)
        records.encrypt(b"right")
        self.write("enc", records)
        # A refused attempt leaves nothing beside the wallet: no backup, named
        # by the second it was made in, stays.
        now = int(time.time())
        before = sorted(os.listdir(self.walletdir))
        for i, (passphrase, text) in enumerate([(None, NO_PASSPHRASE), ("wrong", NO_PASSPHRASE),
                                                ("rig\0ht", NULL_CHARACTER)]):
            node.setmocktime(now + i)
            args = ["enc"] if passphrase is None else ["enc", passphrase]
            assert_raises_rpc_error(-4, text, node.migratewallet, *args)
            assert self.is_legacy_file(os.path.join(self.walletdir, "enc", "wallet.dat"))
            assert "enc" not in node.listwallets()
            assert_equal(sorted(os.listdir(self.walletdir)), before)
        # A file of the user's under the backup's name is kept: the retry takes the next free name.
        taken = os.path.join(self.walletdir, f"enc_{now + 2}.legacy.bak")
        with open(taken, "wb") as f:
            f.write(b"the user's")
        result = node.migratewallet("enc", "right")
        assert_equal((result["wallet_name"], result["backup_path"]),
                     ("enc", os.path.join(self.walletdir, f"enc_{now + 2}_1.legacy.bak")))
        with open(taken, "rb") as f:
            assert_equal(f.read(), b"the user's")
        assert "watchonly_name" not in result and "solvables_name" not in result
        enc = node.wallet_rpc("enc")
        assert_equal(enc.getwalletinfo()["unlocked_until"], 0)
        assert_equal(enc.getaddressinfo(address)["ismine"], True)
        assert_raises_rpc_error(-13, "walletpassphrase", enc.listdescriptors, True)
        enc.walletpassphrase("right", 10)
        assert wif_of(150) in str(enc.listdescriptors(True))
        enc.walletlock()

    def test_watched_only(self, node):
        self.log("a file of watched scripts alone migrates into a wallet watching them")
        records = LegacyRecords()
        for _, _, address in self.foreign:
            records.add_watch_script(bytes.fromhex(node.validateaddress(address)["scriptPubKey"]))
        self.write("watch", records)
        result = node.migratewallet("watch")
        # Nothing of its own is left, so the watching wallet takes the name's place as the result.
        assert_equal(result["wallet_name"], "watch_watchonly")
        assert "watchonly_name" not in result and "solvables_name" not in result
        assert_equal(sorted(w for w in node.listwallets() if w.startswith("watch")), ["watch_watchonly"])
        assert not os.path.exists(os.path.join(self.walletdir, "watch", "wallet.dat"))
        watch = node.wallet_rpc("watch_watchonly")
        for _, _, address in self.foreign:
            assert_equal(watch.getaddressinfo(address)["ismine"], True)

        self.log("a script record not marked as watched holds no data: refused, the legacy file unchanged")
        unmarked = LegacyRecords()
        unmarked.put(b"\x01", "watchs", bytes([25]) + bytes.fromhex(node.validateaddress(self.foreign[0][2])["scriptPubKey"]))
        self.write("unmarked", unmarked)
        assert_raises_rpc_error(-4, "Error: Legacy wallet data missing", node.migratewallet, "unmarked")
        assert self.is_legacy_file(os.path.join(self.walletdir, "unmarked", "wallet.dat"))
        assert "unmarked" not in node.listwallets()


if __name__ == "__main__":
    WalletMigrateTest().main()
