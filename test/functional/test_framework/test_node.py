"""One quendald process under test: its data directory, start, RPC and stop."""

import contextlib
import http.client
import os
import resource
import signal
import socket
import subprocess
import tempfile
import threading
import time
import urllib.parse

from .authproxy import AuthServiceProxy, JSONRPCException
from .util import TestFailure, die_with_parent, file_tail, read_cookie

CHAIN = "regtest"
RPC_WARMUP = -28


class FailedToStartError(TestFailure):
    pass


class BackgroundCall:
    """An RPC running in a thread: its answer, or the error or the broken
    connection it ended with (a node that exits may not answer at all)."""

    def __init__(self, rpc, method, args):
        self.answer = None
        self.error = None
        self.thread = threading.Thread(target=self._run, args=(rpc, method, args), daemon=True)
        self.thread.start()

    def _run(self, rpc, method, args):
        try:
            self.answer = getattr(rpc, method)(*args)
        except (JSONRPCException, OSError, http.client.HTTPException) as e:
            self.error = e

    def join(self):
        self.thread.join()
        return self


class TestNode:
    """A node with the data directory <tmpdir>/node<i>. Its standard output and
    error go to stdout.txt and stderr.txt beside the data directory's content."""

    def __init__(self, index, tmpdir, *, quendald, quendal_cli, ports, timeout_factor, extra_conf=None,
                 extra_args=None, log=None, chain=CHAIN, magic=None, kind="quendald"):
        self.index = index
        self.chain = chain
        # The message start of the node's network, when it is not a named one.
        self.magic = magic
        self.datadir = os.path.join(tmpdir, f"node{index}")
        self.chaindir = os.path.join(self.datadir, chain)
        self.quendald = quendald
        self.quendal_cli = quendal_cli
        # "quendald", or "quendal-qt": the graphical program, offscreen, with
        # its user settings kept inside the node's directory.
        self.kind = kind
        self.env = None
        self.runtime_dir = None
        self.p2p_port = ports.take()
        self.rpc_port = ports.take()
        self.timeout_factor = timeout_factor
        self.extra_args = list(extra_args or [])
        self.log = log or (lambda msg: None)
        self.process = None
        self.stdout_path = os.path.join(self.datadir, "stdout.txt")
        self.stderr_path = os.path.join(self.datadir, "stderr.txt")
        self._rpc = None
        self.p2ps = []
        os.makedirs(self.datadir, exist_ok=True)
        if kind == "quendal-qt":
            home = os.path.join(self.datadir, "home")
            # Directly in the temporary directory rather than in the node's:
            # the payment-URI socket's path, with the name Qt gives it while
            # setting it up, must fit a socket address (108 bytes). Removed
            # by the framework when the test ends.
            runtime = tempfile.mkdtemp(prefix="quendal_rt_")
            self.runtime_dir = runtime
            self.env = dict(os.environ, QT_QPA_PLATFORM="offscreen", HOME=home,
                            XDG_CONFIG_HOME=os.path.join(home, "config"), XDG_RUNTIME_DIR=runtime)
            # The graphical program serves RPC only when asked.
            self.extra_args = ["-server"] + self.extra_args
        self.write_config(extra_conf or [])

    # Configuration and paths

    def write_config(self, extra_lines):
        lines = [
            f"{self.chain}=1",
            f"[{self.chain}]",
            f"port={self.p2p_port}",
            f"rpcport={self.rpc_port}",
            "bind=127.0.0.1",
            "dnsseed=0",
            "fixedseeds=0",
            "listenonion=0",
            "natpmp=0",
            "discover=0",
            "printtoconsole=0",
            "shrinkdebugfile=0",
            # Every result is checked against its documentation.
            "rpcdoccheck=1",
            # Wallet files need no disk syncs in throw-away data directories.
            "unsafesqlitesync=1",
        ] + list(extra_lines)
        with open(self.config_path, "w", encoding="utf8") as f:
            f.write("\n".join(lines) + "\n")

    @property
    def config_path(self):
        return os.path.join(self.datadir, "quendal.conf")

    @property
    def debug_log_path(self):
        return os.path.join(self.chaindir, "debug.log")

    @property
    def cookie_path(self):
        return os.path.join(self.chaindir, ".cookie")

    @property
    def pid_path(self):
        return os.path.join(self.chaindir, "quendald.pid")

    def args(self, extra_args=None):
        return [self.quendald, f"-datadir={self.datadir}"] + self.extra_args + list(extra_args or [])

    # Start

    def start(self, extra_args=None, *, stdout=None, stderr=None, env=None, nofile_limit=None,
              ignore_file_size_signal=False):
        """Starts the process and returns at once; wait_for_rpc_connection waits for it.
        nofile_limit caps the process's open descriptors: one number for the soft and hard
        limit, or a (soft, hard) pair. With
        ignore_file_size_signal a file size limit set on the process later makes its writes
        fail, as on a full disk, instead of ending it."""
        if self.running:
            raise TestFailure(f"node{self.index} is already running")
        self._rpc = None
        out = stdout or open(self.stdout_path, "w", encoding="utf8")
        err = stderr or open(self.stderr_path, "w", encoding="utf8")
        args = self.args(extra_args)
        self.log(f"node{self.index}: start {' '.join(args[1:])}")
        # The node stays in the test's process group, so that the runner
        # can end it together with the test.
        def prepare_child():
            die_with_parent()
            if nofile_limit is not None:
                limits = nofile_limit if isinstance(nofile_limit, tuple) else (nofile_limit, nofile_limit)
                resource.setrlimit(resource.RLIMIT_NOFILE, limits)
            if ignore_file_size_signal:
                signal.signal(signal.SIGXFSZ, signal.SIG_IGN)

        if env is None:
            env = self.env
        self.process = subprocess.Popen(args, stdout=out, stderr=err, stdin=subprocess.DEVNULL, env=env,
                                        preexec_fn=prepare_child)
        if stdout is None:
            out.close()
        if stderr is None:
            err.close()
        return self.process

    def start_and_wait(self, extra_args=None, **kwargs):
        self.start(extra_args, **kwargs)
        self.wait_for_rpc_connection()

    @property
    def running(self):
        return self.process is not None and self.process.poll() is None

    def read_stderr(self):
        return file_tail(self.stderr_path, lines=1000) or ""

    def _check_alive(self):
        if self.process.poll() is not None:
            status = self.process.returncode
            self.process = None
            raise FailedToStartError(f"node{self.index} exited with status {status} during start-up; "
                                     f"stderr: {self.read_stderr().strip()!r}")

    def wait_for_rpc_connection(self, timeout=60):
        """Waits for the cookie and a first RPC answer (warm-up is retried)."""
        deadline = time.monotonic() + timeout * self.timeout_factor
        while time.monotonic() < deadline:
            self._check_alive()
            cookie = read_cookie(self.datadir, self.chain)
            if cookie is not None:
                rpc = self.rpc_with(*cookie)
                try:
                    rpc.getblockcount()
                    self._rpc = rpc
                    self.log(f"node{self.index}: RPC answers on port {self.rpc_port}")
                    return
                except JSONRPCException as e:
                    # A cookie left by a killed node is refused until the new one is written.
                    if e.code != RPC_WARMUP and e.http_status != 401:
                        raise
                except (ConnectionError, http.client.HTTPException, OSError):
                    pass
            time.sleep(0.02)
        self.kill()
        raise FailedToStartError(f"node{self.index}: no RPC answer within {timeout * self.timeout_factor:.0f}s")

    # RPC

    def url(self, user, password, path="/"):
        return f"http://{user}:{password}@127.0.0.1:{self.rpc_port}{path}"

    def rpc_with(self, user, password, path="/", timeout=30):
        return AuthServiceProxy(self.url(user, password, path), timeout=timeout * self.timeout_factor)

    def wallet_rpc(self, name, timeout=30):
        """A client of the wallet endpoint of name, quoted as urllib quotes a
        path segment (every byte but letters, digits and "_.-~")."""
        cookie = read_cookie(self.datadir, self.chain)
        if cookie is None:
            raise TestFailure(f"node{self.index} has no cookie")
        return self.rpc_with(*cookie, path="/wallet/" + urllib.parse.quote(name, safe=""), timeout=timeout)

    @property
    def rpc(self):
        if self._rpc is None:
            raise TestFailure(f"node{self.index} has no RPC connection")
        return self._rpc

    def __getattr__(self, name):
        # node.getblockcount() runs the RPC of that name.
        if name.startswith("_"):
            raise AttributeError(name)
        return getattr(self.rpc, name)

    def cli(self, *args):
        """Runs quendal-cli against this node; its standard output, stripped."""
        if not os.path.exists(self.quendal_cli):
            raise TestFailure("quendal-cli is not built")
        result = subprocess.run([self.quendal_cli, f"-datadir={self.datadir}"] + list(args),
                                capture_output=True, text=True, timeout=60 * self.timeout_factor)
        if result.returncode != 0:
            raise TestFailure(f"quendal-cli {' '.join(args)} exited with {result.returncode}: {result.stderr.strip()}")
        return result.stdout.strip()

    # Test peers

    def add_p2p_connection(self, p2p_conn, *, wait_for_verack=True, send_version=True):
        """Connects p2p_conn (a P2PInterface) to the node's P2P port; with
        wait_for_verack, returns once the node's verack arrived."""
        p2p_conn.timeout_factor = self.timeout_factor
        p2p_conn.peer_connect("127.0.0.1", self.p2p_port, send_version=send_version, chain=self.magic or self.chain)
        self.p2ps.append(p2p_conn)
        if wait_for_verack:
            p2p_conn.wait_for_verack()
        return p2p_conn

    def add_outbound_p2p_connection(self, p2p_conn, connection_type, *, wait_for_verack=True):
        """Lets the node open a connection of connection_type (an addconnection
        type) to a listener of the test, which p2p_conn then speaks on (with
        its rcvbuf, which the accepted socket takes from the listener, and
        the encrypted transport when its v2 is set)."""
        p2p_conn.timeout_factor = self.timeout_factor
        with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as listener:
            if p2p_conn.rcvbuf is not None:
                listener.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, p2p_conn.rcvbuf)
            listener.bind(("127.0.0.1", 0))
            listener.listen(1)
            listener.settimeout(30 * self.timeout_factor)
            port = listener.getsockname()[1]
            self.addconnection(f"127.0.0.1:{port}", connection_type, p2p_conn.v2)
            sock, _ = listener.accept()
        p2p_conn.peer_accept(sock)
        p2p_conn.send_version()
        self.p2ps.append(p2p_conn)
        if wait_for_verack:
            p2p_conn.wait_for_verack()
        return p2p_conn

    @property
    def p2p(self):
        if not self.p2ps:
            raise TestFailure(f"node{self.index} has no test peer")
        return self.p2ps[0]

    def disconnect_p2ps(self):
        """Closes every test peer's connection and waits for its reader to end."""
        for p2p_conn in self.p2ps:
            p2p_conn.peer_disconnect()
        self.p2ps = []

    # Stop

    def wait_until_stopped(self, *, expected_status=0, expected_stderr="", timeout=60):
        try:
            status = self.process.wait(timeout=timeout * self.timeout_factor)
        except subprocess.TimeoutExpired:
            self.kill()
            raise TestFailure(f"node{self.index} did not stop within {timeout * self.timeout_factor:.0f}s")
        self.process = None
        self._rpc = None
        if status != expected_status:
            raise TestFailure(f"node{self.index} exited with {status}, expected {expected_status}; "
                              f"stderr: {self.read_stderr().strip()!r}")
        if expected_stderr is not None and self.read_stderr().strip() != expected_stderr:
            raise TestFailure(f"node{self.index} wrote unexpected stderr: {self.read_stderr().strip()!r}")
        self.log(f"node{self.index}: stopped with status {status}")

    def stop(self, *, expected_status=0, expected_stderr=""):
        """Stops the node by the stop RPC and checks its exit."""
        reply = self.rpc.stop()
        if reply != "Zolta Core stopping":
            raise TestFailure(f"unexpected reply to stop: {reply!r}")
        self.wait_until_stopped(expected_status=expected_status, expected_stderr=expected_stderr)

    def stop_by_signal(self, sig=signal.SIGTERM, **kwargs):
        self.process.send_signal(sig)
        self.wait_until_stopped(**kwargs)

    def kill(self):
        """SIGKILL, no questions asked (for clean-up and crash tests)."""
        if self.process is not None:
            with contextlib.suppress(ProcessLookupError):
                self.process.kill()
            self.process.wait()
            self.process = None
        self._rpc = None

    # Start-up failures and the log

    def assert_start_raises_init_error(self, extra_args=None, expected_msg=None, *, expected_status=1,
                                       exact=False, env=None, timeout=60):
        """Runs the node to its end; it must exit with expected_status and, when
        given, "Error: " + expected_msg on stderr (the whole text with exact)."""
        self.start(extra_args, env=env)
        try:
            status = self.process.wait(timeout=timeout * self.timeout_factor)
        except subprocess.TimeoutExpired:
            self.kill()
            raise TestFailure(f"node{self.index} kept running; expected start-up to fail with {expected_msg!r}")
        self.process = None
        stderr = self.read_stderr().strip()
        if status != expected_status:
            raise TestFailure(f"node{self.index} exited with {status}, expected {expected_status}; stderr: {stderr!r}")
        if expected_msg is not None:
            wanted = "Error: " + expected_msg
            if (stderr != wanted) if exact else (wanted not in stderr):
                raise TestFailure(f"expected {wanted!r} on stderr, got {stderr!r}")
        return stderr

    def debug_log_bytes(self):
        try:
            with open(self.debug_log_path, "rb") as f:
                return f.read()
        except FileNotFoundError:
            return b""

    def call_in_background(self, method, *args, timeout=300):
        """Runs an RPC on a connection of its own in a thread; join() waits for it."""
        return BackgroundCall(self.rpc_with(*read_cookie(self.datadir, self.chain), timeout=timeout), method, args)

    def wait_for_log(self, *texts, start=0, sig=None, timeout=60):
        """Waits until what debug.log holds from byte start on shows texts,
        in that order, then sends sig when given. The log is read without
        pause, so that a signal lands within a fraction of a millisecond of
        the line."""
        wanted = [text.encode("utf8") for text in texts]
        deadline = time.monotonic() + timeout * self.timeout_factor
        seen = b""
        pos = 0
        with open(self.debug_log_path, "rb") as log:
            log.seek(start)
            while wanted:
                chunk = log.read()
                if chunk:
                    seen += chunk
                    while wanted and (found := seen.find(wanted[0], pos)) >= 0:
                        pos = found + len(wanted.pop(0))
                elif not self.running:
                    raise TestFailure(f"node{self.index} ended before it logged {texts!r}")
                elif time.monotonic() > deadline:
                    raise TestFailure(f"{texts!r} not logged within {timeout * self.timeout_factor:.0f}s")
        if sig is not None:
            self.process.send_signal(sig)

    def debug_log_lines(self):
        return self.debug_log_bytes().decode("utf8", errors="replace").splitlines()

    @contextlib.contextmanager
    def assert_debug_log(self, expected_msgs, unexpected_msgs=(), timeout=2):
        """Each expected text must appear in what the block adds to debug.log
        (waiting up to timeout after it), no unexpected text may."""
        start = len(self.debug_log_bytes())
        yield
        deadline = time.monotonic() + timeout * self.timeout_factor
        while True:
            added = self.debug_log_bytes()[start:].decode("utf8", errors="replace")
            for text in unexpected_msgs:
                if text in added:
                    raise TestFailure(f"unexpected {text!r} in debug.log")
            missing = [text for text in expected_msgs if text not in added]
            if not missing:
                return
            if time.monotonic() > deadline:
                raise TestFailure(f"expected {missing!r} in debug.log; the block logged:\n{added}")
            time.sleep(0.05)
