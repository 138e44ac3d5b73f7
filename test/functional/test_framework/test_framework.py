"""The base class of the functional tests."""

import argparse
import os
import resource
import shutil
import sys
import tempfile
import time
import traceback

from .test_node import TestNode
from .util import OP_TRUE_ADDRESS, OP_TRUE_P2WSH, PortAllocator, TestFailure, pay_from_op_true, wait_until

EXIT_PASSED = 0
EXIT_FAILED = 1
EXIT_SKIPPED = 77


class SkipTest(Exception):
    pass


def require_descriptors(needed):
    """Raises this process's soft limit on open descriptors to needed, as far
    as the hard limit allows; skips the test when the hard limit is lower.
    An ordinary login's soft limit is 1,024."""
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    if soft == resource.RLIM_INFINITY or soft >= needed:
        return
    if hard != resource.RLIM_INFINITY and hard < needed:
        raise SkipTest(f"needs {needed} open descriptors, and the hard limit is {hard} (raised by root, "
                       "e.g. in /etc/security/limits.conf)")
    resource.setrlimit(resource.RLIMIT_NOFILE, (needed, hard))


class QuendalTestFramework:
    """Subclasses set num_nodes (and extra_args) in set_test_params and write
    run_test. Whatever happens, the nodes are stopped at the end; the test's
    directory is removed when it passed, kept when it failed."""

    def __init__(self):
        self.num_nodes = 1
        self.extra_args = None
        self.nodes = []
        self.options = None
        self._started_at = time.monotonic()

    # To be written by the tests

    def set_test_params(self):
        raise NotImplementedError

    def setup_nodes(self):
        """Creates the nodes and starts them; tests that start nodes themselves override it."""
        self.add_nodes(self.num_nodes, self.extra_args)
        for node in self.nodes:
            node.start_and_wait()

    def run_test(self):
        raise NotImplementedError

    def skip_if_missing(self):
        """Raise SkipTest when something the test needs is not built."""

    def sanitizers(self):
        """The sanitizers the build directory's programs were compiled with (empty for a plain build)."""
        try:
            with open(os.path.join(self.build_dir, "CMakeCache.txt"), encoding="utf8") as f:
                for line in f:
                    if line.startswith("SANITIZERS:"):
                        return {s for s in line.split("=", 1)[1].strip().split(";") if s}
        except OSError:
            pass
        return set()

    # Running

    def main(self):
        parser = argparse.ArgumentParser(description=self.__class__.__doc__)
        parser.add_argument("--build-dir", default=os.path.join(os.path.dirname(__file__), "..", "..", "..", "build"))
        parser.add_argument("--tmpdir", help="directory of the test (created when missing; default: a new temporary one)")
        parser.add_argument("--portseed", type=int, default=os.getpid())
        parser.add_argument("--timeout-factor", type=float, default=1.0)
        parser.add_argument("--nocleanup", action="store_true", help="keep the directory and nodes' files")
        self.options = parser.parse_args()
        self.build_dir = os.path.abspath(self.options.build_dir)
        self.quendald = os.path.join(self.build_dir, "bin", "quendald")
        self.quendal_cli = os.path.join(self.build_dir, "bin", "quendal-cli")
        self.quendal_qt = os.path.join(self.build_dir, "bin", "quendal-qt")
        self.timeout_factor = self.options.timeout_factor
        if self.options.tmpdir:
            self.tmpdir = os.path.abspath(self.options.tmpdir)
            os.makedirs(self.tmpdir, exist_ok=True)
        else:
            self.tmpdir = tempfile.mkdtemp(prefix="quendal_test_")
        self.ports = PortAllocator(self.options.portseed)

        status = EXIT_FAILED
        try:
            if not os.path.exists(self.quendald):
                raise SkipTest(f"{self.quendald} is not built")
            self.set_test_params()
            self.skip_if_missing()
            self.setup_nodes()
            self.run_test()
            status = EXIT_PASSED
        except SkipTest as e:
            self.log(f"skipped: {e}")
            status = EXIT_SKIPPED
        except KeyboardInterrupt:
            self.log("interrupted")
        except Exception:
            self.log("failed:\n" + traceback.format_exc())
        finally:
            if not self.stop_all(clean=status == EXIT_PASSED) and status == EXIT_PASSED:
                status = EXIT_FAILED

        # Graphical nodes' runtime directories hold only their sockets.
        for node in self.nodes:
            if node.runtime_dir:
                shutil.rmtree(node.runtime_dir, ignore_errors=True)
        if status == EXIT_FAILED or self.options.nocleanup:
            self.log(f"kept {self.tmpdir}")
        else:
            shutil.rmtree(self.tmpdir, ignore_errors=True)
        self.log(f"{'passed' if status == EXIT_PASSED else 'skipped' if status == EXIT_SKIPPED else 'FAILED'} "
                 f"in {time.monotonic() - self._started_at:.1f}s")
        sys.exit(status)

    def stop_all(self, clean):
        """Stops every running node: by RPC after a pass, by SIGKILL otherwise.
        False when a node did not stop cleanly."""
        all_clean = True
        for node in self.nodes:
            node.disconnect_p2ps()
            if not node.running:
                continue
            try:
                if clean and node._rpc is not None:
                    node.stop()
                    continue
            except Exception:
                self.log(f"node{node.index} did not stop cleanly:\n" + traceback.format_exc())
                all_clean = False
            node.kill()
        return all_clean

    def log(self, message):
        print(f"{time.monotonic() - self._started_at:7.2f} {message}", file=sys.stderr, flush=True)

    # Nodes

    def add_nodes(self, count, extra_args=None, extra_conf=None, kind="quendald"):
        extra_args = extra_args or [[] for _ in range(count)]
        for i in range(count):
            self.add_node(extra_args=extra_args[i], extra_conf=(extra_conf or {}).get(i), kind=kind)
        return self.nodes[-count:]

    def add_node(self, extra_args=None, extra_conf=None, kind="quendald", **kwargs):
        """kind "quendal-qt" runs the graphical program offscreen instead of the daemon; kwargs go to
        TestNode: chain (a network name) and magic (its message start)."""
        binary = self.quendal_qt if kind == "quendal-qt" else self.quendald
        if not os.path.exists(binary):
            raise SkipTest(f"{binary} is not built")
        node = TestNode(len(self.nodes), self.tmpdir, quendald=binary, quendal_cli=self.quendal_cli,
                        ports=self.ports, timeout_factor=self.timeout_factor, extra_conf=extra_conf,
                        extra_args=extra_args, log=self.log, kind=kind, **kwargs)
        self.nodes.append(node)
        return node

    def restart_node(self, index, extra_args=None):
        node = self.nodes[index]
        node.stop()
        node.start_and_wait(extra_args)

    # Several nodes

    def wait_until(self, predicate, timeout=60, what=None):
        wait_until(predicate, timeout=timeout, timeout_factor=self.timeout_factor, what=what)

    def connect_nodes(self, a, b):
        """Lets node a open a connection to node b and waits until both see it."""
        from_node, to_node = self.nodes[a], self.nodes[b]
        from_count = len(from_node.getpeerinfo())
        to_count = len(to_node.getpeerinfo())
        from_node.addnode(f"127.0.0.1:{to_node.p2p_port}", "onetry")
        self.wait_until(lambda: len(from_node.getpeerinfo()) > from_count and len(to_node.getpeerinfo()) > to_count,
                        what=f"a connection from node{a} to node{b}")

    def sync_blocks(self, nodes=None, timeout=60):
        """Waits until the nodes agree on the best block."""
        nodes = nodes or [n for n in self.nodes if n.running]

        def same_tip():
            return len({n.getbestblockhash() for n in nodes}) == 1
        self.wait_until(same_tip, timeout=timeout, what="the same best block on every node")

    def sync_mempools(self, nodes=None, timeout=60):
        """Waits until the nodes' memory pools hold the same transactions."""
        nodes = nodes or [n for n in self.nodes if n.running]

        def same_pool():
            return len({frozenset(n.getrawmempool()) for n in nodes}) == 1
        self.wait_until(same_pool, timeout=timeout, what="the same memory pool on every node")

    # Wallets

    def mine_chain_with_old_payment(self, node, address, coins, length, old_part):
        """Mines length blocks to the OP_TRUE script, the first old_part of them a day back (beyond
        the window that an import "now" scans), with a payment of coins to address in block 102,
        and waits until every node has them; the payment's txid, block hash and raw hex."""
        coin = 100_000_000
        node.setmocktime(int(time.time()) - 86400)
        [first] = node.generatetoaddress(1, OP_TRUE_ADDRESS)
        node.generatetoaddress(100, OP_TRUE_ADDRESS)
        coinbase = node.getblock(first, 2)["tx"][0]
        script = bytes.fromhex(node.validateaddress(address)["scriptPubKey"])
        value = int(coinbase["vout"][0]["value"] * coin)
        pay_hex = pay_from_op_true(coinbase["txid"], [(script, coins * coin), (OP_TRUE_P2WSH, value - coins * coin - 10_000)])
        pay_txid = node.sendrawtransaction(pay_hex)
        [pay_block] = node.generatetoaddress(1, OP_TRUE_ADDRESS)
        while node.getblockcount() < old_part:
            node.generatetoaddress(min(200, old_part - node.getblockcount()), OP_TRUE_ADDRESS)
        node.setmocktime(0)
        while node.getblockcount() < length:
            node.generatetoaddress(min(200, length - node.getblockcount()), OP_TRUE_ADDRESS)
        self.sync_blocks()
        return pay_txid, pay_block, pay_hex

    def funded_wallet_pair(self, blocks=110):
        """Connects node0 to node1, gives each a wallet ("w0", "w1"), mines blocks to w0 so that
        it has mature coins, and waits until node1 has them too; the two wallets' endpoints."""
        n0, n1 = self.nodes[0], self.nodes[1]
        self.connect_nodes(0, 1)
        n0.createwallet("w0")
        n1.createwallet("w1")
        w0, w1 = n0.wallet_rpc("w0"), n1.wallet_rpc("w1")
        n0.generatetoaddress(blocks, w0.getnewaddress())
        self.sync_blocks()
        return w0, w1

    @staticmethod
    def watch_only_copy(node, source, name):
        """A wallet without private keys holding source's public descriptors, rescanned from the start."""
        node.createwallet(name, True)
        watcher = node.wallet_rpc(name)
        requests = []
        for d in source.listdescriptors()["descriptors"]:
            request = {"desc": d["desc"], "timestamp": 0, "active": d["active"], "internal": d.get("internal", False)}
            if "range" in d:
                request["range"] = d["range"]
            requests.append(request)
        results = watcher.importdescriptors(requests)
        require(all(r["success"] for r in results), f"importing the public descriptors failed: {results}")
        return watcher


def require(condition, message):
    if not condition:
        raise TestFailure(message)
