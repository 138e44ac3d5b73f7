#!/usr/bin/env python3
"""The onion service through a fake Tor control port that misbehaves on each
connection in turn: a reply without end (of long lines, then of empty ones)
is cut off while the node's memory stays flat, and the node connects again;
so it does after a connection closed right after PROTOCOLINFO, every time
with a longer wait; a cookie file that is not exactly 32 bytes is refused
with a warning naming it; an ADD_ONION reply without a service id is refused
without its private key reaching the log; a key that would break the next
start is neither saved nor kept, while the service is still published."""

import os
import socket
import threading
import time

from test_framework.test_framework import QuendalTestFramework, require
from test_framework.util import TestFailure, assert_equal

SERVICE_ID = "vww6ybal4bd7szmgncyruucpgfkqahzddi37ktceo3ah7ngmcopnpyyd"
SECRET = "ED25519-V3:c2VjcmV0IGtleSB0aGF0IG11c3Qgbm90IGJlIGxvZ2dlZA"
# What a reply without end sends at most; well past the node's bound, so that
# a node without one grows by about this much.
STREAM_LIMIT = 200 << 20
# Growth of the node's resident memory that a bounded reply stays below.
MEMORY_GROWTH_LIMIT = 100 << 20


def resident_bytes(pid):
    with open(f"/proc/{pid}/status", encoding="ascii") as f:
        return int(next(line for line in f if line.startswith("VmRSS:")).split()[1]) * 1024


class Connection:
    def __init__(self, sock):
        self.sock = sock
        self.buffer = b""

    def readline(self):
        """One line without its CR LF, or None when the node closed."""
        while b"\n" not in self.buffer:
            try:
                data = self.sock.recv(4096)
            except OSError:
                return None
            if not data:
                return None
            self.buffer += data
        line, self.buffer = self.buffer.split(b"\n", 1)
        return line.rstrip(b"\r").decode()

    def send(self, text):
        self.sock.sendall(text.encode())

    def stream(self, line, limit):
        """Sends line over and over until the node closes or limit bytes went."""
        chunk = (line * (65536 // len(line) + 1)).encode()
        sent = 0
        try:
            while sent < limit:
                self.sock.sendall(chunk)
                sent += len(chunk)
        except OSError:
            return True
        return False

    def quiet_for(self, seconds):
        """True when the node sends nothing for that long."""
        self.sock.settimeout(seconds)
        try:
            return self.sock.recv(4096) == b""
        except socket.timeout:
            return True
        finally:
            self.sock.settimeout(None)


class FakeControlPort:
    """Serves the nth connection with scripts[n]; records the results."""

    def __init__(self, scripts):
        self.scripts = scripts
        self.listener = socket.create_server(("127.0.0.1", 0))
        self.port = self.listener.getsockname()[1]
        self.accepted = []
        self.finished = []
        self.results = {}
        self.done = threading.Condition()
        self.thread = threading.Thread(target=self.serve, daemon=True)
        self.thread.start()

    def serve(self):
        for index, script in enumerate(self.scripts):
            try:
                sock, _ = self.listener.accept()
            except OSError:
                return
            self.accepted.append(time.monotonic())
            with sock:
                try:
                    result = script(Connection(sock))
                except Exception as e:  # handed to the test
                    result = e
            self.finished.append(time.monotonic())
            with self.done:
                self.results[index] = result
                self.done.notify_all()

    def result(self, index, timeout):
        with self.done:
            if not self.done.wait_for(lambda: index in self.results, timeout):
                raise TestFailure(f"control connection {index} not served within {timeout:.0f}s")
            result = self.results[index]
        if isinstance(result, Exception):
            raise result
        return result

    def close(self):
        self.listener.close()


def expect(conn, command):
    line = conn.readline()
    if line is None or not line.startswith(command):
        raise TestFailure(f"expected {command!r}, got {line!r}")
    return line


def authenticate(conn):
    expect(conn, "PROTOCOLINFO 1")
    conn.send('250-PROTOCOLINFO 1\r\n250-AUTH METHODS=NULL\r\n250-VERSION Tor="0.4.8.10"\r\n250 OK\r\n')
    expect(conn, "AUTHENTICATE")
    conn.send("250 OK\r\n")
    expect(conn, "GETINFO net/listeners/socks")
    conn.send('250-net/listeners/socks="127.0.0.1:9050"\r\n250 OK\r\n')
    return expect(conn, "ADD_ONION ")


class TorControlTest(QuendalTestFramework):
    def set_test_params(self):
        self.num_nodes = 1

    def setup_nodes(self):
        self.add_nodes(1)

    def run_test(self):
        node = self.nodes[0]
        self.cookie = os.path.join(node.datadir, "cookie")
        with open(self.cookie, "wb") as f:
            f.write(bytes(40))
        self.streaming = threading.Event()
        scripts = [
            lambda conn: self.endless(conn, "250-" + "x" * 994 + "\r\n"),
            lambda conn: self.endless(conn, "250-\r\n"),
            self.close_after_protocolinfo,
            self.odd_cookie,
            self.no_service_id,
            self.bad_key,
        ]
        self.control = FakeControlPort(scripts)
        try:
            node.start_and_wait(["-listenonion=1", f"-torcontrol=127.0.0.1:{self.control.port}", "-debug=tor"])
            self.bounded_replies()
            self.reconnections()
            self.refusals()
        finally:
            self.control.close()

    def endless(self, conn, line):
        expect(conn, "PROTOCOLINFO 1")
        self.streaming.set()
        return conn.stream(line, STREAM_LIMIT)

    def close_after_protocolinfo(self, conn):
        expect(conn, "PROTOCOLINFO 1")
        return True

    def odd_cookie(self, conn):
        expect(conn, "PROTOCOLINFO 1")
        # The path with every '/' as an octal escape, as a daemon may quote it.
        path = self.cookie.replace("/", "\\057")
        conn.send(f'250-PROTOCOLINFO 1\r\n250-AUTH METHODS=SAFECOOKIE COOKIEFILE="{path}"\r\n250 OK\r\n')
        return conn.quiet_for(1.5)

    def no_service_id(self, conn):
        authenticate(conn)
        conn.send(f"250-PrivateKey={SECRET}\r\n250 OK\r\n")
        return conn.quiet_for(1.5)

    def bad_key(self, conn):
        authenticate(conn)
        conn.send(f'250-ServiceID={SERVICE_ID}\r\n250-PrivateKey="ED25519-V3:abc\\r\\nDEL_ONION x"\r\n250 OK\r\n')
        # Open until the node stops.
        while conn.readline() is not None:
            pass
        return True

    def bounded_replies(self):
        node = self.nodes[0]
        sanitized = bool(self.sanitizers())
        for index, kind in enumerate(["1,000-byte lines", "empty lines"]):
            require(self.streaming.wait(30 * self.timeout_factor), f"no PROTOCOLINFO on connection {index}")
            self.streaming.clear()
            before = resident_bytes(node.process.pid)
            peak = before
            while index not in self.control.results:
                peak = max(peak, resident_bytes(node.process.pid))
                time.sleep(0.02)
            closed_by_node = self.control.result(index, 0)
            self.log(f"a reply of {kind} without end: resident memory {before >> 20} MiB before, "
                     f"{peak >> 20} MiB at most")
            # The sanitizers' allocators keep and shadow freed memory.
            if not sanitized:
                require(peak - before < MEMORY_GROWTH_LIMIT, f"{(peak - before) >> 20} MiB more while a reply of "
                        f"{kind} streamed")
            require(closed_by_node, f"the node read {STREAM_LIMIT >> 20} MiB of {kind} of one reply")
        log = node.debug_log_bytes().decode("utf8", errors="replace")
        assert_equal(log.count("tor: Disconnecting because a reply exceeds"), 2)

    def reconnections(self):
        node = self.nodes[0]
        require(self.control.result(2, 30 * self.timeout_factor), "connection 2")
        self.control.result(3, 30 * self.timeout_factor)
        # Each close led to a new connection, each after a longer wait.
        waits = [self.control.accepted[i + 1] - self.control.finished[i] for i in range(3)]
        require(all(wait > 0.75 * least for wait, least in zip(waits, [1, 1.5, 2.25])),
                f"waits between connections: {waits}")
        log = node.debug_log_bytes().decode("utf8", errors="replace")
        for delay in ["1.00", "1.50", "2.25"]:
            require(f"retrying in {delay} s" in log, f"no retry after {delay} s")

    def refusals(self):
        node = self.nodes[0]
        require(self.control.result(3, 30 * self.timeout_factor), "the node went on after a refused cookie")
        node.wait_for_log(f"tor: Authentication cookie {self.cookie} is not exactly 32 bytes")
        require(self.control.result(4, 30 * self.timeout_factor), "the node went on after a refused ADD_ONION")
        node.wait_for_log("tor: Error parsing ADD_ONION parameters:", "PrivateKey (not shown)")
        self.wait_until(lambda: any(a["address"] == SERVICE_ID + ".onion"
                                    for a in node.getnetworkinfo()["localaddresses"]), what="the onion address")
        node.wait_for_log("tor: The service private key from the Tor daemon is refused")
        require(not os.path.exists(os.path.join(node.chaindir, "onion_v3_private_key")), "a refused key was saved")
        node.stop()
        log = node.debug_log_bytes()
        require(SECRET.split(":")[1].encode() not in log, "the private key reached debug.log")


if __name__ == "__main__":
    TorControlTest().main()
