"""Helpers shared by the functional tests."""

import contextlib
import ctypes
import hashlib
import hmac
import os
import signal
import re
import resource
import socket
import struct
import threading
import time

from test_framework.authproxy import JSONRPCException

# Each test owns PORTS_PER_TEST ports from PORT_MIN on, chosen by its port
# seed, so that tests running at once never share a port. The ports stay
# below the kernel's ephemeral range (32768 and up), where the local ends of
# outgoing connections would otherwise take a port a node is about to bind,
# and below the ports the unit tests draw (20000 and up).
PORT_MIN = 11000
PORT_MAX = 20000
PORTS_PER_TEST = 40
PORT_SLOTS = (PORT_MAX - PORT_MIN) // PORTS_PER_TEST


class TestFailure(AssertionError):
    pass


def assert_equal(a, b, *more):
    values = (a, b) + more
    if any(v != a for v in values):
        raise TestFailure("not all equal: " + " != ".join(repr(v) for v in values))


def assert_greater_than(a, b):
    if not a > b:
        raise TestFailure(f"{a!r} <= {b!r}")


def assert_raises_rpc_error(code, message, fn, *args, **kwargs):
    """fn must raise a JSON-RPC error with this code (None: any) whose message contains message."""
    from .authproxy import JSONRPCException
    try:
        fn(*args, **kwargs)
    except JSONRPCException as e:
        if code is not None and e.code != code:
            raise TestFailure(f"unexpected error code {e.code} ({e.message!r}), expected {code}")
        if message is not None and message not in (e.message or ""):
            raise TestFailure(f"error message {e.message!r} does not contain {message!r}")
        return e
    raise TestFailure("no JSON-RPC error was raised")


_PR_SET_PDEATHSIG = 1


def rpcauth_line(user, password, salt="00112233445566778899aabbccddeeff"):
    """An -rpcauth value for user with password."""
    digest = hmac.new(salt.encode(), password.encode(), hashlib.sha256).hexdigest()
    return f"{user}:{salt}${digest}"


def die_with_parent():
    """For Popen's preexec_fn: the child gets SIGKILL when its parent dies
    (Linux), so that no test or node outlives a runner that was killed."""
    try:
        ctypes.CDLL(None, use_errno=True).prctl(_PR_SET_PDEATHSIG, signal.SIGKILL)
    except (OSError, AttributeError):
        pass


def wait_until(predicate, *, timeout=60, timeout_factor=1.0, interval=0.05, what=None):
    """Polls predicate until it is true; fails after timeout * timeout_factor seconds."""
    deadline = time.monotonic() + timeout * timeout_factor
    while True:
        if predicate():
            return
        if time.monotonic() > deadline:
            raise TestFailure(f"timed out after {timeout * timeout_factor:.1f}s waiting for "
                              f"{what or getattr(predicate, '__name__', 'a condition')}")
        time.sleep(interval)


def port_free(port):
    """True when nothing is bound to the loopback port."""
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as s:
        try:
            s.bind(("127.0.0.1", port))
        except OSError:
            return False
    return True


class PortAllocator:
    """Hands out free loopback ports from the range of one port seed.

    The range is claimed by a socket bound to a name in the abstract
    namespace, which every process of the machine sees whatever its
    temporary directory, and which goes with the process however it ends: a
    test of another suite run at the same time, whose seed falls on the same
    range, moves on to the next free one instead of taking the ports this
    test checked free but has yet to bind."""

    def __init__(self, port_seed):
        self._claim = None
        slot = port_seed % PORT_SLOTS
        for step in range(PORT_SLOTS):
            candidate = (slot + step) % PORT_SLOTS
            claim = self._try_claim(candidate)
            if claim is not None:
                self._claim = claim
                slot = candidate
                break
        self.first = PORT_MIN + slot * PORTS_PER_TEST
        self.next = self.first

    @staticmethod
    def _try_claim(slot):
        """The bound claim socket of slot, or None while another holds it."""
        claim = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)  # not inherited by the nodes
        try:
            claim.bind(f"\0quendal-test-ports-{PORT_MIN + slot * PORTS_PER_TEST}")
        except OSError:
            claim.close()
            return None
        return claim

    def take(self):
        while self.next < self.first + PORTS_PER_TEST:
            port = self.next
            self.next += 1
            if port_free(port):
                return port
        raise TestFailure(f"no free port left in {self.first}..{self.first + PORTS_PER_TEST - 1}")


def read_cookie(datadir, chain="regtest"):
    """(user, password) from the node's cookie file, or None while there is none."""
    path = os.path.join(datadir, chain, ".cookie")
    try:
        with open(path, encoding="utf8") as f:
            text = f.read()
    except FileNotFoundError:
        return None
    user, sep, password = text.strip().partition(":")
    if not sep or not password:
        return None  # partly written
    return user, password


def file_tail(path, lines=40):
    try:
        with open(path, encoding="utf8", errors="replace") as f:
            return "".join(f.readlines()[-lines:])
    except FileNotFoundError:
        return None


def tree_files(root):
    """Every path below root, relative, sorted."""
    found = []
    for parent, dirs, files in os.walk(root):
        for name in dirs + files:
            found.append(os.path.relpath(os.path.join(parent, name), root))
    return sorted(found)


def matches(pattern, text):
    return re.search(pattern, text) is not None


# Segwit addresses (BIP 173 / BIP 350), for the mining RPCs' output address.
_BECH32_CHARSET = "qpzry9x8gf2tvdw0s3jn54khce6mua7l"


def _bech32_polymod(values):
    generator = [0x3b6a57b2, 0x26508e6d, 0x1ea119fa, 0x3d4233dd, 0x2a1462b3]
    chk = 1
    for value in values:
        top = chk >> 25
        chk = (chk & 0x1ffffff) << 5 ^ value
        for i in range(5):
            chk ^= generator[i] if ((top >> i) & 1) else 0
    return chk


def segwit_address(hrp, version, program):
    """The bech32 (version 0) or bech32m (later versions) address of a witness program."""
    data, acc, bits = [version], 0, 0
    for byte in program:
        acc = (acc << 8) | byte
        bits += 8
        while bits >= 5:
            bits -= 5
            data.append((acc >> bits) & 31)
    if bits:
        data.append((acc << (5 - bits)) & 31)
    const = 1 if version == 0 else 0x2bc830a3
    expanded = [ord(c) >> 5 for c in hrp] + [0] + [ord(c) & 31 for c in hrp]
    polymod = _bech32_polymod(expanded + data + [0] * 6) ^ const
    checksum = [(polymod >> 5 * (5 - i)) & 31 for i in range(6)]
    return hrp + "1" + "".join(_BECH32_CHARSET[d] for d in data + checksum)


REGTEST_HRP = "qdrt"
# Pays to the witness script OP_TRUE: anyone can spend it, which tests want.
OP_TRUE_ADDRESS = segwit_address(REGTEST_HRP, 0, hashlib.sha256(b"\x51").digest())
OP_TRUE_P2WSH = b"\x00\x20" + hashlib.sha256(b"\x51").digest()


def spend_op_true(prev_txid, value, fee):
    """A version-2 transaction spending output 0 of prev_txid (paid to the
    OP_TRUE witness script) into one such output, in hexadecimal."""
    def compact_size(n):
        return bytes([n]) if n < 253 else b"\xfd" + struct.pack("<H", n)

    tx = struct.pack("<i", 2) + b"\x00\x01"  # version, segwit marker and flag
    tx += compact_size(1) + bytes.fromhex(prev_txid)[::-1] + struct.pack("<I", 0) + compact_size(0)
    tx += struct.pack("<I", 0xFFFFFFFD)
    tx += compact_size(1) + struct.pack("<q", value - fee) + compact_size(len(OP_TRUE_P2WSH)) + OP_TRUE_P2WSH
    tx += compact_size(1) + compact_size(1) + b"\x51"  # the witness: the script itself
    tx += struct.pack("<I", 0)
    return tx.hex()


def compact_size(n):
    if n < 253:
        return bytes([n])
    if n <= 0xFFFF:
        return b"\xfd" + struct.pack("<H", n)
    return b"\xfe" + struct.pack("<I", n)


def pay_from_op_true(prev_txid, outputs, vout=0):
    """A version-2 transaction spending output vout of prev_txid (paid to the
    OP_TRUE witness script) into outputs, a list of (script bytes, value in
    smallest units), in hexadecimal."""
    tx = struct.pack("<i", 2) + b"\x00\x01"
    tx += compact_size(1) + bytes.fromhex(prev_txid)[::-1] + struct.pack("<I", vout) + compact_size(0)
    tx += struct.pack("<I", 0xFFFFFFFD)
    tx += compact_size(len(outputs))
    for script, value in outputs:
        tx += struct.pack("<q", value) + compact_size(len(script)) + script
    tx += compact_size(1) + compact_size(1) + b"\x51"
    tx += struct.pack("<I", 0)
    return tx.hex()


@contextlib.contextmanager
def file_size_limit(pid, size):
    """No file of process pid may grow past size bytes meanwhile: a full disk
    that an ordinary user can make."""
    limits = resource.prlimit(pid, resource.RLIMIT_FSIZE)
    resource.prlimit(pid, resource.RLIMIT_FSIZE, (size, limits[1]))
    try:
        yield
    finally:
        resource.prlimit(pid, resource.RLIMIT_FSIZE, limits)


def at_once(calls, pauses=None):
    """Runs the calls in threads released together, each after its pause in
    seconds (none by default); each one's result or its JSONRPCException."""
    pauses = pauses or [0] * len(calls)
    barrier = threading.Barrier(len(calls))
    results = [None] * len(calls)

    def run(i):
        barrier.wait()
        time.sleep(pauses[i])
        try:
            results[i] = calls[i]()
        except JSONRPCException as e:
            results[i] = e

    threads = [threading.Thread(target=run, args=(i,)) for i in range(len(calls))]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    return results


def rpc_outcome(result):
    """("ok", result) for a call that answered, (code, message) for a refused one."""
    return (result.code, result.message) if isinstance(result, JSONRPCException) else ("ok", result)
