#!/usr/bin/env python3
"""quendal-cli against a regtest node: cookie and password logins, the wrong
password and missing-credentials messages, no server, -rpcwait, -named,
-stdin, -stdinrpcpass, server errors with their exit status, and a -datadir or
-conf that cannot be looked at."""

import os
import subprocess
import time

from test_framework.test_framework import QuendalTestFramework
from test_framework.util import assert_equal, TestFailure, rpcauth_line


class InterfaceCliTest(QuendalTestFramework):
    def set_test_params(self):
        self.num_nodes = 1

    def setup_nodes(self):
        self.add_nodes(1)

    def run_cli(self, *args, input=None, datadir=None, env=None):
        node = self.nodes[0]
        datadir = node.datadir if datadir is None else datadir
        return subprocess.run([node.quendal_cli, f"-datadir={datadir}"] + list(args), env=env,
                              capture_output=True, text=True, input=input, timeout=60 * node.timeout_factor)

    def expect(self, result, status, stdout=None, stderr=None):
        if result.returncode != status or (stdout is not None and result.stdout != stdout) or \
                (stderr is not None and result.stderr != stderr):
            raise TestFailure(f"status {result.returncode}, stdout {result.stdout!r}, stderr {result.stderr!r}")

    def run_test(self):
        node = self.nodes[0]

        # No server: the refused connection with its hints, at once, and no word of a time-out.
        start = time.monotonic()
        r = self.run_cli("getblockcount")
        self.expect(r, 1)
        refused = (f"Could not connect to the server 127.0.0.1:{node.rpc_port} (connection refused: no node is "
                   "listening on that port)\n\n"
                   "Make sure the quendald server is running and that you are connecting to the correct RPC port.\n"
                   "Use \"quendal-cli -help\" for more info.\n")
        assert_equal(r.stderr, "error: " + refused)
        if time.monotonic() - start > 10:
            raise TestFailure("the refused connection was not reported at once")
        # -rpcwaittimeout=2 gives up after about two seconds: that is a time-out.
        start = time.monotonic()
        self.expect(self.run_cli("-rpcwait", "-rpcwaittimeout=2", "getblockcount"), 1,
                    stderr="error: timeout on transient error: " + refused)
        elapsed = time.monotonic() - start
        if not 1.5 <= elapsed <= 15:
            raise TestFailure(f"-rpcwaittimeout=2 gave up after {elapsed:.1f} s")

        # -rpcwait started before the node answers once it is up.
        waiting = subprocess.Popen([node.quendal_cli, f"-datadir={node.datadir}", "-rpcwait", "getblockcount"],
                                   stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        time.sleep(1)
        node.start_and_wait()
        out, err = waiting.communicate(timeout=60 * node.timeout_factor)
        assert_equal((waiting.returncode, out, err), (0, "0\n", ""))
        node.stop()
        node.start_and_wait()

        # The cookie alone.
        self.expect(self.run_cli("getblockcount"), 0, stdout="0\n", stderr="")
        assert_equal(node.cli("uptime").isdigit(), True)
        # A string result is printed verbatim; -named and positional agree.
        help_text = self.run_cli("help", "uptime").stdout
        self.expect(self.run_cli("-named", "help", "command=uptime"), 0, stdout=help_text)
        # -stdin: one argument per line, an empty line included.
        self.expect(self.run_cli("-stdin", "help", input="uptime\n"), 0, stdout=help_text)
        # A server error: code, message and the status of the code.
        self.expect(self.run_cli("nosuchmethod"), 1,
                    stderr="error code: -32601\nerror message:\nMethod not found\n")

        # The wrong password and missing credentials.
        self.expect(self.run_cli("-rpcuser=__cookie__", "-rpcpassword=wrong", "getblockcount"), 1,
                    stderr="error: Authorization failed: Incorrect rpcuser or rpcpassword\n")
        self.expect(self.run_cli("-rpccookiefile=missing", "getblockcount"), 1,
                    stderr="error: Could not locate RPC credentials. No authentication cookie could be found, and "
                           "RPC password is not set.  See -rpcpassword and -stdinrpcpass.  Configuration file: "
                           f"({node.config_path})\n")
        node.stop()

        # -rpcuser/-rpcpassword, and the password from a pipe without a prompt.
        node.start_and_wait([f"-rpcauth={rpcauth_line('alice', 'wonderland')}"])
        self.expect(self.run_cli("-rpcuser=alice", "-rpcpassword=wonderland", "getblockcount"), 0, stdout="0\n",
                    stderr="")
        self.expect(self.run_cli("-rpcuser=alice", "-stdinrpcpass", "getblockcount", input="wonderland\n"), 0,
                    stdout="0\n", stderr="")
        self.expect(self.run_cli("-rpcuser=alice", "-stdinrpcpass", "getblockcount", input=""), 1,
                    stderr="error: -stdinrpcpass specified but failed to read from standard input\n")
        self.expect(self.run_cli("-getinfo", "-nonetinfo"), 1,
                    stderr="error: Only one of -getinfo, -netinfo may be specified.\n")
        self.expect(self.run_cli("-rpcuser=alice", "-rpcpassword=wonderland", "-getinfo", "now"), 1,
                    stderr="error: -getinfo takes no arguments\n")
        # The dashboard of a node without peers.
        result = self.run_cli("-rpcuser=alice", "-rpcpassword=wonderland", "-netinfo", "1")
        assert result.returncode == 0, result
        assert "\nin          0       0       0\n" in result.stdout, result.stdout
        node.stop()

        # The dashboard's help needs no server.
        result = self.run_cli("-netinfo", "help")
        assert result.returncode == 0, result
        assert result.stdout.startswith("-netinfo (level [outonly]) | help\n"), result.stdout
        assert result.stdout.endswith("> quendal-cli -netinfo help\n\n"), result.stdout

        self.datadir_that_cannot_be_looked_at()
        self.paths_that_are_no_directory()

    def datadir_that_cannot_be_looked_at(self):
        """A -datadir or -conf that may not be looked at is named with the reason, status 1: a
        loop of links fails for root too; for an ordinary user so does a folder without any
        permission on the way."""
        node = self.nodes[0]
        missing = os.path.join(self.tmpdir, "missing")
        self.expect(self.run_cli("getblockcount", datadir=missing), 1,
                    stderr=f'Error: Specified data directory "{missing}" does not exist.\n')
        loop = os.path.join(self.tmpdir, "loop")
        os.symlink("loop", loop)
        too_many = "Too many levels of symbolic links"
        cases = [
            ([], loop, loop, too_many),
            ([], os.path.join(loop, "data"), os.path.join(loop, "data"), too_many),
            ([f"-conf={loop}"], node.datadir, loop, too_many),
        ]
        locked = os.path.join(self.tmpdir, "locked")
        if os.geteuid() != 0:
            os.makedirs(locked)
            os.chmod(locked, 0)
            cases.append(([], os.path.join(locked, "data"), os.path.join(locked, "data"), "Permission denied"))
        try:
            for args, datadir, named, reason in cases:
                self.log(f"-datadir={datadir} {' '.join(args)}")
                self.expect(self.run_cli(*args, "getblockcount", datadir=datadir), 1,
                            stderr=f'Error: Cannot access "{named}": {reason}\n')
        finally:
            if os.path.isdir(locked):
                os.chmod(locked, 0o700)

    def paths_that_are_no_directory(self):
        """A -datadir that is a file, and without -datadir a home that is a file or a loop of
        links: named with the reason, status 1, also where only the cookie needs the home."""
        node = self.nodes[0]
        a_file = os.path.join(self.tmpdir, "a_file")
        with open(a_file, "w", encoding="utf8") as f:
            f.write("not a directory\n")
        self.expect(self.run_cli("getblockcount", datadir=a_file), 1,
                    stderr=f'Error: Cannot access "{a_file}": Not a directory\n')
        loop_home = os.path.join(self.tmpdir, "loop_of_links_home")
        os.symlink("loop_of_links_home", loop_home)
        for home, reason in ((a_file, "Not a directory"), (loop_home, "Too many levels of symbolic links")):
            self.log(f"home {home}: {reason}")
            env = dict(os.environ, HOME=home)
            self.expect(self.run_cli("-regtest", "getblockcount", datadir="", env=env), 1,
                        stderr=f'Error: Cannot access "{home}": {reason}\n')
            self.expect(self.run_cli(f"-conf={node.config_path}", "getblockcount", datadir="", env=env), 1,
                        stderr=f'error: Cannot access "{home}": {reason}\n')


if __name__ == "__main__":
    InterfaceCliTest().main()
