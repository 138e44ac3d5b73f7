#!/usr/bin/env python3
"""The bound on the indexes that the loaded wallets' ranges hold, on a machine
whose memory a shim of sysinfo(2) makes small: top-ups, -keypool and loads
apply the one bound across the wallets loaded, so that the node never writes
a wallet that its own load refuses; a refusal says that memory is short, and
a wallet that is only too large for this machine is not called corrupted, and
a migration that does not fit leaves no backup behind. An index counts for
what its keys hold: a many-key range that the count of its indexes would
admit is refused, by top-ups and by loads."""

import json
import os
import re
import shutil
import subprocess

from test_framework.hdkeys import wif_of
from test_framework.legacy_records import LegacyRecords
from test_framework.test_framework import QuendalTestFramework, SkipTest
from test_framework.util import assert_equal, assert_raises_rpc_error
from wallet_routing import require_wallets

# The bound that the shim's memory gives, in indexes.
BOUND = 100_000
# What an index holds at the peak of a load, as the node counts it.
PEAK_BYTES = 512
SHIM = r"""
#define _GNU_SOURCE
#include <dlfcn.h>
#include <stdlib.h>
#include <sys/sysinfo.h>

int sysinfo(struct sysinfo *info)
{
    int (*real)(struct sysinfo *) = (int (*)(struct sysinfo *))dlsym(RTLD_NEXT, "sysinfo");
    int result = real(info);
    const char *total = getenv("SHIM_TOTAL_RAM");
    if (result == 0 && total) {
        info->totalram = strtoul(total, 0, 10);
        info->mem_unit = 1;
    }
    return result;
}
"""
TOO_LARGE = "Wallet is too large for this machine's memory"
SHORT = "that this machine's memory can hold"


def build_shim(tmpdir):
    """Compiles the shim in tmpdir; its path. Skips the test without a compiler."""
    compiler = shutil.which("cc") or shutil.which("gcc")
    if not compiler:
        raise SkipTest("no C compiler for the sysinfo shim")
    source = os.path.join(tmpdir, "sysinfo_shim.c")
    shim = os.path.join(tmpdir, "sysinfo_shim.so")
    with open(source, "w", encoding="utf8") as f:
        f.write(SHIM)
    subprocess.run([compiler, "-shared", "-fPIC", "-O1", "-o", shim, source, "-ldl"], check=True)
    return shim


def shim_env(node, shim, bound):
    """node's environment with the shim making the bound bound indexes."""
    env = dict(node.env if node.env is not None else os.environ)
    env["LD_PRELOAD"] = shim
    env["SHIM_TOTAL_RAM"] = str(bound * PEAK_BYTES)
    # AddressSanitizer insists on coming first among the libraries; the shim
    # only wraps sysinfo(2), which it does not intercept.
    if "ASAN_OPTIONS" in env:
        env["ASAN_OPTIONS"] += ":verify_asan_link_order=0"
    return env


class WalletRangeBoundTest(QuendalTestFramework):
    def set_test_params(self):
        self.num_nodes = 1

    def setup_nodes(self):
        self.shim = build_shim(self.tmpdir)
        self.add_nodes(self.num_nodes, self.extra_args)
        self.nodes[0].start_and_wait(env=self.shim_env(self.nodes[0]))

    def shim_env(self, node, bound=BOUND):
        return shim_env(node, self.shim, bound)

    def run_test(self):
        node = self.nodes[0]
        require_wallets(node)
        self.test_top_ups_stop_at_the_bound(node)
        self.test_bound_across_wallets(node)
        self.test_keypool_past_the_bound(node)
        self.test_migration_past_the_bound(node)
        self.test_many_key_ranges(node)

    def test_top_ups_stop_at_the_bound(self, node):
        self.log("keypoolrefill past the bound is refused with a reason; what the node writes loads again")
        node.createwallet("a")
        a = node.wallet_rpc("a")
        # Eight ranges of 40,000 would pass the bound of 100,000.
        assert_raises_rpc_error(-4, "Error refreshing keypool: the ranges of the loaded wallets would hold", a.keypoolrefill,
                                40_000)
        a.keypoolrefill(12_000)
        assert_equal(a.getwalletinfo()["keypoolsize"], 4 * 12_000)
        node.unloadwallet("a")
        node.loadwallet("a")
        assert a.getaddressinfo(a.getnewaddress())["ismine"]

    def test_bound_across_wallets(self, node):
        self.log("the bound counts every loaded wallet: a second one does not fit beside the first")
        assert_raises_rpc_error(-1, "The key pool of 1000 addresses (-keypool) cannot be made", node.createwallet, "b")
        assert_equal(node.listwallets(), ["a"])
        node.unloadwallet("a")
        node.createwallet("b")
        # Refused whole: its file as it was, and no start-up entry.
        data_file = os.path.join(node.chaindir, "wallets", "a", "wallet.dat")
        with open(data_file, "rb") as f:
            before = f.read()
        with node.assert_debug_log(["its ranges hold", SHORT]):
            assert_raises_rpc_error(-4, f"a/wallet.dat: {TOO_LARGE}", node.loadwallet, "a", True)
        with open(data_file, "rb") as f:
            assert f.read() == before, "the refused load changed the wallet file"
        settings = os.path.join(node.chaindir, "settings.json")
        if os.path.exists(settings):
            with open(settings, encoding="utf8") as f:
                listed = json.load(f).get("wallet", [])
            assert "a" not in listed, listed
        self.log("an import whose range does not fit beside the loaded wallets is refused with the reason")
        node.createwallet("blank", False, True)
        [desc] = [d["desc"] for d in node.wallet_rpc("b").listdescriptors(True)["descriptors"]
                  if d["desc"].startswith("wpkh(") and not d["internal"]]
        [result] = node.wallet_rpc("blank").importdescriptors([{"desc": desc, "range": [0, 95_000], "timestamp": "now"}])
        assert not result["success"]
        assert "Could not top up scriptPubKeys: the ranges of the loaded wallets would hold" in result["error"]["message"], result
        node.unloadwallet("blank")
        self.log("at start-up too, a wallet too large beside the others ends the node with that reason")
        node.stop()
        stderr = node.assert_start_raises_init_error(["-wallet=b", "-wallet=a"], env=self.shim_env(node))
        assert f"a/wallet.dat: {TOO_LARGE}" in stderr, stderr
        node.start_and_wait(["-wallet=a"], env=self.shim_env(node))
        assert_equal(node.listwallets(), ["a"])
        node.unloadwallet("a")

    def test_keypool_past_the_bound(self, node):
        self.log("a -keypool that the bound cannot hold makes createwallet fail with the reason")
        node.stop()
        node.start_and_wait(["-keypool=100000000"], env=self.shim_env(node))
        assert_raises_rpc_error(-1, "The key pool of 100000000 addresses (-keypool) cannot be made", node.createwallet,
                                "c")
        assert "c" not in node.listwallets()

    def test_migration_past_the_bound(self, node):
        self.log("a migration that the bound refuses leaves the wallet directory as it was; a retry with room works")
        walletdir = os.path.join(node.chaindir, "wallets")
        records = LegacyRecords()
        for n in (300, 301):
            desc = node.getdescriptorinfo(f"pkh({wif_of(n)})")["descriptor"]
            records.add_key(n.to_bytes(32, "big"), bytes.fromhex(re.match(r"pkh\(([0-9a-f]{66})\)", desc).group(1)))
        os.makedirs(os.path.join(walletdir, "old"))
        records.write(os.path.join(walletdir, "old", "wallet.dat"))
        node.stop()
        # Room for one index: the migrated wallet holds a descriptor per key.
        node.start_and_wait(env=self.shim_env(node, bound=1))
        before = sorted(os.listdir(walletdir))
        for _ in range(2):
            assert_raises_rpc_error(-4, SHORT, node.migratewallet, "old")
            assert_equal(sorted(os.listdir(walletdir)), before)
            assert "old" not in node.listwallets()
        node.stop()
        node.start_and_wait(env=self.shim_env(node))
        result = node.migratewallet("old")
        assert_equal(sorted(f for f in os.listdir(walletdir) if f.endswith(".legacy.bak")),
                     [os.path.basename(result["backup_path"])])
        assert "old" in node.listwallets()

    def test_many_key_ranges(self, node):
        self.log("an index of many keys counts for what its keys hold, in top-ups and in loads")
        node.stop()
        node.start_and_wait(env=self.shim_env(node))
        node.createwallet("keys")
        [wpkh] = [d["desc"] for d in node.wallet_rpc("keys").listdescriptors()["descriptors"]
                  if d["desc"].startswith("wpkh(") and not d["internal"]]
        node.unloadwallet("keys")
        xpub = wpkh[len("wpkh("):wpkh.rindex("/0/*")]
        multi = node.getdescriptorinfo("wsh(sortedmulti(2," + ",".join(f"{xpub}/{i}/*" for i in range(20)) + "))")["descriptor"]
        node.createwallet("multi", True, True)
        w = node.wallet_rpc("multi")
        # 20,000 indexes are a fifth of the bound's count, but each holds 20 keys.
        [result] = w.importdescriptors([{"desc": multi, "range": [0, 19_999], "timestamp": "now"}])
        assert not result["success"]
        assert "Could not top up scriptPubKeys: the ranges of the loaded wallets would hold" in result["error"]["message"], result
        assert_equal(w.listdescriptors()["descriptors"], [])
        [result] = w.importdescriptors([{"desc": multi, "range": [0, 1_999], "timestamp": "now"}])
        assert result["success"], result
        node.unloadwallet("multi")
        node.loadwallet("multi")
        node.unloadwallet("multi")
        self.log("the same file on a machine whose bound counts more indexes than it has, but less than its keys hold")
        node.stop()
        node.start_and_wait(env=self.shim_env(node, bound=10_000))
        with node.assert_debug_log(["its ranges hold", SHORT]):
            assert_raises_rpc_error(-4, f"multi/wallet.dat: {TOO_LARGE}", node.loadwallet, "multi")


if __name__ == "__main__":
    WalletRangeBoundTest().main()
