#!/usr/bin/env python3
"""Wallet calls near the bound on indexes, on a machine whose memory the
sysinfo(2) shim of wallet_range_bound.py makes small: each call takes what it
needs at once and changes all or nothing; calls at the same moment get what
fits, one whole call at a time; a start or a load is not refused for a
-keypool that does not fit, and writes nothing that makes the next one fail;
a multipath import cut by a shutdown leaves none of its chains."""

import signal
import threading
import time

from test_framework.authproxy import JSONRPCException
from test_framework.hdkeys import hardened_path_key, master_key
from test_framework.test_framework import QuendalTestFramework
from test_framework.util import assert_equal, at_once, read_cookie
from wallet_range_bound import build_shim, shim_env
from wallet_routing import require_wallets

BOUND = 20_000
KEYPOOL = 100
SHORT = "that this machine's memory can hold"


def tprv(byte):
    return hardened_path_key(master_key(byte), 84).tprv()


class WalletBoundCallsTest(QuendalTestFramework):
    def set_test_params(self):
        self.num_nodes = 1
        self.extra_args = [[f"-keypool={KEYPOOL}"]]

    def setup_nodes(self):
        self.shim = build_shim(self.tmpdir)
        self.add_nodes(self.num_nodes, self.extra_args)
        self.start(self.extra_args[0])

    def start(self, args):
        node = self.nodes[0]
        node.start_and_wait(args + ["-fallbackfee=0.0002"], env=shim_env(node, self.shim, BOUND))

    def checked(self, desc):
        return desc + "#" + self.nodes[0].getdescriptorinfo(desc)["checksum"]

    def fill(self, name, indexes):
        """A blank wallet whose one range holds indexes."""
        node = self.nodes[0]
        node.createwallet(name, False, True)
        desc = self.checked(f"wpkh({tprv(200)}/0/*)")
        [result] = node.wallet_rpc(name).importdescriptors(
            [{"desc": desc, "range": [0, indexes - 1], "timestamp": "now"}])
        assert result["success"], result

    def run_test(self):
        node = self.nodes[0]
        require_wallets(node)
        node.createwallet("miner")
        self.miner = node.wallet_rpc("miner")
        node.generatetoaddress(101, self.miner.getnewaddress())
        self.test_createwalletdescriptor(node)
        self.test_multipath_import(node)
        self.test_concurrent_keypoolrefill(node)
        self.test_concurrent_createwallet(node)
        self.test_keypool_at_load(node)
        self.test_multipath_import_cut(node)

    def test_createwalletdescriptor(self, node):
        self.log("createwalletdescriptor that the bound refuses leaves nothing; with room it makes both chains")
        node.createwallet("cd", False, True)
        cd = node.wallet_rpc("cd")
        base = tprv(1)
        for chain in (0, 1):
            [result] = cd.importdescriptors([{"desc": self.checked(f"wpkh({base}/{chain}/*)"), "active": True,
                                              "internal": chain == 1, "range": [0, 99], "timestamp": "now"}])
            assert result["success"], result
        # Room for 50 indexes; the two new chains need 200.
        self.fill("fill", BOUND - 800 - 200 - 50)
        try:
            cd.createwalletdescriptor("bech32m")
            raise AssertionError("createwalletdescriptor succeeded past the bound")
        except JSONRPCException as e:
            assert SHORT in e.error["message"], e.error
        for _ in range(2):
            descs = [d["desc"] for d in cd.listdescriptors()["descriptors"]]
            assert not any(d.startswith("tr(") for d in descs), descs
            node.unloadwallet("cd")
            node.loadwallet("cd")
        node.unloadwallet("fill")
        assert_equal(len(cd.createwalletdescriptor("bech32m")["descs"]), 2)
        assert cd.getaddressinfo(cd.getnewaddress("", "bech32m"))["ismine"]
        node.unloadwallet("cd")

    def test_multipath_import(self, node):
        self.log("a multipath import that fails for one chain imports none; one that fits rescans for its payment")
        node.createwallet("mp", False, True)
        mp = node.wallet_rpc("mp")
        base = tprv(2)
        [paid] = node.deriveaddresses(self.checked(f"wpkh({base}/0/*)"), [5, 5])
        self.miner.sendtoaddress(paid, 3)
        node.generatetoaddress(1, self.miner.getnewaddress())
        desc = self.checked(f"wpkh({base}/<0;1>/*)")
        # The receive chain fits beside the miner's 800, the change chain does not.
        [result] = mp.importdescriptors([{"desc": desc, "active": True, "range": [0, 11_999], "timestamp": 0}])
        assert not result["success"], result
        assert SHORT in result["error"]["message"], result
        assert_equal(mp.listdescriptors()["descriptors"], [])
        assert not mp.getaddressinfo(paid)["ismine"]
        # What the refused call took is back: both chains of 9,000 fit now.
        [result] = mp.importdescriptors([{"desc": desc, "active": True, "range": [0, 8_999], "timestamp": 0}])
        assert result["success"], result
        assert_equal(len(mp.listdescriptors()["descriptors"]), 2)
        assert_equal(mp.getbalance(), 3)
        node.unloadwallet("mp")

    def rpc(self, path=""):
        node = self.nodes[0]
        cookie = read_cookie(node.datadir, node.chain)
        return node.rpc_with(*cookie, path=path, timeout=120)

    def test_concurrent_keypoolrefill(self, node):
        self.log("keypoolrefill on two wallets at once when one fits: that one grows wholly, the other not at all")
        for round_ in range(3):
            names = [f"r{round_}a", f"r{round_}b"]
            for name in names:
                node.createwallet(name)
            # 1,500 a range takes 11,200 more indexes: one wallet's fits
            # beside the 2,400 held, both do not.
            clients = [self.rpc("/wallet/" + name) for name in names]
            results = at_once([lambda c=c: c.keypoolrefill(1500) for c in clients])
            failed = [r for r in results if isinstance(r, JSONRPCException)]
            assert_equal(len(failed), 1)
            assert SHORT in failed[0].error["message"], failed[0].error
            sizes = sorted((info["keypoolsize"], info["keypoolsize_hd_internal"])
                           for info in (node.wallet_rpc(name).getwalletinfo() for name in names))
            assert_equal(sizes, [(4 * KEYPOOL, 4 * KEYPOOL), (4 * 1500, 4 * 1500)])
            for name in names:
                node.unloadwallet(name)

    def test_concurrent_createwallet(self, node):
        self.log("three createwallet at once with room for two make exactly two")
        # Key pools of 1,000, so that the creations overlap: room for 18,000
        # indexes makes room for two wallets of 8,000.
        node.unloadwallet("miner")
        node.stop()
        self.start(["-keypool=1000"])
        self.fill("fill2", BOUND - 18_000)
        for round_ in range(3):
            names = [f"c{round_}{i}" for i in range(3)]
            clients = [self.rpc() for _ in names]
            results = at_once([lambda c=c, n=n: c.createwallet(n) for c, n in zip(clients, names)])
            made = [n for n, r in zip(names, results) if not isinstance(r, JSONRPCException)]
            assert_equal(len(made), 2)
            for r in results:
                if isinstance(r, JSONRPCException):
                    assert SHORT in r.error["message"], r.error
            loaded = node.listwallets()
            assert_equal(sorted(n for n in names if n in loaded), sorted(made))
            for name in made:
                assert_equal(node.wallet_rpc(name).getwalletinfo()["keypoolsize"], 4 * 1000)
                node.unloadwallet(name)
        node.unloadwallet("fill2")
        node.stop()
        self.start([f"-keypool={KEYPOOL}"])

    def test_keypool_at_load(self, node):
        self.log("a -keypool that does not fit loads the wallets with the ranges they have, and warns")
        node.createwallet("w1")
        self.fill("w2", 12_500)
        node.stop()
        # w1 at 1,000 a range would pass the bound beside w2: the start
        # warns instead of failing, and writes no larger key pool.
        self.start(["-keypool=1000", "-wallet=w1", "-wallet=w2"])
        assert_equal(sorted(node.listwallets()), ["w1", "w2"])
        stderr = node.read_stderr()
        assert "Warning: The key pools of wallet w1 cannot be filled to 1000 addresses (-keypool)" in stderr, stderr
        w1 = node.wallet_rpc("w1")
        assert_equal(w1.getwalletinfo()["keypoolsize"], 4 * KEYPOOL)
        self.log("the same at loadwallet, with the warning in its answer")
        node.unloadwallet("w1")
        loaded = node.loadwallet("w1")
        assert any("cannot be filled to 1000 addresses (-keypool)" in w for w in loaded["warnings"]), loaded
        info = w1.getwalletinfo()
        assert_equal((info["keypoolsize"], info["keypoolsize_hd_internal"]), (4 * KEYPOOL, 4 * KEYPOOL))
        assert w1.getaddressinfo(w1.getnewaddress())["ismine"]
        node.stop(expected_stderr=None)
        self.start([f"-keypool={KEYPOOL}", "-wallet=w1", "-wallet=w2"])
        assert_equal(sorted(node.listwallets()), ["w1", "w2"])
        node.unloadwallet("w2")

    def test_multipath_import_cut(self, node):
        self.log("SIGTERM during a multipath import leaves none of its chains after the restart")
        keys = [tprv(10 + i) for i in range(20)]
        node.createwallet("term", False, True)
        term = node.wallet_rpc("term", timeout=300)
        # How long one chain takes, on a wallet of its own.
        node.createwallet("timing", False, True)
        one = self.checked("wsh(sortedmulti(2," + ",".join(f"{k}/2/*" for k in keys) + "))")
        started = time.monotonic()
        [result] = node.wallet_rpc("timing", timeout=300).importdescriptors(
            [{"desc": one, "range": [0, 999], "timestamp": "now"}])
        chain_time = time.monotonic() - started
        assert result["success"], result
        node.unloadwallet("timing")
        self.log(f"one chain takes {chain_time:.2f}s")
        desc = self.checked("wsh(sortedmulti(2," + ",".join(f"{k}/<0;1>/*" for k in keys) + "))")
        replies = []
        call = threading.Thread(target=lambda: self.swallow(lambda: replies.append(term.importdescriptors(
            [{"desc": desc, "range": [0, 999], "timestamp": "now"}]))))
        call.start()
        # Within the second chain.
        time.sleep(chain_time * 1.5)
        node.stop_by_signal(signal.SIGTERM)
        call.join()
        self.start([f"-keypool={KEYPOOL}", "-wallet=term"])
        descs = node.wallet_rpc("term").listdescriptors()["descriptors"]
        self.log(f"after the restart: {len(descs)} chains")
        assert len(descs) in (0, 2), descs
        # An answer that came says what was kept.
        for [result] in replies:
            assert_equal(result["success"], len(descs) == 2)

    @staticmethod
    def swallow(call):
        try:
            call()
        except (JSONRPCException, OSError, ConnectionError):
            pass


if __name__ == "__main__":
    WalletBoundCallsTest().main()
