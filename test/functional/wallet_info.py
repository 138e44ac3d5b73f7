#!/usr/bin/env python3
"""Test getwalletinfo and setwalletflag: the members and when the optional
ones appear, flag names including bits this program does not know, and the
flag switch with its refusals; and help, whole and of a wallet command, with
a wallet loaded."""

import os
import sqlite3
import struct

from test_framework.test_framework import QuendalTestFramework
from test_framework.util import assert_equal, assert_raises_rpc_error
from wallet_routing import require_wallets

FLAGS_KEY = b"\x05flags"
CAVEAT = ("You need to rescan the blockchain in order to correctly mark used destinations in the past. Until this is "
          "done, some destinations may be considered unused, even if the opposite is the case.")
MEMBERS = ["walletname", "walletversion", "format", "txcount", "keypoolsize", "keypoolsize_hd_internal",
           "private_keys_enabled", "avoid_reuse", "scanning", "descriptors", "external_signer", "blank", "birthtime",
           "flags", "lastprocessedblock"]


class WalletInfoTest(QuendalTestFramework):
    def set_test_params(self):
        self.num_nodes = 1

    def run_test(self):
        node = self.nodes[0]
        require_wallets(node)
        node.generatetodescriptor(2, node.getdescriptorinfo("raw(51)")["descriptor"])
        node.createwallet("w")
        w = node.wallet_rpc("w")
        info = w.getwalletinfo()
        assert_equal(list(info.keys()), MEMBERS)
        assert_equal((info["walletversion"], info["format"], info["txcount"]), (169900, "sqlite", 0))
        assert_equal((info["scanning"], info["descriptors"], info["blank"]), (False, True, False))
        assert info["keypoolsize"] > 0 and info["keypoolsize_hd_internal"] > 0
        assert_equal(info["lastprocessedblock"], {"hash": node.getbestblockhash(), "height": 2})
        assert "descriptor_wallet" in info["flags"]

        self.log("help with the wallet loaded: the whole listing and a wallet command's page")
        listing = node.help()
        for text in ("== Wallet ==\n", "\ngetwalletinfo", "\nimportdescriptors ", "\ngetblockcount"):
            assert text in listing, f"{text!r} missing from help"
        assert_equal(node.cli("help"), listing)
        import_page = node.cli("help", "importdescriptors")
        assert '"timestamp": integer / string,' in import_page, import_page
        assert "(integer / string, required)" in import_page, import_page

        self.log("blank and encrypted wallets: no birth time, unlocked_until only when encrypted")
        node.createwallet(wallet_name="blank", blank=True)
        info = node.wallet_rpc("blank").getwalletinfo()
        assert "birthtime" not in info and "unlocked_until" not in info
        assert "blank" in info["flags"] and "descriptor_wallet" in info["flags"]
        node.createwallet(wallet_name="enc", passphrase="pass")
        assert_equal(node.wallet_rpc("enc").getwalletinfo()["unlocked_until"], 0)

        self.log("setwalletflag switches avoid_reuse only")
        assert_equal(w.setwalletflag("avoid_reuse"), {"flag_name": "avoid_reuse", "flag_state": True,
                                                      "warnings": CAVEAT})
        assert w.getwalletinfo()["avoid_reuse"]
        for args, message in [
            (("avoid_reuse", True), "Wallet flag is already set to true: avoid_reuse"),
            (("blank",), "Wallet flag is immutable: blank"),
            (("disable_private_keys", True), "Wallet flag is immutable: disable_private_keys"),
            (("AVOID_REUSE",), "Unknown wallet flag: AVOID_REUSE"),
            (("nonsense", False), "Unknown wallet flag: nonsense"),
        ]:
            flags = w.getwalletinfo()["flags"]
            assert_raises_rpc_error(-8, message, w.setwalletflag, *args)
            assert_equal(w.getwalletinfo()["flags"], flags)
        assert_equal(w.setwalletflag("avoid_reuse", False), {"flag_name": "avoid_reuse", "flag_state": False})
        assert_raises_rpc_error(-8, "Wallet flag is already set to false: avoid_reuse", w.setwalletflag,
                                "avoid_reuse", False)
        # The change is stored.
        w.setwalletflag("avoid_reuse")
        node.unloadwallet("w")
        node.loadwallet("w")
        assert w.getwalletinfo()["avoid_reuse"]

        self.log("a flag bit without a name is listed by its number")
        node.unloadwallet("blank")
        path = os.path.join(node.chaindir, "wallets", "blank", "wallet.dat")
        with sqlite3.connect(path) as db:
            (value,) = db.execute("SELECT value FROM main WHERE key = ?", (FLAGS_KEY,)).fetchone()
            (word,) = struct.unpack("<Q", value)
            db.execute("UPDATE main SET value = ? WHERE key = ?", (struct.pack("<Q", word | 1 | 1 << 20), FLAGS_KEY))
        db.close()
        node.loadwallet("blank")
        flags = node.wallet_rpc("blank").getwalletinfo()["flags"]
        # In bit order: 0, 20, then the upper named bits.
        assert flags.index("avoid_reuse") < flags.index("unknown_flag_20") < flags.index("blank"), flags


if __name__ == "__main__":
    WalletInfoTest().main()
