#!/usr/bin/env python3
"""The wallet options in quendald: the help lists them by category (the
testing ones only with -help-debug), -disablewallet keeps the wallet out and
says so in the log, and -blocksonly turns wallet broadcasting off unless it
was asked for."""

import os
import re
import subprocess

from test_framework.test_framework import QuendalTestFramework
from test_framework.util import TestFailure, assert_equal, assert_raises_rpc_error

WALLET_OPTIONS = ["-addresstype", "-avoidpartialspends", "-changetype", "-consolidatefeerate", "-disablewallet",
                  "-discardfee", "-fallbackfee", "-keypool", "-maxapsfee", "-mintxfee", "-signer",
                  "-spendzeroconfchange", "-txconfirmtarget", "-wallet", "-walletbroadcast", "-walletdir",
                  "-walletnotify", "-walletrbf"]
WALLET_TESTING = ["-unsafesqlitesync", "-walletcrosschain", "-walletrejectlongchains"]


def sections(help_text):
    """Heading -> option names listed under it."""
    result = {}
    heading = None
    for line in help_text.splitlines():
        if line.endswith(":") and not line.startswith(" "):
            heading = line
            result[heading] = []
        elif heading and (m := re.match(r"^  (-[a-z0-9]+)", line)):
            result[heading].append(m.group(1))
    return result


class WalletOptionsTest(QuendalTestFramework):
    def set_test_params(self):
        self.num_nodes = 1

    def setup_nodes(self):
        self.add_nodes(1)

    def help_sections(self, flag):
        result = subprocess.run([self.quendald, flag], capture_output=True, text=True,
                                env={**os.environ, "HOME": self.tmpdir}, timeout=30 * self.timeout_factor)
        assert_equal(result.returncode, 0)
        return sections(result.stdout)

    def test_help(self):
        plain = self.help_sections("-help")
        debug = self.help_sections("-help-debug")
        assert_equal(plain["Wallet options:"], WALLET_OPTIONS)
        assert_equal(debug["Wallet options:"], WALLET_OPTIONS)
        if "Wallet debugging/testing options:" in plain:
            raise TestFailure("-help lists the wallet testing options")
        assert_equal(debug["Wallet debugging/testing options:"], WALLET_TESTING)
        for name in WALLET_TESTING:
            if any(name in options for options in plain.values()):
                raise TestFailure(f"-help lists {name}")
        if "-maxtxfee" not in plain["Debugging/Testing options:"]:
            raise TestFailure("-maxtxfee is not listed under the debugging options")

    def test_disablewallet(self, node):
        with node.assert_debug_log(["Parameter interaction: -disablewallet -> ignoring -wallet=a\n",
                                    "Parameter interaction: -disablewallet -> ignoring -wallet=b\n",
                                    "Wallet disabled!\n"],
                                   unexpected_msgs=["-blocksonly=1 -> setting -walletbroadcast=0",
                                                    "Using wallet directory"]):
            node.start_and_wait(["-disablewallet", "-wallet=a", "-wallet=b", "-blocksonly"])
        assert_raises_rpc_error(-32601, "Method not found", node.listwallets)
        node.stop()

    def test_blocksonly(self, node):
        with node.assert_debug_log(["Parameter interaction: -blocksonly=1 -> setting -walletbroadcast=0\n"]):
            node.start_and_wait(["-blocksonly"])
        node.stop()
        with node.assert_debug_log([], unexpected_msgs=["-> setting -walletbroadcast=0"]):
            node.start_and_wait(["-blocksonly", "-walletbroadcast=1"])
        node.stop()

    def run_test(self):
        self.test_help()
        node = self.nodes[0]
        self.test_disablewallet(node)
        self.test_blocksonly(node)


if __name__ == "__main__":
    WalletOptionsTest().main()
