#!/usr/bin/env python3
"""Block download speed from a peer on loopback against -reindex from disk.

Node 0 mines a regtest chain: empty blocks, or (with --txs) blocks of signed
one-key transactions so that validation has real work. Fresh nodes then sync
it from node 0 over the plain and the encrypted transport, and each is then
restarted with -reindex. Rates count only the blocks from a fixed height on
(the first tenth of an empty chain, the funding blocks of a transaction
chain are left out), so start-up and the first header round trips do not
blur them. A reindex reads every block file into its index before it
connects the first block, so that rate leaves its reading out: each
operation is therefore also timed whole, from its first step in the node's
log (the peer's connection, the first block file read) to its last tip.
With --compare-build the syncing nodes of a second build run against the
same chain, one build after the other, --rounds times.

Run from the source tree, e.g.:
  contrib/devtools/syncbench.py --build-dir build --blocks 5000
  contrib/devtools/syncbench.py --build-dir build --blocks 300 --txs 50
The options of the functional test framework (--tmpdir, --nocleanup, ...)
are passed on. --perf records the syncing node and node 0 with perf.
"""

import argparse
import os
import signal
import struct
import subprocess
import sys
import time
from datetime import datetime
from decimal import Decimal

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "test", "functional"))

from test_framework.hdkeys import GENERATOR_PUBKEY, wif_of  # noqa: E402
from test_framework.messages import hash256, ser_compact_size  # noqa: E402
from test_framework.test_framework import QuendalTestFramework  # noqa: E402

COIN = 100_000_000
FANOUT = 2000  # outputs of each funding transaction


def unsigned_tx(inputs, outputs):
    """inputs: [(txid hex, vout)], outputs: [(vkp, script bytes)] -> (hex, txid hex).
    The inputs spend witness outputs, so signing leaves the txid as it is."""
    tx = struct.pack("<i", 2) + ser_compact_size(len(inputs))
    for txid, vout in inputs:
        tx += bytes.fromhex(txid)[::-1] + struct.pack("<I", vout) + b"\x00" + struct.pack("<I", 0xFFFFFFFD)
    tx += ser_compact_size(len(outputs))
    for value, script in outputs:
        tx += struct.pack("<q", value) + ser_compact_size(len(script)) + script
    tx += struct.pack("<I", 0)
    return tx.hex(), hash256(tx)[::-1].hex()


class SyncBench(QuendalTestFramework):
    def set_test_params(self):
        self.builds = [self.build_dir] + ([os.path.abspath(self.bench.compare_build)] if self.bench.compare_build else [])
        self.num_nodes = 1 + 2 * len(self.builds)

    def setup_nodes(self):
        self.add_nodes(self.num_nodes)
        for i, build in enumerate(self.builds):
            for node in self.nodes[1 + 2 * i:3 + 2 * i]:
                node.quendald = os.path.join(build, "bin", "quendald")
        self.nodes[0].start_and_wait(["-v2transport=1"] + self.bench.source_args)

    def run_test(self):
        opts = self.bench
        n0 = self.nodes[0]
        info = n0.decodescript("21" + GENERATOR_PUBKEY + "ac")["segwit"]
        self.address, self.script = info["address"], bytes.fromhex(info["hex"])
        self.wif = wif_of(1)
        t = time.time()
        # A chain kept from an earlier run (--tmpdir with --nocleanup) is used again.
        mark = os.path.join(self.tmpdir, "measure_from")
        if n0.getblockcount() > 0 and os.path.exists(mark):
            self.measure_from = int(open(mark).read())
        else:
            if opts.big:
                self.mine_big_blocks(n0, opts.big)
            elif opts.txs:
                self.mine_tx_chain(n0, opts)
            else:
                for left in range(opts.blocks, 0, -100):
                    n0.generatetoaddress(min(100, left), self.address)
                self.measure_from = n0.getblockcount() // 10
            with open(mark, "w") as f:
                f.write(str(self.measure_from))
        height = n0.getblockcount()
        last = range(height - min(height, 20) + 1, height + 1)
        size = sum(n0.getblock(n0.getblockhash(h))["size"] for h in last) // len(last)
        self.log(f"chain of {height} blocks ready in {time.time() - t:.1f}s (the last ones {size} bytes on average)")

        sync_args = ["-checkblockindex=0", "-connect=0", "-logtimemicros"] + opts.sync_args
        results = {}
        whole = {}  # blocks/s over each whole operation, from the node's log
        for round_ in range(opts.rounds):
            for i, build in enumerate(self.builds):
                pair = self.nodes[1 + 2 * i:3 + 2 * i]
                for node, v2 in zip(pair, (0, 1)):
                    self.wipe(node)
                    node.start_and_wait(sync_args + [f"-v2transport={v2}"])
                    if opts.perf == f"v{v2 + 1}" and round_ == 0 and i == 0:
                        self.start_perf(node)
                    t0 = time.time()
                    log_from = self.log_size(node)
                    node.addnode(f"127.0.0.1:{n0.p2p_port}", "onetry")
                    results.setdefault((build, f"sync v{v2 + 1}"), []).append(self.measure(node, height, t0))
                    whole.setdefault((build, f"sync v{v2 + 1}"), []).append(
                        self.whole_rate(node, log_from, "New manual peer connected", height))
                    self.stop_perf()
                    node.stop()
                node = pair[0]
                t0 = time.time()
                log_from = self.log_size(node)
                node.start(sync_args + ["-reindex"])
                node.wait_for_rpc_connection()
                if opts.perf == "reindex" and round_ == 0 and i == 0:
                    self.start_perf(node)
                results.setdefault((build, "reindex"), []).append(self.measure(node, height, t0))
                whole.setdefault((build, "reindex"), []).append(
                    self.whole_rate(node, log_from, "Reindexing block file", height))
                self.stop_perf()
                node.stop()
        for build in self.builds:
            self.log(f"{build}: blocks/s from height {self.measure_from}, best of {opts.rounds}")
            rates = {kind: [r for _, r in results[(build, kind)] if r] for kind in ("sync v1", "sync v2", "reindex")}
            best = {kind: max(r) if r else None for kind, r in rates.items()}
            for kind, rate in best.items():
                totals = " ".join(f"{total:.2f}" for total, _ in results[(build, kind)])
                ratio = f"{rate / best['reindex']:4.2f}" if rate and best["reindex"] else " n/a"
                shown = f"{rate:7.0f}" if rate else "    n/a"
                self.log(f"  {kind:8} {shown} blocks/s  {ratio} of reindex  (whole runs {totals} s)")
            self.log(f"{build}: blocks/s over the whole operation (from the log), best of {opts.rounds}")
            best = {kind: max(whole[(build, kind)]) for kind in ("sync v1", "sync v2", "reindex")}
            for kind, rate in best.items():
                each = " ".join(f"{r:.0f}" for r in whole[(build, kind)])
                self.log(f"  {kind:8} {rate:7.0f} blocks/s  {rate / best['reindex']:4.2f} of reindex  (each {each})")

    def wipe(self, node):
        import shutil
        shutil.rmtree(node.chaindir, ignore_errors=True)

    def log_size(self, node):
        try:
            return os.path.getsize(node.debug_log_path)
        except FileNotFoundError:
            return 0  # wiped with the chain

    def whole_rate(self, node, log_from, first_text, height):
        """height blocks over the time from the first log line after log_from
        holding first_text to the line of the tip at height."""
        def stamp(line):
            return datetime.strptime(line.split(" ", 1)[0], "%Y-%m-%dT%H:%M:%S.%fZ").timestamp()
        start = end = None
        tip = f" height={height} "
        with open(node.debug_log_path, encoding="utf-8", errors="replace") as f:
            f.seek(log_from)
            for line in f:
                if start is None and first_text in line:
                    start = stamp(line)
                elif start is not None and "UpdateTip: new best=" in line and tip in line:
                    end = stamp(line)
        if start is None or end is None or end <= start:
            raise AssertionError(f"no whole time in {node.debug_log_path} ({first_text!r})")
        return height / (end - start)

    def measure(self, node, height, t0):
        """(seconds from t0 until node has height blocks, blocks/s from measure_from on)."""
        first = None
        while True:
            count = node.getblockcount()
            now = time.time()
            if first is None and count >= self.measure_from:
                first = (now, count)
            if count >= height:
                break
            if now - t0 > 900:
                raise AssertionError(f"stuck at {count} of {height}")
            time.sleep(0.005)
        if first[1] >= height:
            return now - t0, None  # done before the first look: only the whole time counts
        if first[1] > self.measure_from + (height - self.measure_from) // 10:
            self.log(f"note: first seen at height {first[1]}, the rate is rough")
        return now - t0, (height - first[1]) / (now - first[0])

    def fund(self, node, count):
        """Mines count mature coinbases and spends each into FANOUT outputs, ten
        such transactions a block; the outputs as [(txid, vout, vkp)]."""
        coinbases = node.generatetoaddress(100 + count, self.address)[:count]
        outputs, fan_txs = [], []
        for block_hash in coinbases:
            cb = node.getblock(block_hash, 2)["tx"][0]
            vout = cb["vout"][0]
            each = (int(Decimal(str(vout["value"])) * COIN) - 100_000) // FANOUT
            hex_tx, txid = unsigned_tx([(cb["txid"], 0)], [(each, self.script)] * FANOUT)
            prev = [{"txid": cb["txid"], "vout": 0, "scriptPubKey": vout["scriptPubKey"]["hex"], "amount": vout["value"]}]
            fan_txs.append(node.signrawtransactionwithkey(hex_tx, [self.wif], prev)["hex"])
            outputs += [(txid, i, each) for i in range(FANOUT)]
        self.measure_from = node.getblockcount() + 1
        for i in range(0, len(fan_txs), 10):
            node.generateblock(self.address, fan_txs[i:i + 10])
        return outputs

    def mine_big_blocks(self, node, count):
        """count blocks of about 620 kB that are cheap to validate (few inputs, many outputs)."""
        self.fund(node, 10 * count)

    def mine_tx_chain(self, node, opts):
        """Funding blocks, then opts.blocks blocks of opts.txs transactions, each
        spending opts.inputs of the funding outputs."""
        outputs = self.fund(node, -(-opts.blocks * opts.txs * opts.inputs // FANOUT))
        self.measure_from = node.getblockcount() + 1
        spk = self.script.hex()
        for _ in range(opts.blocks):
            txs = []
            for _ in range(opts.txs):
                ins, outputs = outputs[:opts.inputs], outputs[opts.inputs:]
                total = sum(v for _, _, v in ins) - 1000 * opts.inputs
                hex_tx, _ = unsigned_tx([(t, v) for t, v, _ in ins],
                                        [(total // 2, self.script), (total - total // 2, self.script)])
                prev = [{"txid": t, "vout": v, "scriptPubKey": spk, "amount": str(Decimal(a) / COIN)} for t, v, a in ins]
                txs.append(node.signrawtransactionwithkey(hex_tx, [self.wif], prev)["hex"])
            node.generateblock(self.address, txs)

    # Profiles

    def start_perf(self, node):
        """Samples the syncing node and node 0 until stop_perf."""
        self.perf_procs = []
        for name, target in (("sync", node), ("source", self.nodes[0])):
            out = os.path.join(self.bench.perf_dir, f"perf-{self.bench.perf}-{name}.data")
            self.perf_procs.append(subprocess.Popen(
                ["perf", "record", "--call-graph", self.bench.call_graph, "-F", "999", "-o", out,
                 "-p", str(target.process.pid)], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL))
        time.sleep(0.5)

    def stop_perf(self):
        for proc in getattr(self, "perf_procs", []):
            proc.send_signal(signal.SIGINT)
            proc.wait()
        self.perf_procs = []


def main():
    parser = argparse.ArgumentParser(add_help=False, usage="%(prog)s [benchmark options] [framework options]")
    parser.add_argument("--blocks", type=int, default=2000, help="blocks to sync (of transactions, with --txs)")
    parser.add_argument("--txs", type=int, default=0, help="transactions per block (0: empty blocks)")
    parser.add_argument("--inputs", type=int, default=4, help="signed inputs per transaction")
    parser.add_argument("--big", type=int, default=0, help="instead: this many blocks of about 620 kB each")
    parser.add_argument("--rounds", type=int, default=1, help="syncs per build; the best rate is shown")
    parser.add_argument("--compare-build", help="a second build directory whose quendald syncs too")
    parser.add_argument("--perf", choices=["v1", "v2", "reindex"], help="record a profile of that phase")
    parser.add_argument("--perf-dir", default=".")
    parser.add_argument("--call-graph", default="dwarf,32768", help="perf record --call-graph mode")
    parser.add_argument("--sync-arg", action="append", default=[], dest="sync_args", help="option of the syncing nodes")
    parser.add_argument("--source-arg", action="append", default=[], dest="source_args", help="option of node 0")
    bench, rest = parser.parse_known_args()
    if "-h" in rest or "--help" in rest:
        parser.print_help()
        print()
    bench.perf_dir = os.path.abspath(bench.perf_dir)
    sys.argv = [sys.argv[0]] + rest
    test = SyncBench()
    test.bench = bench
    test.main()


if __name__ == "__main__":
    main()
