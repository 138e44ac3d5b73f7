#!/usr/bin/env python3
"""Test backupwallet and restorewallet: the copy is an owner-only SQLite file
with the live records and the best-block record, a directory destination
gets a file named after the wallet (wallet.dat for the unnamed one), so
that backups of several wallets into one directory all stay, and another
wallet's backup is never replaced, the live file and every other file the node
holds open are refused, links are followed, long names work up to the
limits and a refusal beyond them says why, and a restore that fails leaves
neither the copy nor the directories it made."""

import os
import resource
import shutil
import sqlite3
import stat
import time
import urllib.parse

from test_framework.authproxy import JSONRPCException
from test_framework.legacy_wallet import build_legacy_file, items_of, sample_records
from test_framework.test_framework import QuendalTestFramework
from test_framework.util import assert_equal, assert_raises_rpc_error
from test_framework.write_fault import WriteFault
from wallet_lifecycle import LEGACY_HINT
from wallet_routing import require_wallets

BEST_BLOCK_KEY = b"\x12bestblock_nomerkle"
FAILED = "Error: Wallet backup failed!"
HELD = "is a file this node holds open (a wallet database, its journal or a lock file); it is left as it is"
TOO_LONG = "lies in a directory whose path is too long: the backup is written to a new file there first, and the " \
           "database library opens paths of at most "
UNWRITABLE = "; the directory must be writable, since the backup is written to a new file there and then moved over " \
             "the destination"
DESCRIPTOR_PREFIX = b"\x10walletdescriptor"


def mode_of(path):
    return stat.S_IMODE(os.stat(path).st_mode)


def snapshot(path):
    """What a refused backup must leave as it was: the entry, its file and content."""
    try:
        st = os.lstat(path)
    except FileNotFoundError:
        return None
    content = None
    if stat.S_ISREG(st.st_mode):
        with open(path, "rb") as f:
            content = f.read()
    return st.st_ino, st.st_mode, content


def deep_directory(base, length):
    """A directory below base whose path is length bytes long."""
    path = base
    while len(path) < length:
        left = length - len(path) - 1
        path = os.path.join(path, "d" * (100 if left > 200 else left))
    os.makedirs(path, exist_ok=True)
    return path


def records(path):
    with sqlite3.connect(f"file:{urllib.parse.quote(path)}?mode=ro", uri=True) as db:
        return dict(db.execute("SELECT key, value FROM main").fetchall())


class WalletBackupTest(QuendalTestFramework):
    def set_test_params(self):
        self.num_nodes = 2

    def setup_nodes(self):
        # Files the nodes make must be owner-only whatever the umask.
        previous = os.umask(0)
        try:
            super().setup_nodes()
        finally:
            os.umask(previous)

    def run_test(self):
        node, other = self.nodes
        require_wallets(node)
        # A file size limit set later stands for a full disk.
        node.stop()
        node.start_and_wait(ignore_file_size_signal=True)
        self.walletdir = [os.path.join(n.chaindir, "wallets") for n in self.nodes]
        node.createwallet("w")
        node.generatetodescriptor(3, node.getdescriptorinfo("raw(51)")["descriptor"])
        w = node.wallet_rpc("w")
        assert_equal(mode_of(os.path.join(self.walletdir[0], "w", "wallet.dat")), 0o600)

        self.log("a backup to a file name holds the live rows and the best block")
        backup = os.path.join(self.tmpdir, "backup.dat")
        assert_equal(w.backupwallet(backup), None)
        assert_equal(mode_of(backup), 0o600)
        rows = records(backup)
        tip = bytes.fromhex(node.getbestblockhash())[::-1]
        assert tip in rows[BEST_BLOCK_KEY], "the best-block record names the tip"
        descriptors = {k: v for k, v in rows.items() if k.startswith(DESCRIPTOR_PREFIX)}
        assert len(descriptors) > 0

        self.log("a directory destination gets the wallet's name inside it; the live file is refused")
        directory = os.path.join(self.tmpdir, "backups")
        os.mkdir(directory)
        w.backupwallet(directory)
        assert_equal(mode_of(os.path.join(directory, "w-backup.dat")), 0o600)
        assert_equal(records(os.path.join(directory, "w-backup.dat")).keys(), rows.keys())
        self.test_directory_backups(node, other, directory)
        assert_raises_rpc_error(-4, FAILED, w.backupwallet,
                                os.path.join(self.walletdir[0], "w", "wallet.dat"))
        assert_equal(w.getwalletinfo()["walletname"], "w")
        missing = os.path.join(self.tmpdir, "never.dat")
        assert_raises_rpc_error(-18, "Requested wallet does not exist or is not loaded",
                                node.wallet_rpc("nope").backupwallet, missing)
        assert not os.path.exists(missing)

        self.log("a refused backup leaves its destination as it was and nothing beside it")
        notes = os.path.join(self.tmpdir, "notes.txt")
        with open(notes, "w", encoding="utf8") as f:
            f.write("not a wallet\n")
        os.chmod(notes, 0o644)
        before = sorted(os.listdir(self.tmpdir))
        assert_raises_rpc_error(-4, FAILED, w.backupwallet, notes)
        assert_equal(mode_of(notes), 0o644)
        with open(notes, encoding="utf8") as f:
            assert_equal(f.read(), "not a wallet\n")
        assert_equal(sorted(os.listdir(self.tmpdir)), before)
        if os.path.exists("/dev/full"):
            devices = sorted(os.listdir("/dev"))
            assert_raises_rpc_error(-4, FAILED, w.backupwallet, "/dev/full")
            assert_equal(sorted(os.listdir("/dev")), devices)
        # An existing backup is replaced by a whole new one.
        assert_equal(w.backupwallet(backup), None)
        assert_equal(records(backup).keys(), rows.keys())

        self.test_destinations(node, w)
        self.test_reasons(node, w)
        self.test_leftovers(node, w)

        self.log("a wallet name with a NUL byte is refused before any file is made; names are escaped in the log")
        wallets_before = sorted(os.listdir(self.walletdir[0]))
        for call in (lambda: node.createwallet("nul\0x"), lambda: node.loadwallet("nul\0x"),
                     lambda: node.restorewallet("nul\0x", backup), lambda: node.migratewallet("nul\0x")):
            assert_raises_rpc_error(-8, "Wallet name must not contain a NUL character (a zero byte)", call)
        assert_equal(sorted(os.listdir(self.walletdir[0])), wallets_before)
        forged = "line\n2000-01-01T00:00:00Z forged"
        node.createwallet(forged)
        node.unloadwallet(forged)
        with open(os.path.join(node.chaindir, "debug.log"), encoding="utf8", errors="replace") as f:
            log = f.read()
        assert "[line\\x0a2000-01-01T00:00:00Z forged]" in log
        assert "\n2000-01-01T00:00:00Z forged" not in log

        self.log("restored on another node: the same descriptors, owner-only")
        assert_equal(other.restorewallet("r", backup), {"name": "r"})
        restored = os.path.join(self.walletdir[1], "r", "wallet.dat")
        assert_equal(mode_of(restored), 0o600)
        other.unloadwallet("r")
        # Loading may extend a descriptor's range, so its record is compared by key.
        assert_equal({k for k in records(restored) if k.startswith(DESCRIPTOR_PREFIX)}, set(descriptors))

        self.log("failed restores leave nothing behind")
        assert_raises_rpc_error(-8, "Wallet name cannot be empty", other.restorewallet, "", backup)
        assert_raises_rpc_error(-8, "Backup file does not exist", other.restorewallet, "x", missing)
        assert not os.path.exists(os.path.join(self.walletdir[1], "x"))
        assert_raises_rpc_error(-36, "Failed to restore wallet. Database file exists in '", other.restorewallet,
                                "r", backup)
        assert_equal(records(restored).keys(), rows.keys())

        junk = os.path.join(self.tmpdir, "junk.dat")
        with open(junk, "wb") as f:
            f.write(b"not a wallet" * 400)
        assert_raises_rpc_error(-18, "Data is not in recognized format.", other.restorewallet, "a/b/c", junk)
        assert not os.path.exists(os.path.join(self.walletdir[1], "a"))

        legacy = os.path.join(self.tmpdir, "legacy.dat")
        with open(legacy, "wb") as f:
            f.write(build_legacy_file(items_of(sample_records())))
        e = assert_raises_rpc_error(-18, "Failed to open database path '", other.restorewallet, "old", legacy)
        assert e.message.endswith(LEGACY_HINT), e.message
        assert not os.path.exists(os.path.join(self.walletdir[1], "old"))
        assert_equal(other.listwallets(), [])
        self.test_failed_restores(other, backup, w.getaddressinfo(w.getnewaddress())["address"])

    def test_directory_backups(self, node, other, directory):
        self.log("backups of several wallets into one directory all stay, each named after its wallet")
        names = {"": "wallet.dat", "till": "till-backup.dat", "vault": "vault-backup.dat",
                 "sub/w": "sub%2Fw-backup.dat", "wallet": "wallet-backup.dat"}
        for name in names:
            if name:
                node.createwallet(name)
            else:
                # The unnamed wallet is the wallet.dat right in the wallet directory.
                node.createwallet("to_copy")
                node.unloadwallet("to_copy")
                shutil.copyfile(os.path.join(self.walletdir[0], "to_copy", "wallet.dat"),
                                os.path.join(self.walletdir[0], "wallet.dat"))
                node.loadwallet("")
        for _ in range(2):
            for name, file in names.items():
                path = os.path.join(directory, file)
                with node.assert_debug_log([f"Backed up to {path}"]):
                    assert_equal(node.wallet_rpc(name).backupwallet(directory), None)
        assert_equal(sorted(os.listdir(directory)), sorted(list(names.values()) + ["w-backup.dat"]))
        # Each holds a wallet of its own.
        held = [{k for k in records(os.path.join(directory, file)) if k.startswith(DESCRIPTOR_PREFIX)}
                for file in names.values()]
        assert all(held) and len(set().union(*held)) == sum(len(d) for d in held)

        self.log("a backup over another wallet's backup is refused, and the file stays")
        vault = os.path.join(directory, "vault-backup.dat")
        self.refused(node, node.wallet_rpc("till"), vault,
                     f"Backup destination {vault} holds another wallet; it is left as it is")

        self.log("each restores to its own wallet")
        for name, file in names.items():
            restored = f"from_{file}"
            assert_equal(other.restorewallet(restored, os.path.join(directory, file)), {"name": restored})
            assert_equal(other.wallet_rpc(restored).getnewaddress(), node.wallet_rpc(name).getnewaddress())
            other.unloadwallet(restored)
        for name in names:
            node.unloadwallet(name)

    def assert_nothing_left(self, node, name):
        path = os.path.join(self.walletdir[1], name)
        assert not os.path.lexists(path), os.listdir(path)
        assert name not in [entry["name"] for entry in node.listwalletdir()["wallets"]]
        assert_raises_rpc_error(-18, "Path does not exist.", node.loadwallet, name)

    def test_failed_restores(self, node, backup, address):
        self.log("restorewallet with a failing write or on a full disk: all or nothing, and a retry restores")
        fault = WriteFault(self.build_dir, self.tmpdir)
        node.stop()
        # A larger key pool than the backup's: the restore's load writes the new keys.
        node.start_and_wait(["-keypool=1100"], env=fault.env(node.env), ignore_file_size_signal=True)
        text = os.path.join(self.walletdir[1], "cut") + os.sep
        fault.arm("kill", 10**9, text)
        node.restorewallet("cut", backup)
        count = fault.count()
        node.unloadwallet("cut")
        shutil.rmtree(os.path.join(self.walletdir[1], "cut"))
        limits = resource.prlimit(node.process.pid, resource.RLIMIT_FSIZE)
        faults = [(mode, k, None) for mode, k in [("from", 1), ("once", 1)] + [("once", k) for k in range(2, count + 1, 3)]]
        faults += [(None, None, limit) for limit in (0, 4096, 16384)]
        for mode, k, limit in faults:
            if mode:
                fault.arm(mode, k, text)
            else:
                resource.prlimit(node.process.pid, resource.RLIMIT_FSIZE, (limit, limits[1]))
            try:
                node.restorewallet("cut", backup)
                restored = True
            except JSONRPCException as e:
                assert "another instance" not in e.message, e.message
                restored = False
            finally:
                fault.disarm()
                resource.prlimit(node.process.pid, resource.RLIMIT_FSIZE, limits)
            assert not (restored and limit is not None), f"restored with a file size limit of {limit}"
            if not restored:
                self.assert_nothing_left(node, "cut")
                node.restorewallet("cut", backup)
            assert node.wallet_rpc("cut").getaddressinfo(address)["ismine"]
            node.unloadwallet("cut")
            shutil.rmtree(os.path.join(self.walletdir[1], "cut"))

    def refused(self, node, w, destination, reason):
        """The answer and the log name the file and say why; the destination stays as it was."""
        before = snapshot(destination)
        with node.assert_debug_log([reason]):
            e = assert_raises_rpc_error(-4, FAILED, w.backupwallet, destination)
        assert reason in e.message, e.message
        assert_equal(snapshot(destination), before)

    def test_reasons(self, node, w):
        self.log("a refused backup answers the file and the reason")
        fifo = os.path.join(self.tmpdir, "fifo.dat")
        os.mkfifo(fifo)
        notes = os.path.join(self.tmpdir, "notes.txt")
        missing_dir = os.path.join(self.tmpdir, "no_such_dir", "w.dat")
        for destination, reason in [
            (fifo, f"Backup destination {fifo} is a FIFO, not a regular file"),
            ("/dev/null", "Backup destination /dev/null is a character device, not a regular file"),
            (missing_dir, f"Backup destination {missing_dir} lies in a directory that cannot be used: No such file "
                          "or directory"),
            (notes, f"Backup destination {notes} is not a wallet file; it is left as it is"),
        ]:
            self.refused(node, w, destination, reason)
        os.remove(fifo)

        self.log("a backup onto a full disk says the file could not be written, and leaves nothing")
        full = os.path.join(self.tmpdir, "full.dat")
        before = sorted(os.listdir(self.tmpdir))
        limits = resource.prlimit(node.process.pid, resource.RLIMIT_FSIZE)
        resource.prlimit(node.process.pid, resource.RLIMIT_FSIZE, (8192, limits[1]))
        try:
            e = assert_raises_rpc_error(-4, FAILED, w.backupwallet, full)
        finally:
            resource.prlimit(node.process.pid, resource.RLIMIT_FSIZE, limits)
        assert f"Cannot write the backup file {full}.incomplete-backup-" in e.message, e.message
        assert_equal(sorted(os.listdir(self.tmpdir)), before)

    def test_leftovers(self, node, w):
        self.log("the temporary file is named after the destination; an old one of the node's own is removed")
        dest = os.path.join(self.tmpdir, "kept.dat")
        old = dest + ".incomplete-backup-a1B2c3"
        old_journal = old + "-journal"
        recent = dest + ".incomplete-backup-z9Y8x7"
        others = [dest + ".incomplete-backup-long1234", os.path.join(self.tmpdir, "other.dat.incomplete-backup-a1B2c3")]
        for path in [old, old_journal, recent] + others:
            with open(path, "wb") as f:
                f.write(b"left by a crash")
        link = dest + ".incomplete-backup-l1n2k3"
        os.symlink(others[0], link)
        an_hour_ago = time.time() - 3600
        for path in [old, old_journal] + others:
            os.utime(path, (an_hour_ago, an_hour_ago))
        assert_equal(w.backupwallet(dest), None)
        assert BEST_BLOCK_KEY in records(dest)
        assert not os.path.exists(old) and not os.path.exists(old_journal)
        # One written to lately may be a running backup's; links and other names are not the node's.
        for path in [recent, link] + others:
            assert os.path.lexists(path), path
        for path in [recent, link] + others:
            os.remove(path)

    def test_destinations(self, node, w):
        self.log("files the node holds open stay: the wallet's journal, the data and block directories' lock files")
        journal = os.path.join(self.walletdir[0], "w", "wallet.dat-journal")
        assert os.path.exists(journal)
        for held in (journal, os.path.join(node.chaindir, ".lock"), os.path.join(node.chaindir, "blocks", ".lock")):
            self.refused(node, w, held, HELD)
        # The wallet writes on through the same journal.
        before = snapshot(journal)
        w.getnewaddress()
        assert_equal(snapshot(journal)[0], before[0])

        self.log("a link is followed, to a file that exists or not yet")
        os.mkdir(os.path.join(self.tmpdir, "linked"))
        target = os.path.join(self.tmpdir, "linked", "target.dat")
        link = os.path.join(self.tmpdir, "link.dat")
        os.symlink(target, link)
        for _ in range(2):
            assert_equal(w.backupwallet(link), None)
            assert os.path.islink(link)
            assert BEST_BLOCK_KEY in records(target)
        os.symlink(os.path.join(self.tmpdir, "no_such_dir", "x.dat"), os.path.join(self.tmpdir, "nowhere.dat"))
        self.refused(node, w, os.path.join(self.tmpdir, "nowhere.dat"), "lies in a directory that cannot be used")

        self.log("long names up to a file name's limit; a directory path beyond the library's limit says so")
        long_dir = deep_directory(os.path.join(self.tmpdir, "long"), 300)
        # The temporary file's name and its journal's must fit too, over an older backup as well.
        lengths = (200, 222, 223, 224, 226, 228, 230, 231, 240, 249, 252, 255)
        for destination in [os.path.join(self.tmpdir, "n" * n) for n in lengths] + \
                           [os.path.join(long_dir, "m" * 255)]:
            for _ in range(1 if destination.startswith(long_dir) else 2):
                assert_equal(w.backupwallet(destination), None)
            # Python's SQLite opens no path this long either.
            with open(destination, "rb") as f:
                assert_equal(f.read(16), b"SQLite format 3\0")
        assert_equal(sorted(e for e in os.listdir(self.tmpdir) if e.startswith("nnn")),
                     sorted("n" * n for n in lengths))
        too_deep = deep_directory(os.path.join(self.tmpdir, "deep"), 500)
        self.refused(node, w, os.path.join(too_deep, "w.dat"), TOO_LONG)
        assert_equal(os.listdir(too_deep), [])

        self.log("an existing writable file in a directory the node may not write to")
        if os.geteuid() == 0:
            # Root writes whatever the directory's mode; the unit test
            # BackupIntoAnUnwritableDirectorySaysItMustBeWritable drops that power.
            self.log("skipped: the node runs as root, which may write into any directory")
            return
        locked = os.path.join(self.tmpdir, "locked")
        os.mkdir(locked)
        existing = os.path.join(locked, "old.dat")
        with open(existing, "wb"):
            pass
        os.chmod(locked, 0o500)
        try:
            self.refused(node, w, existing, UNWRITABLE)
            assert_equal(os.listdir(locked), ["old.dat"])
        finally:
            os.chmod(locked, 0o700)


if __name__ == "__main__":
    WalletBackupTest().main()
