#!/usr/bin/env python3
"""Wallet keys over RPC in quendald: receiving and change addresses of every
type are the wallet's descriptors' own, concurrent getnewaddress calls never
hand out one address twice, signmessage verifies on the node, the private
listing imported into a new wallet hands out the same addresses, and no
private key reaches the log."""

import re
import threading

from test_framework.test_framework import QuendalTestFramework
from test_framework.util import TestFailure, assert_equal, assert_raises_rpc_error

TYPES = {"legacy": "pkh(", "p2sh-segwit": "sh(wpkh(", "bech32": "wpkh(", "bech32m": "tr("}


class WalletKeysTest(QuendalTestFramework):
    def set_test_params(self):
        self.num_nodes = 1
        self.extra_args = [["-debug=all", "-rpcthreads=16", "-keypool=60"]]

    def active_descriptor(self, wallet, prefix, internal):
        for d in wallet.listdescriptors()["descriptors"]:
            if d["active"] and d["internal"] == internal and d["desc"].startswith(prefix):
                return d["desc"]
        raise TestFailure(f"no active {prefix} descriptor")

    def test_addresses_match_descriptors(self, node, w):
        for name, prefix in TYPES.items():
            receive = [w.getnewaddress("", name) for _ in range(20)]
            change = [w.getrawchangeaddress(name) for _ in range(20)]
            assert_equal(receive, node.rpc.deriveaddresses(self.active_descriptor(w, prefix, False), [0, 19]))
            assert_equal(change, node.rpc.deriveaddresses(self.active_descriptor(w, prefix, True), [0, 19]))
        assert_raises_rpc_error(-5, "Unknown address type 'BECH32'", w.getnewaddress, "", "BECH32")
        assert_raises_rpc_error(-11, "Invalid label name", w.getnewaddress, "*")

    def test_refusals_and_labels(self, node, w):
        node.rpc.createwallet("nokeys", True, True)
        nokeys = node.wallet_rpc("nokeys")
        assert_raises_rpc_error(-4, "Error: This wallet has no available keys", nokeys.getnewaddress, "*")
        assert_raises_rpc_error(-4, "Error: This wallet has no available keys", nokeys.getrawchangeaddress)
        assert_raises_rpc_error(-8, "Invalid parameter, expected valid size.", w.keypoolrefill, -1)
        assert_equal(w.keypoolrefill(80), None)

        change = w.getrawchangeaddress()
        assert_equal((w.getaddressinfo(change)["ischange"], w.getaddressinfo(change)["labels"]), (True, []))
        w.setlabel(change, "Tips")
        assert_equal((w.getaddressinfo(change)["ischange"], w.getaddressinfo(change)["labels"]), (False, ["Tips"]))
        foreign = nokeys.getaddressinfo(change)["address"]  # valid, but not nokeys' own
        nokeys.setlabel(foreign, "tips")
        assert_equal(nokeys.getaddressesbylabel("tips"), {foreign: {"purpose": "send"}})
        assert_raises_rpc_error(-11, "No addresses with label Tips", nokeys.getaddressesbylabel, "Tips")
        assert_equal(nokeys.listlabels("send"), ["tips"])
        assert_equal(nokeys.listlabels("receive"), [])
        assert_raises_rpc_error(-8, "Invalid 'purpose' argument", nokeys.listlabels, "Send")

    def test_concurrent_draws(self, node):
        addresses = []
        errors = []

        def draw():
            try:
                addresses.append(node.wallet_rpc("w").getnewaddress())
            except Exception as e:  # reported below, on the test's thread
                errors.append(e)

        threads = [threading.Thread(target=draw) for _ in range(50)]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        assert_equal(errors, [])
        assert_equal(len(set(addresses)), 50)

    def test_signmessage(self, node, w):
        legacy = w.getnewaddress("", "legacy")
        for message in ("a message", ""):
            signature = w.signmessage(legacy, message)
            assert_equal(node.rpc.verifymessage(legacy, signature, message), True)
        assert_raises_rpc_error(-3, "Address does not refer to key", w.signmessage, w.getnewaddress(), "m")

    def test_private_listing_round_trip(self, node, w):
        public = w.listdescriptors()
        if "prv" in str(public):
            raise TestFailure("private key material without 'private'")
        private = w.listdescriptors(True)["descriptors"]
        node.rpc.createwallet("copy", False, True)
        copy = node.wallet_rpc("copy")
        requests = [{"desc": d["desc"], "timestamp": "now", "active": d["active"], "internal": d.get("internal", False),
                     "range": d["range"], "next_index": d["next_index"]} for d in private]
        assert_equal([r["success"] for r in copy.importdescriptors(requests)], [True] * len(requests))
        for name in TYPES:
            assert_equal(copy.getnewaddress("", name), w.getnewaddress("", name))
            assert_equal(copy.getrawchangeaddress(name), w.getrawchangeaddress(name))

        log = node.debug_log_bytes().decode("utf8", errors="replace")
        secrets = {m for d in private for m in re.findall(r"[a-z]prv[1-9A-HJ-NP-Za-km-z]{100,}", d["desc"])}
        assert_equal(len(secrets), 1)
        if any(secret in log for secret in secrets):
            raise TestFailure("a private key reached the log")

    def run_test(self):
        node = self.nodes[0]
        node.rpc.createwallet("w")
        w = node.wallet_rpc("w")
        self.test_addresses_match_descriptors(node, w)
        self.test_refusals_and_labels(node, w)
        self.test_concurrent_draws(node)
        self.test_signmessage(node, w)
        self.test_private_listing_round_trip(node, w)


if __name__ == "__main__":
    WalletKeysTest().main()
