"""A fake SAM 3.1 bridge on loopback, standing in for a local I2P router.

It speaks the text protocol of the SAM documentation (one request line, one
reply line) and keeps what a router keeps: sessions (a control connection
each, with their destination), the streams waiting in STREAM ACCEPT, and a
registry of known destinations. A STREAM CONNECT reaches either a
destination routed to a loopback host:port (a Python test peer) or another
session of this bridge with a STREAM ACCEPT waiting (another quendald); the
bytes are then relayed as they are. dial() pushes an inbound stream to a
session's waiting STREAM ACCEPT and hands the test its far end.

Tests steer the bridge with per-command result overrides and read the log of
every request line it received. close() ends every connection and joins
every thread."""

import base64
import hashlib
import os
import socket
import struct
import threading
import time
from collections import deque

from .p2p import P2PListeningPeer
from .util import TestFailure

# Public keys, then the certificate type, its 2-byte length and its body: a
# key certificate (type 5) naming signature type 7 (Ed25519) and crypto type 0.
PUBLIC_KEYS_SIZE = 384
KEY_CERTIFICATE = bytes([5]) + struct.pack(">H", 4) + struct.pack(">HH", 7, 0)
PRIVATE_KEYS_SIZE = 256 + 32
MAX_LINE = 65536

# The reply line of each request, by the request's first two words.
REPLY_WORDS = {
    "HELLO VERSION": "HELLO REPLY",
    "SESSION CREATE": "SESSION STATUS",
    "DEST GENERATE": "DEST REPLY",
    "NAMING LOOKUP": "NAMING REPLY",
    "STREAM CONNECT": "STREAM STATUS",
    "STREAM ACCEPT": "STREAM STATUS",
}


def i2p_b64encode(data):
    return base64.b64encode(data, altchars=b"-~").decode("ascii")


def i2p_b64decode(text):
    return base64.b64decode(text, altchars=b"-~", validate=True)


class Destination:
    """An I2P destination with its private keys, as the router hands them out."""

    def __init__(self, private_blob):
        if len(private_blob) < PUBLIC_KEYS_SIZE + 3:
            raise ValueError("private key blob too short")
        cert_len = struct.unpack(">H", private_blob[PUBLIC_KEYS_SIZE + 1:PUBLIC_KEYS_SIZE + 3])[0]
        self.private_blob = bytes(private_blob)
        self.public = self.private_blob[:PUBLIC_KEYS_SIZE + 3 + cert_len]

    @classmethod
    def generate(cls):
        return cls(os.urandom(PUBLIC_KEYS_SIZE) + KEY_CERTIFICATE + os.urandom(PRIVATE_KEYS_SIZE))

    @property
    def public_b64(self):
        return i2p_b64encode(self.public)

    @property
    def private_b64(self):
        return i2p_b64encode(self.private_blob)

    @property
    def b32(self):
        """The ".b32.i2p" name: Base32 of the SHA-256 of the destination, lower case, no padding."""
        digest = hashlib.sha256(self.public).digest()
        return base64.b32encode(digest).decode("ascii").lower().rstrip("=") + ".b32.i2p"


def b32_of_public_b64(text):
    digest = hashlib.sha256(i2p_b64decode(text)).digest()
    return base64.b32encode(digest).decode("ascii").lower().rstrip("=") + ".b32.i2p"


class _LineReader:
    def __init__(self, sock):
        self.sock = sock
        self.buffer = b""

    def readline(self):
        """One line without its '\\n'; None at the end of the stream."""
        while b"\n" not in self.buffer:
            if len(self.buffer) > MAX_LINE:
                return None
            try:
                chunk = self.sock.recv(4096)
            except OSError:
                return None
            if not chunk:
                return None
            self.buffer += chunk
        line, _, self.buffer = self.buffer.partition(b"\n")
        return line.decode("utf8", errors="replace")


class _Session:
    def __init__(self, session_id, destination, transient, control):
        self.id = session_id
        self.destination = destination
        self.transient = transient
        self.control = control
        self.accepts = deque()  # sockets waiting in STREAM ACCEPT
        self.open = True


class SessionInfo:
    """What a test sees of a session: its id, destination and kind, and
    whether its control connection is still open."""

    def __init__(self, session):
        self.id = session.id
        self.destination = session.destination
        self.transient = session.transient
        self.open = session.open
        self.waiting_accepts = len(session.accepts)


class FakeSamBridge:
    def __init__(self, host="127.0.0.1", port=0, timeout_factor=1.0):
        self.timeout_factor = timeout_factor
        self._lock = threading.Condition()
        self._stopping = False
        self._log = []  # (monotonic time, request line)
        self._sessions = {}  # id -> _Session, open ones
        self._history = []  # every session created, in order
        self._routes = {}  # public Base64 -> (host, port)
        self._overrides = {}  # request words -> deque of results (None: for good)
        self._gates = {}  # request words -> Event that held requests wait for
        self._held = 0
        self._socks = set()
        self._threads = []
        self._listener = socket.create_server((host, port))
        self._listener.settimeout(0.2)
        self.host, self.port = self._listener.getsockname()[:2]
        self._spawn(self._accept_loop)

    @property
    def address(self):
        return f"{self.host}:{self.port}"

    # Steering

    def route(self, destination, host=None, port=None, result=None):
        """STREAM CONNECT to destination reaches host:port on loopback, or,
        with result, is always answered RESULT=result."""
        with self._lock:
            self._routes[destination.public_b64] = result if result is not None else (host, port)

    def set_result(self, request, result, times=1):
        """The next times answers to request (its first two words, e.g.
        "STREAM CONNECT") carry RESULT=result; times None: until cleared."""
        if request not in REPLY_WORDS:
            raise ValueError(f"unknown request {request!r}")
        with self._lock:
            queue = self._overrides.setdefault(request, deque())
            if times is None:
                queue.append(None)
                queue.append(result)
            else:
                queue.extend([result] * times)

    def hold(self, request):
        """Requests of that kind wait, unanswered, until release(request)."""
        with self._lock:
            self._gates[request] = threading.Event()

    def release(self, request):
        with self._lock:
            gate = self._gates.pop(request, None)
        if gate is not None:
            gate.set()

    def held(self):
        """How many requests wait at a gate now."""
        with self._lock:
            return self._held

    def clear_results(self):
        with self._lock:
            self._overrides.clear()

    def drop_sessions(self):
        """Closes every session's control connection and its waiting accepts,
        as a router that restarts does."""
        with self._lock:
            sessions = list(self._sessions.values())
            for session in sessions:
                self._end_session(session)

    # What happened

    def requests(self, prefix=""):
        with self._lock:
            return [line for _, line in self._log if line.startswith(prefix)]

    def timed_requests(self, prefix=""):
        with self._lock:
            return [(t, line) for t, line in self._log if line.startswith(prefix)]

    def count(self, prefix):
        return len(self.requests(prefix))

    def sessions(self):
        """Every session created so far, oldest first."""
        with self._lock:
            return [SessionInfo(s) for s in self._history]

    def session_of(self, destination_or_b32):
        name = getattr(destination_or_b32, "b32", destination_or_b32)
        with self._lock:
            for session in reversed(self._history):
                if session.destination.b32 == name:
                    return SessionInfo(session)
        return None

    def wait_until(self, predicate, timeout=30, what=None):
        deadline = time.monotonic() + timeout * self.timeout_factor
        with self._lock:
            while not predicate():
                left = deadline - time.monotonic()
                if left <= 0:
                    raise TestFailure(f"timed out waiting for {what or predicate} at the SAM bridge")
                self._lock.wait(min(left, 0.2))

    # Inbound streams

    def dial(self, target, from_destination=None, line=None, timeout=30):
        """Hands an inbound stream to a STREAM ACCEPT waiting on target (a
        session id, a Destination or a ".b32.i2p" name): the accepting side
        is told the line (the caller's destination by default), and the
        caller gets the far end of the stream as a socket."""
        from_destination = from_destination or Destination.generate()
        name = getattr(target, "b32", target)

        def waiting():
            session = self._find_session(name)
            return session is not None and session.accepts
        self.wait_until(waiting, timeout=timeout, what=f"a STREAM ACCEPT on {name}")
        with self._lock:
            sock = self._find_session(name).accepts.popleft()
        sock.sendall(((from_destination.public_b64 if line is None else line) + "\n").encode())
        return sock

    # Internals

    def _find_session(self, name):
        for session in self._sessions.values():
            if name in (session.id, session.destination.b32, session.destination.public_b64):
                return session
        return None

    def _spawn(self, target, *args):
        thread = threading.Thread(target=target, args=args, daemon=True)
        with self._lock:
            self._threads.append(thread)
        thread.start()

    def _track(self, sock):
        with self._lock:
            if self._stopping:
                _close(sock)
                return False
            self._socks.add(sock)
        return True

    def _forget(self, sock):
        with self._lock:
            self._socks.discard(sock)
        _close(sock)

    def _accept_loop(self):
        while True:
            with self._lock:
                if self._stopping:
                    return
            try:
                sock, _ = self._listener.accept()
            except socket.timeout:
                continue
            except OSError:
                return
            sock.settimeout(None)
            if self._track(sock):
                self._spawn(self._serve, sock)

    def _result(self, request):
        """The override for request, or None for the normal answer (lock held)."""
        queue = self._overrides.get(request)
        if not queue:
            return None
        if queue[0] is None:
            return queue[1]
        return queue.popleft()

    def _serve(self, sock):
        reader = _LineReader(sock)
        greeted = False
        keep = False
        try:
            while True:
                line = reader.readline()
                if line is None:
                    return
                words = line.split(" ")
                request = " ".join(words[:2])
                args = dict(w.split("=", 1) for w in words[2:] if "=" in w)
                with self._lock:
                    self._log.append((time.monotonic(), line))
                    gate = self._gates.get(request)
                    self._held += gate is not None
                    self._lock.notify_all()
                if gate is not None:
                    gate.wait(timeout=120 * self.timeout_factor)
                with self._lock:
                    self._held -= gate is not None
                    override = self._result(request)
                    self._lock.notify_all()
                reply_words = REPLY_WORDS.get(request)
                if reply_words is None or (not greeted and request != "HELLO VERSION"):
                    _send_line(sock, "ERROR RESULT=I2P_ERROR MESSAGE=unexpected")
                    return
                if override is not None:
                    _send_line(sock, f"{reply_words} RESULT={override}")
                    if request in ("HELLO VERSION", "STREAM CONNECT", "STREAM ACCEPT", "SESSION CREATE"):
                        return
                    continue
                if request == "HELLO VERSION":
                    greeted = True
                    _send_line(sock, "HELLO REPLY RESULT=OK VERSION=3.1")
                elif request == "DEST GENERATE":
                    dest = Destination.generate()
                    _send_line(sock, f"DEST REPLY PUB={dest.public_b64} PRIV={dest.private_b64}")
                elif request == "NAMING LOOKUP":
                    self._naming_lookup(sock, args.get("NAME", ""))
                elif request == "SESSION CREATE":
                    keep = self._session_create(sock, reader, args)
                    return
                elif request == "STREAM ACCEPT":
                    keep = self._stream_accept(sock, reader, args)
                    return
                elif request == "STREAM CONNECT":
                    keep = self._stream_connect(sock, reader, args)
                    return
        except OSError:
            return
        finally:
            if not keep:
                self._forget(sock)

    def _naming_lookup(self, sock, name):
        with self._lock:
            known = list(self._routes) + [s.destination.public_b64 for s in self._sessions.values()]
        for public_b64 in known:
            if name in (public_b64, b32_of_public_b64(public_b64)):
                _send_line(sock, f"NAMING REPLY RESULT=OK NAME={name} VALUE={public_b64}")
                return
        _send_line(sock, f"NAMING REPLY RESULT=KEY_NOT_FOUND NAME={name}")

    def _session_create(self, sock, reader, args):
        session_id = args.get("ID", "")
        given = args.get("DESTINATION", "")
        try:
            destination = Destination.generate() if given == "TRANSIENT" else Destination(i2p_b64decode(given))
        except ValueError:
            _send_line(sock, "SESSION STATUS RESULT=INVALID_KEY")
            return False
        with self._lock:
            if not session_id or session_id in self._sessions:
                duplicate = True
            else:
                duplicate = False
                session = _Session(session_id, destination, given == "TRANSIENT", sock)
                self._sessions[session_id] = session
                self._history.append(session)
                self._lock.notify_all()
        if duplicate:
            _send_line(sock, "SESSION STATUS RESULT=DUPLICATED_ID")
            return False
        _send_line(sock, f"SESSION STATUS RESULT=OK DESTINATION={destination.private_b64}")
        # The control connection lives as long as the session.
        while reader.readline() is not None:
            pass
        with self._lock:
            self._end_session(session)
        return True

    def _end_session(self, session):
        """Lock held."""
        if not session.open:
            return
        session.open = False
        self._sessions.pop(session.id, None)
        for waiting in session.accepts:
            self._socks.discard(waiting)
            _close(waiting)
        session.accepts.clear()
        self._socks.discard(session.control)
        _close(session.control)
        self._lock.notify_all()

    def _stream_accept(self, sock, reader, args):
        with self._lock:
            session = self._sessions.get(args.get("ID", ""))
        if session is None:
            _send_line(sock, "STREAM STATUS RESULT=INVALID_ID")
            return False
        _send_line(sock, "STREAM STATUS RESULT=OK")
        with self._lock:
            if not session.open:
                return False
            session.accepts.append(sock)
            self._lock.notify_all()
        return True

    def _stream_connect(self, sock, reader, args):
        target = args.get("DESTINATION", "")
        with self._lock:
            session = self._sessions.get(args.get("ID", ""))
            route = self._routes.get(target)
            accepting = None
            if session is not None and route is None:
                peer_session = self._find_session(target)
                if peer_session is not None and peer_session.accepts:
                    accepting = peer_session.accepts.popleft()
        if session is None:
            _send_line(sock, "STREAM STATUS RESULT=INVALID_ID")
            return False
        if isinstance(route, str):
            _send_line(sock, f"STREAM STATUS RESULT={route}")
            return False
        if route is not None:
            try:
                far = socket.create_connection(route, timeout=5 * self.timeout_factor)
                far.settimeout(None)
            except OSError:
                _send_line(sock, "STREAM STATUS RESULT=CANT_REACH_PEER")
                return False
            if not self._track(far):
                return False
        elif accepting is not None:
            far = accepting
            far.sendall((session.destination.public_b64 + "\n").encode())
        else:
            _send_line(sock, "STREAM STATUS RESULT=CANT_REACH_PEER")
            return False
        _send_line(sock, "STREAM STATUS RESULT=OK")
        if reader.buffer:
            far.sendall(reader.buffer)
        self._spawn(self._relay, sock, far)
        self._spawn(self._relay, far, sock)
        return True

    def _relay(self, source, sink):
        try:
            while True:
                data = source.recv(65536)
                if not data:
                    break
                sink.sendall(data)
        except OSError:
            pass
        # One end gone: the stream is gone.
        self._forget(source)
        self._forget(sink)

    def close(self):
        with self._lock:
            self._stopping = True
            for gate in self._gates.values():
                gate.set()
            socks = list(self._socks)
            self._socks.clear()
            for session in self._sessions.values():
                socks.extend(session.accepts)
        self._listener.close()
        for sock in socks:
            _close(sock)
        while True:
            with self._lock:
                threads = [t for t in self._threads if t.is_alive() and t is not threading.current_thread()]
                self._threads = threads
            if not threads:
                return
            for thread in threads:
                thread.join(timeout=10)
                if thread.is_alive():
                    raise TestFailure("a SAM bridge thread did not end")


def routed_listening_peer(bridge, port, timeout_factor=1.0):
    """A test peer listening on a loopback port behind a new destination
    that the bridge routes to it: (destination, peer)."""
    destination = Destination.generate()
    peer = P2PListeningPeer(timeout_factor=timeout_factor)
    peer.listen(port)
    bridge.route(destination, "127.0.0.1", port)
    return destination, peer


def _send_line(sock, text):
    sock.sendall((text + "\n").encode())


def _close(sock):
    try:
        sock.shutdown(socket.SHUT_RDWR)
    except OSError:
        pass
    sock.close()
