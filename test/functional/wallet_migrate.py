#!/usr/bin/env python3
"""migratewallet over legacy wallet files written by the test's own legacy
writer: a wallet with keys, a watched script and a solvable script becomes
three descriptor wallets; the backup "<name>_<time>.legacy.bak" is the
legacy file, owner-only like the new wallet file; an encrypted wallet needs
its passphrase (both refusal texts; a refused attempt leaves no backup) and
stays encrypted; a file of watched scripts alone migrates into its watching
wallet, while a script record not marked as watched holds no legacy data and
is refused. A settings file that cannot list the new wallets fails the
migration before anything changes. A migration cut by SIGKILL at any write,
or failing on a write or a full disk, leaves the legacy file byte for byte
with no half-made wallet in the wallet directory or on the start-up list
(or the whole migration), the node starts, and a retry succeeds."""

import http.client
import json
import os
import re
import stat
import time

from test_framework.authproxy import JSONRPCException
from test_framework.hdkeys import wif_of
from test_framework.legacy_records import LegacyRecords
from test_framework.test_framework import QuendalTestFramework
from test_framework.util import assert_equal, assert_raises_rpc_error, at_once, file_size_limit
from test_framework.write_fault import WriteFault
from wallet_routing import require_wallets

NO_PASSPHRASE = "Error: Wallet decryption failed, the wallet passphrase was not provided or was incorrect."
NULL_CHARACTER = ("Error: Wallet decryption failed, the wallet passphrase entered was incorrect. The passphrase "
                  "contains a null character (ie - a zero byte).")
BDB_MAGIC = 0x00053162


class WalletMigrateTest(QuendalTestFramework):
    def set_test_params(self):
        self.num_nodes = 1
        # Small key pools keep the many migrations quick.
        self.extra_args = [["-keypool=10"]]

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
        self.test_extra_name_taken(node)
        self.test_extra_name_created_meanwhile(node)
        self.test_cut_migrations(node)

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

    def mixed_records(self, node):
        """Keys, a watched script and a solvable script: (records, own keys)."""
        records = LegacyRecords()
        own = [self.key(node, 100 + i) for i in range(2)]
        for secret, pubkey, _ in own:
            records.add_key(secret, pubkey)
        records.add_watch_script(bytes.fromhex(node.validateaddress(self.foreign[0][2])["scriptPubKey"]))
        # 1-of-2 multisig of keys the wallet does not hold: solvable, not owned.
        multisig = bytes([0x51]) + b"".join(bytes([33]) + k[1] for k in (self.foreign[1], own[0])) + bytes([0x52, 0xAE])
        records.add_script(multisig)
        return records, own

    def test_keys_watched_and_solvable(self, node):
        self.log("keys, a watched script and a solvable script: three wallets and an owner-only backup")
        records, own = self.mixed_records(node)
        watched = self.foreign[0]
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

    def test_extra_name_taken(self, node):
        self.log("an extra wallet's name held by another wallet fails the migration and leaves that wallet as it was")
        for loaded in (True, False):
            name = f"taken{int(loaded)}"
            other = node.createwallet(wallet_name=f"{name}_watchonly", load_on_startup=True)["name"]
            address = node.wallet_rpc(other).getnewaddress()
            if not loaded:
                node.unloadwallet(other)
            before = self.prepare_cut(node, name)
            assert_raises_rpc_error(-4, "Wallet file creation failed", node.migratewallet, name)
            assert_equal(self.startup_list(node), before["listed"])
            assert_equal(self.entries(), before["entries"])
            assert self.is_legacy_file(os.path.join(self.walletdir, name, "wallet.dat"))
            assert_equal(other in node.listwallets(), loaded)
            if not loaded:
                node.loadwallet(other)
            assert_equal(node.wallet_rpc(other).getaddressinfo(address)["ismine"], True)
            node.unloadwallet(other, False)

    def test_extra_name_created_meanwhile(self, node):
        self.log("a createwallet of an extra wallet's name during the migration: one of them has the name, listed")
        overlaps = 0
        names = []
        # The creation's start moves to where it last met the migration's
        # making of the name: later while it wins outright, earlier while it loses.
        delay = 0.0
        for round_ in range(60):
            name = f"race{round_}"
            extra = f"{name}_watchonly"
            self.write(name, self.mixed_records(node)[0])
            results = at_once([lambda: node.migratewallet(name),
                               lambda: node.createwallet(wallet_name=extra, load_on_startup=True)],
                              pauses=[0, delay + (round_ % 4) * 0.0003])
            outcomes = {key: r.message if isinstance(r, JSONRPCException) else "ok"
                        for key, r in zip(("migrate", "create"), results)}
            assert not [e for e in os.listdir(self.walletdir) if e.startswith(".migration-")], outcomes
            listed = self.startup_list(node)
            if outcomes["create"] == "ok":
                assert outcomes["migrate"] != "ok", outcomes
                assert extra in listed, outcomes
                names.append(extra)
                delay += 0.001
            elif outcomes["migrate"] == "ok":
                assert {extra, f"{name}_solvables"} <= set(listed), outcomes
                names += [extra, f"{name}_solvables"]
                delay = max(0.0, delay - 0.0005)
            else:
                assert extra not in listed, outcomes
            overlaps += "Wallet already loading." in outcomes.values()
            if overlaps >= 5:
                break
        assert overlaps, "no creation met a migration"
        self.restart_node(0)
        for wallet in names:
            assert wallet in node.listwallets(), wallet
        for wallet in node.listwallets():
            if wallet.startswith("race"):
                node.unloadwallet(wallet, False)

    def full_disk(self, node, size):
        """No file of the node may grow past size bytes meanwhile."""
        return file_size_limit(node.process.pid, size)

    def prepare_cut(self, node, name):
        """Writes the legacy wallet name; what the checks compare with."""
        self.write(name, self.mixed_records(node)[0])
        with open(os.path.join(self.walletdir, name, "wallet.dat"), "rb") as f:
            legacy = f.read()
        return {"name": name, "legacy": legacy, "entries": self.entries(), "listed": self.startup_list(node)}

    def entries(self):
        """The wallet directory's entries but backups, which may stay."""
        return {e for e in os.listdir(self.walletdir) if not e.endswith(".legacy.bak")}

    def migrate_cut(self, node, before):
        """Migrates; True when the call succeeded. A failure must say why."""
        try:
            node.migratewallet(before["name"])
            return True
        except JSONRPCException as e:
            assert_equal(e.code, -4)
            assert e.message and e.message.strip(), f"the failed migration of {before['name']} said nothing"
            return False

    def assert_settled(self, node, before):
        """The legacy wallet as it was with nothing half made beside it, or
        the whole migration; a retry of a legacy wallet succeeds. Unloads the
        migrated wallets afterwards."""
        name = before["name"]
        extras = [name + "_watchonly", name + "_solvables"]
        entries = self.entries()
        dir_names = {w["name"] for w in node.listwalletdir()["wallets"]}
        path = os.path.join(self.walletdir, name, "wallet.dat")
        if self.is_legacy_file(path):
            with open(path, "rb") as f:
                assert f.read() == before["legacy"], f"the legacy file of {name} changed"
            assert_equal(os.listdir(os.path.join(self.walletdir, name)), ["wallet.dat"])
            assert_equal(entries, before["entries"])
            assert_equal(self.startup_list(node), before["listed"])
            assert not dir_names & set(extras), dir_names
            result = node.migratewallet(name)
            assert_equal((result["watchonly_name"], result["solvables_name"]), tuple(extras))
            state = "before"
        else:
            assert_equal(entries, before["entries"] | set(extras))
            assert_equal(self.startup_list(node), before["listed"] + extras)
            if name not in node.listwallets():
                node.loadwallet(name)
            assert_equal(node.wallet_rpc(name).getwalletinfo()["descriptors"], True)
            state = "after"
        assert_equal(sorted(set(node.listwallets()) & {name, *extras}), sorted([name, *extras]))
        for wallet in [name, *extras]:
            node.unloadwallet(wallet_name=wallet, load_on_startup=False)
        return state

    def kill_and_start(self, node):
        node.kill()
        node.start_and_wait(ignore_file_size_signal=True)

    def test_cut_migrations(self, node):
        self.log("a migration cut by SIGKILL at any write settles at the next start")
        fault = WriteFault(self.build_dir, self.tmpdir)
        node.stop()
        node.env = fault.env(node.env)
        node.start_and_wait(ignore_file_size_signal=True)
        # The writes one migration makes in the wallet directory, those to the
        # backup, the new database and the new wallets' directories included.
        before = self.prepare_cut(node, "count")
        fault.arm("once", 10 ** 9, self.walletdir)
        node.migratewallet("count")
        writes = fault.count()
        fault.disarm()
        self.assert_settled(node, before)
        assert writes > 10, writes
        states = []
        points = [(k, self.walletdir) for k in sorted({1, 2, *range(writes // 7, writes, writes // 7), writes})]
        # The first writes of each new wallet, and the start-up list that names them.
        points += [(1, f"cut{len(points)}_watchonly"), (1, f"cut{len(points) + 1}_solvables"), (1, "settings.json")]
        for i, (k, text) in enumerate(points):
            before = self.prepare_cut(node, f"cut{i}")
            fault.arm("kill", k, text)
            try:
                self.migrate_cut(node, before)
                raise AssertionError(f"the migration was not killed at write {k} to {text}")
            except (ConnectionError, http.client.HTTPException, OSError):
                pass
            fault.disarm()
            self.kill_and_start(node)
            states.append(self.assert_settled(node, before))
        # The sweep reached both sides of the point where the migration is whole.
        assert_equal(set(states), {"before", "after"})

        self.log("a failing write at several positions: a message, and the legacy wallet as it was")
        for i, k in enumerate(sorted({1, 2, writes // 3, writes // 2, (3 * writes) // 4, writes - 1})):
            before = self.prepare_cut(node, f"fail{i}")
            fault.arm("once", k, self.walletdir)
            migrated = self.migrate_cut(node, before)
            fault.disarm()
            assert_equal(self.assert_settled(node, before), "after" if migrated else "before")
            self.kill_and_start(node)

        self.log("a full disk at several sizes: a message, and a retry with room succeeds")
        for i, size in enumerate([0, 8192, 16384, 24576]):
            before = self.prepare_cut(node, f"full{i}")
            with self.full_disk(node, size):
                migrated = self.migrate_cut(node, before)
            assert_equal(self.assert_settled(node, before), "after" if migrated else "before")
        self.kill_and_start(node)


if __name__ == "__main__":
    WalletMigrateTest().main()
