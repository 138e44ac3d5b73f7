#!/usr/bin/env python3
"""The four indexes after unclean stops, each judged against a node that never stopped.

Node 0 runs every index and is stopped uncleanly; node 1 runs every index and
never stops; node 2 builds the blocks (without indexes) and both others get
them by submitblock only. After each stop node 0 must answer, for every block
of its active chain, what node 1 answered on that chain: block filters and
their headers, UTXO statistics, the block of every transaction and the
confirmed spender of every output; and it must never name a block it does
not know or one off its active chain.

The cases: a fork the node followed and then forgot in a SIGKILL, which comes
back later (over submitblock, as a peer would give it again); and a one-block
reorganisation cut at each write into one index's files in turn, by a
SIGKILL, or by a write that fails once (the node stops with status 1).
"""

import struct

from test_framework.authproxy import JSONRPCException
from test_framework.test_framework import QuendalTestFramework
from test_framework.util import OP_TRUE_ADDRESS, OP_TRUE_P2WSH, assert_equal, pay_from_op_true, segwit_address
from test_framework.write_fault import WriteFault

INDEXES = ["-txindex", "-blockfilterindex", "-coinstatsindex", "-txospenderindex"]
INDEX_DIRS = {
    "txindex": "/indexes/txindex/",
    "basic block filter index": "/indexes/blockfilter/",
    "coinstatsindex": "/indexes/coinstatsindex/",
    "txospenderindex": "/indexes/txospenderindex/",
}
COIN = 100_000_000
FEE = 10_000
FAN_OUT = 150


class IndexUncleanStopsTest(QuendalTestFramework):
    """cuts: (how, by which call) the table cuts the rewinds: a SIGKILL
    ("kill") or a write that fails once ("once"); a reorganisation to a
    longer fork ("submitblock") or the tip invalidated and reconsidered
    ("reconsiderblock"), which takes the tip off and puts it back."""
    cuts = (("kill", "submitblock"), ("kill", "reconsiderblock"))
    fork_case = True

    def set_test_params(self):
        self.num_nodes = 3

    def setup_nodes(self):
        self.add_nodes(3, [INDEXES, INDEXES, []])
        self.fault = WriteFault(self.build_dir, self.tmpdir)
        self.subject, self.reference, self.builder = self.nodes
        self.subject.start_and_wait(env=self.fault.env())
        self.reference.start_and_wait()
        self.builder.start_and_wait()

    # Blocks and coins

    def mine(self, txs=(), salt=0):
        """The hash of a block on the builder's tip holding txs (hex)."""
        address = OP_TRUE_ADDRESS if salt == 0 else segwit_address("qdrt", 0, salt.to_bytes(20, "little"))
        return self.builder.generateblock(address, list(txs))["hash"]

    def spend(self, coin, fee=FEE):
        """A transaction paying coin (txid, vout, value) to one OP_TRUE output."""
        txid, vout, value = coin
        return pay_from_op_true(txid, [(OP_TRUE_P2WSH, value - fee)], vout)

    def track(self, blocks):
        """Remembers the transactions and spent outputs of the builder's blocks."""
        for block in blocks:
            for tx in self.builder.getblock(block, 2)["tx"]:
                self.txids.add(tx["txid"])
                for vin in tx["vin"]:
                    if "txid" in vin:
                        self.outpoints.add((vin["txid"], vin["vout"]))

    def deliver(self, node, blocks):
        for block in blocks:
            node.submitblock(self.builder.getblock(block, 0))

    def deliver_both(self, blocks):
        """The blocks to nodes 0 and 1, and their tracking; both then sync at the last."""
        self.track(blocks)
        for node in (self.subject, self.reference):
            self.deliver(node, blocks)
            self.wait_synced(node, blocks[-1])

    # Judging

    def wait_synced(self, node, tip_hash):
        height = node.getblockheader(tip_hash)["height"]
        expected = {name: {"synced": True, "best_block_height": height} for name in INDEX_DIRS}
        self.wait_until(lambda: node.getbestblockhash() == tip_hash and node.getindexinfo() == expected,
                        what=f"node{node.index} and its indexes at {height}")
        node.syncwithvalidationinterfacequeue()

    def answers(self, node):
        """What node's indexes answer over its active chain and the tracked queries."""
        tip = node.getblockcount()
        chain = [node.getblockhash(h) for h in range(tip + 1)]
        result = {"tip": chain[-1], "blocks": {}, "txs": {}, "spends": {}}
        for height in range(self.first_compared, tip + 1):
            block = chain[height]
            result["blocks"][block] = (node.getblockfilter(block),
                                       node.gettxoutsetinfo("muhash", height)["muhash"])
        for txid in sorted(self.txids):
            try:
                result["txs"][txid] = node.getrawtransaction(txid, 1).get("blockhash")
            except JSONRPCException as e:
                assert_equal(e.error["code"], -5)
                result["txs"][txid] = None
        for txid, vout in sorted(self.outpoints):
            [answer] = node.gettxspendingprevout([{"txid": txid, "vout": vout}])
            # Only a confirmed spender comes from the index; the pools may differ.
            result["spends"][(txid, vout)] = (answer["spendingtxid"], answer["blockhash"]) if "blockhash" in answer \
                else None
        return result

    def judge(self, what, expected):
        """Node 0 against answers of node 1 over the same active chain."""
        node = self.subject
        self.wait_synced(node, expected["tip"])
        got = self.answers(node)

        def on_chain(block):
            # The node must know every block it names.
            return block in expected["blocks"] or node.getblockheader(block)["confirmations"] > 0
        for block, answer in expected["blocks"].items():
            if got["blocks"][block] != answer:
                raise AssertionError(f"{what}: block {block}: {got['blocks'][block]} instead of {answer}")
        for txid, block in expected["txs"].items():
            if block is not None and on_chain(block) and got["txs"][txid] != block:
                raise AssertionError(f"{what}: transaction {txid} in {got['txs'][txid]} instead of {block}")
        for txid, block in got["txs"].items():
            if block is not None:
                node.getblockheader(block)
        for outpoint, answer in expected["spends"].items():
            if got["spends"][outpoint] != answer:
                raise AssertionError(f"{what}: output {outpoint}: spender {got['spends'][outpoint]} instead of {answer}")
        for outpoint, answer in got["spends"].items():
            if answer is not None and not on_chain(answer[1]):
                raise AssertionError(f"{what}: output {outpoint}: spender in {answer[1]}, off the active chain")

    def commit_subject(self):
        """Makes node 0 write its chain state, and with it every index's position."""
        self.subject.gettxoutsetinfo(hash_type="none", use_index=False)
        self.subject.syncwithvalidationinterfacequeue()

    # The test

    def run_test(self):
        self.txids, self.outpoints = set(), set()
        self.first_compared = 100
        self.builder.generatetoaddress(105, OP_TRUE_ADDRESS)
        coinbases = [self.builder.getblock(self.builder.getblockhash(h))["tx"][0] for h in range(1, 6)]
        self.coins = [(txid, 0, 50 * COIN) for txid in coinbases]
        # Outputs for the reorganisations to spend, one each, in a block that never moves.
        part = (50 * COIN - FEE) // FAN_OUT
        fan = pay_from_op_true(coinbases[0], [(OP_TRUE_P2WSH, part)] * FAN_OUT)
        fan_txid = self.builder.decoderawtransaction(fan)["txid"]
        self.mine([fan])
        self.fan = [(fan_txid, n, part) for n in range(FAN_OUT)]
        blocks = [self.builder.getblockhash(h) for h in range(1, self.builder.getblockcount() + 1)]
        self.deliver_both(blocks)
        self.salt = 1
        if self.fork_case:
            self.forgotten_fork()
        # A tip with a spend for the first cut to replace.
        block = self.mine([self.spend(self.fan.pop())])
        self.deliver_both([block])
        for mode, call in self.cuts:
            cut = self.cut_reorganisation if call == "submitblock" else self.cut_reconsider
            for name, text in INDEX_DIRS.items():
                k = 1
                while cut(mode, name, text, k):
                    k += 1
                assert k > 2, f"{mode} {call} {name}: the rewind wrote {k - 1} times into its files"
                self.log(f"{mode} {call} {name}: cut at each of {k - 1} writes")
        if self.fork_case:
            self.invalidated_blocks()

    def invalidated_blocks(self):
        """Blocks the node invalidated, before any new block: their spends are
        not confirmed. Locked until their block's height, the spends of all
        but the first block stay out of the pool."""
        self.log("invalidateblock of three blocks with spends")
        node = self.subject
        tip = node.getbestblockhash()
        self.first_compared = node.getblockcount() - 3
        self.txids, self.outpoints = set(), set()
        height = node.getblockcount()
        blocks = [self.mine([self.spend(self.fan.pop())[:-8] + struct.pack("<I", height + i).hex()])
                  for i in range(3)]
        self.track(blocks)
        self.deliver(node, blocks)
        self.wait_synced(node, blocks[-1])
        node.invalidateblock(blocks[0])
        assert_equal(node.getbestblockhash(), tip)
        assert_equal(len(node.getrawmempool()), 1)
        for outpoint, answer in self.answers(node)["spends"].items():
            if answer is not None and node.getblockheader(answer[1])["confirmations"] < 1:
                raise AssertionError(f"output {outpoint}: spender in {answer[1]}, off the active chain")
        node.reconsiderblock(blocks[0])
        self.wait_synced(node, blocks[-1])

    def forgotten_fork(self):
        """A fork that replaces three payments' block, forgotten in a SIGKILL."""
        self.log("a fork the node followed and forgot in a SIGKILL")
        payments = [self.spend(coin) for coin in self.coins[1:4]]
        base = self.builder.getbestblockhash()
        branch_a = [self.mine(payments + [self.spend(self.coins[4])])] + [self.mine() for _ in range(2)]
        self.deliver_both(branch_a)
        # Written by a clean restart.
        self.subject.stop()
        self.subject.start_and_wait(env=self.fault.env())
        on_a = self.answers(self.reference)

        # The same payments again, the fifth coin spent by another transaction, and a coin A left unspent.
        self.builder.invalidateblock(branch_a[0])
        assert_equal(self.builder.getbestblockhash(), base)
        other = [self.spend(self.coins[4], fee=2 * FEE), self.spend(self.fan[-1])]
        self.fan.pop()
        branch_b = [self.mine(payments + other)] + [self.mine() for _ in range(3)]
        self.deliver_both(branch_b)
        self.subject.kill()
        self.subject.start_and_wait(env=self.fault.env())
        assert_equal(self.subject.getbestblockhash(), branch_a[-1])
        self.judge("after the SIGKILL, back on the first branch", on_a)

        # The fork again, as a peer would give it.
        self.deliver(self.subject, branch_b)
        self.judge("the forgotten fork back", self.answers(self.reference))
        self.subject.stop()
        self.subject.start_and_wait(env=self.fault.env())
        self.judge("the fork back, after a clean restart", self.answers(self.reference))

    def cut_reorganisation(self, mode, name, text, k):
        """A one-block reorganisation cut at its k-th write into text; False when it made fewer."""
        self.commit_subject()
        tip = self.builder.getbestblockhash()
        # Only the blocks about the fork point are asked about: nothing below moves.
        header = self.builder.getblockheader(tip)
        self.first_compared = header["height"] - 1
        self.txids, self.outpoints = set(), set()
        self.track([header["previousblockhash"], tip])
        before = self.answers(self.reference)
        assert_equal(tip, before["tip"])
        # The replacement mines the replaced tip's transactions again and
        # spends more, so that every index has entries to take back or overwrite.
        again = [tx["hex"] for tx in self.builder.getblock(tip, 2)["tx"][1:]]
        self.builder.invalidateblock(tip)
        self.salt += 1
        fork = [self.mine(again + [self.spend(self.fan.pop())], salt=self.salt),
                self.mine([self.spend(self.fan.pop())], salt=self.salt)]
        self.track(fork)
        what = f"{mode} at write {k} into the {name}"
        self.fault.arm(mode, k, text)
        try:
            self.deliver(self.subject, fork)
        except (JSONRPCException, OSError):
            pass  # the node may stop before it answers
        self.wait_until(lambda: not self.subject.running or self.indexes_at(fork[-1]), what=f"{what}: an end")
        cut = not self.subject.running or self.fault.count() >= k
        self.fault.disarm()
        if cut:
            self.subject.wait_until_stopped(expected_status=-9 if mode == "kill" else 1, expected_stderr=None)
            self.subject.start_and_wait(env=self.fault.env())
            # A SIGKILL forgets the fork, which was not written; the stop
            # after a failed write may have written it.
            back = self.subject.getbestblockhash()
            if back == tip:
                self.judge(f"{what}, restarted", before)
                self.deliver(self.subject, fork)
            else:
                assert mode == "once" and back == fork[-1], f"{what}: back at {back}"
        self.deliver(self.reference, fork)
        self.judge(f"{what}, then the fork", self.answers(self.reference))
        return cut

    def cut_reconsider(self, mode, name, text, k):
        """reconsiderblock of the invalidated tip cut at its k-th write into text; False when it made fewer."""
        node = self.subject
        tip = node.getbestblockhash()
        header = node.getblockheader(tip)
        self.first_compared = header["height"] - 1
        self.txids, self.outpoints = set(), set()
        self.track([header["previousblockhash"], tip])
        before = self.answers(self.reference)
        node.invalidateblock(tip)
        self.commit_subject()
        what = f"{mode} at write {k} of reconsiderblock into the {name}"
        self.fault.arm(mode, k, text)
        try:
            node.reconsiderblock(tip)
            # The indexes' height does not tell: it stayed at the tip's.
            node.syncwithvalidationinterfacequeue()
        except (JSONRPCException, OSError):
            pass
        self.wait_until(lambda: not node.running or self.indexes_at(tip), what=f"{what}: an end")
        cut = not node.running or self.fault.count() >= k
        self.fault.disarm()
        if cut:
            node.wait_until_stopped(expected_status=-9 if mode == "kill" else 1, expected_stderr=None)
            node.start_and_wait(env=self.fault.env())
            if node.getbestblockhash() != tip:
                node.reconsiderblock(tip)
        self.judge(what, before)
        return cut

    def indexes_at(self, tip_hash):
        try:
            return all(i["best_block_height"] == self.subject.getblockheader(tip_hash)["height"]
                       for i in self.subject.getindexinfo().values())
        except (JSONRPCException, OSError):
            return False


if __name__ == "__main__":
    IndexUncleanStopsTest().main()
