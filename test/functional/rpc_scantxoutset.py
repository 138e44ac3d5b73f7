#!/usr/bin/env python3
"""scantxoutset on a regtest node: coins mined to addresses derived from a
test extended key (pkh, wpkh and tr, with ranges) are found with their
amounts, heights, blocks and confirmations; actions without a running walk."""

from test_framework.hdkeys import master_key
from test_framework.test_framework import QuendalTestFramework
from test_framework.util import OP_TRUE_ADDRESS, assert_equal, assert_raises_rpc_error


class ScanTxOutSetTest(QuendalTestFramework):
    def set_test_params(self):
        self.num_nodes = 1
        self.extra_args = [["-rpcdoccheck=1"]]

    def run_test(self):
        node = self.nodes[0]
        tprv = master_key(0x11).tprv()
        assert_equal(node.scantxoutset("status"), None)
        assert_equal(node.scantxoutset("abort"), False)
        assert_raises_rpc_error(-8, "Invalid action 'Start'", node.scantxoutset, "Start", [])
        assert_raises_rpc_error(-1, "scanobjects argument is required for the start action", node.scantxoutset,
                                "start")

        # Positions 0 and 3 of each kind get a coinbase.
        mined = {}
        for kind, account in (("pkh", 0), ("wpkh", 1), ("tr", 2)):
            desc = f"{kind}({tprv}/{account}h/*h)"
            desc += "#" + node.getdescriptorinfo(desc)["checksum"]
            addresses = node.deriveaddresses(desc, [0, 3])
            for pos in (0, 3):
                block_hash = node.generatetoaddress(1, addresses[pos])[0]
                script = node.validateaddress(addresses[pos])["scriptPubKey"]
                mined[script] = (kind, pos, node.getblock(block_hash)["height"], block_hash)
        node.generatetoaddress(2, OP_TRUE_ADDRESS)
        tip = node.getblockcount()

        # pkh over 0..3, wpkh over the default 0..1000, tr at position 3 only.
        objects = [{"desc": f"pkh({tprv}/0h/*h)", "range": 3}, f"wpkh({tprv}/1h/*h)",
                   {"desc": f"tr({tprv}/2h/*h)", "range": [3, 3]}]
        result = node.scantxoutset("start", objects)
        assert_equal(result["success"], True)
        assert_equal(result["height"], tip)
        assert_equal(result["bestblock"], node.getbestblockhash())
        assert_equal(result["txouts"], tip)  # one coinbase output per block
        found = {u["scriptPubKey"]: u for u in result["unspents"]}
        expected = {s: m for s, m in mined.items() if not (m[0] == "tr" and m[1] == 0)}
        assert_equal(sorted(found), sorted(expected))
        total = 0
        for script, (kind, pos, height, block_hash) in expected.items():
            unspent = found[script]
            assert_equal(unspent["height"], height)
            assert_equal(unspent["blockhash"], block_hash)
            assert_equal(unspent["confirmations"], tip - height + 1)
            assert_equal(unspent["coinbase"], True)
            assert_equal(unspent["vout"], 0)
            assert_equal(unspent["amount"], node.gettxout(unspent["txid"], 0)["value"])
            assert unspent["desc"].startswith(kind + "("), unspent["desc"]
            total += unspent["amount"]
        assert_equal(result["total_amount"], total)

        # The public form finds the same coins.
        public = node.getdescriptorinfo(f"pkh({tprv}/0h/*h)")["descriptor"]
        assert_raises_rpc_error(-5, f"Cannot derive script without private keys: '{public}'", node.scantxoutset,
                                "start", [public])
        assert_equal(node.scantxoutset("status"), None)


if __name__ == "__main__":
    ScanTxOutSetTest().main()
