#!/usr/bin/env python3
"""The graphical program as a node: quendal-qt runs offscreen with -regtest
-server, answers RPC and mines; the stop RPC and SIGTERM each end it with
status 0 and "Shutdown done"; a second instance started with a payment URI
hands it over and exits 0 at once while the first keeps running (also
without a runtime directory and with a long temporary directory, and for
links handed over while a message box of the first is open), one with a
link too long for the first exits 1 and says so, and one
without a URI stops at the data directory's lock; bad command
lines, and a home directory that is a file without -datadir, exit 1 with
their line on stderr; -help without a display prints and
returns at once; with a display that cannot be reached -help and -version
print and a start says so and exits 1; -resetguisettings that cannot remove
the login entry says so, clears nothing and the program runs. Start and stop times are logged beside quendald's on the
same data directory."""

import json
import os
import shutil
import signal
import subprocess
import time

from test_framework.test_framework import QuendalTestFramework
from test_framework.util import TestFailure, assert_equal, segwit_address


class QuendalQtTest(QuendalTestFramework):
    def set_test_params(self):
        self.num_nodes = 1

    def setup_nodes(self):
        self.add_nodes(1, kind="quendal-qt")
        self.nodes[0].start_and_wait()

    @staticmethod
    def unused_display():
        """A display number no X server on this machine holds."""
        for number in range(977, 1100):
            if not any(os.path.exists(p) for p in (f"/tmp/.X{number}-lock", f"/tmp/.X11-unix/X{number}")):
                return number
        raise TestFailure("no unused display number")

    @staticmethod
    def hand_over(node, link):
        return subprocess.run(node.args([link]), env=node.env, stdin=subprocess.DEVNULL, capture_output=True,
                              timeout=30, text=True)

    def check_clean_stop(self, node, how):
        last = node.debug_log_lines()[-1]
        if not last.endswith("Shutdown done"):
            raise TestFailure(f"after {how} the last log line is {last!r}")

    def timed_start_stop(self, node, binary):
        node.quendald = binary
        start = time.monotonic()
        node.start_and_wait()
        started = time.monotonic() - start
        start = time.monotonic()
        node.stop(expected_stderr=None)
        return started, time.monotonic() - start

    def run_test(self):
        node = self.nodes[0]
        address = segwit_address("qdrt", 0, bytes(20))
        assert_equal(len(node.generatetoaddress(3, address)), 3)
        assert_equal(node.getblockcount(), 3)

        self.log("a second instance with a URI hands it over and leaves the first running")
        uri = f"quendal:{address}?amount=1"
        start = time.monotonic()
        second = self.hand_over(node, uri)
        elapsed = time.monotonic() - start
        assert_equal(second.returncode, 0)
        if elapsed > 5:
            raise TestFailure(f"the hand-off took {elapsed:.1f}s")
        assert_equal(node.getblockcount(), 3)
        assert node.running
        # Without a URI the second start stops at the data directory's lock.
        plain = subprocess.run(node.args(), env=node.env, stdin=subprocess.DEVNULL, capture_output=True,
                               timeout=30, text=True)
        assert_equal(plain.returncode, 1)
        assert "lock" in plain.stderr, plain.stderr
        assert_equal(node.getblockcount(), 3)

        self.log("links handed over while the first one's message box is open; long links")
        for link in (f"quendal://{address}", "quendal:notanaddress", uri):
            assert_equal(self.hand_over(node, link).returncode, 0)
        head = f"quendal:{address}?amount=0.25&message="
        assert_equal(self.hand_over(node, head + "m" * (2100 - len(head))).returncode, 0)
        refused = self.hand_over(node, head + "m" * (16385 - len(head)))
        assert_equal(refused.returncode, 1)
        line = "The payment URI is 16385 characters long; payment URIs of more than 16384 characters are refused."
        assert line in refused.stderr, refused.stderr
        assert_equal(node.getblockcount(), 3)
        node.stop(expected_stderr=None)
        self.check_clean_stop(node, "a stop under the boxes of links handed over")
        node.start_and_wait()

        self.log("without a runtime directory and with a temporary directory too long for a socket address")
        node.stop()
        long_tmp = os.path.join(self.tmpdir, "t" * 110)
        os.makedirs(long_tmp)
        env = {k: v for k, v in node.env.items() if k != "XDG_RUNTIME_DIR"}
        env["TMPDIR"] = long_tmp
        node.start_and_wait(env=env)
        second = subprocess.run(node.args([uri]), env=env, stdin=subprocess.DEVNULL, capture_output=True, timeout=30)
        assert_equal(second.returncode, 0)
        node.stop(expected_stderr=None)
        stderr = node.read_stderr()
        assert "click-to-pay" not in stderr, stderr

        self.log("without a runtime directory and with a temporary directory that does not exist")
        env["TMPDIR"] = os.path.join(self.tmpdir, "no-such-tmp")
        at_root = f"/quendal-{os.getuid()}"
        was_at_root = os.path.exists(at_root)
        node.start_and_wait(env=env)
        second = subprocess.run(node.args([uri]), env=env, stdin=subprocess.DEVNULL, capture_output=True, timeout=30)
        assert_equal(second.returncode, 0)
        assert os.path.isdir(f"/tmp/quendal-{os.getuid()}")
        assert_equal(os.path.exists(at_root), was_at_root)
        node.stop(expected_stderr=None)
        stderr = node.read_stderr()
        assert "click-to-pay" not in stderr, stderr

        node.start_and_wait()
        node.stop()
        self.check_clean_stop(node, "stop")
        node.start_and_wait()
        assert_equal(node.getblockcount(), 3)
        node.stop_by_signal(signal.SIGTERM)
        self.check_clean_stop(node, "SIGTERM")

        self.log("a reset of the options at start whose login entry cannot be removed is told and clears nothing")
        # A folder that is not empty at the entry's name: no remove takes it, not even root's.
        entry = os.path.join(node.env["XDG_CONFIG_HOME"], "autostart", "quendal-regtest.desktop")
        os.makedirs(os.path.join(entry, "held"))
        settings = os.path.join(node.datadir, "regtest", "settings.json")
        with open(settings, encoding="utf8") as f:
            kept = json.load(f)
        with open(settings, "w", encoding="utf8") as f:
            json.dump(dict(kept, dbcache=300), f)
        node.start_and_wait(["-resetguisettings"])
        assert_equal(node.getblockcount(), 3)
        node.stop(expected_stderr=None)
        stderr = node.read_stderr()
        assert "The options were not reset: the settings stay as they were." in stderr, stderr
        assert f"The login entry could not be removed: {entry}: Directory not empty." in stderr, stderr
        with open(settings, encoding="utf8") as f:
            assert_equal(json.load(f).get("dbcache"), 300)
        shutil.rmtree(entry)
        with open(settings, "w", encoding="utf8") as f:
            json.dump(kept, f)

        self.log("command lines that cannot start")
        for args, line in [
            (["stray"], "Command line contains unexpected token 'stray', see quendal-qt -h for a list of options."),
            ([uri, "-min"], "Options ('-min') cannot follow a BIP-21 payment URI"),
            (["-nosuchoption"], "Error parsing command line arguments: Invalid parameter -nosuchoption"),
        ]:
            stderr = node.assert_start_raises_init_error(args, line)
            assert line in stderr

        self.log("without -datadir, a home directory that is a file is named, not replaced by ./.quendal")
        file_home = os.path.join(self.tmpdir, "file_home")
        with open(file_home, "w", encoding="utf8") as f:
            f.write("not a directory\n")
        node.assert_start_raises_init_error(["-datadir=", "-regtest"], f'Cannot access "{file_home}": Not a directory',
                                            env=dict(node.env, HOME=file_home))

        self.log("help without a display")
        env = {k: v for k, v in node.env.items() if k not in ("DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM")}
        start = time.monotonic()
        helped = subprocess.run([node.quendald, "-help"], env=env, stdin=subprocess.DEVNULL, capture_output=True,
                                timeout=30, text=True)
        assert_equal(helped.returncode, 0)
        assert "Usage: quendal-qt [options] [URI]" in helped.stdout
        assert "UI Options:" in helped.stdout
        if time.monotonic() - start > 10:
            raise TestFailure("-help did not return at once")
        started = subprocess.run([node.quendald, "-regtest", f"-datadir={node.datadir}"], env=env,
                                 stdin=subprocess.DEVNULL, capture_output=True, timeout=30, text=True)
        assert_equal(started.returncode, 1)
        assert_equal(len(started.stderr.strip().splitlines()), 1)

        self.log("a display that is named but cannot be reached")
        env["DISPLAY"] = f":{self.unused_display()}"
        for arg, heading in (("-help", "UI Options:"), ("-version", "Copyright (C)")):
            helped = subprocess.run([node.quendald, arg], env=env, stdin=subprocess.DEVNULL, capture_output=True,
                                    timeout=30, text=True)
            assert_equal(helped.returncode, 0)
            assert heading in helped.stdout, helped.stdout
            assert "qt.qpa" not in helped.stderr and "display" not in helped.stderr, helped.stderr
        started = subprocess.run([node.quendald, "-regtest", f"-datadir={node.datadir}"], env=env,
                                 stdin=subprocess.DEVNULL, capture_output=True, timeout=30, text=True)
        assert_equal(started.returncode, 1)
        assert_equal(started.stderr.strip().splitlines()[-1],
                     f"Error: cannot connect to display {env['DISPLAY']} to show Zolta Core on; "
                     "check DISPLAY or start quendald instead.")
        assert "qt.qpa" not in started.stderr and "Qt platform plugin" not in started.stderr, started.stderr

        self.log("start to first RPC answer and stop to exit, beside quendald on one data directory")
        figures = {}
        for name, binary in (("quendal-qt", self.quendal_qt), ("quendald", self.quendald)):
            figures[name] = self.timed_start_stop(node, binary)
        for name, (started_s, stopped_s) in figures.items():
            self.log(f"{name}: start to first RPC answer {started_s:.2f}s, stop to exit {stopped_s:.2f}s")
        node.quendald = self.quendal_qt
        node.start_and_wait()


if __name__ == "__main__":
    QuendalQtTest().main()
