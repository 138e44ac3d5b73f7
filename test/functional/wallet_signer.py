#!/usr/bin/env python3
"""A wallet over an external signer on regtest. The device is a hidden
second wallet of the node, reached through quendal-cli by a scripted
signer: the signer wallet hands out the hidden wallet's addresses, shows
them on the device, and its sends and fee bumps are signed there and
confirm in a block on the other node. A device that answers with another
transaction's PSBT signs nothing, on every path that asks it; and a stop ends
a device that never answers at once, with the calls it holds up."""

import os
import signal
import sys
import time

from test_framework.test_framework import QuendalTestFramework
from test_framework.authproxy import JSONRPCException
from test_framework.test_node import BackgroundCall
from test_framework.util import assert_equal, assert_greater_than, assert_raises_rpc_error, read_cookie

SIGNER = os.path.join(os.path.dirname(os.path.abspath(__file__)), "mocks", "hidden_wallet_signer.py")


class WalletSignerTest(QuendalTestFramework):
    def set_test_params(self):
        self.num_nodes = 2
        self.extra_args = [["-fallbackfee=0.0002"], ["-fallbackfee=0.0002"]]

    def run_test(self):
        n0, n1 = self.nodes
        self.tamper = os.path.join(self.tmpdir, "tamper")
        os.mkdir(self.tamper)
        signer = (f"-signer={sys.executable} {SIGNER} --cli={n0.quendal_cli} --datadir={n0.datadir} "
                  f"--wallet=hidden --tamper={self.tamper}")
        self.node0_args = ["-fallbackfee=0.0002", signer]
        self.restart_node(0, self.node0_args)
        self.connect_nodes(0, 1)
        n0.createwallet("hidden")
        hidden = n0.wallet_rpc("hidden")
        n0.createwallet(wallet_name="hww", disable_private_keys=True, external_signer=True)
        hww = n0.wallet_rpc("hww")
        n1.createwallet("w1")
        w1 = n1.wallet_rpc("w1")

        self.log("the device is the hidden wallet: its fingerprint, its descriptors and its addresses")
        devices = n0.enumeratesigners()["signers"]
        assert_equal(len(devices), 1)
        origin = hidden.listdescriptors()["descriptors"][0]["desc"]
        assert_equal(devices[0]["fingerprint"], origin[origin.index("[") + 1:origin.index("/")])
        public = sorted(d["desc"] for d in hidden.listdescriptors()["descriptors"] if d["active"])
        assert_equal(sorted(d["desc"] for d in hww.listdescriptors()["descriptors"]), public)
        for address_type in ("bech32", "bech32m", "p2sh-segwit", "legacy"):
            assert_equal(hww.getnewaddress(address_type=address_type),
                         hidden.getnewaddress(address_type=address_type))
        assert_equal(hww.getrawchangeaddress(), hidden.getrawchangeaddress())

        address = hww.getnewaddress()
        assert_equal(address, hidden.getnewaddress())
        assert_equal(hww.walletdisplayaddress(address), {"address": address})

        self.log("a send is signed on the device and confirms in a block")
        n1.generatetoaddress(110, w1.getnewaddress())
        w1.sendtoaddress(address, 5)
        self.sync_mempools()
        n1.generatetoaddress(1, w1.getnewaddress())
        self.sync_blocks()
        assert_equal(hww.getbalance(), 5)
        payee = w1.getnewaddress()
        sent = hww.send(outputs={payee: 1}, fee_rate=2)
        assert_equal(sent["complete"], True)
        self.sync_mempools()
        n0.generatetoaddress(1, hww.getnewaddress())
        self.sync_blocks()
        assert sent["txid"] in n1.getblock(n1.getbestblockhash())["tx"]
        assert_equal(w1.getreceivedbyaddress(payee), 1)

        self.log("bumpfee signs the replacement on the device")
        original = hww.send(outputs={payee: 1}, fee_rate=2, options={"replaceable": True})["txid"]
        self.sync_mempools()
        bumped = hww.bumpfee(original, {"fee_rate": 10})
        assert_greater_than(bumped["fee"], bumped["origfee"])
        self.sync_mempools()
        for node in (n0, n1):
            pool = node.getrawmempool()
            assert bumped["txid"] in pool and original not in pool
        n0.generatetoaddress(1, hww.getnewaddress())
        self.sync_blocks()
        assert bumped["txid"] in n1.getblock(n1.getbestblockhash())["tx"]
        assert_equal(w1.getreceivedbyaddress(payee), 2)

        self.foreign_answers_are_refused(hww, payee)
        self.junk_answers_are_refused(hww, payee)
        self.stop_ends_a_device_that_never_answers()

    def foreign_answers_are_refused(self, hww, payee):
        self.log("a device that answers with another transaction's PSBT signs nothing, on every path")
        n0, n1 = self.nodes
        pending = hww.send(outputs={payee: 0.1}, fee_rate=2, options={"replaceable": True})["txid"]
        self.sync_mempools()
        other = n1.wallet_rpc("w1").getnewaddress()
        foreign = hww.walletcreatefundedpsbt([], [{other: 1}], 0, {"fee_rate": 2})["psbt"]
        with open(os.path.join(self.tamper, "signtx.psbt"), "w", encoding="utf8") as f:
            f.write(foreign)
        unsigned = hww.walletcreatefundedpsbt([], [{payee: 0.5}], 0, {"fee_rate": 2})["psbt"]
        pool = sorted(n0.getrawmempool())
        history = hww.listtransactions("*", 1000)
        calls = (
            ("send", lambda: hww.send(outputs={payee: 0.5}, fee_rate=2), "External signer failed to sign"),
            ("sendall", lambda: hww.sendall(recipients=[payee], fee_rate=2), "External signer failed to sign"),
            ("walletprocesspsbt", lambda: hww.walletprocesspsbt(unsigned), "External signer failed to sign"),
            ("bumpfee", lambda: hww.bumpfee(pending, {"fee_rate": 10}), "Transaction incomplete. Try psbtbumpfee instead."),
        )
        for name, call, message in calls:
            with n0.assert_debug_log([f"returned a PSBT of another transaction"]):
                assert_raises_rpc_error(None, message, call)
            assert_equal(sorted(n0.getrawmempool()), pool)
            assert_equal(hww.listtransactions("*", 1000), history)
        time.sleep(0.5)
        assert_equal(sorted(n1.getrawmempool()), pool)
        os.remove(os.path.join(self.tamper, "signtx.psbt"))
        assert_equal(hww.walletprocesspsbt(unsigned)["complete"], True)

    def junk_answers_are_refused(self, hww, payee):
        self.log("a device whose final scripts do not verify: no send, sendall or bump answers success or keeps anything")
        n0, n1 = self.nodes
        pending = hww.send(outputs={payee: 0.1}, fee_rate=2, options={"replaceable": True})["txid"]
        self.sync_mempools()
        unsigned = hww.walletcreatefundedpsbt([], [{payee: 0.5}], 0, {"fee_rate": 2})["psbt"]
        junk = os.path.join(self.tamper, "signtx.junk")
        with open(junk, "w", encoding="utf8"):
            pass

        def state():
            internal = [d["next_index"] for d in hww.listdescriptors()["descriptors"] if d["active"] and d["internal"]]
            return (hww.getbalances(), sorted(n0.getrawmempool()), hww.listtransactions("*", 1000),
                    hww.listlockunspent(), internal)

        before = state()
        calls = (
            ("send", lambda: hww.send(outputs={payee: 0.5}, fee_rate=2)),
            ("send without adding", lambda: hww.send(outputs={payee: 0.5}, fee_rate=2,
                                                      options={"add_to_wallet": False, "lock_unspents": True})),
            ("sendall", lambda: hww.sendall(recipients=[payee], fee_rate=2)),
            ("bumpfee", lambda: hww.bumpfee(pending, {"fee_rate": 10})),
        )
        for name, call in calls:
            try:
                answer = call()
            except JSONRPCException as e:
                assert "does not verify against the coin it spends" in e.error["message"], (name, e.error)
            else:
                raise AssertionError(f"{name} answered {answer!r}")
            assert_equal(state(), before)
        # The PSBT path says it plainly.
        assert_equal(hww.walletprocesspsbt(unsigned)["complete"], False)
        os.remove(junk)
        assert_equal(hww.walletprocesspsbt(unsigned)["complete"], True)

    def stop_ends_a_device_that_never_answers(self):
        self.log("a stop ends a device that never answers at once; the call and those waiting for it answer")
        n0 = self.nodes[0]
        address = n0.wallet_rpc("hww").getnewaddress()
        payee = self.nodes[1].wallet_rpc("w1").getnewaddress()
        # The crowd: calls on the held wallet, more than there are workers,
        # so that all of them wait and the rest queue up.
        cases = (
            ("stop", "signtx", "hww", "send", [{payee: 0.1}], 2),
            ("SIGTERM", "displayaddress", "hww", "walletdisplayaddress", [address], 0),
            ("stop", "enumerate", None, "enumeratesigners", [], 0),
        )
        hanging = os.path.join(self.tamper, "hanging")
        for how, exchange, wallet, method, args, threads in cases:
            if threads:
                n0.stop()
                n0.start_and_wait(self.node0_args + [f"-rpcthreads={threads}", "-debug=http"])
                n0.loadwallet("hidden")
                n0.loadwallet("hww")
            with open(os.path.join(self.tamper, "hang"), "w", encoding="utf8") as f:
                f.write(exchange)
            cookie = read_cookie(n0.datadir)
            path = f"/wallet/{wallet}" if wallet else "/"
            held = BackgroundCall(n0.rpc_with(*cookie, path=path, timeout=300), method, args)
            self.wait_until(lambda: os.path.exists(hanging))
            with open(hanging, encoding="utf8") as f:
                device = int(f.read())
            # Waits for the wallet the held call has.
            log_start = len(n0.debug_log_bytes())
            crowd = [BackgroundCall(n0.rpc_with(*cookie, path="/wallet/hww", timeout=300), "getbalance", [])
                     for _ in range(threads + 2 if threads else 1)]
            if threads:
                n0.wait_for_log(*["Received a POST request for /wallet/hww"] * len(crowd), start=log_start)
            start = time.monotonic()
            if how == "stop":
                assert_equal(n0.rpc.stop(), "Zolta Core stopping")
            else:
                n0.process.send_signal(signal.SIGTERM)
            n0.wait_until_stopped(timeout=20)
            elapsed = time.monotonic() - start
            assert elapsed < 20, f"{method}: the node took {elapsed:.0f}s to stop"
            for call in [held] + crowd:
                call.thread.join(timeout=10)
                assert not call.thread.is_alive(), method
            assert held.answer is None, f"{method} answered {held.answer!r}"
            assert isinstance(held.error, JSONRPCException), f"{method} ended with {held.error!r}"
            assert "ended by the shutdown" in held.error.message, held.error.message
            assert not os.path.exists(f"/proc/{device}"), f"the device of {method} still runs"
            os.remove(os.path.join(self.tamper, "hang"))
            os.remove(hanging)
            n0.start_and_wait(self.node0_args)
            n0.loadwallet("hidden")
            n0.loadwallet("hww")


if __name__ == "__main__":
    WalletSignerTest().main()
