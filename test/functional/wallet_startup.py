#!/usr/bin/env python3
"""Wallets at quendald start-up: the -walletdir checks, a -wallet with no
wallet behind it or named twice warned about, one wallet named several ways
loaded once, a legacy-format wallet file warned about and skipped, and a
start-up with no wallet at all."""

import json
import os

from test_framework.legacy_wallet import build_legacy_file, items_of
from test_framework.test_framework import QuendalTestFramework
from test_framework.util import TestFailure, assert_equal


class WalletStartupTest(QuendalTestFramework):
    def set_test_params(self):
        self.num_nodes = 1

    def setup_nodes(self):
        self.add_nodes(1)

    def start_with_warnings(self, node, args, expected_log, expected_warnings):
        """Starts and stops node with args; its log must hold the texts and its
        stderr exactly the warnings given."""
        with node.assert_debug_log(expected_log):
            node.start_and_wait(args)
        node.stop(expected_stderr=None)
        assert_equal(node.read_stderr().splitlines(), [f"Warning: {w}" for w in expected_warnings])

    def test_walletdir(self, node):
        missing = os.path.join(self.tmpdir, "missing")
        a_file = os.path.join(self.tmpdir, "a_file")
        with open(a_file, "w", encoding="utf8") as f:
            f.write("not a directory\n")
        relative = os.path.relpath(self.tmpdir)
        # There, but it cannot be looked at: why, not "does not exist".
        loop = os.path.join(self.tmpdir, "loop_of_links")
        os.symlink("loop_of_links", loop)
        rows = [(missing, f'Specified -walletdir "{missing}" does not exist'),
                (os.path.join(a_file, "sub"), f'Specified -walletdir "{os.path.join(a_file, "sub")}" does not exist'),
                (a_file, f'Specified -walletdir "{a_file}" is not a directory'),
                (relative, f'Specified -walletdir "{relative}" is a relative path'),
                (loop, f'Cannot access "{loop}": Too many levels of symbolic links')]
        locked = os.path.join(self.tmpdir, "locked")
        if os.geteuid() != 0:  # root enters any folder
            os.makedirs(os.path.join(locked, "wallets"))
            os.chmod(locked, 0)
            rows.append((os.path.join(locked, "wallets"),
                         f'Cannot access "{os.path.join(locked, "wallets")}": Permission denied'))
        try:
            for value, message in rows:
                node.assert_start_raises_init_error([f"-walletdir={value}"], message, exact=True)
        finally:
            if os.path.isdir(locked):
                os.chmod(locked, 0o700)

        # A trailing separator is accepted; the directory is used by its canonical path.
        walletdir = os.path.join(self.tmpdir, "walletdir")
        os.mkdir(walletdir)
        link = os.path.join(self.tmpdir, "link_to_walletdir")
        os.symlink(walletdir, link)
        self.start_with_warnings(node, [f"-walletdir={link}/"],
                                 [f"Using wallet directory {os.path.realpath(walletdir)}\n"], [])

    def test_missing_and_duplicate(self, node):
        prefix = "Skipping -wallet path that doesn't exist. "
        with node.assert_debug_log([prefix, "Ignoring duplicate -wallet nowhere."]):
            node.start_and_wait(["-wallet=nowhere", "-wallet=nowhere"])
        node.stop(expected_stderr=None)
        stderr = node.read_stderr().splitlines()
        assert_equal(len(stderr), 2)
        if not stderr[0].startswith("Warning: " + prefix) or "nowhere" not in stderr[0]:
            raise TestFailure(f"unexpected warning {stderr[0]!r}")
        assert_equal(stderr[1], "Warning: Ignoring duplicate -wallet nowhere.")

    def test_one_wallet_named_several_ways(self, node):
        # A trailing separator on the start-up list, beside the plain name.
        node.start_and_wait()
        node.createwallet(wallet_name="w1", load_on_startup=True)
        node.unloadwallet("w1")
        node.loadwallet("w1/", True)
        node.stop()
        absolute = os.path.join(node.chaindir, "wallets", "w1")
        os.symlink(absolute, os.path.join(node.chaindir, "wallets", "link_to_w1"))
        for extra in [[], ["-wallet=./w1"], [f"-wallet={absolute}"], ["-wallet=link_to_w1"]]:
            node.start_and_wait(extra)
            loaded = node.listwallets()
            assert_equal(len(loaded), 1)
            assert_equal(node.wallet_rpc(loaded[0]).getwalletinfo()["walletname"], loaded[0])
            node.stop(expected_stderr=None)
            stderr = node.read_stderr().splitlines()
            assert_equal(len(stderr), 1 + len(extra))
            for line in stderr:
                if not line.startswith("Warning: Ignoring duplicate -wallet "):
                    raise TestFailure(f"unexpected warning {line!r}")
        settings = os.path.join(node.chaindir, "settings.json")
        with open(settings, encoding="utf8") as f:
            values = json.load(f)
        assert_equal(values["wallet"], ["w1", "w1/"])
        del values["wallet"]
        with open(settings, "w", encoding="utf8") as f:
            json.dump(values, f)

    def test_legacy_file(self, node):
        walletdir = os.path.join(node.chaindir, "wallets")
        os.makedirs(os.path.join(walletdir, "old"), exist_ok=True)
        with open(os.path.join(walletdir, "old", "wallet.dat"), "wb") as f:
            f.write(build_legacy_file(items_of({b"\x07version": (169900).to_bytes(4, "little")})))
        with node.assert_debug_log(["Using wallet directory " + walletdir], unexpected_msgs=["Loading wallet…"]):
            node.start_and_wait(["-wallet=old"])
        node.stop(expected_stderr=None)
        stderr = node.read_stderr().splitlines()
        assert_equal(len(stderr), 1)
        if not stderr[0].startswith("Warning: ") or "migrate" not in stderr[0]:
            raise TestFailure(f"expected the migration hint, got {stderr!r}")

    def test_no_wallet(self, node):
        # Nothing configured and no unnamed wallet: nothing loads, and the
        # settings file gets no wallet list.
        with node.assert_debug_log(["Verifying wallet(s)…"]):
            node.start_and_wait()
        # The wallet commands are there, and see the wallet context.
        assert_equal(node.listwallets(), [])
        node.stop()
        settings = os.path.join(node.chaindir, "settings.json")
        if os.path.exists(settings):
            with open(settings, encoding="utf8") as f:
                if '"wallet"' in f.read():
                    raise TestFailure("the settings file got a wallet list")

    def run_test(self):
        node = self.nodes[0]
        self.test_no_wallet(node)
        self.test_walletdir(node)
        self.test_missing_and_duplicate(node)
        self.test_one_wallet_named_several_ways(node)
        self.test_legacy_file(node)


if __name__ == "__main__":
    WalletStartupTest().main()
