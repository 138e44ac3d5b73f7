#!/usr/bin/env python3
"""Loading wallet files whose descriptor caches hold extended keys the
descriptors do not derive: one flipped bit in a chain code or a public key of
a parent, last hardened or derived cache record. Where the descriptor's own
keys derive the entry again, the load rebuilds it, logs a warning and every
address it hands out (new, change, the change of a send) is the one its
descriptor derives at that index; where they cannot (an encrypted wallet is
locked while it loads), the load fails with the corrupted-wallet error. The
node keeps answering either way."""

import os
import re
import shutil
import sqlite3
import struct

from test_framework.test_framework import QuendalTestFramework
from test_framework.util import TestFailure, assert_equal, assert_raises_rpc_error
from wallet_damaged_files import CACHE, DESCRIPTOR, LH_CACHE, descriptor_fields
from wallet_routing import require_wallets

# The cache value: a compact size (74), then depth, fingerprint, child number,
# chain code and compressed public key.
CHAIN_CODE = 10
PUBKEY = 42
REBUILT_WARNING = "holds cached extended public keys that it does not derive; rebuilding them from its keys"
P = 2**256 - 2**32 - 977


def read_records(path):
    with sqlite3.connect(path) as db:
        return {bytes(k): bytes(v) for k, v in db.execute("SELECT key, value FROM main")}


def descriptor_id(records, function, chain):
    """The id of the descriptor whose stored text starts with function and ends its path with chain/*."""
    for key, value in records.items():
        if not key.startswith(DESCRIPTOR) or len(key) != len(DESCRIPTOR) + 32:
            continue
        text = descriptor_fields(value)[0]
        if text.startswith(function + "(") and f"/{chain}/*" in text:
            return key[len(DESCRIPTOR):]
    raise TestFailure(f"no {function} descriptor of chain {chain}")


def on_curve(x_bytes):
    x = int.from_bytes(x_bytes, "big")
    return x < P and pow((x ** 3 + 7) % P, (P - 1) // 2, P) == 1


def flipped(value, field):
    """value with one bit flipped in the chain code or (so that it stays a point) the public key's x."""
    if field == "chaincode":
        at = CHAIN_CODE + 17
        return value[:at] + bytes([value[at] ^ 0x04]) + value[at + 1:]
    for at in range(PUBKEY + 32, PUBKEY + 1, -1):
        for bit in range(8):
            candidate = value[:at] + bytes([value[at] ^ (1 << bit)]) + value[at + 1:]
            if on_curve(candidate[PUBKEY + 1:PUBKEY + 33]):
                return candidate
    raise TestFailure("no flip keeps the key on the curve")


class WalletDescriptorCacheTest(QuendalTestFramework):
    def set_test_params(self):
        self.num_nodes = 1
        self.extra_args = [["-fallbackfee=0.0002"]]

    def run_test(self):
        node = self.nodes[0]
        require_wallets(node)
        self.walletdir = os.path.join(node.chaindir, "wallets")
        node.createwallet("miner")
        self.miner = node.wallet_rpc("miner")
        node.generatetoaddress(101, self.miner.getnewaddress())
        self.pristine = {}
        self.descriptors = {}
        self.private = {}
        self.make_source(node, "plain", {})
        self.make_source(node, "encrypted", {"passphrase": "secret"})
        self.make_watch_only(node)
        self.make_hardened_range(node)
        self.test_flips(node)

    def wallet_file(self, name):
        return os.path.join(self.walletdir, name, "wallet.dat")

    def keep_pristine(self, node, name, private=False):
        w = node.wallet_rpc(name)
        self.private[name] = private
        self.descriptors[name] = w.listdescriptors(private)["descriptors"]
        node.unloadwallet(name)
        self.pristine[name] = os.path.join(self.tmpdir, f"{name}.dat")
        shutil.copyfile(self.wallet_file(name), self.pristine[name])

    def make_source(self, node, name, args):
        node.createwallet(wallet_name=name, **args)
        w = node.wallet_rpc(name)
        self.miner.sendtoaddress(w.getnewaddress(), 10)
        node.generatetoaddress(1, self.miner.getnewaddress())
        self.keep_pristine(node, name)

    def make_watch_only(self, node):
        node.loadwallet("plain")
        self.watch_only_copy(node, node.wallet_rpc("plain"), "watch")
        node.unloadwallet("plain")
        self.keep_pristine(node, "watch")

    def make_hardened_range(self, node):
        # A descriptor whose range is hardened caches one derived key per index.
        node.loadwallet("plain")
        root = re.search(r"tprv\w+", node.wallet_rpc("plain").listdescriptors(True)["descriptors"][0]["desc"]).group(0)
        node.unloadwallet("plain")
        text = f"wpkh({root}/84h/1h/7h/*h)"
        desc = text + "#" + node.getdescriptorinfo(text)["checksum"]
        node.createwallet(wallet_name="hardened", blank=True)
        [result] = node.wallet_rpc("hardened").importdescriptors(
            [{"desc": desc, "timestamp": "now", "active": True, "internal": False, "range": [0, 20]}])
        assert_equal(result["success"], True)
        self.keep_pristine(node, "hardened", private=True)

    def damaged_copy(self, source, name, key, value):
        os.makedirs(os.path.join(self.walletdir, name))
        shutil.copyfile(self.pristine[source], self.wallet_file(name))
        db = sqlite3.connect(self.wallet_file(name))
        with db:
            assert_equal(db.execute("UPDATE main SET value = ? WHERE key = ?", (value, key)).rowcount, 1)
        db.close()
        path = os.path.join(self.tmpdir, f"{name}.backup")
        shutil.copyfile(self.wallet_file(name), path)
        return path

    def descriptor_text(self, source, function, chain):
        for d in self.descriptors[source]:
            if d["desc"].startswith(function + "(") and f"/{chain}/*" in d["desc"]:
                return d["desc"]
        raise TestFailure(f"{source} has no {function} descriptor of chain {chain}")

    def assert_derived(self, node, w, address, desc):
        """address is what desc derives at the index the wallet names for it."""
        info = w.getaddressinfo(address)
        assert_equal(info["ismine"], True)
        index = int(info["hdkeypath"].split("/")[-1].rstrip("h'"))
        assert_equal(node.deriveaddresses(desc, [index, index]), [address])

    def test_flips(self, node):
        # source, function, chain (the path step before the range), record, field, index of a derived record
        rows = [
            ("plain", "wpkh", "1", CACHE, "chaincode", None),
            ("plain", "wpkh", "1", CACHE, "pubkey", None),
            ("plain", "pkh", "0", CACHE, "pubkey", None),
            ("plain", "wpkh", "1", LH_CACHE, "chaincode", None),
            ("plain", "wpkh", "0", LH_CACHE, "pubkey", None),
            ("hardened", "wpkh", "7h", CACHE, "pubkey", 0),
            ("watch", "wpkh", "1", CACHE, "chaincode", None),
            ("watch", "wpkh", "0", CACHE, "pubkey", None),
            ("encrypted", "wpkh", "1", CACHE, "chaincode", None),
            ("encrypted", "wpkh", "1", LH_CACHE, "chaincode", None),
        ]
        for n, (source, function, chain, record, field, derived_at) in enumerate(rows):
            name = f"flip{n}"
            kind = "last hardened" if record == LH_CACHE else "parent" if derived_at is None else "derived"
            self.log(f"{source}: a {field} bit of the {kind} record of {function}(.../{chain}/*)")
            pristine = read_records(self.pristine[source])
            key = record + descriptor_id(pristine, function, chain) + struct.pack("<I", 0)
            if derived_at is not None:
                key += struct.pack("<I", derived_at)
            backup = self.damaged_copy(source, name, key, flipped(pristine[key], field))
            if source == "encrypted":
                self.assert_corrupted(node, name, backup)
                continue
            desc = self.descriptor_text(source, function, chain)
            with node.assert_debug_log([REBUILT_WARNING]):
                node.loadwallet(name)
            self.assert_hands_out_derived(node, name, function, chain, desc)
            # A last hardened key is what the listing shows.
            listed = node.wallet_rpc(name).listdescriptors(self.private[source])["descriptors"]
            assert_equal([d["desc"] for d in listed], [d["desc"] for d in self.descriptors[source]])
            if n == 0:
                self.check_send(node, node.wallet_rpc(name), desc)
            node.unloadwallet(name)
            # The rebuilt record is on disk.
            assert_equal(read_records(self.wallet_file(name))[key], pristine[key])
            if n == 0:
                with node.assert_debug_log([REBUILT_WARNING]):
                    node.restorewallet("restored", backup)
                self.assert_hands_out_derived(node, "restored", function, chain, desc)
                node.unloadwallet("restored")
            node.getblockcount()

    def assert_hands_out_derived(self, node, name, function, chain, desc):
        w = node.wallet_rpc(name)
        address_type = {"wpkh": "bech32", "pkh": "legacy"}[function]
        if chain == "1":
            self.assert_derived(node, w, w.getrawchangeaddress(address_type), desc)
        else:
            self.assert_derived(node, w, w.getnewaddress("", address_type), desc)

    def check_send(self, node, w, desc):
        txid = w.sendtoaddress(self.miner.getnewaddress(), 1)
        [change] = [o["scriptPubKey"]["address"] for o in w.gettransaction(txid=txid, verbose=True)["decoded"]["vout"]
                    if w.getaddressinfo(o["scriptPubKey"]["address"])["ismine"]]
        self.assert_derived(node, w, change, desc)
        node.generatetoaddress(1, self.miner.getnewaddress())
        assert_equal(w.sendall([self.miner.getnewaddress()])["complete"], True)
        node.generatetoaddress(1, self.miner.getnewaddress())

    def assert_corrupted(self, node, name, backup):
        assert_raises_rpc_error(-4, f"{name}/wallet.dat: Wallet corrupted", node.loadwallet, name)
        if name in node.listwallets():
            raise TestFailure(f"{name} was loaded")
        assert_raises_rpc_error(-4, "Wallet corrupted", node.restorewallet, f"restored_{name}", backup)
        node.getblockcount()


if __name__ == "__main__":
    WalletDescriptorCacheTest().main()
