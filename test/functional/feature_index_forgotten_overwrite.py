#!/usr/bin/env python3
"""The spender and transaction indexes after a forgotten block was overwritten.

A block F of twenty spends is connected and indexed, then the node is killed
before its block index is written, so that F is forgotten at the restart. A
block G holding only its coinbase is written where F began, and a block H,
spending one of the outputs F spent, right after it: the bytes of F's last
transactions still lie beyond H's end. The lookups of an output F alone spent
and of the one H spends, and of F's transactions, answer the active chain:
none, H's spender, and "not found", through RPC and REST, also after a clean
restart.
"""

import http.client
import json

from test_framework.test_framework import QuendalTestFramework
from test_framework.util import OP_TRUE_ADDRESS, OP_TRUE_P2WSH, assert_equal, assert_raises_rpc_error, pay_from_op_true

COIN = 100_000_000
FEE = 10_000
SPENDS = 20


class IndexForgottenOverwriteTest(QuendalTestFramework):
    def set_test_params(self):
        self.num_nodes = 2

    def setup_nodes(self):
        self.add_nodes(2, [["-txospenderindex", "-txindex", "-rest"], []])
        self.subject, self.builder = self.nodes
        self.subject.start_and_wait()
        self.builder.start_and_wait()

    def mine(self, txs=()):
        return self.builder.generateblock(OP_TRUE_ADDRESS, list(txs))["hash"]

    def deliver(self, blocks):
        for block in blocks:
            self.subject.submitblock(self.builder.getblock(block, 0))
        self.subject.syncwithvalidationinterfacequeue()

    def rest_tx(self, txid):
        conn = http.client.HTTPConnection("127.0.0.1", self.subject.rpc_port, timeout=30)
        conn.request("GET", f"/rest/tx/{txid}.json")
        reply = conn.getresponse()
        body = reply.read()
        conn.close()
        return reply.status, body

    def run_test(self):
        self.builder.generatetoaddress(101, OP_TRUE_ADDRESS)
        coin = self.builder.getblock(self.builder.getblockhash(1))["tx"][0]
        value = (50 * COIN - FEE) // SPENDS
        fan_out = pay_from_op_true(coin, [(OP_TRUE_P2WSH, value)] * SPENDS)
        fan_out_txid = self.builder.decoderawtransaction(fan_out)["txid"]
        self.mine([fan_out])
        self.deliver([self.builder.getblockhash(h) for h in range(1, 103)])
        # The block index written, with the file's use so far.
        self.subject.stop()
        self.subject.start_and_wait()
        base = self.builder.getbestblockhash()

        self.log("block F spends every output of the fan-out, and is forgotten in a SIGKILL")
        f_spends = [pay_from_op_true(fan_out_txid, [(OP_TRUE_P2WSH, value - FEE)], vout=n) for n in range(SPENDS)]
        block_f = self.mine(f_spends)
        f_txids = self.builder.getblock(block_f)["tx"][1:]
        self.deliver([block_f])
        assert_equal(self.subject.getbestblockhash(), block_f)
        self.subject.kill()
        self.subject.start_and_wait()
        assert_equal(self.subject.getbestblockhash(), base)

        self.log("G, a coinbase alone, in F's place, and H spending one of F's outputs after it")
        self.builder.invalidateblock(block_f)
        unspent = {"txid": fan_out_txid, "vout": SPENDS - 2}
        spent = {"txid": fan_out_txid, "vout": SPENDS - 1}
        h_spend = pay_from_op_true(fan_out_txid, [(OP_TRUE_P2WSH, value - 2 * FEE)], vout=spent["vout"])
        blocks = [self.mine(), self.mine([h_spend])]
        self.deliver(blocks)
        assert_equal(self.subject.getbestblockhash(), blocks[-1])
        h_txid = self.builder.decoderawtransaction(h_spend)["txid"]

        for when in ("after the overwrite", "after a clean restart"):
            self.log(f"lookups {when}")
            assert self.subject.gettxout(unspent["txid"], unspent["vout"]) is not None
            assert_equal(self.subject.gettxspendingprevout([unspent]), [unspent])
            assert_equal(self.subject.gettxspendingprevout([spent]),
                         [dict(spent, spendingtxid=h_txid, blockhash=blocks[-1])])
            for txid in (f_txids[-2], f_txids[-1]):
                assert_raises_rpc_error(-5, "No such mempool or blockchain transaction",
                                        self.subject.getrawtransaction, txid, 1)
                assert_equal(self.rest_tx(txid)[0], 404)
            status, body = self.rest_tx(h_txid)
            assert_equal(status, 200)
            assert_equal(json.loads(body)["blockhash"], blocks[-1])
            assert_equal(self.subject.getrawtransaction(h_txid, 1)["blockhash"], blocks[-1])
            self.subject.stop()
            self.subject.start_and_wait()


if __name__ == "__main__":
    IndexForgottenOverwriteTest().main()
