#!/usr/bin/env python3
"""Runs the functional tests in parallel and prints a summary.

Each test runs in a process group of its own, with its own directory under
one temporary run directory, its own port seed and a time limit. A test over
its limit, and every test still running when the runner is interrupted, is
killed together with the nodes it started. A failing test keeps its
directory; the runner prints the tail of its output and of each node's
debug.log and stderr.
"""

import argparse
import os
import shutil
import signal
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))

# Every test of the suite, roughly slowest first so that parallel runs end early.
ALL_TESTS = [
    "wallet_failed_calls.py",
    "interface_cli.py",
    "interface_cli_http.py",
    "feature_shutdown.py",
    "gui_quendal_qt.py",
    "feature_init_errors.py",
    "feature_node_files.py",
    "interface_cli_files.py",
    "interface_cli_terminal.py",
    "feature_startup_files.py",
    "feature_block_files.py",
    "feature_blocksdir_gone.py",
    "feature_database_files.py",
    "feature_peer_files.py",
    "feature_settings_files.py",
    "feature_filelock.py",
    "feature_crash_restart.py",
    "feature_reindex_crash.py",
    "feature_chain_calls_crash.py",
    "feature_chain_write_cuts.py",
    "feature_invalidate_arrivals.py",
    "rpc_cookie_server.py",
    "rpc_parallel_clients.py",
    "rpc_bind.py",
    "feature_signet.py",
    "rpc_slow_clients.py",
    "rpc_busy_clients.py",
    "rpc_connection_floods.py",
    "rpc_abandoned_waits.py",
    "rpc_fresh_logins.py",
    "rpc_slow_uploads.py",
    "feature_descriptor_budget.py",
    "wallet_descriptor_budget.py",
    "wallet_descriptor_restart.py",
    "rpc_large_requests.py",
    "feature_help.py",
    "feature_test_port_claims.py",
    "mining_generate.py",
    "mining_getblocktemplate.py",
    "rpc_rawtransaction.py",
    "rpc_tx_lookup_moves.py",
    "rpc_node.py",
    "rpc_log_lines.py",
    "interface_rest.py",
    "rpc_blockchain_manage.py",
    "feature_fee_estimation.py",
    "mempool_persist.py",
    "mempool_file_damage.py",
    "feature_chain_files.py",
    "p2p_messages.py",
    "p2p_sync.py",
    "p2p_compactblocks.py",
    "p2p_listen.py",
    "feature_i2p.py",
    "feature_torcontrol.py",
    "feature_index.py",
    "feature_index_crash.py",
    "feature_index_unclean_stops.py",
    "feature_index_spender_cut_file.py",
    "feature_index_forgotten_overwrite.py",
    "feature_index_disconnected_tx.py",
    "feature_index_prune_catchup.py",
    "feature_index_failed_writes.py",
    "feature_reindex_indexes.py",
    "feature_assumeutxo_indexes.py",
    "rpc_setban.py",
    "rpc_addrman.py",
    "rpc_txoutproof.py",
    "rpc_net.py",
    "rpc_getblockfrompeer.py",
    "p2p_slow_readers.py",
    "p2p_ping.py",
    "rpc_net_peers.py",
    "p2p_tx_relay.py",
    "p2p_tx_inv_order.py",
    "p2p_filters.py",
    "p2p_headers_presync.py",
    "p2p_blockfilters.py",
    "p2p_addr_relay.py",
    "p2p_seednode.py",
    "p2p_anchors.py",
    "p2p_eviction.py",
    "p2p_network.py",
    "p2p_yespower_headers.py",
    "rpc_output_script.py",
    "rpc_scantxoutset.py",
    "rpc_scanblocks.py",
    "rpc_range_shutdown.py",
    "rpc_psbt.py",
    "rpc_signer.py",
    "feature_fee_estimation_relay.py",
    "p2p_private_broadcast.py",
    "p2p_private_broadcast_i2p.py",
    "feature_i2p_transient.py",
    "feature_assumeutxo.py",
    "feature_assumeutxo_stored_blocks.py",
    "feature_assumeutxo_stored_blocks_stops.py",
    "feature_addrman_checks.py",
    "wallet_options.py",
    "feature_notify_commands.py",
    "wallet_send.py",
    "wallet_help_examples.py",
    "wallet_bumpfee.py",
    "wallet_startup.py",
    "wallet_routing.py",
    "wallet_lifecycle.py",
    "wallet_damaged_files.py",
    "wallet_descriptor_cache.py",
    "wallet_long_ranges.py",
    "wallet_many_keys.py",
    "wallet_index_space.py",
    "wallet_range_bound.py",
    "wallet_failed_small_calls.py",
    "wallet_failed_loads.py",
    "wallet_failed_sends.py",
    "wallet_send_dead_inputs.py",
    "wallet_bound_calls.py",
    "wallet_records.py",
    "wallet_info.py",
    "wallet_encryption.py",
    "wallet_backup.py",
    "wallet_cut_files.py",
    "wallet_coins.py",
    "wallet_keys.py",
    "wallet_crash.py",
    "wallet_transactions.py",
    # History and balance rows that need spends, two nodes or a long chain.
    "wallet_coins_spending.py",
    "wallet_conflicts.py",
    "wallet_spent_inputs.py",
    "wallet_bump_chains.py",
    "wallet_bump_unlinked.py",
    "wallet_fund_replacement.py",
    "wallet_send_after_bump.py",
    "wallet_psbt_single.py",
    "wallet_resubmit.py",
    "wallet_rescan.py",
    "wallet_load_syncing.py",
    "wallet_coinbase_back.py",
    "wallet_load_while_mining.py",
    "wallet_load_notify_commands.py",
    # Migration of legacy files written by the framework.
    "wallet_migrate.py",

    # sendall and the external signer
    "wallet_sendall.py",
    "wallet_signer.py",
    "wallet_signer_sighash.py",
    "wallet_concurrent_sends.py",
]

EXIT_SKIPPED = 77

sys.path.insert(0, HERE)
from test_framework.util import die_with_parent  # noqa: E402


class Job:
    def __init__(self, name, index, args, run_dir):
        self.name = name
        self.index = index
        self.tmpdir = os.path.join(run_dir, f"{os.path.splitext(name)[0]}_{index}")
        os.makedirs(self.tmpdir)
        self.log_path = os.path.join(self.tmpdir, "test.log")
        self.log_file = open(self.log_path, "w", encoding="utf8")
        self.started = time.monotonic()
        self.deadline = self.started + args.timeout * args.timeout_factor
        command = [sys.executable, os.path.join(HERE, name), f"--tmpdir={self.tmpdir}",
                   f"--portseed={args.portseed + index}", f"--build-dir={args.build_dir}",
                   f"--timeout-factor={args.timeout_factor}"]
        self.process = subprocess.Popen(command, stdout=self.log_file, stderr=subprocess.STDOUT,
                                        stdin=subprocess.DEVNULL, start_new_session=True,
                                        preexec_fn=die_with_parent)
        self.status = None
        self.duration = None

    def kill_group(self):
        # The test and its nodes share the group; a node left over by a test
        # that ended ends here too.
        try:
            os.killpg(self.process.pid, signal.SIGKILL)
        except (ProcessLookupError, PermissionError):
            pass

    def poll(self):
        code = self.process.poll()
        if code is None and time.monotonic() > self.deadline:
            self.kill_group()
            self.process.wait()
            self.finish("Timeout")
            return True
        if code is None:
            return False
        self.kill_group()
        self.finish({0: "Passed", EXIT_SKIPPED: "Skipped"}.get(code, "Failed"))
        return True

    def finish(self, status):
        self.status = status
        self.duration = time.monotonic() - self.started
        self.log_file.close()


def tail(path, lines):
    try:
        with open(path, encoding="utf8", errors="replace") as f:
            return "".join(f.readlines()[-lines:])
    except OSError:
        return None


def report_failure(job):
    print(f"\n===== {job.name}: {job.status} after {job.duration:.1f}s (kept {job.tmpdir}) =====")
    print(tail(job.log_path, 60) or "(no output)")
    for parent, _dirs, files in sorted(os.walk(job.tmpdir)):
        for name in sorted(files):
            if name in ("debug.log", "stderr.txt"):
                path = os.path.join(parent, name)
                text = tail(path, 25)
                if text:
                    print(f"----- {os.path.relpath(path, job.tmpdir)} (last lines) -----")
                    print(text, end="" if text.endswith("\n") else "\n")
    sys.stdout.flush()


def print_summary(jobs, wall):
    # Each test's line was printed as it ended; the table repeats only those that did not pass.
    width = max([len(j.name) for j in jobs] + [9])
    print(f"\n{'TEST':<{width}} | STATUS  | DURATION")
    for job in sorted((j for j in jobs if j.status != "Passed"), key=lambda j: j.name):
        print(f"{job.name:<{width}} | {job.status:<7} | {job.duration:6.1f} s")
    passed = sum(j.status == "Passed" for j in jobs)
    skipped = sum(j.status == "Skipped" for j in jobs)
    print(f"{'ALL':<{width}} | {passed} passed, {skipped} skipped, {len(jobs) - passed - skipped} failed "
          f"| {sum(j.duration for j in jobs):.1f} s of test time, {wall:.1f} s wall time")


def raise_keyboard_interrupt(_signum, _frame):
    raise KeyboardInterrupt


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("tests", nargs="*", help="tests to run (default: all); a name without .py is accepted")
    parser.add_argument("--build-dir", default=os.path.join(HERE, "..", "..", "build"))
    parser.add_argument("--jobs", "-j", type=int, default=os.cpu_count() or 4)
    parser.add_argument("--timeout", type=float, default=300, help="time limit of one test in seconds")
    parser.add_argument("--timeout-factor", type=float, default=1.0, help="scales every time limit")
    parser.add_argument("--portseed", type=int, default=(os.getpid() % 1000) * 7,
                        help="port seed of the first test; the others follow it")
    parser.add_argument("--tmpdir", default=None, help="where the run directory is made (default: TMPDIR)")
    args = parser.parse_args()
    args.build_dir = os.path.abspath(args.build_dir)

    tests = []
    for name in args.tests or ALL_TESTS:
        name = name if name.endswith(".py") else name + ".py"
        if not os.path.exists(os.path.join(HERE, name)):
            parser.error(f"no test {name}")
        tests.append(name)
    if not os.path.exists(os.path.join(args.build_dir, "bin", "quendald")):
        parser.error(f"{args.build_dir}/bin/quendald is not built")

    run_dir = tempfile.mkdtemp(prefix="quendal_functional_", dir=args.tmpdir)
    # The run directory is named only once a test keeps its own in it.
    print(f"Running {len(tests)} functional tests, {args.jobs} at a time")
    sys.stdout.flush()

    # SIGTERM ends the run like Ctrl-C does.
    signal.signal(signal.SIGTERM, raise_keyboard_interrupt)

    started = time.monotonic()
    pending = list(enumerate(tests))
    running, done = [], []
    try:
        while pending or running:
            while pending and len(running) < max(1, args.jobs):
                index, name = pending.pop(0)
                running.append(Job(name, index, args, run_dir))
            for job in [j for j in running if j.poll()]:
                running.remove(job)
                done.append(job)
                print(f"{job.status:>7} {job.name} ({job.duration:.1f}s)")
                if job.status in ("Passed", "Skipped"):
                    shutil.rmtree(job.tmpdir, ignore_errors=True)
                else:
                    report_failure(job)
                sys.stdout.flush()
            time.sleep(0.05)
    except KeyboardInterrupt:
        for job in running:
            job.kill_group()
        for job in running:
            job.process.wait()
        print(f"\nInterrupted; the tests still running were stopped (directory {run_dir} kept)")
        return 130

    print_summary(done, time.monotonic() - started)
    failed = [j for j in done if j.status not in ("Passed", "Skipped")]
    if not failed:
        shutil.rmtree(run_dir, ignore_errors=True)
        return 0
    print(f"The failed tests kept their directories in {run_dir}")
    return 1


if __name__ == "__main__":
    sys.exit(main())
