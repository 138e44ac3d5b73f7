#!/usr/bin/env python3
"""Calls that change the chain state hold against a shutdown and a crash.

invalidateblock cut short by SIGTERM or stop answers with an error and leaves
the block in the chain, also after the restart; once it answered, and once
reconsiderblock answered, a SIGKILL keeps what they did. dumptxoutset with a
rollback, killed while the chain is rolled back or while it is restored,
leaves the chain whole at the next start. verifychain cut by a shutdown says
so in the log. A chain-state write in the middle of invalidateblock or of a
rollback dump, then a cut, leaves no failure mark on disk, and a rollback
dump keeps the block the user invalidated. Calls that change the marks, on
two connections at once, run one after the other. A loaded wallet makes each
disconnection slow enough for the signal to land in the middle; a pruned node
that cannot take its blocks off puts them back."""

import os
import signal

from test_framework.authproxy import JSONRPCException
from test_framework.test_framework import QuendalTestFramework
from test_framework.util import OP_TRUE_ADDRESS, assert_equal, assert_raises_rpc_error

BLOCKS = 300
# Far enough down that taking the blocks off takes a while with the wallet.
TARGET_HEIGHT = 50


def tips(node):
    return sorted((t["height"], t["status"]) for t in node.getchaintips())


class ChainCallsCrashTest(QuendalTestFramework):
    def set_test_params(self):
        self.num_nodes = 2
        self.extra_args = [[], ["-prune=1", "-fastprune"]]

    def log_end(self, node):
        return len(node.debug_log_bytes())

    def run_test(self):
        node = self.nodes[0]
        node.createwallet("m")
        address = node.wallet_rpc("m").getnewaddress()
        self.hashes = node.generatetoaddress(BLOCKS, address)
        self.cuts = []
        self.tip = self.hashes[-1]
        node.extra_args.append("-wallet=m")
        node.stop()
        node.start_and_wait()

        self.invalidate_cut_short(node)
        self.finished_calls_survive_kill(node)
        self.rollback_dump_killed(node)
        self.cut_after_write(node)
        self.rollback_keeps_user_mark_killed(node)
        self.mark_calls_at_once(node)
        self.verifychain_cut_short(node)
        self.failed_disconnection(self.nodes[1])

    def wait_for_tip(self, node, tip):
        self.wait_until(lambda: node.getbestblockhash() == tip, what="the chain to come back to its tip")

    def invalidate_cut_short(self, node):
        target = self.hashes[TARGET_HEIGHT - 1]
        for how in ("SIGTERM", "stop"):
            self.log(f"invalidateblock cut short by {how}: an error, and the block stays in the chain")
            start = self.log_end(node)
            call = node.call_in_background("invalidateblock", target)
            # Some blocks are off the chain, most are still on it.
            node.wait_for_log(f"height={BLOCKS - 10} ", start=start)
            if how == "SIGTERM":
                node.stop_by_signal(signal.SIGTERM)
            else:
                node.stop()
            call.join()
            node.start_and_wait()
            if call.error is None:
                # Only a signal that came too late lets it finish: then all of it holds.
                self.log("the invalidation ended before the shutdown")
                assert_equal(node.getblockcount(), TARGET_HEIGHT - 1)
                assert_equal(tips(node), [(TARGET_HEIGHT - 1, "active"), (BLOCKS, "invalid")])
                node.reconsiderblock(target)
            elif isinstance(call.error, JSONRPCException):
                assert_equal(call.error.error["code"], -9)
            self.wait_for_tip(node, self.tip)
            assert_equal(tips(node), [(BLOCKS, "active")])
            assert_equal(node.getblockheader(target)["confirmations"], BLOCKS - TARGET_HEIGHT + 1)

    def finished_calls_survive_kill(self, node):
        self.log("A finished invalidateblock, then a finished reconsiderblock, survive a SIGKILL")
        target = self.hashes[BLOCKS - 11]
        node.invalidateblock(target)
        assert_equal(node.getblockcount(), BLOCKS - 11)
        node.kill()
        node.start_and_wait()
        assert_equal(node.getblockcount(), BLOCKS - 11)
        assert_equal(tips(node), [(BLOCKS - 11, "active"), (BLOCKS, "invalid")])
        node.reconsiderblock(target)
        assert_equal(node.getbestblockhash(), self.tip)
        node.kill()
        node.start_and_wait()
        assert_equal(node.getbestblockhash(), self.tip)
        assert_equal(tips(node), [(BLOCKS, "active")])

    def rollback_dump_killed(self, node):
        # While the chain is taken down, and while it is put back after the file is written.
        for moment, texts in (("rolling back", [f"height={BLOCKS - 10} "]),
                              ("restoring", ["writing UTXO snapshot at height", f"height={TARGET_HEIGHT + 10} "])):
            self.log(f"dumptxoutset with a rollback killed while {moment}: the next start undoes the rollback")
            path = f"utxo-{moment.replace(' ', '-')}.dat"
            start = self.log_end(node)
            call = node.call_in_background("dumptxoutset", path, "rollback", {"rollback": TARGET_HEIGHT})
            node.wait_for_log(*texts, start=start, sig=signal.SIGKILL)
            node.wait_until_stopped(expected_status=-signal.SIGKILL)
            call.join()
            assert call.answer is None
            node.start_and_wait()
            self.wait_for_tip(node, self.tip)
            assert_equal(tips(node), [(BLOCKS, "active")])

    def settle(self, node, tip):
        """Waits until the node is back at tip or shows a failed fork."""
        self.wait_until(lambda: node.getbestblockhash() == tip or any(s == "invalid" for _, s in tips(node)),
                        what="the chain to settle")

    def cut_after_write(self, node):
        # Blocks mined since the last write are queued index entries, so that
        # the write forced in the middle of the call carries them.
        calls = [("invalidateblock", lambda: [self.hashes[TARGET_HEIGHT - 1]]),
                 ("dumptxoutset", lambda: [f"utxo-cut-{len(self.cuts)}.dat", "rollback", {"rollback": TARGET_HEIGHT}])]
        for method, args in calls:
            for how in ("SIGTERM", "stop", "SIGKILL"):
                self.log(f"{method} cut by {how} after a write in its middle: no failure mark left on disk")
                node.generatetoaddress(3, OP_TRUE_ADDRESS)
                top, tip = node.getblockcount(), node.getbestblockhash()
                self.cuts.append(how)
                start = self.log_end(node)
                call = node.call_in_background(method, *args())
                node.wait_for_log(f"height={top - 10} ", start=start)
                node.gettxoutsetinfo()
                if how == "SIGTERM":
                    node.stop_by_signal(signal.SIGTERM)
                elif how == "stop":
                    node.stop()
                else:
                    node.kill()
                call.join()
                assert call.error is not None, "the call ended before the cut"
                node.start_and_wait()
                self.settle(node, tip)
                assert_equal(tips(node), [(top, "active")])

    def rollback_keeps_user_mark_killed(self, node):
        self.log("dumptxoutset with a rollback killed while rolling back keeps the block the user invalidated")
        top, tip = node.getblockcount(), node.getbestblockhash()
        node.invalidateblock(tip)
        start = self.log_end(node)
        call = node.call_in_background("dumptxoutset", "utxo-user.dat", "rollback", {"rollback": TARGET_HEIGHT})
        node.wait_for_log(f"height={top - 10} ", start=start, sig=signal.SIGKILL)
        node.wait_until_stopped(expected_status=-signal.SIGKILL)
        call.join()
        node.start_and_wait()
        self.wait_until(lambda: node.getblockcount() >= top - 1, what="the chain to come back")
        assert_equal(tips(node), [(top - 1, "active"), (top, "invalid")])
        node.reconsiderblock(tip)
        assert_equal(node.getbestblockhash(), tip)

    def mark_calls_at_once(self, node):
        top, tip = node.getblockcount(), node.getbestblockhash()
        target = self.hashes[TARGET_HEIGHT - 1]
        pairs = [("invalidateblock and reconsiderblock", ("invalidateblock", target), ("reconsiderblock", self.hashes[200])),
                 ("two rollback dumps", ("dumptxoutset", "utxo-a.dat", "rollback", {"rollback": TARGET_HEIGHT}),
                  ("dumptxoutset", "utxo-b.dat", "rollback", {"rollback": TARGET_HEIGHT + 1}))]
        for what, first, second in pairs:
            self.log(f"{what} on two connections at once run one after the other")
            start = self.log_end(node)
            calls = [node.call_in_background(*first)]
            node.wait_for_log(f"height={top - 10} ", start=start)
            calls.append(node.call_in_background(*second))
            for call in calls:
                call.join()
                assert call.error is None, call.error
            assert_equal(node.getbestblockhash(), tip)
            assert_equal(tips(node), [(top, "active")])
        assert_equal([os.path.exists(os.path.join(node.chaindir, f"utxo-{n}.dat")) for n in "ab"], [True, True])

    def failed_disconnection(self, node):
        self.log("invalidateblock that cannot take a pruned block off puts the chain back, also on disk")
        node.generatetoaddress(600, OP_TRUE_ADDRESS)
        assert node.pruneblockchain(300) > 100
        node.stop()
        node.start_and_wait()
        node.generatetoaddress(3, OP_TRUE_ADDRESS)
        top, tip = node.getblockcount(), node.getbestblockhash()
        assert_raises_rpc_error(-20, "Failed to disconnect block.", node.invalidateblock, node.getblockhash(100))
        assert_equal(tips(node), [(top, "active")])
        node.stop()
        node.start_and_wait()
        self.settle(node, tip)
        assert_equal(tips(node), [(top, "active")])
        node.stop()

    def verifychain_cut_short(self, node):
        self.log("verifychain cut short by a shutdown says so in the log")
        tip = node.getbestblockhash()
        for _ in range(3):
            start = self.log_end(node)
            call = node.call_in_background("verifychain", 4, 0)
            node.wait_for_log("Verification progress: 10%", start=start, sig=signal.SIGTERM)
            node.wait_until_stopped()
            call.join()
            node.start_and_wait()
            if call.answer is not True:
                break
            self.log("the check ended before the signal; again")
        else:
            raise AssertionError("no shutdown landed during the check")
        assert "Verification interrupted by a shutdown" in node.debug_log_bytes()[start:].decode()
        assert_equal(node.getbestblockhash(), tip)
        node.stop()

if __name__ == "__main__":
    ChainCallsCrashTest().main()
