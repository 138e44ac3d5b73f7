#!/usr/bin/env python3
"""Test that correct logins never used before are answered at once beside a
flood of wrong passwords, whatever the flood and the descriptor limit: users
of -rpcauth that log in for the first time, each on a connection of its own
and at its first try, and quendal-cli stop with the cookie of this start,
which nothing has used yet. Above the connection limit and below it, with
guessers that reconnect after each answer or keep their connections, at one,
two and sixteen workers; the wrong passwords are still answered no faster
than their pauses allow. A restricted user who logs in under many spellings
of the header pushes no other user's logins out.

The load runs in a child process of its own (this file with --load), so that
its loops never hold back the client's interpreter."""

import base64
import http.client
import json
import signal
import socket
import subprocess
import sys
import threading
import time

LOAD_FLAG = "--load"


def read_reply(sock):
    """The status of one reply read from sock, its body skipped; None when the server closed."""
    data = b""
    while b"\r\n\r\n" not in data:
        chunk = sock.recv(4096)
        if not chunk:
            return None, False
        data += chunk
    head, _, rest = data.partition(b"\r\n\r\n")
    lines = head.decode("latin-1").split("\r\n")
    headers = {k.strip().lower(): v.strip() for k, _, v in (line.partition(":") for line in lines[1:])}
    length = int(headers.get("content-length", "0"))
    while len(rest) < length:
        chunk = sock.recv(4096)
        if not chunk:
            break
        rest += chunk
    return lines[0].split(" ", 2)[1], headers.get("connection", "").lower() != "close"


def guess_loop(port, request, keep_alive, counts, stopping):
    """Posts a wrong password again as soon as it is answered: on a new connection each time, or on
    the same one while the server keeps it."""
    sock = None
    while not stopping.is_set():
        try:
            if sock is None:
                sock = socket.create_connection(("127.0.0.1", port), timeout=30)
            sock.sendall(request)
            status, kept = read_reply(sock)
        except OSError:
            status, kept = None, False
        counts[status or "dropped"] = counts.get(status or "dropped", 0) + 1
        if not (keep_alive and kept) and sock is not None:
            sock.close()
            sock = None


def run_load(port, loops, authorization, keep_alive):
    body = '{"method":"getblockcount","id":1}'
    request = (f"POST / HTTP/1.1\r\nHost: localhost\r\nAuthorization: {authorization}\r\n"
               f"Content-Length: {len(body)}\r\n\r\n{body}").encode()
    counts = {}
    stopping = threading.Event()
    signal.signal(signal.SIGTERM, lambda *_: stopping.set())
    for _ in range(loops):
        threading.Thread(target=guess_loop, args=(port, request, keep_alive, counts, stopping), daemon=True).start()
    time.sleep(2)  # every guesser has posted, and the line of failed logins has formed
    print("loaded", flush=True)
    while not stopping.is_set():
        time.sleep(0.05)
    print(json.dumps(counts), flush=True)


if __name__ == "__main__" and len(sys.argv) > 1 and sys.argv[1] == LOAD_FLAG:
    run_load(int(sys.argv[2]), int(sys.argv[3]), sys.argv[4], sys.argv[5] == "keep")
    sys.exit(0)

from test_framework.test_framework import QuendalTestFramework, require, require_descriptors  # noqa: E402
from test_framework.util import TestFailure, read_cookie, rpcauth_line  # noqa: E402

MOMENT = 5  # seconds within which a correct login and the stop are answered
FRESH = 6  # users that log in for the first time during each flood
PAUSE = 0.25
WORK_QUEUE = 64
# Guessers, -rpcthreads, how they guess, the node's descriptor limit (None: the test's).
CASES = [
    (300, 16, "reconnect", None),  # above the connection limit of 256
    (300, 1, "keep", None),
    (40, 2, "reconnect", 200),  # a limit of 200 descriptors leaves a dozen connections
    (200, 1, "reconnect", None),  # below the limit: nothing is closed, nothing may wait
    (200, 2, "reconnect", None),
]
ADMIN = ("admin", "adminpass")
LIMITED = ("limited", "limitedpass")


def basic(user, password, spaces=1):
    return "Basic" + " " * spaces + base64.b64encode(f"{user}:{password}".encode()).decode()


class RpcFreshLoginsTest(QuendalTestFramework):
    def set_test_params(self):
        self.num_nodes = 1

    def skip_if_missing(self):
        require_descriptors(max(case[0] for case in CASES) + 300)

    def setup_nodes(self):
        self.add_nodes(1)

    def start_node(self, extra, nofile_limit):
        """Starts the node and waits for it with the administrator's login, so that the cookie and the
        fresh users are used first in the flood."""
        node = self.nodes[0]
        users = [f"-rpcauth={rpcauth_line(*ADMIN)}", f"-rpcauth={rpcauth_line(*LIMITED)}",
                 f"-rpcwhitelist={LIMITED[0]}:getblockcount", "-rpcwhitelistdefault=0"]
        users += [f"-rpcauth={rpcauth_line(f'fresh{i}', f'pass{i}')}" for i in range(FRESH)]
        node.start(users + extra, nofile_limit=nofile_limit)
        deadline = time.monotonic() + 60
        while True:
            try:
                node.rpc_with(*ADMIN, timeout=5).getblockcount()
                return node
            except Exception as e:
                if time.monotonic() > deadline or not node.running:
                    raise TestFailure(f"the node did not answer: {e!r}")
                time.sleep(0.05)

    def start_load(self, node, loops, mode):
        user, password = read_cookie(node.datadir)
        load = subprocess.Popen([sys.executable, __file__, LOAD_FLAG, str(node.rpc_port), str(loops),
                                 basic(user, "wrong" + password), mode], stdout=subprocess.PIPE, text=True)
        require(load.stdout.readline().strip() == "loaded", "the load did not start")
        return load

    def stop_load(self, load):
        load.send_signal(signal.SIGTERM)
        return json.loads(load.communicate(timeout=60)[0].strip().splitlines()[-1] or "{}")

    def answered_at_once(self, node, user, password, retry=False):
        """Seconds a call took on a connection of its own, at its first try; with retry a connection
        closed before its request arrived is tried again (counted in self.cut_off)."""
        start = time.monotonic()
        while True:
            try:
                require(node.rpc_with(user, password, timeout=MOMENT).getblockcount() == 0, "a wrong answer")
                break
            except (ConnectionError, http.client.RemoteDisconnected) as e:
                if not retry or time.monotonic() - start > MOMENT:
                    raise TestFailure(f"{user}'s call failed after {time.monotonic() - start:.2f} s: {e!r}")
                self.cut_off += 1
            except Exception as e:
                raise TestFailure(f"{user}'s call failed after {time.monotonic() - start:.2f} s: {e!r}")
        took = time.monotonic() - start
        require(took < MOMENT, f"{user}'s call took {took:.2f} s")
        return took

    def stop_with_new_cookie(self, node, retry=False):
        start = time.monotonic()
        while True:
            try:
                node.cli("stop")  # reads the cookie of this start, not used before
                break
            except TestFailure as e:
                if not retry or "EOF reached" not in str(e) or time.monotonic() - start > MOMENT:
                    raise
                self.cut_off += 1
        took = time.monotonic() - start
        node.wait_until_stopped(timeout=30, expected_stderr=None)
        require(took < MOMENT, f"quendal-cli stop took {took:.2f} s")
        return took

    def check_pace(self, node, threads, flood_time, checked_before):
        """Each wrong password is answered under a pause of its own: at most one per pause and worker,
        beside those a lane may book ahead."""
        checked = node.debug_log_bytes().count(b"incorrect password attempt") - checked_before
        bound = threads * (flood_time / PAUSE + 1) + max(10 * threads, 2 * threads + WORK_QUEUE)
        require(checked <= bound, f"{checked} wrong passwords were answered in {flood_time:.2f} s (at most {bound:.0f})")
        return checked

    def run_case(self, loops, threads, mode, nofile_limit):
        node = self.start_node([f"-rpcthreads={threads}"], nofile_limit)
        kind = f"{loops} guessers ({mode}, -rpcthreads={threads}, descriptors {nofile_limit or 'unchanged'})"
        checked_before = node.debug_log_bytes().count(b"incorrect password attempt")
        load_start = time.monotonic()
        load = self.start_load(node, loops, mode)
        try:
            # With a dozen connections, one may still be closed before its first bytes come when no
            # failed login is at hand to close instead; a client tries again then.
            retry = nofile_limit is not None
            self.cut_off = 0
            times = [self.answered_at_once(node, f"fresh{i}", f"pass{i}", retry) for i in range(FRESH)]
            stopped = self.stop_with_new_cookie(node, retry)
            require(self.cut_off <= 1, f"{self.cut_off} of {FRESH + 1} correct clients were cut off at their first try")
        finally:
            counts = self.stop_load(load)
            if node.running:
                node.kill()
        checked = self.check_pace(node, threads, time.monotonic() - load_start, checked_before)
        self.log(f"{kind}: fresh logins answered after {max(times):.3f} s at most, the stop after {stopped:.3f} s; "
                 f"{checked} wrong passwords answered; the load saw {counts}")
        require(checked > 0, "no wrong password was answered")

    def run_spellings_case(self):
        """The restricted user's own password under eight spellings of the header, then the
        administrator, who logged in before, beside the guessers."""
        node = self.start_node(["-rpcthreads=16"], None)
        for spaces in range(1, 9):
            conn = http.client.HTTPConnection("127.0.0.1", node.rpc_port, timeout=MOMENT)
            conn.request("POST", "/", '{"method":"getblockcount","id":1}',
                         {"Authorization": basic(*LIMITED, spaces), "Content-Type": "application/json"})
            status = conn.getresponse().status
            conn.close()
            require(status == 200, f"the restricted user's spelling with {spaces} spaces got {status}")
        load = self.start_load(node, 300, "reconnect")
        try:
            times = [self.answered_at_once(node, *ADMIN) for _ in range(5)]
            stopped = self.stop_with_new_cookie(node)
        finally:
            counts = self.stop_load(load)
            if node.running:
                node.kill()
        self.log(f"after eight spellings of a restricted login: the administrator answered after {max(times):.2f} s "
                 f"at most, the stop after {stopped:.2f} s; the load saw {counts}")

    def run_test(self):
        for case in CASES:
            self.run_case(*case)
        self.run_spellings_case()


if __name__ == "__main__":
    RpcFreshLoginsTest().main()
