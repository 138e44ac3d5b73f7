#!/usr/bin/env python3
"""A transaction only in a block the chain left, through the transaction index.

T spends a coinbase and is mined in block X; X is invalidated and a block
with a conflicting spend of the same coin, and one more, are mined, so that T
is in no pool and in no block of the active chain. The transaction index still
finds it in X: getrawtransaction without a block hash answers X's hash with no
confirmations, REST /rest/tx answers it, and gettxoutproof builds the proof for
X, which verifytxoutproof refuses as not in the chain. The same after a
restart.
"""

import http.client
import json

from test_framework.test_framework import QuendalTestFramework
from test_framework.util import OP_TRUE_ADDRESS, OP_TRUE_P2WSH, assert_equal, assert_raises_rpc_error, pay_from_op_true

COIN = 100_000_000
FEE = 10_000


class IndexDisconnectedTxTest(QuendalTestFramework):
    def set_test_params(self):
        self.num_nodes = 1

    def setup_nodes(self):
        self.add_nodes(1, [["-txindex", "-rest"]])
        self.node = self.nodes[0]
        self.node.start_and_wait()

    def rest_tx(self, txid):
        conn = http.client.HTTPConnection("127.0.0.1", self.node.rpc_port, timeout=30)
        conn.request("GET", f"/rest/tx/{txid}.json")
        reply = conn.getresponse()
        body = reply.read()
        conn.close()
        return reply.status, body

    def run_test(self):
        node = self.node
        node.generatetoaddress(101, OP_TRUE_ADDRESS)
        coin = node.getblock(node.getblockhash(1))["tx"][0]
        spend = pay_from_op_true(coin, [(OP_TRUE_P2WSH, 50 * COIN - FEE)])
        txid = node.decoderawtransaction(spend)["txid"]
        block_x = node.generateblock(OP_TRUE_ADDRESS, [spend])["hash"]

        self.log("X is invalidated and a conflicting spend of the same coin is mined")
        node.invalidateblock(block_x)
        conflict = pay_from_op_true(coin, [(OP_TRUE_P2WSH, 50 * COIN - 2 * FEE)])
        conflict_txid = node.decoderawtransaction(conflict)["txid"]
        conflict_block = node.generateblock(OP_TRUE_ADDRESS, [conflict])["hash"]
        node.generatetoaddress(1, OP_TRUE_ADDRESS)
        assert txid not in node.getrawmempool()
        node.syncwithvalidationinterfacequeue()

        for when in ("after the reorganisation", "after a restart"):
            self.log(f"T is found in X {when}")
            found = node.getrawtransaction(txid, 1)
            assert_equal((found["txid"], found["blockhash"], found["confirmations"]), (txid, block_x, 0))
            assert "in_active_chain" not in found and "blocktime" not in found
            assert_equal(node.getrawtransaction(txid, 1, block_x)["in_active_chain"], False)
            assert_equal(node.getrawtransaction(txid, 0), spend)
            status, body = self.rest_tx(txid)
            assert_equal(status, 200)
            assert_equal(json.loads(body)["blockhash"], block_x)
            proof = node.gettxoutproof([txid])
            assert_equal(proof, node.gettxoutproof([txid], block_x))
            assert_raises_rpc_error(-5, "Block not found in chain", node.verifytxoutproof, proof)
            # The conflicting spend answers from the active chain.
            assert_equal(node.getrawtransaction(conflict_txid, 1)["blockhash"], conflict_block)
            assert_equal(node.verifytxoutproof(node.gettxoutproof([conflict_txid])), [conflict_txid])
            node.stop()
            node.start_and_wait()


if __name__ == "__main__":
    IndexDisconnectedTxTest().main()
