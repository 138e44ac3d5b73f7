#!/usr/bin/env python3
"""Test creating, listing, loading and unloading wallets over RPC: the
argument checks, encrypted and blank wallets, the start-up list in
settings.json (also when it cannot be written), legacy and foreign files,
two spellings of one wallet, concurrent loads and an external signer, whose
wallet answers other calls while the device shows an address."""

import json
import os
import re
import resource
import shutil
import sqlite3
import sys
import threading
import time

from test_framework.authproxy import JSONRPCException
from test_framework.hdkeys import master_key
from test_framework.legacy_wallet import build_legacy_file, items_of, sample_records
from test_framework.test_framework import QuendalTestFramework
from test_framework.util import assert_equal, assert_raises_rpc_error, at_once, rpc_outcome
from test_framework.write_fault import WriteFault
from wallet_routing import require_wallets

LEGACY_HINT = ("The wallet appears to be a Legacy wallet, please use the wallet migration tool (migratewallet RPC "
               "or the GUI option).")
LEGACY_WARNING = "This wallet is a legacy wallet and will need to be migrated with migratewallet before it can be loaded"
SIGNER = os.path.join(os.path.dirname(os.path.abspath(__file__)), "mocks", "signer.py")


class WalletLifecycleTest(QuendalTestFramework):
    def set_test_params(self):
        self.num_nodes = 1

    def run_test(self):
        node = self.nodes[0]
        require_wallets(node)
        self.walletdir = os.path.join(node.chaindir, "wallets")
        self.test_create_errors(node)
        self.test_failed_creations(node)
        self.test_encryption_choices(node)
        self.test_loading(node)
        self.test_foreign_files(node)
        self.test_damaged_files(node)
        self.test_load_on_startup(node)
        self.test_concurrent_creations_on_startup_list(node)
        self.test_unload_beside_failing_creation(node)
        self.test_concurrent_creations_of_one_path(node)
        self.test_concurrent_loads(node)
        self.test_external_signer(node)

    def test_create_errors(self, node):
        self.log("createwallet refuses bad arguments and leaves nothing registered")
        cases = [
            ({"wallet_name": "w", "descriptors": False}, -4,
             'descriptors argument must be set to "true"; it is no longer possible to create a legacy wallet.'),
            ({"wallet_name": ""}, -8, "Wallet name cannot be empty"),
            ({"wallet_name": "w", "disable_private_keys": True, "passphrase": "p"}, -4,
             "Passphrase provided but private keys are disabled. A passphrase is only used to encrypt private keys, "
             "so cannot be used for wallets with private keys disabled."),
            ({"wallet_name": "w", "external_signer": True}, -4,
             "Private keys must be disabled when using an external signer"),
            ({"wallet_name": "w", "blank": "yes"}, -3, "Wrong type passed"),
        ]
        for args, code, message in cases:
            assert_raises_rpc_error(code, message, node.createwallet, **args)
            assert_equal(node.listwallets(), [])
        assert_equal(node.createwallet(wallet_name="w", descriptors=True), {"name": "w"})
        e = assert_raises_rpc_error(-4, "Wallet file verification failed. Failed to create database path '",
                                    node.createwallet, "w")
        assert e.message.endswith("'. Database already exists."), e.message
        assert_equal(node.listwallets(), ["w"])

        self.log("createwallet on a full disk fails, leaves no file behind, and the name works once there is room")
        node.stop()
        node.start_and_wait(["-wallet=w"], ignore_file_size_signal=True)
        limits = resource.prlimit(node.process.pid, resource.RLIMIT_FSIZE)
        resource.prlimit(node.process.pid, resource.RLIMIT_FSIZE, (16384, limits[1]))
        try:
            e = assert_raises_rpc_error(-1, "the wallet file could not be written: ", node.createwallet, "full/deep")
        finally:
            resource.prlimit(node.process.pid, resource.RLIMIT_FSIZE, limits)
        # The reason follows: the file and why.
        assert re.fullmatch(r"the wallet file could not be written: \S.*", e.message), e.message
        assert_equal(node.listwallets(), ["w"])
        assert not os.path.exists(os.path.join(self.walletdir, "full")), os.listdir(os.path.join(self.walletdir, "full"))
        assert_equal(node.createwallet("full/deep"), {"name": "full/deep"})
        node.unloadwallet("full/deep")

    def assert_nothing_left(self, node, name):
        """A failed createwallet or restorewallet took back all it made: the name is free."""
        assert not os.path.lexists(os.path.join(self.walletdir, name)), os.listdir(os.path.join(self.walletdir, name))
        assert name not in [entry["name"] for entry in node.listwalletdir()["wallets"]]
        assert_raises_rpc_error(-18, "Path does not exist.", node.loadwallet, name)

    def test_failed_creations(self, node):
        self.log("createwallet with a failing write or on a full disk: all or nothing, and the name works afterwards")
        fault = WriteFault(self.build_dir, self.tmpdir)
        node.stop()
        node.start_and_wait(["-wallet=w", "-keypool=10"], env=fault.env(node.env), ignore_file_size_signal=True)
        for name, args in [("made", {}), ("sealed", {"passphrase": "pass"}), ("bare", {"blank": True})]:
            text = os.path.join(self.walletdir, name) + os.sep
            fault.arm("kill", 10**9, text)
            node.createwallet(wallet_name=name, **args)
            count = fault.count()
            node.unloadwallet(name)
            shutil.rmtree(os.path.join(self.walletdir, name))
            for mode, k in [("from", 1), ("once", 1)] + [("once", k) for k in range(2, count + 1, max(1, count // 8))]:
                fault.arm(mode, k, text)
                try:
                    node.createwallet(wallet_name=name, **args)
                    made = True
                except JSONRPCException:
                    made = False
                fault.disarm()
                if not made:
                    self.assert_nothing_left(node, name)
                    node.createwallet(wallet_name=name, **args)
                # Made whole, either way: it loads again as it was made.
                node.unloadwallet(name)
                node.loadwallet(name)
                info = node.wallet_rpc(name).getwalletinfo()
                assert_equal(("unlocked_until" in info, info["blank"]), ("passphrase" in args, "blank" in args))
                if "blank" not in args:
                    node.wallet_rpc(name).getnewaddress()
                node.unloadwallet(name)
                shutil.rmtree(os.path.join(self.walletdir, name))

        limits = resource.prlimit(node.process.pid, resource.RLIMIT_FSIZE)
        for limit in (0, 4096, 8192):
            resource.prlimit(node.process.pid, resource.RLIMIT_FSIZE, (limit, limits[1]))
            try:
                e = assert_raises_rpc_error(None, "", node.createwallet, "nospace")
            finally:
                resource.prlimit(node.process.pid, resource.RLIMIT_FSIZE, limits)
            assert "another instance" not in e.message, e.message
            self.assert_nothing_left(node, "nospace")
        assert_equal(node.createwallet("nospace"), {"name": "nospace"})
        node.unloadwallet("nospace")
        assert_equal(node.listwallets(), ["w"])

        self.log("only the node's own leftovers go: a wallet beside a stale mark, and a journal with changes, stay")
        stale = os.path.join(self.walletdir, "stale")
        os.makedirs(stale)
        node.wallet_rpc("w").backupwallet(os.path.join(stale, "wallet.dat"))
        with open(os.path.join(stale, "wallet.dat.incomplete-create"), "wb"):
            pass
        assert "stale" in [entry["name"] for entry in node.listwalletdir()["wallets"]]
        assert_raises_rpc_error(-4, "Database already exists.", node.createwallet, "stale")
        assert_equal(node.loadwallet("stale"), {"name": "stale"})
        node.unloadwallet("stale")
        journaled = os.path.join(self.walletdir, "journaled", "wallet.dat-journal")
        os.makedirs(os.path.dirname(journaled))
        with open(journaled, "wb") as f:
            f.write(b"changes of a wallet that is not here")
        assert_raises_rpc_error(-4, f"The journal '{journaled}' holds changes of a wallet file that is not there",
                                node.createwallet, "journaled")
        assert_equal(os.listdir(os.path.dirname(journaled)), ["wallet.dat-journal"])
        shutil.rmtree(stale)
        shutil.rmtree(os.path.dirname(journaled))

    def test_encryption_choices(self, node):
        self.log("an empty passphrase warns; a passphrase encrypts, blank or with descriptors, locked at the end")
        reply = node.createwallet(wallet_name="plain", passphrase="")
        assert_equal(reply["warnings"], ["Empty string given as passphrase, wallet will not be encrypted."])
        assert "unlocked_until" not in node.wallet_rpc("plain").getwalletinfo()

        node.createwallet(wallet_name="encblank", blank=True, passphrase="secret")
        info = node.wallet_rpc("encblank").getwalletinfo()
        assert_equal((info["unlocked_until"], info["blank"], info["keypoolsize"]), (0, True, 0))

        node.createwallet(wallet_name="enc", passphrase="secret")
        info = node.wallet_rpc("enc").getwalletinfo()
        assert_equal((info["unlocked_until"], info["blank"], info["descriptors"]), (0, False, True))
        assert info["keypoolsize"] > 0
        for name in ["plain", "encblank", "enc"]:
            node.unloadwallet(name)

    def test_loading(self, node):
        self.log("loadwallet: -35 for a loaded name, a second spelling refused, missing paths")
        assert_raises_rpc_error(-35, 'Wallet "w" is already loaded.', node.loadwallet, "w")
        # The same wallet under another spelling is told as loaded too.
        os.symlink(os.path.join(self.walletdir, "w"), os.path.join(self.walletdir, "w-link"))
        for spelling in ("w/", os.path.join(self.walletdir, "w"), "w-link", "./w"):
            assert_raises_rpc_error(-35, f'Wallet "{spelling}" is already loaded as "w".', node.loadwallet, spelling)
        os.remove(os.path.join(self.walletdir, "w-link"))
        assert_equal(node.listwallets(), ["w"])
        assert_equal(node.wallet_rpc("w").getwalletinfo()["walletname"], "w")
        assert_equal(node.unloadwallet("w"), {})
        assert_equal(node.loadwallet("w"), {"name": "w"})
        assert_raises_rpc_error(-18, "Path does not exist.", node.loadwallet, "missing")
        assert not os.path.exists(os.path.join(self.walletdir, "missing"))

    def test_foreign_files(self, node):
        self.log("legacy and unknown files: -18 on load, listed with their warnings")
        os.makedirs(os.path.join(self.walletdir, "legacy"))
        with open(os.path.join(self.walletdir, "legacy", "wallet.dat"), "wb") as f:
            f.write(build_legacy_file(items_of(sample_records())))
        e = assert_raises_rpc_error(-18, "Wallet file verification failed. Failed to open database path '",
                                    node.loadwallet, "legacy")
        assert e.message.endswith(LEGACY_HINT), e.message
        os.makedirs(os.path.join(self.walletdir, "junk"))
        with open(os.path.join(self.walletdir, "junk", "wallet.dat"), "wb") as f:
            f.write(b"not a wallet" * 400)
        assert_raises_rpc_error(-18, "Data is not in recognized format.", node.loadwallet, "junk")
        # A wallet file that cannot be read says why, and stays listed.
        dangling = os.path.join(self.walletdir, "dangling", "wallet.dat")
        os.makedirs(os.path.dirname(dangling))
        os.symlink(os.path.join(self.tmpdir, "gone.dat"), dangling)
        unreadable = f"'{dangling}': it is a symbolic link to '{os.path.join(self.tmpdir, 'gone.dat')}', which does not exist"
        assert_raises_rpc_error(-18, f"Failed to access database file {unreadable}", node.loadwallet, "dangling")
        listed = {entry["name"]: entry["warnings"] for entry in node.listwalletdir()["wallets"]}
        assert_equal(listed["legacy"], [LEGACY_WARNING])
        assert_equal(listed["w"], [])
        assert "junk" not in listed
        assert_equal(listed["dangling"], [f"The wallet file {dangling} cannot be read: it is a symbolic link to "
                                          f"'{os.path.join(self.tmpdir, 'gone.dat')}', which does not exist"])
        # A folder whose name is not UTF-8 (copied from a system with another
        # file-name encoding): no JSON reply can hold its name, so the list,
        # still a reply the client reads, leaves it out.
        foreign = os.path.join(os.fsencode(self.walletdir), b"caf\xe9")
        shutil.copytree(os.fsencode(os.path.join(self.walletdir, "legacy")), foreign)
        with node.assert_debug_log(["Wallet caf\\xe9 is not listed: its name is not valid UTF-8 text"]):
            assert_equal(sorted(entry["name"] for entry in node.listwalletdir()["wallets"]), sorted(listed))
        shutil.rmtree(foreign)
        # Paths that cannot be looked at: the path and the reason, as plain words.
        loop = os.path.join(self.walletdir, "loop")
        os.symlink(loop, loop)
        with open(os.path.join(self.walletdir, "afile"), "wb") as f:
            f.write(b"x")
        looped = f'Cannot access "{loop}": Too many levels of symbolic links'
        assert_raises_rpc_error(None, looped, node.loadwallet, "loop")
        e = assert_raises_rpc_error(None, f'Cannot access "{os.path.join(self.walletdir, "afile", "x")}": Not a directory',
                                    node.createwallet, "afile/x")
        assert "filesystem error" not in e.message, e.message
        # At the start as well: the reason, not a word on the format, and no exception.
        node.stop()
        node.assert_start_raises_init_error(["-wallet=dangling"], f"Failed to access database file {unreadable}")
        stderr = node.assert_start_raises_init_error(["-wallet=loop"], looped)
        assert "EXCEPTION" not in stderr, stderr
        node.start_and_wait()
        for path in (dangling, loop, os.path.join(self.walletdir, "afile")):
            os.remove(path)
        node.loadwallet("w")

    def test_damaged_files(self, node):
        self.log("a cut wallet file is called damaged; only a lock another process holds is blamed on it")
        node.createwallet("whole")
        # Long labels make a file of many pages.
        for i in range(16):
            node.wallet_rpc("whole").getnewaddress(f"{i}" * 5000)
        node.unloadwallet("whole")
        data_file = os.path.join(self.walletdir, "whole", "wallet.dat")
        with open(data_file, "rb") as f:
            data = f.read()
        assert len(data) > 50000, len(data)
        for size in (4096, 20000, 50000, len(data) // 2):
            name = f"cut{size}"
            os.makedirs(os.path.join(self.walletdir, name))
            cut = os.path.join(self.walletdir, name, "wallet.dat")
            with open(cut, "wb") as f:
                f.write(data[:size])
            e = assert_raises_rpc_error(-4, f"The file '{cut}' is damaged or is not a wallet database", node.loadwallet,
                                        name)
            assert "another instance" not in e.message, e.message
            shutil.rmtree(os.path.join(self.walletdir, name))
        db = sqlite3.connect(data_file)
        try:
            db.execute("PRAGMA locking_mode = EXCLUSIVE")
            db.execute("BEGIN EXCLUSIVE")
            assert_raises_rpc_error(-4, "SQLiteDatabase: Unable to obtain an exclusive lock on the database, is it being "
                                        "used by another instance of Zolta Core?", node.loadwallet, "whole")
        finally:
            db.close()

        journal = data_file + "-journal"
        assert os.path.exists(journal)
        if os.geteuid() == 0:
            self.log("skipped: a journal of mode 000 (root reads and writes it all the same)")
        else:
            os.chmod(journal, 0)
            try:
                assert_raises_rpc_error(-18, f"The journal '{journal}' cannot be read and written: Permission denied",
                                        node.loadwallet, "whole")
            finally:
                os.chmod(journal, 0o600)
        assert_equal(node.loadwallet("whole"), {"name": "whole"})
        node.unloadwallet("whole")

    def settings(self, node):
        path = os.path.join(node.chaindir, "settings.json")
        with open(path, encoding="utf8") as f:
            return json.load(f).get("wallet")

    def test_load_on_startup(self, node):
        self.log("load_on_startup edits the start-up list; the wallets come back after a restart")
        node.createwallet(wallet_name="boot", load_on_startup=True)
        node.unloadwallet("w")
        assert_equal(node.loadwallet("w", True), {"name": "w"})
        assert_equal(self.settings(node), ["boot", "w"])
        self.restart_node(0)
        assert_equal(sorted(node.listwallets()), ["boot", "w"])
        assert_equal(node.unloadwallet("boot", False), {})
        assert_equal(self.settings(node), ["w"])

        self.log("a settings file that cannot be written fails the call, which changes nothing")
        backup = os.path.join(self.tmpdir, "w.bak")
        node.wallet_rpc("w").backupwallet(backup)
        refused = (f"Wallet load on startup setting could not be updated: the settings file "
                   f"{os.path.join(node.chaindir, 'settings.json')} could not be written. Nothing was changed.")
        # A directory where the new settings file would be written makes every write fail.
        blocker = os.path.join(node.chaindir, "settings.json.tmp")
        os.mkdir(blocker)
        try:
            for call in (lambda: node.loadwallet("boot", True),
                         lambda: node.unloadwallet("w", False),
                         lambda: node.createwallet(wallet_name="fresh", load_on_startup=True),
                         lambda: node.restorewallet("restored", backup, True)):
                assert_raises_rpc_error(-4, refused, call)
                assert_equal(node.listwallets(), ["w"])
            for name in ("fresh", "restored"):
                assert not os.path.exists(os.path.join(self.walletdir, name)), name
            # Nothing to write: a name already listed, or no choice given.
            node.unloadwallet("w")
            assert_equal(node.loadwallet("w", True), {"name": "w"})
            assert_equal(node.loadwallet("boot"), {"name": "boot"})
            assert_equal(node.unloadwallet("boot"), {})
        finally:
            os.rmdir(blocker)
        # The refused names were not kept by the node either.
        assert_equal(node.createwallet(wallet_name="fresh", load_on_startup=True), {"name": "fresh"})
        assert_equal(self.settings(node), ["w", "fresh"])
        node.unloadwallet("fresh", False)
        # Without a settings file there is nowhere to keep the choice.
        self.restart_node(0, ["-nosettings", "-wallet=w"])
        assert_raises_rpc_error(-4, "Wallet load on startup setting could not be updated: the settings file is disabled "
                                    "(-nosettings). Nothing was changed.", node.loadwallet, "fresh", True)
        assert_equal(node.listwallets(), ["w"])
        self.restart_node(0)

    def test_concurrent_loads(self, node):
        self.log("two loads of one name at once: one loads, the other is told it is loading or loaded")
        node.createwallet("twice")
        seen_loading = False
        for _ in range(20):
            node.unloadwallet("twice")
            outcomes = [rpc_outcome(r) for r in at_once([lambda: node.loadwallet("twice")["name"]] * 2)]
            assert_equal(sum(1 for kind, _ in outcomes if kind == "ok"), 1)
            for kind, message in outcomes:
                assert kind == "ok" or (kind, message) in [(-4, "Wallet already loading."),
                                                           (-35, 'Wallet "twice" is already loaded.')], outcomes
            seen_loading |= (-4, "Wallet already loading.") in outcomes
            if seen_loading:
                break
        assert seen_loading, "no load overlapped another"
        assert_equal(node.listwallets().count("twice"), 1)

    def test_concurrent_creations_on_startup_list(self, node):
        self.log("two createwallet of one name at once, for the start-up list: the one made stays on it")
        overlapped = False
        for round_ in range(20):
            name = f"twin{round_}"
            create = lambda: node.createwallet(wallet_name=name, load_on_startup=True)["name"]  # noqa: E731
            outcomes = [rpc_outcome(r) for r in at_once([create] * 2)]
            assert_equal([o for o in outcomes if o[0] == "ok"], [("ok", name)])
            assert name in self.settings(node), (outcomes, self.settings(node))
            overlapped |= (-4, "Wallet already loading.") in outcomes
            node.unloadwallet(name, False)
        assert_equal(self.settings(node).count("twin0"), 0)
        if not overlapped:
            self.log("no creation overlapped another's mark this time")

    def test_unload_beside_failing_creation(self, node):
        self.log("an unload for the start-up list beside a createwallet of the loaded name: the unloaded one is listed")
        node.createwallet(wallet_name="held", load_on_startup=False)
        overlaps = 0
        for round_ in range(60):
            # The unload starts a little later each round, to meet the creation between its listing and its failure.
            results = at_once([lambda: node.createwallet(wallet_name="held", load_on_startup=True),
                               lambda: node.unloadwallet("held", True)], pauses=[0, (round_ % 10) * 0.0005])
            outcomes = {key: "ok" if outcome[0] == "ok" else outcome
                        for key, outcome in zip(("create", "unload"), map(rpc_outcome, results))}
            assert outcomes["create"] != "ok", outcomes
            if outcomes["unload"] == "ok":
                assert "held" in self.settings(node), outcomes
                node.loadwallet("held", False)
            else:
                assert_equal(outcomes["unload"], (-4, "Wallet already loading."))
                assert "held" not in (self.settings(node) or []), outcomes
                overlaps += 1
                if overlaps >= 3:
                    break
        assert overlaps, "no unload met a creation"
        node.unloadwallet("held", False)

    def test_concurrent_creations_of_one_path(self, node):
        self.log("two createwallet of one wallet under two spellings at once: one makes it, and it loads again")
        overlaps = 0
        made = []
        for round_ in range(30):
            name = f"spelt{round_}"
            # A trailing slash, and the path in the wallet directory.
            other = [name + "/", os.path.join(self.walletdir, name)][round_ % 2]
            results = at_once([lambda key=key: node.createwallet(wallet_name=key, load_on_startup=True)
                               for key in (name, other)], pauses=[0, (round_ % 6) * 0.0005])
            outcomes = {key: "ok" if outcome[0] == "ok" else outcome
                        for key, outcome in zip((name, other), map(rpc_outcome, results))}
            winners = [key for key, outcome in outcomes.items() if outcome == "ok"]
            assert_equal(len(winners), 1)
            loser = outcomes[({name, other} - set(winners)).pop()]
            assert loser[1] == "Wallet already loading." or "Database already exists." in loser[1], outcomes
            overlaps += loser[1] == "Wallet already loading."
            assert_equal([key for key in (name, other) if key in self.settings(node)], winners)
            made += winners
            if overlaps >= 3:
                break
        assert overlaps, "no creation met another"
        self.restart_node(0)
        for key in made:
            assert key in node.listwallets(), key
            node.unloadwallet(key, False)

    def test_external_signer(self, node):
        self.log("an external signer wallet needs -signer; the failed name can be used once it is set")
        args = {"wallet_name": "hww", "disable_private_keys": True, "external_signer": True}
        assert_raises_rpc_error(-1, "-signer", node.createwallet, **args)
        assert "hww" not in node.listwallets()
        scenario = os.path.join(self.tmpdir, "scenario.json")
        with open(scenario, "w", encoding="utf8") as f:
            json.dump(self.signer_scenario(node), f)
        runs = os.path.join(self.tmpdir, "signer_runs.log")
        self.restart_node(0, [f"-signer={sys.executable} {SIGNER} --scenario={scenario} --log={runs}"])
        assert_equal(node.createwallet(**args), {"name": "hww"})
        hww = node.wallet_rpc("hww")
        info = hww.getwalletinfo()
        assert_equal((info["external_signer"], info["private_keys_enabled"]), (True, False))
        assert "external_signer" in info["flags"]

        self.log("while the device takes its time to show an address, the wallet answers other calls")
        address = hww.getnewaddress()
        steps = self.signer_scenario(node)
        steps["displayaddress"] = {"sleep": 3, "reply": {"address": address}}
        with open(scenario, "w", encoding="utf8") as f:
            json.dump(steps, f)
        shown = {}
        display = threading.Thread(target=lambda: shown.update(node.wallet_rpc("hww").walletdisplayaddress(address)))
        started = time.monotonic()
        display.start()
        self.wait_until(lambda: self.signer_ran(runs, "displayaddress"), what="the device showing the address")
        assert_equal(hww.getaddressinfo(address)["address"], address)
        hww.getnewaddress()
        hww.getwalletinfo()
        assert display.is_alive() and time.monotonic() - started < 3, "the wallet waited for the device"
        display.join(30)
        assert_equal(shown, {"address": address})

    @staticmethod
    def signer_ran(log, exchange):
        if not os.path.exists(log):
            return False
        with open(log, encoding="utf8") as f:
            return any(exchange in json.loads(line)["args"] for line in f)

    @staticmethod
    def signer_scenario(node):
        """A device of fingerprint 00000001 whose account keys come from a fixed test key."""
        tprv = master_key(7).tprv()

        def public(text):
            return node.getdescriptorinfo(text)["descriptor"]
        descriptors = {
            chain: [public(f"wpkh([00000001/84h/1h/0h]{tprv}/{index}/*)"),
                    public(f"tr([00000001/86h/1h/0h]{tprv}/{index}/*)")]
            for chain, index in (("receive", 0), ("internal", 1))
        }
        return {"enumerate": {"reply": [{"fingerprint": "00000001", "model": "mock"}]},
                "getdescriptors": {"reply": descriptors}}


if __name__ == "__main__":
    WalletLifecycleTest().main()
