#!/usr/bin/env python3
"""Test that the wallets a node accepts under its limit of open files are the
ones it restarts with: wallets put on the start-up list until one is refused
load again at the next start under the same limit, near the lowest limit a
node starts at and over many runs at 256; a wallet named in the settings file
and by -wallet counts once; where the hard limit has room the soft limit is
raised for wallets opened at run time; and a dump or a snapshot load never
takes the room a backup needs."""

import os
import re
import resource

from test_framework.authproxy import JSONRPCException
from test_framework.test_framework import QuendalTestFramework, require

# Wallets a run creates at most before it counts as not refused.
WALLETS_WANTED = 40
RUN_TIME_WALLETS = 40


def soft_limit(pid):
    with open(f"/proc/{pid}/limits", encoding="utf8") as f:
        for line in f:
            if line.startswith("Max open files"):
                return int(line.split()[3])
    raise AssertionError("no descriptor limit in /proc")


class WalletDescriptorRestartTest(QuendalTestFramework):
    def set_test_params(self):
        self.num_nodes = 1

    def setup_nodes(self):
        self.add_nodes(1)

    def wallet_dir(self, name):
        return os.path.join(self.nodes[0].chaindir, "wallets", name)

    def required_without_wallets(self):
        """The fewest descriptors a node with default options starts with, from its refusal."""
        node = self.nodes[0]
        node.start(nofile_limit=(64, 64))
        node.process.wait(timeout=60)
        node.process = None
        match = re.search(r"(\d+) available, (\d+) required\.", node.read_stderr())
        require(match, f"no refusal: {node.read_stderr()!r}")
        return int(match.group(2))

    def create_until_refused(self, prefix, first, cap, limit, load_on_startup=True):
        """Creates wallets prefix+first, ... until one is refused naming the limit; the number made."""
        node = self.nodes[0]
        for i in range(first, first + cap):
            name = f"{prefix}{i}"
            try:
                node.createwallet(wallet_name=name, load_on_startup=load_on_startup)
            except JSONRPCException as e:
                require(f"limit of {limit} open files" in e.message, f"createwallet {name}: {e.message!r}")
                require("hard limit" in e.message, f"the refusal does not say which limit: {e.message!r}")
                require(not os.path.exists(self.wallet_dir(name)), f"a refused {name} left its directory")
                return i - first
        return cap

    def restarts_with(self, names, limit):
        node = self.nodes[0]
        node.stop(expected_stderr=None)
        node.start_and_wait(nofile_limit=(limit, limit))
        loaded = set(node.listwallets())
        require(loaded == set(names), f"limit {limit}: {len(names)} wallets accepted, {len(loaded)} loaded: "
                                      f"{sorted(set(names) - loaded)}")

    def run_test(self):
        lowest = self.required_without_wallets()
        self.log(f"a node with default options starts with {lowest} descriptors")
        self.check_lowest_limits(lowest)
        self.check_runs_at(256)
        self.check_named_twice(lowest)
        self.check_backup_room(lowest)
        self.check_raised_soft_limit()

    def check_lowest_limits(self, lowest):
        self.log("near the lowest limit: wallets put on the start-up list until refused load at the restart")
        node = self.nodes[0]
        for limit in (lowest, lowest + 5, lowest + 13):
            prefix = f"low{limit}_"
            node.start_and_wait(nofile_limit=(limit, limit))
            for name in node.listwallets():
                node.unloadwallet(name, False)
            made = self.create_until_refused(prefix, 0, WALLETS_WANTED, limit)
            require(made < WALLETS_WANTED, f"limit {limit}: {made} wallets, none refused")
            self.other_paths_refused(prefix, limit)
            self.restarts_with([f"{prefix}{i}" for i in range(made)], limit)
            # Off the list again, for the next limit.
            for i in range(made):
                node.unloadwallet(f"{prefix}{i}", False)
            node.stop(expected_stderr=None)

    def other_paths_refused(self, prefix, limit):
        """A restore and a load onto a full start-up list are refused alike, and leave nothing."""
        node = self.nodes[0]
        off = f"{prefix}off"
        node.createwallet(wallet_name=off, load_on_startup=False)
        backup = os.path.join(node.datadir, f"{off}.bak")
        node.wallet_rpc(off).backupwallet(backup)
        node.unloadwallet(off)
        for call, name, args in ((node.restorewallet, f"{prefix}restored", (backup, True)),
                                 (node.loadwallet, off, (True,))):
            try:
                call(name, *args)
                raise AssertionError(f"{call} {name} joined a full start-up list")
            except JSONRPCException as e:
                require(f"limit of {limit} open files" in e.message, f"{call} {name}: {e.message!r}")
            require(name not in node.listwallets(), f"{name} was loaded")
        require(not os.path.exists(self.wallet_dir(f"{prefix}restored")), "a refused restore left its directory")

    def check_runs_at(self, limit):
        self.log(f"limit {limit}: each run adds wallets until refused, and every restart loads them all")
        node = self.nodes[0]
        node.start_and_wait(nofile_limit=(limit, limit))
        total = 0
        for run in range(30):
            made = self.create_until_refused("r", total, WALLETS_WANTED, limit)
            total += made
            self.restarts_with([f"r{i}" for i in range(total)], limit)
            if made == 0:
                break
        require(made == 0 and total > 0, f"{total} wallets after {run + 1} runs, the last added {made}")
        self.log(f"{total} wallets after {run + 1} runs")
        for i in range(total):
            node.unloadwallet(f"r{i}", False)
        node.stop(expected_stderr=None)

    def check_named_twice(self, lowest):
        self.log("a wallet named in the settings file and by -wallet is counted once")
        node = self.nodes[0]
        node.start_and_wait()
        names = [f"twice{i}" for i in range(5)]
        for name in names:
            node.createwallet(wallet_name=name, load_on_startup=True)
        node.stop(expected_stderr=None)
        limit = lowest + 2 * len(names)
        node.start_and_wait([f"-wallet={name}" for name in names[:-1]] + [f"-wallet=./{names[-1]}/"],
                            nofile_limit=(limit, limit))
        # The first spelling names the wallet: the command line's.
        loaded = node.listwallets()
        require(sorted(os.path.normpath(name) for name in loaded) == names, f"loaded {loaded}")
        for name in loaded:
            node.unloadwallet(name, False)
        node.stop(expected_stderr=None)

    def check_backup_room(self, lowest):
        self.log("with wallets up to the budget, a dump and a snapshot load leave a backup its room")
        node = self.nodes[0]
        limit = lowest + 20
        node.start_and_wait(nofile_limit=(limit, limit))
        made = self.create_until_refused("bk", 0, WALLETS_WANTED, limit, load_on_startup=False)
        require(0 < made < WALLETS_WANTED, f"limit {limit}: {made} wallets")
        dump = os.path.join(node.datadir, "utxo.dat")
        for call, args in ((node.dumptxoutset, (dump, "latest")), (node.loadtxoutset, (dump,))):
            try:
                call(*args)
                raise AssertionError(f"{call} took the room of a backup")
            except JSONRPCException as e:
                require(f"limit of {limit} open files" in e.message, f"{call}: {e.message!r}")
        backup = os.path.join(node.datadir, "bk0.bak")
        node.wallet_rpc("bk0").backupwallet(backup)
        require(os.path.isfile(backup), "no backup")
        # One wallet fewer leaves the dump its room, and a backup beside it.
        node.unloadwallet("bk0")
        node.dumptxoutset(dump, "latest")
        node.wallet_rpc("bk1").backupwallet(backup + "1")
        node.stop(expected_stderr=None)

    def check_raised_soft_limit(self):
        parent_hard = resource.getrlimit(resource.RLIMIT_NOFILE)[1]
        node = self.nodes[0]
        for soft, args in ((256, []), (1024, ["-maxconnections=1000"])):
            if parent_hard != resource.RLIM_INFINITY and parent_hard < soft + 2048 + 2 * RUN_TIME_WALLETS:
                self.log(f"soft {soft} left out: the hard limit is {parent_hard}")
                continue
            self.log(f"soft limit {soft}, hard {parent_hard}, {args}: {RUN_TIME_WALLETS} wallets created at run time")
            node.start_and_wait(args, nofile_limit=(soft, parent_hard))
            require(soft_limit(node.process.pid) > soft, "the soft limit was not raised")
            log = node.debug_log_bytes().decode("utf8", errors="replace")
            beyond = re.findall(r"for wallets, backups and dumps opened as the node runs, (\d+) of them beyond the plan",
                                log)
            require(beyond and int(beyond[-1]) >= 1024, "the start's log does not say the share beyond the plan")
            for i in range(RUN_TIME_WALLETS):
                node.createwallet(wallet_name=f"soft{soft}_{i}", load_on_startup=False)
            node.stop(expected_stderr=None)


if __name__ == "__main__":
    WalletDescriptorRestartTest().main()
