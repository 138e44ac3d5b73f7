#!/usr/bin/env python3
"""The files the node itself writes at start-up: debug.log, the pid file, the
directory lock and the RPC cookie. A FIFO, a directory or a link at one of
them neither holds the start nor takes a write meant for the node's own
file: the start ends at once with status 1 naming the file and the reason,
or, where the node makes the file afresh, goes on normally and stops on
SIGTERM within seconds. With -datadir the log says nothing of the home."""

import os
import signal
import socket
import time

from test_framework.test_framework import QuendalTestFramework
from test_framework.util import assert_equal, TestFailure


class NodeFilesTest(QuendalTestFramework):
    def set_test_params(self):
        self.num_nodes = 1

    def setup_nodes(self):
        self.add_nodes(1)

    def run_test(self):
        node = self.nodes[0]
        # A first start lays out the data directory.
        node.start_and_wait()
        node.stop()
        self.refused_starts(node)
        self.files_made_afresh(node)
        self.home_not_needed(node)

    def make(self, path, kind):
        if os.path.isfile(path):
            os.remove(path)
        if kind == "fifo":
            os.mkfifo(path)
        elif kind == "socket":
            # Bound by its name from within its directory: the whole path of
            # a checkout at a long path would pass what a socket address holds.
            here = os.getcwd()
            os.chdir(os.path.dirname(path))
            try:
                with socket.socket(socket.AF_UNIX, socket.SOCK_STREAM) as s:
                    s.bind(os.path.basename(path))
            finally:
                os.chdir(here)
        elif kind == "dir":
            os.makedirs(os.path.join(path, "inside"))
        else:
            raise TestFailure(kind)

    def remove(self, path):
        if os.path.isdir(path) and not os.path.islink(path):
            os.rmdir(os.path.join(path, "inside"))
            os.rmdir(path)
        elif os.path.lexists(path):
            os.remove(path)

    def refused_starts(self, node):
        chaindir = node.chaindir
        debug_log = node.debug_log_path
        outside = os.path.join(self.tmpdir, "outside_fifo")
        lock = os.path.join(chaindir, ".lock")
        cookie = node.cookie_path
        # (case, arguments, path, what stands there, the whole error)
        cases = [
            ("debug.log a FIFO", [], debug_log, "fifo",
             f"Could not open debug log file {debug_log}: Not a regular file"),
            ("debug.log a FIFO, shrunk first", ["-shrinkdebugfile=1"], debug_log, "fifo",
             f"Could not open debug log file {debug_log}: Not a regular file"),
            ("-debuglogfile a FIFO", [f"-debuglogfile={outside}"], outside, "fifo",
             f"Could not open debug log file {outside}: Not a regular file"),
            ("-debuglogfile a directory", [f"-debuglogfile={outside}"], outside, "dir",
             f"Could not open debug log file {outside}: Is a directory (21)"),
            (".lock a FIFO", [], lock, "fifo",
             f"Cannot lock directory {chaindir}: its lock file {lock} is not a regular file."),
            (".lock a directory", [], lock, "dir",
             f"Cannot lock directory {chaindir}: its lock file {lock} is not a regular file."),
            (".cookie a directory", [], cookie, "dir",
             f"Unable to open cookie authentication file {cookie} for writing: Is a directory (21)"),
            (".cookie a socket", [], cookie, "socket",
             f"Unable to open cookie authentication file {cookie} for writing: Not a regular file"),
            ("-rpccookiefile a directory", [f"-rpccookiefile={outside}"], outside, "dir",
             f"Unable to open cookie authentication file {outside} for writing: Is a directory (21)"),
            ("-rpccookiefile=/dev/null", ["-rpccookiefile=/dev/null"], "/dev/null", None,
             "Unable to open cookie authentication file /dev/null for writing: Not a regular file"),
            (".cookie.tmp a directory", [], cookie + ".tmp", "dir",
             f"Unable to open cookie authentication file {cookie}.tmp for writing: Is a directory (21)"),
            ("-pid a directory", [f"-pid={outside}"], outside, "dir",
             f"Unable to create the PID file '{outside}': Is a directory (21)"),
            ("-pid a socket", [f"-pid={outside}"], outside, "socket",
             f"Unable to create the PID file '{outside}': Not a regular file"),
        ]
        for name, args, path, kind, message in cases:
            self.log(f"{name}: status 1 at once")
            if kind is not None:  # else what stands there is the system's
                self.make(path, kind)
            try:
                start = time.monotonic()
                stderr = node.assert_start_raises_init_error(args, message, timeout=20)
                if time.monotonic() - start > 15 * self.timeout_factor:
                    raise TestFailure(f"{name}: the start took {time.monotonic() - start:.0f}s to fail")
                if "Error: Unable to start HTTP server" in stderr and "cookie" not in name:
                    raise TestFailure(f"{name}: {stderr!r}")
                # What stood there is left as it was.
                if not os.path.lexists(path) or os.path.isfile(path):
                    raise TestFailure(f"{name}: {path} was removed or replaced")
                # The cookie's temporary file holds the secret: none is left, nor made beside a device.
                for temp in (cookie + ".tmp", path + ".tmp"):
                    if temp != path and os.path.lexists(temp):
                        raise TestFailure(f"{name}: {temp} is left")
            finally:
                if kind is not None:
                    self.remove(path)
                for temp in (cookie + ".tmp", path + ".tmp"):
                    if temp != path and os.path.isfile(temp) and not os.path.islink(temp):
                        os.remove(temp)

    def files_made_afresh(self, node):
        """The pid file and the cookie's temporary file are made afresh: what
        stood at their path is replaced, never written through or waited on."""
        users_file = os.path.join(self.tmpdir, "users_file")
        outside_pid = os.path.join(self.tmpdir, "outside.pid")
        cookie_tmp = node.cookie_path + ".tmp"
        # (case, arguments, path of the file, what stands there)
        cases = [
            ("quendald.pid a FIFO", [], node.pid_path, "fifo"),
            ("-pid a FIFO", [f"-pid={outside_pid}"], outside_pid, "fifo"),
            ("quendald.pid a link to a user's file", [], node.pid_path, "link"),
            (".cookie.tmp a link to a user's file", [], cookie_tmp, "link"),
            (".cookie.tmp a FIFO", [], cookie_tmp, "fifo"),
        ]
        for name, args, path, kind in cases:
            self.log(f"{name}: a normal start")
            with open(users_file, "w", encoding="utf8") as f:
                f.write("the user's own\n")
            if kind == "link":
                os.symlink(users_file, path)
            else:
                os.mkfifo(path)
            try:
                node.start(args)
                node.wait_for_rpc_connection(timeout=20)
                assert_equal(open(users_file, encoding="utf8").read(), "the user's own\n")
                if path.endswith(".pid"):
                    if os.path.islink(path) or not os.path.isfile(path):
                        raise TestFailure(f"{name}: the pid file is no regular file")
                    assert_equal(open(path, encoding="utf8").read(), f"{node.process.pid}\n")
                start = time.monotonic()
                node.stop_by_signal(signal.SIGTERM, timeout=15)
                if time.monotonic() - start > 10 * self.timeout_factor:
                    raise TestFailure(f"{name}: SIGTERM took {time.monotonic() - start:.0f}s")
            finally:
                if node.running:
                    node.kill()
                if os.path.lexists(path):
                    os.remove(path)

    def home_not_needed(self, node):
        """With -datadir the home is never needed: one that is a file or a link
        to nothing gets no word in the log."""
        file_home = os.path.join(self.tmpdir, "file_home")
        with open(file_home, "w", encoding="utf8") as f:
            f.write("not a directory\n")
        dangling_home = os.path.join(self.tmpdir, "dangling_home")
        os.symlink(os.path.join(self.tmpdir, "nothing_here"), dangling_home)
        for home in (file_home, dangling_home):
            self.log(f"home {home} with -datadir")
            env = dict(os.environ, HOME=home)
            with node.assert_debug_log(["Done loading"], unexpected_msgs=["[error]", "Default data directory .quendal",
                                                                          "SHGetSpecialFolderPathW"], timeout=20):
                node.start_and_wait(env=env)
            node.stop()
            assert not os.path.exists(os.path.join(self.tmpdir, "nothing_here"))


if __name__ == "__main__":
    NodeFilesTest().main()
