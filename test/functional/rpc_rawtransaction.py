#!/usr/bin/env python3
"""Test the raw-transaction road on a regtest node: a coinbase paid to a
key's P2WPKH address is spent by createrawtransaction and
signrawtransactionwithkey, mined by generateblock and read back with
getrawtransaction at every verbosity; decoderawtransaction agrees; a message
signed with the same key verifies."""

from test_framework.hdkeys import GENERATOR_PUBKEY, wif_of
from test_framework.test_framework import QuendalTestFramework
from test_framework.util import assert_equal, assert_raises_rpc_error



class RpcRawTransactionTest(QuendalTestFramework):
    def set_test_params(self):
        self.num_nodes = 1
        self.extra_args = [["-rpcdoccheck=1"]]

    def run_test(self):
        node = self.nodes[0]
        # Regtest secret keys carry the prefix 0xef; 0x01 marks a compressed key.
        wif = wif_of(1)
        script = node.decodescript("21" + GENERATOR_PUBKEY + "ac")
        address = script["segwit"]["address"]
        assert_equal(script["segwit"]["type"], "witness_v0_keyhash")

        hashes = node.generatetoaddress(101, address)
        coinbase_txid = node.getblock(hashes[0])["tx"][0]
        coinbase = node.getrawtransaction(coinbase_txid, 1, hashes[0])
        value = coinbase["vout"][0]["value"]

        self.log("Build, sign and mine a spend of the first coinbase")
        unsigned = node.createrawtransaction([{"txid": coinbase_txid, "vout": 0}], [{address: value - 1}])
        incomplete = node.signrawtransactionwithkey(unsigned, [])
        assert_equal(incomplete["complete"], False)
        signed = node.signrawtransactionwithkey(unsigned, [wif])
        assert_equal(signed["complete"], True)
        decoded = node.decoderawtransaction(signed["hex"])
        assert_equal(len(decoded["vin"][0]["txinwitness"]), 2)
        block = node.generateblock(address, [signed["hex"]])["hash"]

        self.log("Read it back from its block")
        txid = decoded["txid"]
        assert_equal(node.getrawtransaction(txid, 0, block), signed["hex"])
        one = node.getrawtransaction(txid, True, block)
        assert_equal(one["in_active_chain"], True)
        assert_equal(one["confirmations"], 1)
        assert "fee" not in one
        two = node.getrawtransaction(txid, 2, block)
        assert_equal(two["fee"], 1)
        assert_equal(two["vin"][0]["prevout"]["generated"], True)
        assert_raises_rpc_error(-5, "No such mempool transaction", node.getrawtransaction, txid)
        assert_raises_rpc_error(-5, "Block hash not found", node.getrawtransaction, txid, 0, "11" * 32)

        self.log("A message signed with the key verifies against its key-hash address")
        legacy = node.decodescript("76a914" + script["segwit"]["hex"][4:] + "88ac")["address"]
        signature = node.signmessagewithprivkey(wif, "quendal")
        assert_equal(node.verifymessage(legacy, signature, "quendal"), True)
        assert_equal(node.verifymessage(legacy, signature, "quendaL"), False)


if __name__ == "__main__":
    RpcRawTransactionTest().main()
