#!/usr/bin/env python3
"""quendal-cli on a terminal and with conflicting networks: a signal at a
password prompt ends the client with the terminal's echo back on, and any
mix of networks, from the command line or the configuration file, is the
one-line error and status 1."""

import os
import pty
import select
import signal
import subprocess
import termios
import time

from test_framework.test_framework import QuendalTestFramework, SkipTest, require

CONFLICT = "Error: Invalid combination of -regtest, -signet, -testnet, -testnet4 and -chain. Can use at most one.\n"


def exec_at_terminal(path, argv):
    """Runs path in this forked child as a user's foreground job at a
    terminal, whose signals have their default actions: a run started in
    the background of a shell would else pass on SIGINT and SIGQUIT ignored."""
    for sig in (signal.SIGINT, signal.SIGQUIT, signal.SIGTERM, signal.SIGHUP, signal.SIGTSTP):
        signal.signal(sig, signal.SIG_DFL)
    os.execv(path, argv)

class InterfaceCliTerminalTest(QuendalTestFramework):
    def set_test_params(self):
        self.num_nodes = 0

    def setup_nodes(self):
        if not os.path.exists(self.quendal_cli):
            raise SkipTest("quendal-cli is not built")

    def run_test(self):
        self.conflicting_networks()
        # ThreadSanitizer holds a signal's handler back until the blocking
        # call it arrived in returns, and the read of the prompt restarts.
        if "thread" in self.sanitizers():
            self.log("signals at the prompt are not tried under ThreadSanitizer")
            return
        self.signals_at_the_prompt()

    def datadir(self, name, conf):
        path = os.path.join(self.tmpdir, name)
        os.makedirs(path)
        if conf is not None:
            with open(os.path.join(path, "quendal.conf"), "w", encoding="utf8") as f:
                f.write(conf)
        return path

    def conflicting_networks(self):
        # (configuration file or None, arguments)
        cases = [
            ("", ["-regtest", "-testnet"]),
            ("rpcport=1\n", ["-regtest", "-testnet"]),
            ("regtest=1\ntestnet=1\n", []),
            ("", ["-chain=regtest", "-signet"]),
            ("chain=regtest\n", ["-testnet4"]),
            (None, ["-regtest", "-testnet"]),
        ]
        for i, (conf, args) in enumerate(cases):
            self.log(f"networks {args} with {'no file' if conf is None else repr(conf)}")
            datadir = self.datadir(f"conflict{i}", conf)
            result = subprocess.run([self.quendal_cli, f"-datadir={datadir}"] + args + ["getblockcount"],
                                    capture_output=True, text=True, timeout=30)
            require(result.returncode == 1 and result.stdout == "" and result.stderr == CONFLICT,
                    f"status {result.returncode}, stdout {result.stdout!r}, stderr {result.stderr!r}")

    def read_until(self, fd, wanted, timeout=15):
        seen = b""
        deadline = time.monotonic() + timeout
        while wanted not in seen:
            left = deadline - time.monotonic()
            require(left > 0, f"{wanted!r} did not appear; saw {seen!r}")
            ready, _, _ = select.select([fd], [], [], left)
            if ready:
                try:
                    chunk = os.read(fd, 1024)
                except OSError:
                    chunk = b""
                require(chunk, f"the terminal closed before {wanted!r}; saw {seen!r}")
                seen += chunk
        return seen

    def signals_at_the_prompt(self):
        datadir = self.datadir("terminal", "")
        # (arguments, prompt, how the client is ended)
        cases = [
            (["-stdinrpcpass", "getblockcount"], b"RPC password> ", "ctrl-c"),
            (["-stdinrpcpass", "getblockcount"], b"RPC password> ", signal.SIGTERM),
            (["-stdinrpcpass", "getblockcount"], b"RPC password> ", signal.SIGHUP),
            (["-stdinwalletpassphrase", "walletpassphrase", "60"], b"Wallet passphrase> ", "ctrl-c"),
            (["-stdinwalletpassphrase", "walletpassphrase", "60"], b"Wallet passphrase> ", signal.SIGTERM),
        ]
        argv0 = [self.quendal_cli, f"-datadir={datadir}", "-regtest", "-rpcport=1"]
        for args, prompt, how in cases:
            self.log(f"{args[0]}: {how} at the prompt")
            pid, master = pty.fork()
            if pid == 0:
                exec_at_terminal(self.quendal_cli, argv0 + args)
            try:
                self.read_until(master, prompt)
                require(not termios.tcgetattr(master)[3] & termios.ECHO, "echo is on at the prompt")
                if how == "ctrl-c":
                    os.write(master, b"\x03")
                else:
                    os.kill(pid, how)
                deadline = time.monotonic() + 15
                while True:
                    done, status = os.waitpid(pid, os.WNOHANG)
                    if done:
                        break
                    require(time.monotonic() < deadline, "the client did not end")
                    # Keep the terminal drained so the client never blocks on output.
                    if select.select([master], [], [], 0.05)[0]:
                        try:
                            os.read(master, 1024)
                        except OSError:
                            pass
                require(os.WIFSIGNALED(status), f"the client exited with {status} instead of by its signal")
                require(termios.tcgetattr(master)[3] & termios.ECHO, "the terminal was left without echo")
            finally:
                os.close(master)

        self.log("an answer at the prompt: echo is back on too")
        pid, master = pty.fork()
        if pid == 0:
            exec_at_terminal(self.quendal_cli, argv0 + ["-stdinrpcpass", "getblockcount"])
        try:
            self.read_until(master, b"RPC password> ")
            os.write(master, b"secret\n")
            self.read_until(master, b"error")
            _, status = os.waitpid(pid, 0)
            require(os.WIFEXITED(status) and os.WEXITSTATUS(status) != 0, f"status {status}")
            require(termios.tcgetattr(master)[3] & termios.ECHO, "the terminal was left without echo")
        finally:
            os.close(master)


if __name__ == "__main__":
    InterfaceCliTerminalTest().main()
