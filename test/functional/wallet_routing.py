#!/usr/bin/env python3
"""Test how wallet calls find their wallet: the /wallet/<name> endpoint with
names quoted as urllib quotes them, the only loaded wallet otherwise, the
errors when there is none or several, and the wallet name of unloadwallet
from the endpoint or its argument."""

import os
import shutil

from test_framework.authproxy import JSONRPCException
from test_framework.test_framework import QuendalTestFramework, SkipTest
from test_framework.util import TestFailure, assert_equal, assert_raises_rpc_error

NO_WALLET = ("No wallet is loaded. Load a wallet using loadwallet or create a new one with createwallet. "
             "(Note: A default wallet is no longer automatically created)")
NOT_FOUND = "Requested wallet does not exist or is not loaded"
MULTIPLE = ("Multiple wallets are loaded. Please select which wallet to use by requesting the RPC through the "
            "/wallet/<walletname> URI path.")


def require_wallets(node):
    try:
        node.listwallets()
    except JSONRPCException as e:
        if e.code == -32601:
            raise SkipTest("this quendald has no wallet commands")
        raise


class WalletRoutingTest(QuendalTestFramework):
    def set_test_params(self):
        self.num_nodes = 1

    def run_test(self):
        node = self.nodes[0]
        require_wallets(node)
        assert_equal(node.listwallets(), [])
        assert_raises_rpc_error(-18, NO_WALLET, node.getwalletinfo)
        assert_raises_rpc_error(-18, NOT_FOUND, node.wallet_rpc("").getwalletinfo)
        assert_raises_rpc_error(-18, NOT_FOUND, node.wallet_rpc("w").getwalletinfo)

        node.createwallet("my wallet")
        # The only wallet answers calls without an endpoint.
        assert_equal(node.getwalletinfo()["walletname"], "my wallet")
        assert_equal(node.wallet_rpc("my wallet").getwalletinfo()["walletname"], "my wallet")
        assert_raises_rpc_error(-18, NOT_FOUND, node.wallet_rpc("My wallet").getwalletinfo)
        # Only the lower-case prefix is the wallet endpoint.
        try:
            node.rpc_with(*self.cookie(node), path="/Wallet/x").getwalletinfo()
            raise TestFailure("/Wallet/x answered")
        except JSONRPCException as e:
            assert_equal(e.http_status, 404)

        names = ["a%2", "%2541", "%41", "\u00e9t\u00e9", "dir/inner", "a+b"]
        for name in names:
            node.createwallet(name)
        self.add_unnamed_wallet(node)
        assert_raises_rpc_error(-19, MULTIPLE, node.getwalletinfo)
        for name in ["my wallet", ""] + names:
            assert_equal(node.wallet_rpc(name).getwalletinfo()["walletname"], name)
        assert_equal(set(node.listwallets()), set(["my wallet", ""] + names))
        # "%2541" is quoted as "%252541"; its once-decoded form "%41" is another wallet.
        assert_equal(node.rpc_with(*self.cookie(node), path="/wallet/%2541").getwalletinfo()["walletname"], "%41")
        assert_equal(node.rpc_with(*self.cookie(node), path="/wallet/a%2").getwalletinfo()["walletname"], "a%2")

        self.log("unloadwallet takes its name from the endpoint or the argument")
        assert_raises_rpc_error(-8, "Either the RPC endpoint wallet or the wallet name parameter must be provided",
                                node.unloadwallet)
        assert_raises_rpc_error(-8, "The RPC endpoint wallet and the wallet name parameter specify different wallets",
                                node.wallet_rpc("a%2").unloadwallet, "%2541")
        assert_raises_rpc_error(-18, NOT_FOUND, node.unloadwallet, "missing")
        assert_equal(node.wallet_rpc("a%2").unloadwallet("a%2"), {})
        assert_equal(node.wallet_rpc("%2541").unloadwallet(), {})
        assert_equal(node.unloadwallet(wallet_name=""), {})
        assert "a%2" not in node.listwallets() and "" not in node.listwallets()
        assert_raises_rpc_error(-18, NOT_FOUND, node.wallet_rpc("a%2").getwalletinfo)
        # Unloading returns after the files are closed: the wallet loads again at once.
        assert_equal(node.loadwallet("a%2")["name"], "a%2")
        for name in node.listwallets():
            node.unloadwallet(name)
        assert_raises_rpc_error(-18, NO_WALLET, node.getwalletinfo)

    @staticmethod
    def cookie(node):
        from test_framework.util import read_cookie
        return read_cookie(node.datadir, node.chain)

    def add_unnamed_wallet(self, node):
        """The unnamed wallet is the wallet.dat directly in the wallet directory."""
        node.createwallet(wallet_name="to_copy", blank=True)
        node.unloadwallet("to_copy")
        walletdir = os.path.join(node.chaindir, "wallets")
        shutil.copyfile(os.path.join(walletdir, "to_copy", "wallet.dat"), os.path.join(walletdir, "wallet.dat"))
        assert_equal(node.loadwallet("")["name"], "")


if __name__ == "__main__":
    WalletRoutingTest().main()
