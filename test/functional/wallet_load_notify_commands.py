#!/usr/bin/env python3
"""The -walletnotify commands of the records a load finds in its scan, held
until the wallet is listed and started a few at a time. An unload right
after the load hands the rest on: each still runs once, at the same pace
(no more than RUNNING at once), and a reload runs none of them again. A stop
right after the load, or right after an unload, starts them at that pace
for a moment only, ends soon, and counts in the log those it did not start.
Commands that hang hold back none of those behind them, while no more than
a few start at once."""

import os
import re
import shlex
import shutil
import time

from test_framework.test_framework import QuendalTestFramework
from test_framework.util import assert_equal

# Blocks paying the wallet restored in the cases of the unload and the stop:
# its load scan finds a record, and holds a command, for each.
RECORDS = 400
# Blocks paying the wallet whose commands hang.
HUNG_RECORDS = 40
# The most held commands that run at once.
RUNNING = 8


class WalletLoadNotifyCommandsTest(QuendalTestFramework):
    def set_test_params(self):
        self.num_nodes = 1

    def started(self, name):
        """The txids whose command for wallet name started."""
        prefix = f"{name}."
        return {f[len(prefix):] for f in os.listdir(self.marks) if f.startswith(prefix) and not f.endswith(".done")}

    def done(self, name):
        prefix = f"{name}."
        return {f[len(prefix):-len(".done")] for f in os.listdir(self.marks)
                if f.startswith(prefix) and f.endswith(".done")}

    def runs(self, name):
        """How many commands of wallet name started, repeats counted."""
        return sum(1 for line in self.run_lines() if line.startswith(f"start {name}."))

    def run_lines(self):
        with open(self.runs_log, encoding="utf8") as f:
            return [line for line in f if line.strip()]

    def most_at_once(self):
        """The most commands of any wallet running at the same moment, as
        their start and end marks tell."""
        events = []
        for line in self.run_lines():
            kind, _, at = line.split()
            events.append((int(at), 0 if kind == "end" else 1))
        running = most = 0
        for _, starts in sorted(events):
            running += 1 if starts else -1
            most = max(most, running)
        return most

    def write_script(self, path, wait):
        # txid wallet: a mark when it starts, another when it ends.
        with open(path, "w", encoding="utf8") as f:
            f.write(f"""#!/bin/sh
echo "start $2.$1 $(date +%s%N)" >> {shlex.quote(self.runs_log)}
: > {shlex.quote(self.marks)}/"$2.$1"
{wait}
: > {shlex.quote(self.marks)}/"$2.$1.done"
echo "end $2.$1 $(date +%s%N)" >> {shlex.quote(self.runs_log)}
""")

    def run_test(self):
        node = self.nodes[0]
        self.marks = os.path.join(self.tmpdir, "marks")
        os.mkdir(self.marks)
        self.runs_log = os.path.join(self.tmpdir, "runs.log")
        open(self.runs_log, "w").close()
        self.release = os.path.join(self.tmpdir, "release")
        slow = os.path.join(self.tmpdir, "slow.sh")
        self.write_script(slow, "sleep 0.2")
        hung = os.path.join(self.tmpdir, "hung.sh")
        # Hangs until the test lets it go (a minute at the most).
        self.write_script(hung, f"n=0; while [ ! -e {shlex.quote(self.release)} ] && [ $n -lt 600 ]; "
                                "do sleep 0.1; n=$((n + 1)); done")

        backups = {}
        for name, blocks in (("w", RECORDS), ("h", HUNG_RECORDS)):
            node.createwallet(name)
            address = node.wallet_rpc(name).getnewaddress()
            backups[name] = os.path.join(self.tmpdir, f"{name}.bak")
            node.wallet_rpc(name).backupwallet(backups[name])
            node.generatetoaddress(blocks, address)
            node.unloadwallet(name)
        walletdir = os.path.join(node.chaindir, "wallets")
        self.slow_args = [f"-walletnotify=sh {shlex.quote(slow)} %s %w"]
        self.restart_node(0, self.slow_args)

        def restore(name):
            node.restorewallet(name, backups["w"])

        def load(name):
            os.mkdir(os.path.join(walletdir, name))
            shutil.copyfile(backups["w"], os.path.join(walletdir, name, "wallet.dat"))
            node.loadwallet(name)

        try:
            for call, how in ((restore, "restorewallet"), (load, "loadwallet")):
                self.unload_after_load(node, f"unload_{how}", call)
            self.stop_after_load(node, "stop_restorewallet", restore, unload_first=False)
            self.stop_after_load(node, "stop_unloaded", load, unload_first=True)
            self.hung_commands_hold_back_none(node, hung, backups["h"])
        finally:
            # No command outlives the test.
            open(self.release, "w").close()
            names = {f.split(".")[0] for f in os.listdir(self.marks)}
            self.wait_until(lambda: all(self.started(name) <= self.done(name) for name in names), timeout=90)

    def unload_after_load(self, node, name, call):
        self.log(f"{name}: an unload right after the load hands on the held commands, which keep their pace")
        log_start = len(node.debug_log_bytes())
        call(name)
        node.unloadwallet(name)
        self.wait_until(lambda: len(self.done(name)) == RECORDS, timeout=60,
                        what=f"the {RECORDS} commands of {name} to end")
        most = self.most_at_once()
        assert 1 < most <= RUNNING, f"{name}: {most} commands ran at once"
        log = node.debug_log_bytes()[log_start:].decode("utf8", "replace")
        found = re.search(rf"\[{name}\] (\d+) -walletnotify commands held since the load are started after the unload",
                          log)
        assert found, f"{name}: no held commands reported handed on"
        assert int(found.group(1)) > RUNNING
        self.log(f"{name}: {found.group(1)} handed on, at most {most} ran at once")
        # The wallet back finds nothing new: each record had its command once.
        node.loadwallet(name)
        time.sleep(1)
        node.unloadwallet(name)
        assert_equal((name, "commands run", self.runs(name)), (name, "commands run", RECORDS))

    def stop_after_load(self, node, name, call, unload_first):
        self.log(f"{name}: a stop right after the load{' and an unload' if unload_first else ''} starts held "
                 "commands at their pace for a moment, and counts those it did not start")
        call(name)
        if unload_first:
            node.unloadwallet(name)
        started = time.monotonic()
        node.stop()
        took = time.monotonic() - started
        assert took < 10 * self.timeout_factor, f"{name}: the stop took {took:.1f} s"
        log = node.debug_log_bytes().decode("utf8", "replace")
        found = re.search(rf"\[{name}\] (\d+) -walletnotify commands held since the load were not started: "
                          r"the node is stopping", log)
        assert found, f"{name}: the commands left at the stop are not counted"
        left = int(found.group(1))
        assert 0 < left < RECORDS, f"{name}: {left} of {RECORDS} not started"
        # Those started run to their end, each once.
        self.wait_until(lambda: len(self.done(name)) == RECORDS - left, timeout=30,
                        what=f"the {RECORDS - left} commands of {name} started")
        assert_equal((name, "commands run", self.runs(name)), (name, "commands run", RECORDS - left))
        most = self.most_at_once()
        assert most <= RUNNING, f"{name}: {most} commands ran at once"
        self.log(f"{name}: the stop took {took:.1f} s, {left} not started, at most {most} ran at once")
        node.start_and_wait(self.slow_args)

    def hung_commands_hold_back_none(self, node, hung, backup):
        self.log("commands that hang hold back none of those behind them, a few starting at once")
        self.restart_node(0, [f"-walletnotify=sh {shlex.quote(hung)} %s %w"])
        node.restorewallet("hung", backup)
        answered = time.monotonic()
        self.wait_until(lambda: len(self.started("hung")) == HUNG_RECORDS, timeout=15,
                        what=f"the {HUNG_RECORDS} hung commands started")
        # Not all at once: that would crowd the RPC work queue.
        took = time.monotonic() - answered
        assert took >= 2, f"{HUNG_RECORDS} hung commands all started within {took:.1f} s"
        assert_equal(self.done("hung"), set())


if __name__ == "__main__":
    WalletLoadNotifyCommandsTest().main()
