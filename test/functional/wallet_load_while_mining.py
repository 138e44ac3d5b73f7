#!/usr/bin/env python3
"""A wallet loaded while another client mines blocks back to back, each
paying it: the load answers while the mining goes on, with hundreds of
blocks connected during its scan; the wallet is listed and answers when
the call does; every block reaches it once, the last processed block is
the tip and each payment has its block's confirmations; and the
-walletnotify commands of the load, which ask the node about the wallet,
find it."""

import os
import shlex
import threading
import time

from test_framework.test_framework import QuendalTestFramework
from test_framework.util import assert_equal, read_cookie

# Blocks the load scans; each pays the wallet, so that its scan writes a record per block.
SCAN_BLOCKS = 8000
# Blocks mined during the load's scan at the least.
NOTED_BLOCKS = 200
# How long the mining goes on before the test gives up on the load answering
# while blocks keep coming (a busy machine scans slowly).
MAX_MINING_SECONDS = 120
# Each miner's pause after a call, by attempt: blocks keep coming, but on a
# busy machine miners that never pause take the chain's lock from the scan,
# which then scans slower than they mine; a scan that ended before hundreds
# were mined is tried again against miners that pause less.
MINING_PAUSES = (0.05, 0.01, 0.0)
# The notification commands of heights divisible by this ask the node.
ASK_PERIOD = 25


class WalletLoadWhileMiningTest(QuendalTestFramework):
    def set_test_params(self):
        self.num_nodes = 1

    def run_test(self):
        node = self.nodes[0]
        self.answers = os.path.join(self.tmpdir, "answers")
        os.mkdir(self.answers)
        script = os.path.join(self.tmpdir, "notify.sh")
        with open(script, "w", encoding="utf8") as f:
            f.write(f"""#!/bin/sh
# txid wallet height
[ "$3" -gt 0 ] && [ $(($3 % {ASK_PERIOD})) -eq 0 ] || exit 0
# A restore of the wallet beside it is paid by the same blocks: one file per
# wallet.
out={shlex.quote(self.answers)}/$1.$3.$2
# Past the RPC server's bound on connections a burst of commands is turned
# away at the door: that is asked again, only what the node answers counts.
tries=0
while :; do
    if {shlex.quote(node.quendal_cli)} -datadir={shlex.quote(node.datadir)} -rpcwallet="$2" gettransaction "$1" \\
        > "$out.part" 2>&1; then mv "$out.part" "$out"; exit 0; fi
    tries=$((tries + 1))
    grep -q "Could not connect to the server" "$out.part" && [ "$tries" -lt 300 ] || break
    sleep 0.2
done
mv "$out.part" "$out.failed"
""")
        node.createwallet("w")
        address = node.wallet_rpc("w").getnewaddress()
        backup = os.path.join(self.tmpdir, "w.bak")
        node.wallet_rpc("w").backupwallet(backup)
        node.unloadwallet("w")
        # The commands of blocks applied after the load answered start at
        # once, each on its own: room for their calls beside the miners'.
        # The load's lines are waited for, among a line per block of its scan
        # from the same place, which the log's bound on a place would drop.
        self.restart_node(0, [f"-walletnotify=sh {shlex.quote(script)} %s %w %h", "-rpcworkqueue=1000",
                              "-logratelimit=0"])
        node = self.nodes[0]
        for _ in range(SCAN_BLOCKS // 500):
            node.generatetoaddress(500, address)

        self.log("a load answers while blocks keep arriving")
        # A slow machine scans slowly and mines slowly: a restore of the
        # wallet then scans the longer chain, until hundreds were noted.
        name, call = "w", ("loadwallet", "w")
        for attempt, pause in enumerate(MINING_PAUSES, start=1):
            noted = self.load_while_mining(node, name, call, address, pause)
            if noted >= NOTED_BLOCKS:
                break
            name = f"w{attempt}"
            call = ("restorewallet", name, backup)
        assert noted >= NOTED_BLOCKS, f"only {noted} blocks were connected during the scans"

        self.log("every block reached the wallet once, in order")
        w = node.wallet_rpc(name)
        tip = node.getblockcount()
        self.wait_until(lambda: w.getwalletinfo()["lastprocessedblock"]["hash"] == node.getbestblockhash())
        assert_equal(w.getwalletinfo()["txcount"], tip)
        listed = w.listtransactions("*", tip + 10)
        assert_equal(len({t["txid"] for t in listed}), tip)
        assert_equal(sorted(t["blockheight"] for t in listed), list(range(1, tip + 1)))
        wrong = [t["txid"] for t in listed
                 if t["confirmations"] != tip - t["blockheight"] + 1 or t["category"] == "orphan"]
        assert_equal(wrong, [])

        self.log("the notification commands of the load find the wallet")
        asked = set(range(ASK_PERIOD, tip + 1, ASK_PERIOD))

        def answered_heights():
            return {int(name.split(".")[1]) for name in os.listdir(self.answers) if not name.endswith(".part")}

        self.wait_until(lambda: asked <= answered_heights(), timeout=120)
        failed = sorted(name for name in os.listdir(self.answers) if name.endswith(".failed"))
        if failed:
            with open(os.path.join(self.answers, failed[0]), encoding="utf8", errors="replace") as f:
                first = f.read().strip()
            raise AssertionError(f"{len(failed)} commands did not find the wallet, the first: {first}")

    def load_while_mining(self, node, name, call, address, pause):
        """Runs call, the load of wallet name, while two other clients mine
        blocks paying it, pausing for pause seconds after each call; the
        blocks connected during its scan."""
        log_start = len(node.debug_log_bytes())
        load = node.call_in_background(*call)
        node.wait_for_log(f"[{name}] Rescan started", start=log_start)
        mined = [0, 0]
        stop = threading.Event()

        def mine(i):
            rpc = node.rpc_with(*read_cookie(node.datadir, node.chain))
            while not stop.is_set():
                rpc.generatetoaddress(5, address)
                mined[i] += 5
                stop.wait(pause)

        miners = [threading.Thread(target=mine, args=(i,)) for i in range(2)]
        for miner in miners:
            miner.start()
        started = time.monotonic()
        deadline = started + MAX_MINING_SECONDS * self.timeout_factor
        while load.thread.is_alive() and time.monotonic() < deadline:
            time.sleep(0.01)
        answered = not load.thread.is_alive()
        if not answered:
            stop.set()
            for miner in miners:
                miner.join()
        # As a client sees it once the call answered: listed and answering,
        # while the mining goes on.
        load.join()
        answer_height = node.getblockcount()
        assert load.error is None, load.error
        listed = node.listwallets()
        info = node.wallet_rpc(name).getwalletinfo()
        mining = all(miner.is_alive() for miner in miners)
        # Ordinary delivery goes on after the hand-over.
        time.sleep(0.2)
        stop.set()
        for miner in miners:
            miner.join()
        during = sum(mined)
        self.log(f"{during} blocks mined in {time.monotonic() - started:.1f} s, the load answered"
                 f" ({answer_height - self.scan_end_height(node, name, log_start)} during its scan)")
        assert answered and mining, f"the load did not answer while {during} blocks were mined"
        assert name in listed
        assert_equal(info["walletname"], name)
        scan_end = self.scan_end_height(node, name, log_start)
        return answer_height - scan_end

    def scan_end_height(self, node, name, log_start):
        """The tip the load's scan went up to: the blocks above it were connected meanwhile."""
        log = node.debug_log_bytes()[log_start:].decode("utf8", "replace")
        for line in log.splitlines():
            if f"[{name}] Rescanning last " in line:
                # "Rescanning last N blocks (from block H)..."
                words = line.split("Rescanning last ")[1].split()
                return int(words[0]) + int(words[4].rstrip(")..."))
        raise AssertionError("no rescan line in the log")


if __name__ == "__main__":
    WalletLoadWhileMiningTest().main()
