#!/usr/bin/env python3
"""The PSBT commands on a regtest node: a 2-of-3 multisig coin is spent by
createpsbt, utxoupdatepsbt, descriptorprocesspsbt with two different keys,
combinepsbt and finalizepsbt into a transaction the pool accepts; joinpsbts
keeps every input and output; converttopsbt refuses signed inputs unless
"permitsigdata"."""

from decimal import Decimal

from test_framework.hdkeys import hardened_path_key, master_key
from test_framework.test_framework import QuendalTestFramework
from test_framework.util import OP_TRUE_ADDRESS, assert_equal, assert_raises_rpc_error

FEE = Decimal("0.0001")


class PsbtTest(QuendalTestFramework):
    def set_test_params(self):
        self.num_nodes = 1
        self.extra_args = [["-rpcdoccheck=1"]]

    def with_checksum(self, desc):
        return desc + "#" + self.nodes[0].getdescriptorinfo(desc)["checksum"]

    def run_test(self):
        node = self.nodes[0]
        master = master_key(0x44)
        wifs = [hardened_path_key(master, 0, i).wif() for i in range(3)]
        public = node.getdescriptorinfo(f"wsh(multi(2,{','.join(wifs)}))")["descriptor"].split("#")[0]
        pubkeys = public[len("wsh(multi(2,"):-2].split(",")
        address = node.deriveaddresses(self.with_checksum(public))[0]

        funding = node.generatetoaddress(1, address)[0]
        node.generatetoaddress(100, OP_TRUE_ADDRESS)
        coinbase = node.getblock(funding)["tx"][0]
        value = node.gettxout(coinbase, 0)["value"]

        psbt = node.createpsbt([{"txid": coinbase, "vout": 0}], [{OP_TRUE_ADDRESS: value - FEE}])
        decoded = node.decodepsbt(psbt)
        assert_equal(len(decoded["inputs"]), 1)
        assert "fee" not in decoded

        updated = node.utxoupdatepsbt(psbt, [public])
        decoded = node.decodepsbt(updated)
        assert_equal(decoded["inputs"][0]["witness_utxo"]["amount"], value)
        assert_equal(decoded["inputs"][0]["witness_script"]["type"], "multisig")
        assert_equal(decoded["fee"], FEE)
        assert "partial_signatures" not in decoded["inputs"][0]

        # Two signers, each with one private key.
        signers = []
        for i in (0, 2):
            keys = list(pubkeys)
            keys[i] = wifs[i]
            result = node.descriptorprocesspsbt(updated, [f"wsh(multi(2,{','.join(keys)}))"])
            assert_equal(result["complete"], False)
            assert "hex" not in result
            assert_equal(len(node.decodepsbt(result["psbt"])["inputs"][0]["partial_signatures"]), 1)
            signers.append(result["psbt"])
        combined = node.combinepsbt(signers)
        assert_equal(len(node.decodepsbt(combined)["inputs"][0]["partial_signatures"]), 2)

        finalized = node.finalizepsbt(combined, False)
        assert_equal(finalized["complete"], True)
        assert "final_scriptwitness" in node.decodepsbt(finalized["psbt"])["inputs"][0]
        extracted = node.finalizepsbt(combined)
        assert_equal(node.testmempoolaccept([extracted["hex"]])[0]["allowed"], True)
        txid = node.sendrawtransaction(extracted["hex"])
        assert txid in node.getrawmempool()

        # With both keys at once the signer completes and extracts the same transaction.
        both = node.descriptorprocesspsbt(updated, [f"wsh(multi(2,{wifs[0]},{wifs[1]},{pubkeys[2]}))"])
        assert_equal(both["complete"], True)
        assert_equal(node.decoderawtransaction(both["hex"])["txid"], txid)

        # A node knowing the descriptor with private keys never signs in utxoupdatepsbt.
        private = node.utxoupdatepsbt(psbt, [f"wsh(multi(2,{','.join(wifs)}))"])
        assert "partial_signatures" not in node.decodepsbt(private)["inputs"][0]

        # Joining keeps every input and output.
        other = node.createpsbt([{"txid": "11" * 32, "vout": 3}], [{OP_TRUE_ADDRESS: 1}, {"data": "00"}])
        joined = node.decodepsbt(node.joinpsbts([psbt, other]))
        assert_equal(sorted((i["txid"], i["vout"]) for i in joined["tx"]["vin"]),
                     sorted([(coinbase, 0), ("11" * 32, 3)]))
        assert_equal(len(joined["tx"]["vout"]), 3)

        # A signed transaction converts only when its signatures may go.
        assert_raises_rpc_error(-22, "Inputs must not have scriptSigs and scriptWitnesses", node.converttopsbt,
                                extracted["hex"])
        converted = node.decodepsbt(node.converttopsbt(extracted["hex"], True))
        assert_equal(converted["tx"]["vin"][0]["txid"], coinbase)
        assert "txinwitness" not in converted["tx"]["vin"][0]


if __name__ == "__main__":
    PsbtTest().main()
