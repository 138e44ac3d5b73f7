#!/usr/bin/env python3
"""A wallet over an external signer on regtest. The device is a hidden
second wallet of the node, reached through quendal-cli by a scripted
signer: the signer wallet hands out the hidden wallet's addresses, shows
them on the device, and its sends and fee bumps are signed there and
confirm in a block on the other node."""

import os
import sys

from test_framework.test_framework import QuendalTestFramework
from test_framework.util import assert_equal, assert_greater_than

SIGNER = os.path.join(os.path.dirname(os.path.abspath(__file__)), "mocks", "hidden_wallet_signer.py")


class WalletSignerTest(QuendalTestFramework):
    def set_test_params(self):
        self.num_nodes = 2
        self.extra_args = [["-fallbackfee=0.0002"], ["-fallbackfee=0.0002"]]

    def run_test(self):
        n0, n1 = self.nodes
        signer = (f"-signer={sys.executable} {SIGNER} --cli={n0.quendal_cli} --datadir={n0.datadir} "
                  f"--wallet=hidden")
        self.restart_node(0, ["-fallbackfee=0.0002", signer])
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


if __name__ == "__main__":
    WalletSignerTest().main()
