#!/usr/bin/env python3
"""invalidateblock, reconsiderblock and a forced flush, cut by SIGKILL or
failing with a full disk at each of their writes, leave a chain the next
start can use.

Every write of the call into the block index and into the coins database is
cut in turn: the kill lands just before it; the failed write is the only one
that fails, as on a disk full for a moment. The coins database writes in small
batches here, so that writes in the middle of the coins are cut too. After
each cut the node starts twice, and each time the tip carries no failure mark,
the UTXO set belongs to the tip (its amount is the sum of the subsidies, and
a block on the tip is accepted, and the indexes follow it), and either the invalidation's marks stand
with the chain at the parent of the invalidated block, or no mark does. A
failed write makes the call answer an error and stops the node at once with
status 1; so does a forced flush that cannot start, as when the blocks
directory is gone, and the command reads nothing after it."""

import http.client
import os
import time

from test_framework.authproxy import JSONRPCException
from test_framework.test_framework import QuendalTestFramework
from test_framework.util import OP_TRUE_ADDRESS, OP_TRUE_P2WSH, assert_equal, assert_raises_rpc_error, pay_from_op_true
from test_framework.write_fault import WriteFault

TEXTS = ("regtest/blocks/", "regtest/chainstate/")
# Outputs of each splitting transaction: enough coins for several batches.
SPLIT = 16
FEE = 10_000


def subsidy_sum(height):
    """The amount of the UTXO set at height: every subsidy, fees go back to the miners."""
    return sum(50 * 100_000_000 >> (h // 150) for h in range(1, height + 1))


class ChainWriteCutsTest(QuendalTestFramework):
    def set_test_params(self):
        self.num_nodes = 1
        self.extra_args = [["-dbbatchsize=600", "-txindex", "-coinstatsindex"]]

    def run_test(self):
        node = self.nodes[0]
        self.fault = WriteFault(self.build_dir, node.datadir)
        node.generatetoaddress(101, OP_TRUE_ADDRESS)
        self.coins = []
        block = node.getblock(node.getblockhash(1))
        self.split(node, block["tx"][0], 0, 50 * 100_000_000)
        # The block the calls invalidate holds a split, so that taking it off touches many coins.
        self.target = node.getbestblockhash()
        node.generatetoaddress(3, OP_TRUE_ADDRESS)
        node.stop()
        node.start_and_wait(env=self.fault.env())
        self.swept = []
        for call in ("invalidateblock", "reconsiderblock", "flush"):
            for text in TEXTS:
                for mode in ("kill", "once"):
                    k = 1
                    while self.cut(node, call, text, mode, k):
                        k += 1
                    self.swept.append(f"{call} {mode} {text}: {k - 1}")
        self.log("swept: " + "; ".join(self.swept))
        # Every call wrote into both databases, more than once into the coins.
        for line in self.swept:
            assert not line.endswith(": 0"), line
        self.blocks_directory_gone(node)

    def blocks_directory_gone(self, node):
        blocks = os.path.join(node.chaindir, "blocks")
        for hash_type in ("hash_serialized_3", "muhash", "none"):
            self.log(f"gettxoutsetinfo {hash_type} whose flush fails, the blocks directory gone: an error, no abort")
            node.generatetoaddress(1, OP_TRUE_ADDRESS)
            # The indexes have read the new block before its directory goes.
            height = node.getblockcount()
            self.wait_until(lambda: all(i["best_block_height"] == height for i in node.getindexinfo().values()),
                            what="the indexes to follow")
            os.rename(blocks, blocks + ".away")
            assert_raises_rpc_error(-20, "", node.gettxoutsetinfo, hash_type)
            node.wait_until_stopped(expected_status=1, expected_stderr=None)
            os.rename(blocks + ".away", blocks)
            node.start_and_wait()
            self.assert_usable(node)

    def split(self, node, txid, vout, value):
        """Mines a block with a transaction that pays the coin into SPLIT outputs."""
        part = (value - FEE) // SPLIT
        tx = pay_from_op_true(txid, [(OP_TRUE_P2WSH, part)] * SPLIT, vout)
        split_txid = node.sendrawtransaction(tx)
        node.generatetoaddress(1, OP_TRUE_ADDRESS)
        self.coins += [(split_txid, n, part) for n in range(SPLIT)]

    def prepare(self, node, call):
        if call == "reconsiderblock":
            node.invalidateblock(self.target)
        elif call == "flush":
            # Blocks received since the last write, with many new coins; a
            # cut may have taken the blocks of some coins away again.
            while node.gettxout(*self.coins[0][:2]) is None:
                self.coins.pop(0)
            self.split(node, *self.coins.pop(0))

    def call(self, node, call):
        if call == "flush":
            info = node.gettxoutsetinfo()
            # An answer is never the state of an earlier write.
            assert_equal(info["bestblock"], node.getbestblockhash())
        else:
            getattr(node, call)(self.target)

    def cut(self, node, call, text, mode, k):
        """Cuts the call at its k-th write to text; False when it makes fewer."""
        self.prepare(node, call)
        self.fault.arm(mode, k, text)
        error = None
        try:
            self.call(node, call)
        except JSONRPCException as e:
            error = e
        except (ConnectionError, http.client.HTTPException) as e:
            error = e
        answered = time.monotonic()
        if error is None:
            self.fault.disarm()
            assert self.fault.count() < k, (self.fault.count(), k)
            self.settle_after_call(node, call)
            return False
        self.log(f"{call} cut by {mode} at write {k} to {text}: {error!r}")
        if mode == "kill":
            node.wait_until_stopped(expected_status=-9)
        else:
            assert isinstance(error, JSONRPCException), error
            assert_equal(error.error["code"], -20)
            node.wait_until_stopped(expected_status=1, expected_stderr=None)
            # The failed write stops the node at once.
            assert time.monotonic() - answered < 10
        self.fault.disarm()
        for restart in range(2):
            node.start_and_wait(env=self.fault.env())
            self.assert_usable(node)
            if restart == 0:
                node.stop()
        self.restore(node)
        return True

    def settle_after_call(self, node, call):
        if call == "invalidateblock":
            node.reconsiderblock(self.target)

    def restore(self, node):
        """Back to the whole chain with no mark, for the next cut."""
        if self.marked(node, self.target):
            node.reconsiderblock(self.target)
        tips = node.getchaintips()
        best = max(tips, key=lambda t: t["height"])
        self.wait_until(lambda: node.getblockcount() >= best["height"], what="the chain to come back")

    def marked(self, node, blockhash):
        return node.submitblock(node.getblock(blockhash, 0)) == "duplicate-invalid"

    def assert_usable(self, node):
        target_height = node.getblockheader(self.target)["height"]

        def settled():
            tips = node.getchaintips()
            active = next(t for t in tips if t["status"] == "active")
            return not any(t["status"] == "valid-fork" and t["height"] > active["height"] for t in tips)
        # The start moves the chain to the best valid tip before the checks.
        self.wait_until(settled, what="the chain to settle")
        tip = node.getbestblockhash()
        height = node.getblockcount()
        assert not self.marked(node, tip), f"the active tip {tip} carries a failure mark"
        invalid = [t for t in node.getchaintips() if t["status"] == "invalid"]
        if self.marked(node, self.target):
            # The marks, and the chain below the invalidated block.
            assert_equal(node.getblockhash(target_height - 1), node.getblockheader(self.target)["previousblockhash"])
            assert height < target_height or node.getblockhash(target_height) != self.target
            assert invalid, "the invalidated block's descendants lost their marks"
        else:
            assert not invalid, invalid
            assert_equal(node.getblockhash(target_height), self.target)
        # Counted from the coins themselves, not from the index.
        info = node.gettxoutsetinfo("hash_serialized_3")
        assert_equal(info["bestblock"], tip)
        assert_equal(int(info["total_amount"] * 100_000_000), subsidy_sum(height))
        if invalid:
            # A block on the tip passes the full check; not submitted, so
            # that no branch outgrows the one the calls work on.
            node.generateblock(OP_TRUE_ADDRESS, [], False)
        else:
            mined = node.generatetoaddress(1, OP_TRUE_ADDRESS)[0]
            assert_equal(node.getbestblockhash(), mined)
            self.wait_until(lambda: all(i["synced"] and i["best_block_height"] == height + 1
                                        for i in node.getindexinfo().values()), what="the indexes to follow")


if __name__ == "__main__":
    ChainWriteCutsTest().main()
