#!/usr/bin/env python3
"""A send made at once after bumpfee, before the pool's notices of the bump
reach the wallet. A wallet holds two coins of 2; it sends 1 (T1), bumps T1
(T2) and at once sends 3.5, which only the coin T2 spends again could pay
for. The send is refused with "Insufficient funds", T2 stays in the pool, and
the balance counts T2's coin once: right after the calls and once the
notices have come. The wallets hold their own keys (P2WPKH and taproot
coins), or are over a device that takes its time to sign.

So that every round meets the notices in the order that misleads, two other
wallets hold their locks through long key-pool refills, and the notices
wait for them: one told before the wallets under test, until the bump is
committed, and one told after them, until the calls are done."""

import os
import stat
import sys
import threading
from decimal import Decimal

from test_framework.test_framework import QuendalTestFramework
from test_framework.util import assert_equal, assert_raises_rpc_error

SECRET = 0x5EA1D0C5 * 0x1000193 + 777
SIGNER = os.path.join(os.path.dirname(os.path.abspath(__file__)), "mocks", "key_signer.py")
ROUNDS = 2
# Keys the blocking wallets add per round, the later one twice as many: a
# quarter of a second of work per 2,000 on a test machine, more than the
# calls of a round take.
REFILL_STEP = {"own": 2000, "device": 8000}


class WalletSendAfterBumpTest(QuendalTestFramework):
    def set_test_params(self):
        self.num_nodes = 1

    def setup_nodes(self):
        # A device that answers each call a moment late.
        slow = os.path.join(self.options.tmpdir, "slow_signer.sh")
        with open(slow, "w", encoding="utf8") as f:
            f.write(f'#!/bin/sh\nsleep 0.1\nexec "{sys.executable}" "{SIGNER}" --secret={SECRET:x} "$@"\n')
        os.chmod(slow, os.stat(slow).st_mode | stat.S_IXUSR)
        self.add_nodes(1, [["-fallbackfee=0.0002", f"-signer={slow}"]])
        self.nodes[0].start_and_wait()

    def hold_notices(self, node, step):
        """Starts the blocking wallets' refills; their threads."""
        threads = []
        for i, blocker in enumerate((self.before, self.after)):
            self.refilled[i] += (i + 1) * step
            threads.append(threading.Thread(target=blocker.keypoolrefill, args=(self.refilled[i],), daemon=True))
            threads[-1].start()
        self.wait_until(lambda: sum(c["method"] == "keypoolrefill" for c in node.getrpcinfo()["active_commands"]) == 2,
                        what="the refills to start")
        return threads

    def check_sound(self, node, w, bump, expected):
        assert bump in node.getrawmempool()
        mine = w.getbalances()["mine"]
        assert_equal(mine["trusted"] + mine["untrusted_pending"], expected)

    def round(self, node, w, address, options, step):
        for _ in range(2):
            self.funder.sendtoaddress(address, 2)
        node.generatetoaddress(1, self.funder.getnewaddress())
        assert_equal(w.getbalance(), 4)

        before, after = self.hold_notices(node, step)
        first = w.send(outputs={self.payee: 1}, options=options)["txid"]
        bump_options = {}
        if "change_address" in options:
            vout = w.gettransaction(first, False, True)["decoded"]["vout"]
            bump_options["original_change_index"] = next(
                o["n"] for o in vout if o["scriptPubKey"].get("address") == options["change_address"])
        bump = w.bumpfee(first, bump_options)["txid"]
        # The notice that T1 entered the pool now reaches the wallet, the one
        # that it left waits.
        before.join()
        assert_raises_rpc_error(-4, "Insufficient funds", w.send, outputs={self.payee: Decimal("3.5")},
                                options=options)
        # The other coin and the bump's change.
        expected = Decimal(3) + w.gettransaction(bump)["fee"]
        self.check_sound(node, w, bump, expected)
        after.join()
        node.syncwithvalidationinterfacequeue()
        self.check_sound(node, w, bump, expected)
        assert_raises_rpc_error(-4, "Insufficient funds", w.send, outputs={self.payee: Decimal("3.5")},
                                options=options)
        # The next round starts from nothing unconfirmed.
        node.generatetoaddress(1, self.funder.getnewaddress())
        w.sendall([self.funder.getnewaddress()])
        node.generatetoaddress(1, self.funder.getnewaddress())

    def run_test(self):
        node = self.nodes[0]
        node.createwallet("funder")
        self.funder = node.wallet_rpc("funder")
        node.createwallet("before")
        self.before = node.wallet_rpc("before")
        node.generatetoaddress(101 + 3 * ROUNDS, self.funder.getnewaddress())
        self.payee = self.funder.getnewaddress()

        for kind in ("bech32", "bech32m"):
            node.createwallet(kind)
        node.createwallet(wallet_name="device", disable_private_keys=True, external_signer=True)
        node.createwallet("after")
        self.after = node.wallet_rpc("after")
        # The size of each one's key pools, as new.
        self.refilled = [1000, 1000]

        for kind in ("bech32", "bech32m"):
            w = node.wallet_rpc(kind)
            self.log(f"a send right after bumpfee of {kind} coins spends nothing twice")
            for _ in range(ROUNDS):
                self.round(node, w, w.getnewaddress("", kind), {}, REFILL_STEP["own"])

        w = node.wallet_rpc("device")
        self.log("a send right after bumpfee over a slow device spends nothing twice")
        # The device's one key: its P2WPKH address, which takes the change too.
        desc = next(d["desc"] for d in w.listdescriptors()["descriptors"] if d["desc"].startswith("wpkh("))
        address = node.deriveaddresses(desc)[0]
        for _ in range(ROUNDS):
            self.round(node, w, address, {"change_address": address}, REFILL_STEP["device"])


if __name__ == "__main__":
    WalletSendAfterBumpTest().main()
