#!/usr/bin/env python3
"""quendal-cli and the files it reads: a cookie that is not a regular file or
is too large, standard input that fails part-way, never ends or makes a
request the server would drop, a home
that is missing or a link to nothing, and included configuration files,
which it reads as the node does. Each is refused at once, naming what is
wrong, and no call is made with a part of the input."""

import os
import subprocess
import time

from test_framework.test_framework import QuendalTestFramework
from test_framework.util import assert_equal, TestFailure


class InterfaceCliFilesTest(QuendalTestFramework):
    def set_test_params(self):
        self.num_nodes = 1

    def setup_nodes(self):
        self.add_nodes(1)
        self.nodes[0].start_and_wait()

    def run_cli(self, *args, stdin=None, env=None, datadir=None):
        node = self.nodes[0]
        datadir = node.datadir if datadir is None else datadir
        start = time.monotonic()
        result = subprocess.run([node.quendal_cli, f"-datadir={datadir}"] + list(args), env=env, stdin=stdin,
                                capture_output=True, text=True, timeout=30 * node.timeout_factor)
        if time.monotonic() - start > 15 * node.timeout_factor:
            raise TestFailure(f"{args} took {time.monotonic() - start:.0f}s")
        return result

    def expect(self, result, status, stdout=None, stderr=None):
        if result.returncode != status or (stdout is not None and result.stdout != stdout) or \
                (stderr is not None and result.stderr != stderr):
            raise TestFailure(f"status {result.returncode}, stdout {result.stdout!r}, stderr {result.stderr!r}")

    def run_test(self):
        node = self.nodes[0]
        self.cookie_files(node)
        self.standard_input(node)
        self.homes(node)
        self.included_configuration(node)
        node.stop()

    def included_configuration(self, node):
        """The port and the cookie come from a file that -conf includes; an
        include the node would refuse is refused by the client too."""
        base = os.path.join(self.tmpdir, "cli_conf")
        datadir = os.path.join(base, "data")
        os.makedirs(datadir)
        included = os.path.join(base, "port.conf")
        with open(included, "w", encoding="utf8") as f:
            f.write(f"[regtest]\nrpcport={node.rpc_port}\nrpccookiefile={node.cookie_path}\n")
        main = os.path.join(base, "main.conf")
        fifo = os.path.join(base, "fifo.conf")
        os.mkfifo(fifo)

        def with_main(text):
            with open(main, "wb") as f:
                f.write(text)
            return self.run_cli(f"-conf={main}", "getblockcount", datadir=datadir)

        self.log("quendal-cli -conf with includeconf= reads the included file")
        self.expect(with_main(f"regtest=1\nincludeconf={included}\n".encode()), 0, stdout=f"{node.getblockcount()}\n")
        # (the include line, the error)
        cases = [
            (fifo.encode(), f"Failed to include configuration file {fifo}: Not a regular file"),
            (b"/dev/zero", "Failed to include configuration file /dev/zero: Not a regular file"),
            (datadir.encode(), f'Included config file "{datadir}" is a directory.'),
            (b"", "Failed to include configuration file: an includeconf= line names no file"),
            (b"absent.conf", "Failed to include configuration file absent.conf "
                             f"(looked for {os.path.join(datadir, 'absent.conf')}): No such file or directory (2)"),
            (b"port.conf\0.not.this.one",
             "parse error on line 2: includeconf=port.conf\\x00.not.this.one, a line must not hold a NUL byte"),
        ]
        for line, error in cases:
            self.log(f"quendal-cli refuses includeconf={line[:60]!r}")
            self.expect(with_main(b"regtest=1\nincludeconf=" + line + b"\n"), 1,
                        stderr=f"Error reading configuration file: {error}\n")

    def cookie_files(self, node):
        directory = os.path.join(self.tmpdir, "cookie_dir")
        os.mkdir(directory)
        fifo = os.path.join(self.tmpdir, "cookie_fifo")
        os.mkfifo(fifo)
        large = os.path.join(self.tmpdir, "cookie_large")
        with open(large, "w", encoding="utf8") as f:
            f.write(open(node.cookie_path, encoding="utf8").read() + "\n" + "x" * 5000)
        # (the file, the reason)
        cases = [
            (directory, "Is a directory (21)"),
            ("/dev/zero", "Not a regular file"),
            (fifo, "Not a regular file"),
            (large, "File is too large (over 4096 bytes)"),
        ]
        for path, reason in cases:
            self.log(f"-rpccookiefile={path}")
            self.expect(self.run_cli(f"-rpccookiefile={path}", "getblockcount"), 1,
                        stderr=f'error: Cannot read the RPC cookie file "{path}": {reason}\n')
        # The node's own cookie, and a copy of it named by path, still log in.
        copy = os.path.join(self.tmpdir, "cookie_copy")
        with open(copy, "w", encoding="utf8") as f:
            f.write(open(node.cookie_path, encoding="utf8").read())
        self.expect(self.run_cli(f"-rpccookiefile={copy}", "getblockcount"), 0, stdout="0\n")
        self.expect(self.run_cli("getblockcount"), 0, stdout="0\n")

    def standard_input(self, node):
        cli = [node.quendal_cli, f"-datadir={node.datadir}"]
        self.log("-stdin with input that never ends")
        shell = subprocess.run(["sh", "-c", '(echo hello; cat /dev/zero) | "$@"', "sh"] + cli + ["-stdin", "echo", "first"],
                               capture_output=True, text=True, timeout=60 * node.timeout_factor)
        self.expect(shell, 1, stdout="", stderr="error: Standard input is too large (over 33554432 bytes)\n")
        self.log("-stdin and -stdinrpcpass with input that cannot be read")
        for args in (["-stdin", "echo", "first"], ["-stdinrpcpass", "getblockcount"]):
            directory = os.open(self.tmpdir, os.O_RDONLY)
            try:
                self.expect(self.run_cli(*args, stdin=directory), 1, stdout="",
                            stderr="error: Standard input could not be read: Is a directory (21)\n")
            finally:
                os.close(directory)
        # Each refused before anything is sent, not left to the server to drop
        # with "Could not connect": (arguments, input, start of the error).
        cases = [
            (["-stdin", "echo"], b"\n" * 100_000, "error: Standard input is too large (over 10000 arguments)\n"),
            (["-stdin", "echo"], b'"' * 20_000_000, "error: The request is too large ("),  # escaped, twice the bytes
            (["-stdinrpcpass", "getblockcount"], b"x" * 30_000_000, "error: The RPC user name and password are too long ("),
        ]
        for args, data, error in cases:
            self.log(f"{args} with {len(data)} bytes of {data[:1]!r}")
            result = subprocess.run(cli + args, input=data, capture_output=True, timeout=60 * node.timeout_factor)
            if result.returncode != 1 or result.stdout or not result.stderr.decode().startswith(error):
                raise TestFailure(f"status {result.returncode}, stdout {result.stdout[:200]!r}, stderr {result.stderr[:300]!r}")
        self.log("-stdin with as many arguments as allowed: the call is made, and echo refuses more than ten")
        result = subprocess.run(cli + ["-stdin", "echo"], input=b"\n" * 10_000, capture_output=True,
                                timeout=60 * node.timeout_factor)
        assert_equal((result.returncode, result.stderr.decode().splitlines()[:2]), (1, ["error code: -1", "error message:"]))
        self.log("-stdin with ordinary input")
        with open(os.path.join(self.tmpdir, "input"), "w+", encoding="utf8") as f:
            f.write("a\n\nb")
            f.seek(0)
            self.expect(self.run_cli("-stdin", "echo", "first", stdin=f), 0, stdout='[\n  "first",\n  "a",\n  "",\n  "b"\n]\n')

    def homes(self, node):
        conf = f"-conf={node.config_path}"
        missing_home = os.path.join(self.tmpdir, "missing", "home")
        self.log("a missing home is not created")
        r = self.run_cli(conf, "getblockcount", env=dict(os.environ, HOME=missing_home), datadir="")
        if r.returncode == 0 or os.path.exists(os.path.dirname(missing_home)):
            raise TestFailure(f"status {r.returncode}, stderr {r.stderr!r}; the missing home was created")
        self.log("a home that is a link to nothing")
        dangling = os.path.join(self.tmpdir, "dangling_home")
        os.symlink(os.path.join(self.tmpdir, "nothing_here"), dangling)
        env = dict(os.environ, HOME=dangling)
        self.expect(self.run_cli("-regtest", "getblockcount", env=env, datadir=""), 1,
                    stderr=f'Error: Cannot access "{dangling}": No such file or directory\n')
        self.expect(self.run_cli(conf, "getblockcount", env=env, datadir=""), 1,
                    stderr=f'error: Cannot access "{dangling}": No such file or directory\n')
        assert_equal(os.path.lexists(os.path.join(self.tmpdir, "nothing_here")), False)


if __name__ == "__main__":
    InterfaceCliFilesTest().main()
