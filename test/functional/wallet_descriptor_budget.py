#!/usr/bin/env python3
"""Test that wallets keep to the node's descriptor budget under a low limit:
wallets created or restored beyond it are refused at once, naming the limit,
while blocks are still written; a wallet unloaded during an inbound flood
leaves its descriptors to wallets and RPC, not to the flood; and a node
restarts with every wallet it created under that limit."""

import json
import os
import re
import socket
import time

from test_framework.authproxy import JSONRPCException
from test_framework.test_framework import QuendalTestFramework, SkipTest, require, require_descriptors
from test_framework.util import OP_TRUE_ADDRESS, read_cookie

LIMIT = 256
# The test's own descriptors: the flood and the clients.
TEST_DESCRIPTORS = 600
FLOOD = 200
WALLETS_WANTED = 40
LARGE_LIMIT = 1024
LARGE_MAXCONNECTIONS = 1000
LARGE_TEST_DESCRIPTORS = 1300


class WalletDescriptorBudgetTest(QuendalTestFramework):
    def set_test_params(self):
        self.num_nodes = 1

    def skip_if_missing(self):
        require_descriptors(TEST_DESCRIPTORS)

    def setup_nodes(self):
        self.add_nodes(1)

    def start(self, limit=LIMIT, extra_args=None):
        self.refusal = f"limit of {limit} open files"
        self.nodes[0].start_and_wait(extra_args, nofile_limit=(limit, limit))

    def wallet_dir(self, name):
        return os.path.join(self.nodes[0].chaindir, "wallets", name)

    def fresh_rpc(self, timeout=10):
        node = self.nodes[0]
        return node.rpc_with(*read_cookie(node.datadir, node.chain), timeout=timeout)

    def refused(self, call, name, *args, new=True):
        """call(name, *args) must fail naming the limit and, for a new wallet, leave no directory name."""
        try:
            call(name, *args)
        except JSONRPCException as e:
            require(self.refusal in e.message, f"{call}: {name} refused with {e.message!r}")
            require(not new or not os.path.exists(self.wallet_dir(name)), f"a refused {name} left its directory")
            return
        raise AssertionError(f"{name} was not refused")

    def create_until_refused(self, first, cap, prefix="w", load_on_startup=True):
        """Creates wallets prefix+first, prefix+(first+1), ...; the number made."""
        node = self.nodes[0]
        for i in range(first, first + cap):
            name = f"{prefix}{i}"
            try:
                node.createwallet(wallet_name=name, load_on_startup=load_on_startup)
            except JSONRPCException as e:
                require(self.refusal in e.message, f"createwallet {name}: {e.message!r}")
                require(not os.path.exists(self.wallet_dir(name)), f"a refused {name} left its directory")
                return i - first
        return cap

    def wallet_files_open(self):
        """How many of the node's descriptors refer to files under its wallet directory."""
        node = self.nodes[0]
        wallets = os.path.realpath(os.path.join(node.chaindir, "wallets")) + os.sep
        count = 0
        for fd in os.listdir(f"/proc/{node.process.pid}/fd"):
            try:
                count += os.readlink(f"/proc/{node.process.pid}/fd/{fd}").startswith(wallets)
            except OSError:
                pass
        return count

    def mine_and_read(self, count=3):
        node = self.nodes[0]
        height = node.getblockcount()
        hashes = node.generatetoaddress(count, OP_TRUE_ADDRESS)
        require(node.getblockcount() == height + count, "blocks were not connected")
        for h in hashes:
            require(node.getblock(h, 0), f"block {h} cannot be read back")

    def stop_and_check_log(self):
        node = self.nodes[0]
        # Fewer peers than asked for: the warning is expected.
        node.stop(expected_stderr=None)
        log = node.debug_log_bytes()
        require(b"Too many open files" not in log, "the node ran out of descriptors")
        require(b"Fatal" not in log and b"fatal" not in log, "a fatal error was logged")

    def unload_during_flood(self, flood, names):
        """Unloads each wallet of names while flood connections wait at the P2P port: a new
        client is answered at once and the wallet loads again."""
        self.log("wallets unloaded during an inbound flood: a new client is served, the wallet loads again")
        node = self.nodes[0]
        socks = []
        try:
            for _ in range(flood):
                try:
                    socks.append(socket.create_connection(("127.0.0.1", node.p2p_port), timeout=10))
                except OSError:
                    break
            time.sleep(1)
            self.log(f"{len(socks)} connections opened, {node.getconnectioncount()} kept")
            for name in names:
                node.unloadwallet(name)
                time.sleep(0.5)
                start = time.monotonic()
                require(self.fresh_rpc().getblockcount() >= 0, "a new client got no answer")
                took = time.monotonic() - start
                require(took < 3, f"a new client waited {took:.1f}s after {name} was unloaded")
                self.fresh_rpc(timeout=30).loadwallet(name)
            self.mine_and_read(1)
        finally:
            for s in socks:
                s.close()

    def run_test(self):
        node = self.nodes[0]
        self.log(f"limit {LIMIT}: wallets created until refused, then blocks written")
        self.start()
        made = self.create_until_refused(0, WALLETS_WANTED)
        self.log(f"{made} wallets created before the refusal")
        require(0 < made < WALLETS_WANTED, f"{made} wallets created, none refused")
        # What the budget counts per wallet is what a written wallet holds.
        held = self.wallet_files_open()
        require(held == 2 * made, f"{made} wallets hold {held} descriptors")
        self.mine_and_read()

        self.log("every path that loads a wallet is refused alike; a backup still fits")
        backup = os.path.join(node.datadir, "w0.bak")
        node.wallet_rpc("w0").backupwallet(backup)
        self.refused(node.restorewallet, "restored", backup)
        node.unloadwallet("w0")
        node.createwallet(wallet_name="spare", load_on_startup=False)
        self.refused(node.loadwallet, "w0", new=False)
        require("w0" not in node.listwallets(), "w0 was loaded")
        node.unloadwallet("spare")
        node.loadwallet("w0")
        self.mine_and_read(1)

        self.unload_during_flood(FLOOD, ["w0", "w1", "w2"])
        self.stop_and_check_log()

        self.log(f"restarts with every wallet created under limit {LIMIT}, up to {WALLETS_WANTED}")
        total = made
        for _ in range(10):
            self.start()
            loaded = set(node.listwallets())
            wanted = {f"w{i}" for i in range(total)}
            require(loaded == wanted, f"{total} wallets made, {len(loaded)} loaded: {sorted(wanted - loaded)}")
            if total >= WALLETS_WANTED:
                break
            total += self.create_until_refused(total, WALLETS_WANTED - total)
            self.mine_and_read(1)
            self.stop_and_check_log()
        require(total >= WALLETS_WANTED, f"only {total} wallets")
        self.mine_and_read(1)
        self.stop_and_check_log()

        self.log("more wallets to load than the limit has room for: the error says how many fit")
        settings = os.path.join(node.chaindir, "settings.json")
        with open(settings, encoding="utf8") as f:
            content = json.load(f)
        content["wallet"] = [f"w{i}" for i in range(100)]
        with open(settings, "w", encoding="utf8") as f:
            json.dump(content, f)
        node.start(nofile_limit=(LIMIT, LIMIT))
        status = node.process.wait(timeout=60)
        node.process = None
        stderr = node.read_stderr()
        match = re.search(r"Not enough file descriptors available\. (\d+) available, (\d+) required\. "
                          r"(\d+) of the 100 wallets to load fit in this limit\.", stderr)
        require(status != 0 and match, f"status {status}, stderr {stderr!r}")
        fit = int(match.group(3))
        require(WALLETS_WANTED <= fit < 100, f"{fit} wallets said to fit")

        content["wallet"] = []
        with open(settings, "w", encoding="utf8") as f:
            json.dump(content, f)
        try:
            require_descriptors(LARGE_TEST_DESCRIPTORS)
        except SkipTest as e:
            self.log(f"limit {LARGE_LIMIT} left out: {e}")
            return
        self.log(f"limit {LARGE_LIMIT}, -maxconnections={LARGE_MAXCONNECTIONS}: the same beside a flood")
        self.start(LARGE_LIMIT, [f"-maxconnections={LARGE_MAXCONNECTIONS}"])
        made = self.create_until_refused(0, WALLETS_WANTED, prefix="b", load_on_startup=False)
        require(0 < made < WALLETS_WANTED, f"{made} wallets created, none refused")
        self.mine_and_read()
        self.unload_during_flood(LARGE_MAXCONNECTIONS + 40, ["b0", "b1"])
        self.stop_and_check_log()


if __name__ == "__main__":
    WalletDescriptorBudgetTest().main()
