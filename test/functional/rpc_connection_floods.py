#!/usr/bin/env python3
"""Test that a flood of connections cannot shut out a correct client: at a
limit of 256 open files (a few RPC connections), under loops that only connect
and hold their connections every call of a client that opens a new connection
for each gets in at once; under loops that post wrong passwords, which are
decided no faster than their pauses allow, every call and the stop get through
within a moment.

The load runs in a child process of its own (this file with --load), so that
its loops never hold back the client's interpreter."""

import base64
import json
import signal
import socket
import subprocess
import sys
import threading
import time

LOAD_FLAG = "--load"


def wrong_password_loop(port, request, counts, stopping):
    """One guess per new connection, as a guesser in parallel does."""
    while not stopping.is_set():
        try:
            with socket.create_connection(("127.0.0.1", port), timeout=10) as sock:
                sock.sendall(request)
                reply = sock.recv(4096)
                key = reply.split(b" ", 2)[1].decode() if reply.startswith(b"HTTP/") else "dropped"
        except (OSError, IndexError):
            key = "dropped"
        counts[key] = counts.get(key, 0) + 1


def connect_only_loop(port, counts, stopping):
    """Connects, sends nothing, and connects again once the server closes the connection."""
    while not stopping.is_set():
        try:
            with socket.create_connection(("127.0.0.1", port), timeout=10) as sock:
                counts["connected"] = counts.get("connected", 0) + 1
                sock.recv(1)
        except OSError:
            counts["refused"] = counts.get("refused", 0) + 1
            time.sleep(0.001)


def run_load(port, loops, authorization):
    """Runs loops threads until SIGTERM, then prints what they saw; authorization "-": connect only."""
    body = '{"method":"getblockcount","id":1}'
    request = (f"POST / HTTP/1.1\r\nHost: localhost\r\nAuthorization: {authorization}\r\n"
               f"Content-Length: {len(body)}\r\n\r\n{body}").encode()
    counts = {}
    stopping = threading.Event()
    signal.signal(signal.SIGTERM, lambda *_: stopping.set())
    if authorization == "-":
        target, args = connect_only_loop, (port, counts, stopping)
    else:
        target, args = wrong_password_loop, (port, request, counts, stopping)
    threads = [threading.Thread(target=target, args=args, daemon=True) for _ in range(loops)]
    for thread in threads:
        thread.start()
    while sum(counts.values()) < 2 * loops and not stopping.is_set():
        time.sleep(0.01)
    print("loaded", flush=True)  # the server has been at its limit a while
    while not stopping.is_set():
        time.sleep(0.05)
    print(json.dumps(counts), flush=True)
    # Threads still in a read are left to the exit.


if __name__ == "__main__" and len(sys.argv) > 1 and sys.argv[1] == LOAD_FLAG:
    run_load(int(sys.argv[2]), int(sys.argv[3]), sys.argv[4])
    sys.exit(0)

from test_framework.test_framework import QuendalTestFramework, require, require_descriptors  # noqa: E402
from test_framework.util import TestFailure, read_cookie, rpcauth_line  # noqa: E402

LIMIT = 256
LOOPS = 100
CALLS = 50
MOMENT = 5  # seconds a flood may keep a call or a stop out
WORKERS = 16  # the default -rpcthreads
WORK_QUEUE = 64  # the default -rpcworkqueue
PAUSE = 0.25  # after each wrong password


class RpcConnectionFloodsTest(QuendalTestFramework):
    def set_test_params(self):
        self.num_nodes = 1

    def skip_if_missing(self):
        require_descriptors(LIMIT + LOOPS + 100)

    def setup_nodes(self):
        self.add_nodes(1)

    def start_load(self, loops, authorization):
        load = subprocess.Popen([sys.executable, __file__, LOAD_FLAG, str(self.nodes[0].rpc_port), str(loops),
                                 authorization], stdout=subprocess.PIPE, text=True)
        require(load.stdout.readline().strip() == "loaded", "the load did not start")
        return load

    def stop_load(self, load):
        load.send_signal(signal.SIGTERM)
        return json.loads(load.communicate(timeout=60)[0].strip().splitlines()[-1] or "{}")

    def run_case(self, wrong_passwords, threads=WORKERS, limit=LIMIT, loops=LOOPS, fresh_login=False):
        """With fresh_login the client's login was not verified before the flood, and the work queue is
        small, so that a few guessers book every pause ahead."""
        node = self.nodes[0]
        extra = [f"-rpcthreads={threads}"]
        if fresh_login:
            extra += [f"-rpcauth={rpcauth_line('fresh', 'freshpass')}", "-rpcworkqueue=4"]
        node.start_and_wait(extra, nofile_limit=limit)
        checked_before = node.debug_log_bytes().count(b"incorrect password attempt")  # earlier runs'
        user, password = read_cookie(node.datadir)
        authorization = "Basic " + base64.b64encode(f"{user}:wrong{password}".encode()).decode() \
            if wrong_passwords else "-"
        load_start = time.monotonic()
        if fresh_login:
            user, password = "fresh", "freshpass"
        load = self.start_load(loops, authorization)
        kind = ("wrong-password" if wrong_passwords else "connect-only") + f" (-rpcthreads={threads})"
        try:
            # Each call on a connection of its own, as a plain client makes it, tried again on a new
            # one when the server had no room.
            first_try_failures, slowest = [], 0.0
            calls = CALLS
            for _ in range(calls):
                start = time.monotonic()
                while True:
                    try:
                        node.rpc_with(user, password, timeout=MOMENT).getblockcount()
                        break
                    except Exception as e:
                        if time.monotonic() - start > MOMENT:
                            raise TestFailure(f"a call was shut out for {MOMENT} s by the {kind} flood: {e!r}")
                        first_try_failures.append(repr(e))
                slowest = max(slowest, time.monotonic() - start)
                time.sleep(0.02)  # spread over a while of the flood
            self.log(f"{kind} flood: {len(first_try_failures)} tries failed, slowest call {slowest:.2f} s")
            if not wrong_passwords:
                # Nothing waits for an answer on the flood's connections: a call gets in at once. (A
                # login not verified before waits its turn among the guesses, and may be cut off.)
                require(not first_try_failures, f"{len(first_try_failures)} of {calls} calls were cut off "
                        f"by the {kind} flood: {first_try_failures[:3]}")
            started = time.monotonic()
            while True:
                try:
                    node.rpc_with(user, password).stop()
                    self.log(f"stop answered after {time.monotonic() - started:.2f} s")
                    break
                except Exception as e:
                    if time.monotonic() - started > MOMENT:
                        raise TestFailure(f"stop was shut out for {MOMENT} s by the {kind} flood: {e!r}")
            node.wait_until_stopped(timeout=30, expected_stderr=None)
            flood_time = time.monotonic() - load_start
            self.log(f"{kind} flood: {calls} calls answered, stopped after {time.monotonic() - started:.2f} s")
        finally:
            counts = self.stop_load(load)
            if node.running:
                node.kill()
        self.log(f"{kind} load saw {counts}")
        if wrong_passwords:
            # However fast the guesses come, each is decided under a pause of its own: at most one per
            # pause and worker, beside the few booked ahead.
            checked = node.debug_log_bytes().count(b"incorrect password attempt") - checked_before
            # A lane may book its share of the work queue ahead (answered no sooner than their pauses).
            booked_ahead = max(10 * threads, 2 * threads + (4 if fresh_login else WORK_QUEUE))
            bound = threads * (flood_time / PAUSE + 1) + booked_ahead
            self.log(f"{checked} wrong passwords decided in {flood_time:.2f} s (at most {bound:.0f})")
            require(checked <= bound, f"{checked} wrong passwords were decided in {flood_time:.2f} s")

    def run_line_case(self, threads, loops):
        """Many guessers wait their turn in line: each pause goes to the next of them as soon as it is
        free, however many wait behind it; a verified client and the stop get through at once."""
        node = self.nodes[0]
        node.start_and_wait([f"-rpcthreads={threads}", "-rpcworkqueue=4"])
        user, password = read_cookie(node.datadir)  # verified by the start
        load = self.start_load(loops, "Basic " + base64.b64encode(f"{user}:wrong".encode()).decode())
        try:
            before = node.debug_log_bytes().count(b"incorrect password attempt")
            window = 2
            time.sleep(window)
            decided = node.debug_log_bytes().count(b"incorrect password attempt") - before
            # Those in line look again no more often than the line can move: the workers stay free.
            refused = []
            for _ in range(CALLS):
                try:
                    node.rpc_with(user, password, timeout=MOMENT).getblockcount()
                except Exception as e:
                    refused.append(repr(e))
            start = time.monotonic()
            node.rpc_with(user, password, timeout=MOMENT).stop()
            node.wait_until_stopped(timeout=MOMENT, expected_stderr=None)
            stopped = time.monotonic() - start
        finally:
            counts = self.stop_load(load)
            if node.running:
                node.kill()
        full = threads * window / PAUSE
        self.log(f"{loops} guessers in line (-rpcthreads={threads}): {decided} wrong passwords decided in "
                 f"{window} s (the pauses allow {full:.0f}), the stop took {stopped:.2f} s; "
                 f"the load saw {counts}")
        require(decided >= full / 2, f"the line of logins held up the pauses: {decided} decided of {full:.0f}")
        require(not refused, f"{len(refused)} of {CALLS} calls were refused beside the line: {refused[:3]}")

    def run_test(self):
        self.run_line_case(threads=16, loops=160)
        self.run_line_case(threads=64, loops=200)
        self.run_case(wrong_passwords=True)
        self.run_case(wrong_passwords=False)
        # Few pauses, and room for every guesser's connection: the guesses that keep coming must not
        # take each pause before a login that waits its turn.
        self.run_case(wrong_passwords=True, threads=2, limit=None, loops=20, fresh_login=True)


if __name__ == "__main__":
    RpcConnectionFloodsTest().main()
