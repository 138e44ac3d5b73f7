#!/usr/bin/env python3
"""The spender index after a forgotten branch's block file was cut.

A branch F is connected and indexed, then the node is killed before its block
index is written, so that F is forgotten at the restart. A branch G from the
same block takes F's place in the block file, and its second block does not
fit: the file is finished and cut to its used size, before F's spends. The
lookups of an output F spent and G left unspent, and of one G spends in its
next file, answer the active chain's spender or none, also after a clean
restart.
"""

import os

from test_framework.test_framework import QuendalTestFramework
from test_framework.util import OP_TRUE_ADDRESS, OP_TRUE_P2WSH, assert_equal, pay_from_op_true

COIN = 100_000_000
FEE = 10_000


def padding(size):
    """An OP_RETURN output script of about size bytes."""
    return b"\x6a\x4d" + size.to_bytes(2, "little") + b"\x00" * size


class IndexSpenderCutFileTest(QuendalTestFramework):
    def set_test_params(self):
        self.num_nodes = 2

    def setup_nodes(self):
        self.add_nodes(2, [["-txospenderindex", "-fastprune"], []])
        self.subject, self.builder = self.nodes
        self.subject.start_and_wait()
        self.builder.start_and_wait()

    def mine(self, txs=()):
        return self.builder.generateblock(OP_TRUE_ADDRESS, list(txs))["hash"]

    def deliver(self, blocks):
        for block in blocks:
            self.subject.submitblock(self.builder.getblock(block, 0))
        self.subject.syncwithvalidationinterfacequeue()

    def spend(self, txid, outputs):
        return pay_from_op_true(txid, outputs)

    def run_test(self):
        self.builder.generatetoaddress(110, OP_TRUE_ADDRESS)
        coins = [self.builder.getblock(self.builder.getblockhash(h))["tx"][0] for h in range(1, 6)]
        self.deliver([self.builder.getblockhash(h) for h in range(1, 111)])
        # The block index written, with the file's use so far.
        self.subject.stop()
        self.subject.start_and_wait()
        base = self.builder.getbestblockhash()
        blocks_dir = os.path.join(self.subject.chaindir, "blocks")

        self.log("branch F: filler, then the spends of two outputs, forgotten in a SIGKILL")
        value = 50 * COIN - FEE
        filler = self.spend(coins[2], [(padding(9000), 0), (padding(9000), 0), (OP_TRUE_P2WSH, value)])
        branch_f = [self.mine([filler]), self.mine([self.spend(coins[0], [(OP_TRUE_P2WSH, value)]),
                                                    self.spend(coins[1], [(OP_TRUE_P2WSH, value)])])]
        self.deliver(branch_f)
        assert_equal(self.subject.getbestblockhash(), branch_f[-1])
        assert "spendingtxid" in self.subject.gettxspendingprevout([{"txid": coins[0], "vout": 0}])[0]
        self.subject.kill()
        self.subject.start_and_wait()
        assert_equal(self.subject.getbestblockhash(), base)

        self.log("branch G in F's place; its second block starts a new file and the first is cut")
        self.builder.invalidateblock(branch_f[0])
        assert_equal(self.builder.getbestblockhash(), base)
        g_spend = self.spend(coins[1], [(OP_TRUE_P2WSH, value - FEE)])
        big = self.spend(coins[3], [(padding(9000), 0)] * 4 + [(OP_TRUE_P2WSH, value)])
        branch_g = [self.mine(), self.mine([big, g_spend])]
        self.deliver(branch_g[:1])
        assert not os.path.exists(os.path.join(blocks_dir, "blk00001.dat"))
        self.deliver(branch_g[1:])
        assert_equal(self.subject.getbestblockhash(), branch_g[-1])
        assert os.path.exists(os.path.join(blocks_dir, "blk00001.dat"))
        g_spend_txid = self.builder.decoderawtransaction(g_spend)["txid"]

        unspent = {"txid": coins[0], "vout": 0}
        spent = {"txid": coins[1], "vout": 0}
        for when in ("after the cut", "after a clean restart"):
            self.log(f"lookups {when}")
            assert self.subject.gettxout(coins[0], 0) is not None
            assert_equal(self.subject.gettxspendingprevout([unspent]), [unspent])
            assert_equal(self.subject.gettxspendingprevout([spent]), [dict(spent, spendingtxid=g_spend_txid, blockhash=branch_g[-1])])
            self.subject.stop()
            self.subject.start_and_wait()


if __name__ == "__main__":
    IndexSpenderCutFileTest().main()
