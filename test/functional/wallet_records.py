#!/usr/bin/env python3
"""Wallet records and wallet files that the node must not trust blindly. A
record that names a combo() descriptor active, a descriptor that is not
ranged with an empty range at an index past 0, and a next transaction order
position that is negative or at its maximum each fail the load as corrupted;
an empty range at 0 of a descriptor that is not ranged loads as its one
index. A load that SIGTERM stops says so in its answer, and SIGTERM during a
long import leaves no record of the descriptor behind. A FIFO or a link where
the wallet opens a file (the data file, its journal, a backup to restore or
to write) is refused at once with its name, and the node still stops on
SIGTERM within seconds."""

import os
import shutil
import signal
import threading
import time

from test_framework.test_framework import QuendalTestFramework
from test_framework.util import TestFailure, assert_equal, assert_raises_rpc_error, read_cookie
from wallet_damaged_files import (ACTIVE_EXTERNAL, CACHE, CKEY, DESCRIPTOR, KEY, LH_CACHE, change, descriptor_fields,
                                  descriptor_value, record_type, records)
from wallet_routing import require_wallets

ORDER_POS_NEXT = record_type("orderposnext")
INT64_MAX = (1 << 63) - 1
LONG_RANGE = 5_000_000
IMPORT_RANGE = 1_000_000
STOPPED = "the node is shutting down"
# Seconds within which a node must exit after SIGTERM, or answer a call.
STOP_WITHIN = 10


class WalletRecordsTest(QuendalTestFramework):
    def set_test_params(self):
        self.num_nodes = 1

    def run_test(self):
        node = self.nodes[0]
        require_wallets(node)
        self.walletdir = os.path.join(node.chaindir, "wallets")
        self.make_pristine(node)
        self.test_damaged_records(node)
        self.test_unranged_empty_range(node)
        self.test_interrupted_load_answer(node)
        self.test_sigterm_during_import(node)
        self.test_fifos_and_links(node)

    def wallet_file(self, name):
        return os.path.join(self.walletdir, name, "wallet.dat")

    def with_checksum(self, node, desc):
        return f"{desc}#{node.getdescriptorinfo(desc)['checksum']}"

    def make_pristine(self, node):
        """A blank wallet holding an inactive combo() range, a descriptor that
        is not ranged and an active wpkh range, all over one private key."""
        node.createwallet("source")
        [text] = [d["desc"] for d in node.wallet_rpc("source").listdescriptors(True)["descriptors"]
                  if d["desc"].startswith("wpkh(") and not d["internal"]]
        self.base_key = text[len("wpkh("):text.index("/0/*)")]
        node.unloadwallet("source")
        self.combo = self.with_checksum(node, f"combo({self.base_key}/7/*)")
        self.unranged = self.with_checksum(node, f"wpkh({self.base_key}/8/0)")
        node.createwallet(wallet_name="base", blank=True)
        result = node.wallet_rpc("base").importdescriptors([
            {"desc": self.combo, "timestamp": "now", "range": [0, 4]},
            {"desc": self.unranged, "timestamp": "now"},
            {"desc": self.with_checksum(node, f"wpkh({self.base_key}/9/*)"), "timestamp": "now", "active": True},
        ])
        assert all(r["success"] for r in result), result
        [public] = [d["desc"] for d in node.wallet_rpc("base").listdescriptors()["descriptors"] if "/8/0)" in d["desc"]]
        [self.unranged_address] = node.deriveaddresses(public)
        node.unloadwallet("base")
        self.pristine = os.path.join(self.tmpdir, "base.dat")
        shutil.copyfile(self.wallet_file("base"), self.pristine)

    def descriptor_record(self, pick):
        """(key, fields) of the pristine descriptor record that pick accepts."""
        [found] = [(k, descriptor_fields(v)) for k, v in records(self.pristine, DESCRIPTOR) if pick(descriptor_fields(v))]
        return found

    def damaged_copy(self, name, statements):
        os.makedirs(os.path.join(self.walletdir, name))
        shutil.copyfile(self.pristine, self.wallet_file(name))
        change(self.wallet_file(name), statements)

    def unranged_with(self, next_index, begin, end):
        key, (text, created, *_) = self.descriptor_record(lambda f: "/8/0)" in f[0])
        return [("UPDATE main SET value = ? WHERE key = ?", (descriptor_value(text, created, next_index, begin, end), key))]

    def test_damaged_records(self, node):
        self.log("records the wallet cannot serve fail the load as corrupted; the node keeps answering")
        combo_key, _ = self.descriptor_record(lambda f: f[0].startswith("combo("))
        combo_id = combo_key[len(DESCRIPTOR):]
        set_order = lambda n: [("INSERT OR REPLACE INTO main VALUES (?, ?)",
                                (ORDER_POS_NEXT, n.to_bytes(8, "little", signed=True)))]
        # (name, changes, what the log says)
        cases = [
            ("active_combo", [("UPDATE main SET value = ? WHERE substr(key, 1, ?) = ?",
                               (combo_id, len(ACTIVE_EXTERNAL), ACTIVE_EXTERNAL))], "has no single output type"),
            ("unranged_empty_at_5", self.unranged_with(5, 5, 5), "is not ranged but has an empty range at 5"),
            ("order_at_max", set_order(INT64_MAX), f"order position {INT64_MAX} is out of range"),
            ("order_negative", set_order(-2), "order position -2 is out of range"),
        ]
        for name, statements, logged in cases:
            self.damaged_copy(name, statements)
            with node.assert_debug_log([logged]):
                assert_raises_rpc_error(-4, f"{name}/wallet.dat: Wallet corrupted", node.loadwallet, name)
            assert_equal(node.listwallets(), [])
        node.getblockcount()

    def test_unranged_empty_range(self, node):
        self.log("an empty range at 0 of a descriptor that is not ranged loads as its one index, also after a reload")
        self.damaged_copy("unranged_empty", self.unranged_with(0, 0, 0))
        address = self.unranged_address
        for _ in range(2):
            node.loadwallet("unranged_empty")
            w = node.wallet_rpc("unranged_empty")
            assert w.getaddressinfo(address)["ismine"]
            [listed] = [d for d in w.listdescriptors()["descriptors"] if "/8/0)" in d["desc"]]
            assert "range" not in listed, listed
            node.unloadwallet("unranged_empty")

    def cookie_rpc(self, node, timeout, path="/"):
        return node.rpc_with(*read_cookie(node.datadir, node.chain), path=path, timeout=timeout)

    def sigterm(self, node):
        start = time.monotonic()
        node.stop_by_signal(signal.SIGTERM, timeout=STOP_WITHIN, expected_stderr=None)
        self.log(f"stopped {time.monotonic() - start:.1f}s after SIGTERM")

    @staticmethod
    def call_in_thread(call, *args):
        """Runs call(*args) in a thread; a list that gets its answer or error."""
        outcome = []

        def run():
            try:
                outcome.append(call(*args))
            except Exception as e:
                outcome.append(e)
        thread = threading.Thread(target=run, daemon=True)
        thread.start()
        return thread, outcome

    def test_interrupted_load_answer(self, node):
        self.log("loadwallet that SIGTERM stops answers with the reason")
        key, (text, created, next_index, begin, _) = self.descriptor_record(lambda f: "/9/*)" in f[0])
        self.damaged_copy("long", [("UPDATE main SET value = ? WHERE key = ?",
                                    (descriptor_value(text, created, next_index, begin, LONG_RANGE), key))])
        start = len(node.debug_log_bytes())
        thread, outcome = self.call_in_thread(self.cookie_rpc(node, 60).loadwallet, "long")
        self.wait_until(lambda: b"[long] Last client version" in node.debug_log_bytes()[start:], timeout=30,
                        what="the long wallet's load to begin")
        time.sleep(0.5)
        self.sigterm(node)
        thread.join(timeout=STOP_WITHIN)
        [answer] = outcome
        if STOPPED not in str(getattr(answer, "message", answer)):
            raise TestFailure(f"the answer does not say why the load failed: {answer!r}")
        node.start_and_wait()

    def test_sigterm_during_import(self, node):
        self.log(f"SIGTERM during importdescriptors of a new {IMPORT_RANGE}-index range leaves no record of it")
        node.createwallet(wallet_name="imp", blank=True)
        desc = self.with_checksum(node, f"wpkh({self.base_key}/11/*)")
        request = [{"desc": desc, "timestamp": "now", "range": [0, IMPORT_RANGE - 1]}]
        thread, outcome = self.call_in_thread(self.cookie_rpc(node, 120, "/wallet/imp").importdescriptors, request)
        time.sleep(2)
        if outcome:
            raise TestFailure(f"the import ended before SIGTERM: {outcome!r}")
        self.sigterm(node)
        thread.join(timeout=STOP_WITHIN)
        ids = lambda prefix: {k[len(prefix):len(prefix) + 32] for k, _ in records(self.wallet_file("imp"), prefix)}
        described = ids(DESCRIPTOR)
        for prefix in (KEY, CKEY, CACHE, LH_CACHE):
            if ids(prefix) - described:
                raise TestFailure(f"{prefix[1:].decode()} records of a descriptor without its record")
        node.start_and_wait()
        node.loadwallet("imp")
        assert_equal(node.wallet_rpc("imp").listdescriptors()["descriptors"], [])

    def test_fifos_and_links(self, node):
        self.log("a FIFO at a wallet's data file: listwalletdir and loadwallet answer at once")
        os.makedirs(os.path.join(self.walletdir, "fifo"))
        os.mkfifo(self.wallet_file("fifo"))
        rpc = self.cookie_rpc(node, STOP_WITHIN)
        listed = [w["name"] for w in rpc.listwalletdir()["wallets"]]
        assert "fifo" not in listed and "imp" in listed, listed
        assert_raises_rpc_error(-18, f"'{self.wallet_file('fifo')}' is not a regular file", rpc.loadwallet, "fifo")

        self.log("a journal that is a FIFO or a link to a user's file refuses the load; the file is left as it was")
        victim = os.path.join(self.tmpdir, "victim.txt")
        with open(victim, "w") as f:
            f.write("the user's own\n")
        for name, make in (("journal_fifo", os.mkfifo), ("journal_link", lambda p: os.symlink(victim, p))):
            self.damaged_copy(name, [])
            journal = self.wallet_file(name) + "-journal"
            make(journal)
            assert_raises_rpc_error(-18, f"'{journal}' is not a regular file", rpc.loadwallet, name)
        with open(victim) as f:
            assert_equal(f.read(), "the user's own\n")

        self.log("restorewallet from a FIFO and backupwallet to one are refused at once")
        fifo = os.path.join(self.tmpdir, "backup.fifo")
        os.mkfifo(fifo)
        assert_raises_rpc_error(-8, f"Backup file {fifo} cannot be read: Not a regular file",
                                rpc.restorewallet, "restored", fifo)
        assert not os.path.exists(os.path.join(self.walletdir, "restored"))
        assert_raises_rpc_error(-4, None, self.cookie_rpc(node, STOP_WITHIN, "/wallet/imp").backupwallet, fifo)

        self.log("started with -wallet=fifo, the node ends start-up at once with the file's name")
        self.sigterm(node)
        node.assert_start_raises_init_error(
            ["-wallet=fifo"], f"Failed to load database path '{os.path.join(self.walletdir, 'fifo')}'. "
                              f"'{self.wallet_file('fifo')}' is not a regular file.", timeout=STOP_WITHIN)
        node.start_and_wait()
        self.cookie_rpc(node, STOP_WITHIN).listwalletdir()
        self.sigterm(node)


if __name__ == "__main__":
    WalletRecordsTest().main()
