#!/usr/bin/env python3
"""quendal-cli against a scripted HTTP server on loopback: the exact request it
sends, how each kind of answer is judged, batches, -generate's two calls,
-rpcwait on a warming-up server, a server that never answers and one that
hangs up in the middle of a request; echo off on a terminal while the password
is typed."""

import base64
import json
import os
import pty
import select
import socket
import subprocess
import termios
import threading
import time

from test_framework.test_framework import QuendalTestFramework
from test_framework.util import assert_equal, TestFailure


class ScriptedServer:
    """Answers each request with the next entry of a script: a function that
    gets (request line, headers, body) and returns raw response bytes, or None
    to hang up without an answer. Every request is kept for the test."""

    def __init__(self, port):
        self.sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self.sock.bind(("127.0.0.1", port))
        self.sock.listen(16)
        self.script = []
        self.requests = []
        self.held = []
        self.lock = threading.Lock()
        self.thread = threading.Thread(target=self.serve, daemon=True)
        self.thread.start()

    def serve(self):
        while True:
            try:
                conn, _ = self.sock.accept()
            except OSError:
                return
            threading.Thread(target=self.handle, args=(conn,), daemon=True).start()

    def handle(self, conn):
        with self.lock:
            step = self.script.pop(0) if self.script else (lambda *_: reply(500, b""))
        if step == "hold":  # accept and never answer
            self.held.append(conn)
            return
        data = b""
        while b"\r\n\r\n" not in data:
            chunk = conn.recv(65536)
            if not chunk:
                conn.close()
                return
            data += chunk
        head, _, body = data.partition(b"\r\n\r\n")
        lines = head.decode().split("\r\n")
        headers = [tuple(part.strip() for part in line.split(":", 1)) for line in lines[1:]]
        if step == "hangup":  # headers read, then gone
            conn.close()
            return
        length = int(dict((k.lower(), v) for k, v in headers).get("content-length", "0"))
        while len(body) < length:
            body += conn.recv(65536)
        with self.lock:
            self.requests.append((lines[0], headers, body.decode()))
        conn.sendall(step(lines[0], headers, body.decode()))
        conn.close()

    def run(self, script):
        with self.lock:
            self.script = list(script)
            self.requests = []

    def close(self):
        self.sock.close()
        for conn in self.held:
            conn.close()


def reply(status, body, reason="X"):
    if isinstance(body, (dict, list)):
        body = json.dumps(body).encode()
    return (f"HTTP/1.1 {status} {reason}\r\nContent-Length: {len(body)}\r\nConnection: close\r\n\r\n").encode() + body


def answer(result=None, error=None, id=1):
    return lambda *_: reply(200, {"result": result, "error": error, "id": id})


class InterfaceCliHttpTest(QuendalTestFramework):
    def set_test_params(self):
        self.num_nodes = 0

    def setup_nodes(self):
        self.port = self.ports.take()
        self.datadir = os.path.join(self.tmpdir, "client")
        os.makedirs(os.path.join(self.datadir, "regtest"))
        self.server = ScriptedServer(self.port)

    def cli(self, *args, password=True, input=None, timeout=60):
        auth = ["-rpcuser=u", "-rpcpassword=p"] if password else []
        return subprocess.run([self.quendal_cli, "-regtest", f"-datadir={self.datadir}", f"-rpcport={self.port}"] +
                              auth + list(args), capture_output=True, text=True, input=input,
                              timeout=timeout * self.timeout_factor)

    def expect(self, script, args, status, stdout=None, stderr=None, password=True, input=None):
        self.server.run(script)
        result = self.cli(*args, password=password, input=input)
        if result.returncode != status or (stdout is not None and result.stdout != stdout) or \
                (stderr is not None and result.stderr != stderr):
            raise TestFailure(f"{args}: status {result.returncode}, stdout {result.stdout!r}, stderr {result.stderr!r}")
        return result

    def run_test(self):
        try:
            self.request_shape()
            self.status_table()
            self.batches_and_generate()
            self.waits_and_failures()
            self.terminal_echo()
        finally:
            self.server.close()

    def request_shape(self):
        self.log("the request: path, headers in order, cookie credentials, compact body")
        with open(os.path.join(self.datadir, "regtest", ".cookie"), "w", encoding="utf8") as f:
            f.write("__cookie__:s3cret\nsecond line is ignored\n")
        self.expect([answer(5)], ["getblockcount"], 0, stdout="5\n", password=False)
        line, headers, body = self.server.requests[0]
        assert_equal(line, "POST / HTTP/1.1")
        names = [name for name, _ in headers]
        order = [names.index(n) for n in ("Host", "Connection", "Content-Type", "Authorization")]
        assert order == sorted(order), names
        values = dict(headers)
        assert_equal(values["Host"], "127.0.0.1")
        assert_equal(values["Connection"], "close")
        assert_equal(values["Content-Type"], "application/json")
        assert_equal(values["Authorization"], "Basic " + base64.b64encode(b"__cookie__:s3cret").decode())
        assert_equal(body, '{"method":"getblockcount","params":[],"id":1,"jsonrpc":"2.0"}\n')

        # Every line of -stdin is one argument, an empty one included.
        self.expect([answer(None)], ["-stdin", "echo"], 0, input="a\n\nb c")
        assert_equal(json.loads(self.server.requests[0][2])["params"], ["a", "", "b c"])

        for option, path in (("-rpcwallet=my wallet", "/wallet/my%20wallet"), ("-rpcwallet=", "/wallet/"),
                             ("-norpcwallet", "/")):
            self.expect([answer(0)], [option, "getbalance"], 0)
            assert_equal(self.server.requests[0][0], f"POST {path} HTTP/1.1")

    def status_table(self):
        self.log("each kind of answer")
        rpc_error = {"result": None, "error": {"code": -32601, "message": "Method not found"}, "id": 1}
        cases = [
            (lambda *_: reply(401, b""), 1, "error: Authorization failed: Incorrect rpcuser or rpcpassword\n"),
            (lambda *_: reply(503, b"Loading block index..."), 1, "error: Server response: Loading block index...\n"),
            (lambda *_: reply(403, b"forbidden"), 1, "error: server returned HTTP error 403\n"),
            (lambda *_: reply(404, rpc_error), 1, "error code: -32601\nerror message:\nMethod not found\n"),
            (lambda *_: reply(500, {"result": None, "error": {"code": -8, "message": "bad"}, "id": 1}), 8,
             "error code: -8\nerror message:\nbad\n"),
            (lambda *_: reply(200, b""), 1, "error: no response from server\n"),
            (lambda *_: b"HTTP/1.1 204 No Content\r\nConnection: close\r\n\r\n", 1, "error: no response from server\n"),
            (lambda *_: reply(200, b"not json"), 1, "error: couldn't parse reply from server\n"),
            (lambda *_: reply(200, b"{}"), 1, "error: expected reply to have result, error and id properties\n"),
        ]
        for step, status, stderr in cases:
            self.expect([step], ["getblockcount"], status, stderr=stderr)

    def batches_and_generate(self):
        self.log("-getinfo's batch answered out of order, with a bad id; -generate")
        network = {"version": 250000, "timeoffset": 0, "connections": 0, "connections_in": 0, "connections_out": 0,
                   "networks": [], "relayfee": 0.00001, "warnings": []}
        chain = {"blocks": 3, "headers": 3, "verificationprogress": 1, "difficulty": 1, "chain": "regtest"}
        no_wallet = {"code": -18, "message": "No wallet is loaded."}
        batch = [{"result": None, "error": no_wallet, "id": 3}, {"result": chain, "error": None, "id": 1},
                 {"result": None, "error": no_wallet, "id": 2}, {"result": network, "error": None, "id": 0}]
        wallets = {"result": [], "error": None, "id": 1}
        result = self.expect([lambda *_: reply(200, batch), lambda *_: reply(200, wallets)], ["-getinfo", "-color=never"], 0)
        assert result.stdout.startswith("Chain: regtest\nBlocks: 3\n"), result.stdout
        assert result.stdout.endswith("Warnings: (none)\n"), result.stdout
        sent = json.loads(self.server.requests[0][2])
        assert_equal([r["method"] for r in sent], ["getnetworkinfo", "getblockchaininfo", "getwalletinfo", "getbalances"])
        assert_equal(self.server.requests[1][2].split('"')[3], "listwallets")

        too_large = [dict(r) for r in batch]
        too_large[0]["id"] = 4
        self.expect([lambda *_: reply(200, too_large)], ["-getinfo"], 1,
                    stderr="error: Batch member id is larger than batch size\n")
        missing = [dict(r) for r in batch]
        del missing[0]["id"]
        assert self.expect([lambda *_: reply(200, missing)], ["-getinfo"], 1).stderr.startswith("error: ")

        self.expect([answer("bcrt1qexample"), answer(["00ff"])], ["-generate"], 0,
                    stdout='{\n  "address": "bcrt1qexample",\n  "blocks": [\n    "00ff"\n  ]\n}\n')
        first, second = (json.loads(r[2]) for r in self.server.requests)
        assert_equal((first["method"], first["params"]), ("getnewaddress", []))
        assert_equal((second["method"], second["params"]), ("generatetoaddress", [1, "bcrt1qexample"]))

    def waits_and_failures(self):
        self.log("-rpcwait retries on -28 once a second")
        warmup = answer(error={"code": -28, "message": "Loading block index..."})
        start = time.monotonic()
        self.expect([warmup, warmup, answer(7)], ["-rpcwait", "getblockcount"], 0, stdout="7\n")
        elapsed = time.monotonic() - start
        assert_equal(len(self.server.requests), 3)
        assert 1.9 <= elapsed < 30, elapsed
        # Without -rpcwait the warm-up answer is an ordinary server error.
        self.expect([warmup], ["getblockcount"], 28, stderr="error code: -28\nerror message:\nLoading block index...\n")

        prefix = f"error: Could not connect to the server 127.0.0.1:{self.port}"
        self.log("a server that never answers, with -rpcclienttimeout=1")
        start = time.monotonic()
        result = self.expect(["hold"], ["-rpcclienttimeout=1", "getblockcount"], 1)
        assert result.stderr.startswith(prefix + ' (error code 0 - "timeout reached")'), result.stderr
        assert time.monotonic() - start < 20, time.monotonic() - start

        self.log("a server that hangs up after reading the headers")
        result = self.expect(["hangup"], ["getblockcount"], 1)
        assert result.stderr.startswith(prefix), result.stderr
        assert "Make sure the quendald server is running" in result.stderr, result.stderr

    def terminal_echo(self):
        self.log("a password typed on a terminal is not echoed, and echo comes back")
        for step, status in ((answer(9), 0), (lambda *_: reply(401, b""), 1)):
            self.server.run([step])
            master, slave = pty.openpty()
            try:
                proc = subprocess.Popen([self.quendal_cli, "-regtest", f"-datadir={self.datadir}", f"-rpcport={self.port}",
                                         "-rpcuser=u", "-stdinrpcpass", "getblockcount"],
                                        stdin=slave, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
                prompt = b""
                while not prompt.endswith(b"RPC password> "):
                    ready, _, _ = select.select([proc.stderr], [], [], 30 * self.timeout_factor)
                    assert ready, prompt
                    prompt += os.read(proc.stderr.fileno(), 100)
                assert not termios.tcgetattr(slave)[3] & termios.ECHO, "echo is on while the password is read"
                os.write(master, b"hunter2\n")
                stdout, stderr = proc.communicate(timeout=30 * self.timeout_factor)
                assert_equal(proc.returncode, status)
                assert termios.tcgetattr(slave)[3] & termios.ECHO, "echo stayed off"
                echoed = b""
                while select.select([master], [], [], 0.2)[0]:
                    try:
                        echoed += os.read(master, 1000)
                    except OSError:
                        break
                for output in (echoed, stdout, stderr):
                    assert b"hunter2" not in output, output
                credentials = dict(self.server.requests[0][1])["Authorization"].split()[1]
                assert_equal(base64.b64decode(credentials), b"u:hunter2")
            finally:
                os.close(master)
                os.close(slave)


if __name__ == "__main__":
    InterfaceCliHttpTest().main()
