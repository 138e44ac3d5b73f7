#!/usr/bin/env python3
"""The end of a wallet's index space. A descriptor imported with a range that
ends just below 2^31 - 1 hands out only the addresses of its range, on both
chains, and then refuses with the key pool's error instead of an address the
wallet does not own; the stored next index never passes the range, so the
file loads again; payments to the top addresses are seen and do not stop the
node; a file whose stored next index is already at the top loads and hands
out nothing."""

import os
import shutil

from test_framework.test_framework import QuendalTestFramework
from test_framework.util import TestFailure, assert_equal, assert_raises_rpc_error
from wallet_damaged_files import DESCRIPTOR, change, descriptor_fields, descriptor_value, records
from wallet_routing import require_wallets

TOP = 0x7fffffff
FIRST = TOP - 17  # the range [TOP - 17, TOP - 1] holds 17 indexes
RAN_OUT = "Keypool ran out"
AT_TOP = "Error refreshing keypool: a range ends at the last index its descriptor can derive, and cannot grow"


class WalletIndexSpaceTest(QuendalTestFramework):
    def set_test_params(self):
        self.num_nodes = 1
        self.extra_args = [["-fallbackfee=0.0002"]]

    def run_test(self):
        node = self.nodes[0]
        require_wallets(node)
        node.createwallet("src")
        self.src = node.wallet_rpc("src")
        node.generatetoaddress(101, self.src.getnewaddress())
        self.descriptors = {d["desc"].split("#")[0]: d for d in self.src.listdescriptors(True)["descriptors"]}
        self.public = {d["internal"]: d["desc"] for d in self.src.listdescriptors()["descriptors"]
                       if d["desc"].startswith("wpkh(")}
        self.test_both_chains_end_at_the_range(node)
        self.test_watch_only_at_the_top(node)
        self.test_payment_to_the_top_address(node)
        self.test_file_with_next_index_at_the_top(node)

    def wpkh(self, internal):
        """The source wallet's private wpkh descriptor of one chain."""
        [text] = [t for t, d in self.descriptors.items() if t.startswith("wpkh(") and d["internal"] == internal]
        return text

    def import_top(self, name, internal_chains=(False, True)):
        """A blank wallet holding the source's wpkh chains with the top range."""
        self.nodes[0].createwallet(name, False, True)
        w = self.nodes[0].wallet_rpc(name)
        requests = [{"desc": self.descriptors[self.wpkh(internal)]["desc"], "range": [FIRST, TOP - 1],
                     "timestamp": "now", "active": True, "internal": internal, "next_index": FIRST}
                    for internal in internal_chains]
        for result in w.importdescriptors(requests):
            assert result["success"], result
        return w

    def all_ranges(self, w):
        return sorted((d["range"], d["next_index"]) for d in w.listdescriptors()["descriptors"])

    def ranges(self, w):
        return {d["internal"]: (d["range"], d["next_index"]) for d in w.listdescriptors()["descriptors"]}

    def test_both_chains_end_at_the_range(self, node):
        self.log("getnewaddress and getrawchangeaddress hand out the 17 owned addresses, then refuse")
        w = self.import_top("u")
        for internal, draw in ((False, lambda: w.getnewaddress("", "bech32")),
                               (True, lambda: w.getrawchangeaddress("bech32"))):
            expected = node.deriveaddresses(self.public[internal], [FIRST, TOP - 1])
            handed = [draw() for _ in range(17)]
            assert_equal(handed, expected)
            for address in handed:
                assert w.getaddressinfo(address)["ismine"], address
            for _ in range(2):
                assert_raises_rpc_error(-12, RAN_OUT, draw)
            assert_equal(self.ranges(w)[internal], ([FIRST, TOP - 1], TOP))
        self.log("the file loads again with its next index at the end of the range")
        node.unloadwallet("u")
        node.loadwallet("u")
        w = node.wallet_rpc("u")
        assert_equal(self.ranges(w), {False: ([FIRST, TOP - 1], TOP), True: ([FIRST, TOP - 1], TOP)})
        assert_raises_rpc_error(-12, RAN_OUT, w.getnewaddress, "", "bech32")
        assert_raises_rpc_error(-12, RAN_OUT, w.getrawchangeaddress, "bech32")

    def test_watch_only_at_the_top(self, node):
        self.log("a watch-only wallet at the top of its index space gives the key pool's error, and so does a refill")
        node.createwallet("watch_top", True, True)
        w = node.wallet_rpc("watch_top")
        [result] = w.importdescriptors([{"desc": self.public[False], "range": [FIRST, TOP - 1], "timestamp": "now",
                                         "active": True, "next_index": FIRST}])
        assert result["success"], result
        assert_equal([w.getnewaddress("", "bech32") for _ in range(17)],
                     node.deriveaddresses(self.public[False], [FIRST, TOP - 1]))
        assert_raises_rpc_error(-12, "Error: Keypool ran out: the descriptor has no index left to hand out",
                                w.getnewaddress, "", "bech32")
        for refill in (w.keypoolrefill, self.import_top("keys_top").keypoolrefill):
            assert_raises_rpc_error(-4, AT_TOP, refill, 20)

        self.log("a refill that a range at the top cannot hold grows none of the wallet's other ranges")
        mixed = self.import_top("mixed", internal_chains=(False,))
        [pkh] = [t for t, d in self.descriptors.items() if t.startswith("pkh(") and not d["internal"]]
        [result] = mixed.importdescriptors([{"desc": self.descriptors[pkh]["desc"], "timestamp": "now",
                                             "active": True}])
        assert result["success"], result
        before = self.all_ranges(mixed)
        # The pkh range would grow to 2,000; the top range cannot hold them.
        assert_raises_rpc_error(-4, AT_TOP, mixed.keypoolrefill, 2000)
        assert_equal(self.all_ranges(mixed), before)
        node.unloadwallet("mixed")
        node.loadwallet("mixed")
        assert_equal(self.all_ranges(mixed), before)
        # The most that the top range holds is taken by all.
        mixed.keypoolrefill(17)

    def test_payment_to_the_top_address(self, node):
        self.log("a payment to the address at index 2^31 - 2 is seen and marks the range used")
        w = self.import_top("paid", internal_chains=(False,))
        [top_address] = node.deriveaddresses(self.public[False], [TOP - 1, TOP - 1])
        self.src.sendtoaddress(top_address, 1)
        node.generatetoaddress(1, self.src.getnewaddress())
        assert_equal(w.getreceivedbyaddress(top_address), 1)
        assert_equal(w.getbalance(), 1)
        assert_equal(self.ranges(w)[False], ([FIRST, TOP - 1], TOP))
        assert_raises_rpc_error(-12, RAN_OUT, w.getnewaddress, "", "bech32")
        # The node still answers, and the wallet after a reload too.
        node.unloadwallet("paid")
        node.loadwallet("paid")
        assert_equal(node.wallet_rpc("paid").getbalance(), 1)

    def test_file_with_next_index_at_the_top(self, node):
        self.log("a file whose range ends at 2^31 - 1 with its next index there loads and hands out nothing")
        walletdir = os.path.join(node.chaindir, "wallets")
        node.createwallet("pristine")
        node.unloadwallet("pristine")
        path = os.path.join(walletdir, "pristine", "wallet.dat")
        statements = []
        for key, value in records(path, DESCRIPTOR):
            text, created, next_index, begin, end = descriptor_fields(value)
            if text.startswith("wpkh("):
                statements.append(("UPDATE main SET value = ? WHERE key = ?",
                                   (descriptor_value(text, created, TOP, TOP - 15, TOP), key)))
        if len(statements) != 2:
            raise TestFailure("no wpkh descriptors")
        os.makedirs(os.path.join(walletdir, "top"))
        shutil.copyfile(path, os.path.join(walletdir, "top", "wallet.dat"))
        change(os.path.join(walletdir, "top", "wallet.dat"), statements)
        node.loadwallet("top")
        w = node.wallet_rpc("top")
        assert_raises_rpc_error(-12, RAN_OUT, w.getnewaddress, "", "bech32")
        assert_raises_rpc_error(-12, RAN_OUT, w.getrawchangeaddress, "bech32")
        node.unloadwallet("top")
        node.loadwallet("top")
        assert_raises_rpc_error(-12, RAN_OUT, node.wallet_rpc("top").getnewaddress, "", "bech32")


if __name__ == "__main__":
    WalletIndexSpaceTest().main()
