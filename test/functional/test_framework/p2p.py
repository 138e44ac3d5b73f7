"""A test peer that speaks the plain (V1) peer-to-peer framing to a node.

P2PConnection owns the socket: it frames outgoing messages (magic, type,
length, checksum), reads frames on its own thread and hands each parsed
message to on_message. P2PInterface adds the handshake, counts and keeps the
last message of each type, answers pings and offers wait_* helpers with
deadlines. Callbacks run on the reader thread; the wait helpers on the
test's thread. A connection can stand for a peer that reads slowly or not at
all: rcvbuf (set before connecting) makes its receive buffer small, and
pause_reading / resume_reading stop its reader or limit its rate. With v2
set before connecting it speaks the encrypted transport (v2transport.py)."""

import io
import socket
import struct
import threading
import time
from collections import defaultdict

from .messages import (
    MESSAGE_TYPES,
    PROTOCOL_VERSION,
    hash256,
    msg_generic,
    msg_ping,
    msg_pong,
    msg_sendaddrv2,
    msg_verack,
    msg_version,
    msg_wtxidrelay,
)
from .util import TestFailure
from .v2transport import V2Session

MAGIC_BYTES = {
    "regtest": b"\xfa\xbf\xb5\xda",
}
HEADER_SIZE = 24
MAX_PROTOCOL_MESSAGE_LENGTH = 4_000_000


def frame_message(magic, msgtype, payload):
    """The 24-byte header followed by the payload."""
    if len(msgtype) > 12:
        raise ValueError(f"message type {msgtype!r} is longer than 12 bytes")
    return magic + msgtype.ljust(12, b"\x00") + struct.pack("<I", len(payload)) + hash256(payload)[:4] + payload


class P2PConnection:
    def __init__(self):
        self._sock = None
        self._thread = None
        self._send_lock = threading.Lock()
        self.magic = MAGIC_BYTES["regtest"]
        self.dstport = None
        # Messages the peer sent that did not parse or frame; kept for the test to inspect.
        self.errors = []
        # SO_RCVBUF for the socket, set before it connects (the window is agreed then).
        self.rcvbuf = None
        self._reading = threading.Event()
        self._reading.set()
        self._read_rate = None
        # Set before connecting for the encrypted transport; then the session.
        self.v2 = False
        self._v2 = None
        self._v2_pending = []

    @property
    def is_connected(self):
        return self._sock is not None

    def peer_connect(self, host, port, *, chain="regtest", timeout=10):
        self.dstport = port
        if self.rcvbuf is None:
            sock = socket.create_connection((host, port), timeout=timeout)
        else:
            sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
            sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, self.rcvbuf)
            sock.settimeout(timeout)
            try:
                sock.connect((host, port))
            except OSError:
                sock.close()
                raise
        self.peer_accept(sock, chain=chain, initiator=True)

    def peer_accept(self, sock, *, chain="regtest", initiator=False):
        """Takes over a socket already connected to the node: one the node
        opened to a test server, or one a test server accepted. chain is a
        network name or the four bytes of a message start; initiator tells
        which side opened the connection (for the encrypted transport)."""
        self.magic = chain if isinstance(chain, bytes) else MAGIC_BYTES[chain]
        sock.settimeout(None)
        self._sock = sock
        if self.v2:
            self._v2 = V2Session(initiator, self.magic)
            self._v2_pending = []
            sock.sendall(self._v2.hello())
        self._thread = threading.Thread(target=self._read_loop, args=(sock,), daemon=True)
        self._thread.start()
        self.on_open()

    def pause_reading(self):
        """The reader takes nothing more from the socket (after the chunk it may be waiting for)."""
        self._reading.clear()

    def resume_reading(self, rate=None):
        """Reads again: at once, or at about rate bytes a second in small chunks."""
        self._read_rate = rate
        self._reading.set()

    def peer_disconnect(self):
        sock = self._sock
        if sock is not None:
            try:
                sock.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass
        # A paused reader must run to see the close and end.
        self._read_rate = None
        self._reading.set()
        if self._thread is not None and self._thread is not threading.current_thread():
            self._thread.join(timeout=30)

    # Sending

    def send_raw(self, data):
        sock = self._sock
        if sock is None:
            raise TestFailure("send on a closed P2P connection")
        with self._send_lock:
            sock.sendall(data)

    def send_message(self, message):
        if self._v2 is None:
            self.send_raw(frame_message(self.magic, message.msgtype, message.serialize()))
            return
        sock = self._sock
        if sock is None:
            raise TestFailure("send on a closed P2P connection")
        # Sealed and sent under one lock: the packet counters follow the wire.
        with self._send_lock:
            # Held until the keys are agreed: the reader sends them then.
            if not self._v2.ready:
                self._v2_pending.append(message)
                return
            sock.sendall(self._v2.seal_message(message.msgtype, message.serialize()))

    def _v2_handshake(self, buffer):
        """Takes the node's key from buffer once it is there and sends what
        waited for it; what is left of buffer."""
        if len(buffer) < 64:
            return buffer
        sock = self._sock
        if sock is None:
            raise OSError("closed during the v2 handshake")
        with self._send_lock:
            data = self._v2.derive(buffer[:64])
            for message in self._v2_pending:
                data += self._v2.seal_message(message.msgtype, message.serialize())
            self._v2_pending = []
            sock.sendall(data)
        return buffer[64:]

    # Receiving

    def _read_loop(self, sock):
        buffer = b""
        try:
            while True:
                self._reading.wait()
                rate = self._read_rate
                chunk = sock.recv(65536 if rate is None else 4096)
                if not chunk:
                    break
                buffer += chunk
                buffer = self._take_frames(buffer)
                if rate is not None:
                    time.sleep(len(chunk) / rate)
        except OSError:
            pass
        finally:
            self._sock = None
            sock.close()
            self.on_close()

    def _take_frames(self, buffer):
        if self._v2 is not None:
            if not self._v2.ready:
                buffer = self._v2_handshake(buffer)
                if not self._v2.ready:
                    return buffer
            messages, buffer = self._v2.take_messages(buffer)
            for msgtype, payload in messages:
                self.on_message(self._parse(msgtype, payload))
            return buffer
        while len(buffer) >= HEADER_SIZE:
            if buffer[:4] != self.magic:
                raise OSError(f"wrong magic {buffer[:4].hex()}")
            msgtype = buffer[4:16].rstrip(b"\x00")
            length = struct.unpack("<I", buffer[16:20])[0]
            if length > MAX_PROTOCOL_MESSAGE_LENGTH:
                raise OSError(f"oversized {msgtype!r} of {length} bytes")
            if len(buffer) < HEADER_SIZE + length:
                break
            payload = buffer[HEADER_SIZE:HEADER_SIZE + length]
            checksum = buffer[20:24]
            buffer = buffer[HEADER_SIZE + length:]
            if hash256(payload)[:4] != checksum:
                self.errors.append(f"bad checksum on {msgtype!r}")
                continue
            self.on_message(self._parse(msgtype, payload))
        return buffer

    def _parse(self, msgtype, payload):
        cls = MESSAGE_TYPES.get(msgtype)
        if cls is None:
            return msg_generic(msgtype, payload)
        try:
            return cls.deserialize(io.BytesIO(payload))
        except (ValueError, struct.error) as e:
            self.errors.append(f"{msgtype!r} did not parse: {e}")
            return msg_generic(msgtype, payload)

    # Callbacks

    def on_open(self):
        pass

    def on_close(self):
        pass

    def on_message(self, message):
        pass


class P2PInterface(P2PConnection):
    """A peer that completes the handshake and records what it receives."""

    def __init__(self, *, wtxidrelay=True, support_addrv2=False, timeout_factor=1.0):
        super().__init__()
        self.wtxidrelay = wtxidrelay
        self.support_addrv2 = support_addrv2
        self.timeout_factor = timeout_factor
        self._cv = threading.Condition()
        self.message_count = defaultdict(int)
        self.last_message = {}
        self.received = []
        self.version_sent = None
        self.ping_nonce = 0
        self.closed = False

    def peer_connect(self, host, port, *, send_version=True, **kwargs):
        self.closed = False
        super().peer_connect(host, port, **kwargs)
        if send_version:
            self.send_version()

    def make_version(self):
        """Our "version"; subclasses change its fields."""
        version = msg_version()
        version.addr_recv.port = self.dstport or 0
        return version

    def send_version(self):
        version = self.make_version()
        self.version_sent = version
        self.send_message(version)

    # What arrives

    def on_message(self, message):
        name = message.msgtype.decode("ascii", errors="replace")
        with self._cv:
            self.message_count[name] += 1
            self.last_message[name] = message
            self.received.append(message)
            self._cv.notify_all()
        handler = getattr(self, "on_" + name, None)
        if handler is not None:
            handler(message)

    def on_close(self):
        with self._cv:
            self.closed = True
            self._cv.notify_all()

    def on_version(self, message):
        if message.version >= PROTOCOL_VERSION:
            if self.wtxidrelay:
                self.send_message(msg_wtxidrelay())
            if self.support_addrv2:
                self.send_message(msg_sendaddrv2())
        self.send_message(msg_verack())

    def on_ping(self, message):
        # A ping without a nonce (common version 60000 or less) wants no answer.
        if isinstance(message, msg_ping):
            self.send_message(msg_pong(message.nonce))

    # Waiting

    def wait_until(self, predicate, *, timeout=60, what=None):
        """Waits, with the connection's lock held while testing, until predicate() holds."""
        deadline = time.monotonic() + timeout * self.timeout_factor
        with self._cv:
            while not predicate():
                left = deadline - time.monotonic()
                if left <= 0:
                    raise TestFailure(f"timed out waiting for {what or predicate}")
                self._cv.wait(min(left, 0.5))

    def wait_for_message(self, msgtype, *, timeout=60):
        """Waits for the next message of that type (one more than now) and returns it."""
        with self._cv:
            wanted = self.message_count[msgtype] + 1
        self.wait_until(lambda: self.message_count[msgtype] >= wanted, timeout=timeout, what=f"a {msgtype!r} message")
        return self.last_message[msgtype]

    def wait_for_verack(self, *, timeout=60):
        self.wait_until(lambda: self.message_count["verack"] > 0 or self.closed, timeout=timeout, what="verack")
        if not self.message_count["verack"]:
            raise TestFailure("the node closed the connection before its verack")

    def wait_for_disconnect(self, *, timeout=60):
        self.wait_until(lambda: self.closed, timeout=timeout, what="the node to close the connection")

    def sync_with_ping(self, *, timeout=60):
        """A ping answered by the matching pong: the node has processed everything sent before it."""
        self.ping_nonce += 1
        nonce = self.ping_nonce
        self.send_message(msg_ping(nonce))

        def answered():
            pong = self.last_message.get("pong")
            return pong is not None and pong.nonce == nonce
        self.wait_until(answered, timeout=timeout, what=f"pong {nonce}")


class P2PListeningPeer(P2PInterface):
    """A test peer that the node dials: it listens on a loopback port, takes
    the first connection and answers the node's "version" with its own."""

    def listen(self, port):
        self._listener = socket.create_server(("127.0.0.1", port))
        threading.Thread(target=self._accept, daemon=True).start()

    def _accept(self):
        try:
            sock, _ = self._listener.accept()
        except OSError:
            return
        finally:
            self._listener.close()
        self._sock = sock
        self._thread = threading.Thread(target=self._read_loop, args=(sock,), daemon=True)
        self._thread.start()
        self.on_open()

    def stop_listening(self):
        try:
            self._listener.close()
        except OSError:
            pass

    def on_version(self, message):
        self.send_version()
        super().on_version(message)
