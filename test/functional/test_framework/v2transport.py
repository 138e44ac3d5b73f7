"""The encrypted (v2) peer-to-peer transport for test peers, in plain Python:
secp256k1 x-only key exchange with ElligatorSwift-encoded keys, HKDF-SHA256,
ChaCha20, Poly1305 and the rekeying packet ciphers. Slow (about a megabyte a
second), which is enough for test traffic.

V2Session holds one side of a connection: our 64-byte key to send, then,
given the other side's, the terminators and ciphers; it seals messages into
packets and takes the other side's bytes apart into (type, payload)."""

import hashlib
import hmac
import os
import struct

# ---- The curve and its field ----

P = 2**256 - 2**32 - 977
N = 0xFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFEBAAEDCE6AF48A03BBFD25E8CD0364141
G = (0x79BE667EF9DCBBAC55A06295CE870B07029BFCDB2DCE28D959F2815B16F81798,
     0x483ADA7726A3C4655DA4FBFC0E1108A8FD17B448A68554199C47D08FFB10D4B8)
# A square root of -3.
C = 0xa2d2ba93507f1df233770c2a797962cc61f6d15da14ecd47d8d27ae1cd5f852


def inv(a):
    return pow(a, P - 2, P)


def sqrt(a):
    """A square root of a modulo P, or None."""
    r = pow(a, (P + 1) // 4, P)
    return r if r * r % P == a % P else None


def on_curve_x(x):
    return sqrt((x * x * x + 7) % P) is not None


def point_mul(k, point):
    """k times point in Jacobian coordinates; the affine x, or None at infinity."""
    def double(p):
        x, y, z = p
        if y == 0:
            return None
        s = 4 * x * y * y % P
        m = 3 * x * x % P
        x2 = (m * m - 2 * s) % P
        return (x2, (m * (s - x2) - 8 * pow(y, 4, P)) % P, 2 * y * z % P)

    def add(p, q):
        if p is None:
            return (q[0], q[1], 1)
        x1, y1, z1 = p
        x2, y2 = q  # affine
        z1z1 = z1 * z1 % P
        u2 = x2 * z1z1 % P
        s2 = y2 * z1 * z1z1 % P
        h = (u2 - x1) % P
        r = (s2 - y1) % P
        if h == 0:
            return double(p) if r == 0 else None
        hh = h * h % P
        hhh = h * hh % P
        x3 = (r * r - hhh - 2 * x1 * hh) % P
        return (x3, (r * (x1 * hh - x3) - y1 * hhh) % P, z1 * h % P)

    result = None
    for bit in bin(k)[2:]:
        if result is not None:
            result = double(result)
        if bit == "1":
            result = add(result, point)
    if result is None:
        return None
    x, _, z = result
    return x * inv(z * z % P) % P


# ---- ElligatorSwift ----

def xswiftec(u, t):
    """The x coordinate that (u, t) encodes."""
    u, t = u % P or 1, t % P or 1
    if (u ** 3 + t * t + 7) % P == 0:
        t = 2 * t % P
    X = (u ** 3 + 7 - t * t) * inv(2 * t) % P
    Y = (X + t) * inv(C * u % P) % P
    for x in ((u + 4 * Y * Y) % P, (-X * inv(Y) - u) * inv(2) % P, (X * inv(Y) - u) * inv(2) % P):
        if on_curve_x(x):
            return x
    raise AssertionError("no candidate on the curve")


def ellswift_encode(x):
    """64 bytes (u, t) that decode to x, through the first candidate
    u + 4Y^2 = x, which the decoder tries first."""
    while True:
        u = int.from_bytes(os.urandom(32), "big") % P
        if u == 0:
            continue
        y = sqrt((x - u) * inv(4) % P)
        if y is None:
            continue
        # t solves t^2 - 2CuY t + (u^3 + 7) = 0, from X + t = CuY.
        root = sqrt((-3 * u * u * y * y - u ** 3 - 7) % P)
        if root is None:
            continue
        t = (C * u * y + root) % P
        if t == 0 or (u ** 3 + t * t + 7) % P == 0 or xswiftec(u, t) != x:
            continue
        return u.to_bytes(32, "big") + t.to_bytes(32, "big")


def ellswift_decode(data):
    return xswiftec(int.from_bytes(data[:32], "big"), int.from_bytes(data[32:], "big"))


def tagged_hash(tag, data):
    h = hashlib.sha256(tag.encode()).digest()
    return hashlib.sha256(h + h + data).digest()


# ---- ChaCha20, Poly1305 ----

def _make_block_function():
    """chacha20_block(key, counter, nonce) with the rounds unrolled on local
    variables, several times faster in Python than a loop over a list."""
    def quarter(a, b, c, d):
        a, b, c, d = (f"x{i}" for i in (a, b, c, d))
        return [f"{a} = ({a} + {b}) & 0xffffffff; {d} ^= {a}; {d} = (({d} << 16) & 0xffffffff) | ({d} >> 16)",
                f"{c} = ({c} + {d}) & 0xffffffff; {b} ^= {c}; {b} = (({b} << 12) & 0xffffffff) | ({b} >> 20)",
                f"{a} = ({a} + {b}) & 0xffffffff; {d} ^= {a}; {d} = (({d} << 8) & 0xffffffff) | ({d} >> 24)",
                f"{c} = ({c} + {d}) & 0xffffffff; {b} ^= {c}; {b} = (({b} << 7) & 0xffffffff) | ({b} >> 25)"]
    rounds = []
    for a, b, c, d in ((0, 4, 8, 12), (1, 5, 9, 13), (2, 6, 10, 14), (3, 7, 11, 15),
                       (0, 5, 10, 15), (1, 6, 11, 12), (2, 7, 8, 13), (3, 4, 9, 14)):
        rounds += quarter(a, b, c, d)
    names = ", ".join(f"x{i}" for i in range(16))
    body = "\n".join("        " + line for line in rounds)
    source = (f"def chacha20_block(key, counter, nonce):\n"
              f"    s = (0x61707865, 0x3320646e, 0x79622d32, 0x6b206574) + struct.unpack('<8I', key) + "
              f"(counter,) + struct.unpack('<3I', nonce)\n"
              f"    {names} = s\n"
              f"    for _ in range(10):\n{body}\n"
              f"    return struct.pack('<16I', *((v + w) & 0xffffffff for v, w in zip(({names}), s)))\n")
    scope = {"struct": struct}
    exec(source, scope)
    return scope["chacha20_block"]


chacha20_block = _make_block_function()


def nonce_bytes(first, second):
    return struct.pack("<IQ", first, second)


def keystream(key, nonce, block, length):
    out = b"".join(chacha20_block(key, block + i, nonce) for i in range((length + 63) // 64))
    return out[:length]


def xor(data, stream):
    return (int.from_bytes(data, "little") ^ int.from_bytes(stream[:len(data)], "little")).to_bytes(len(data), "little")


def poly1305(key, data):
    r = int.from_bytes(key[:16], "little") & 0x0ffffffc0ffffffc0ffffffc0fffffff
    s = int.from_bytes(key[16:], "little")
    p = (1 << 130) - 5
    acc = 0
    for i in range(0, len(data), 16):
        acc = (acc + int.from_bytes(data[i:i + 16] + b"\x01", "little")) * r % p
    return ((acc + s) % (1 << 128)).to_bytes(16, "little")


def _pad16(data):
    return b"\x00" * (-len(data) % 16)


def aead_tag(key, nonce, aad, cipher):
    otk = chacha20_block(key, 0, nonce)[:32]
    return poly1305(otk, aad + _pad16(aad) + cipher + _pad16(cipher) + struct.pack("<QQ", len(aad), len(cipher)))


REKEY_INTERVAL = 224


class LengthCipher:
    """The key stream for packet lengths: continuous, rekeyed every 224 chunks."""

    def __init__(self, key):
        self.key, self.rekeys, self.chunks, self.buffer, self.block = key, 0, 0, b"", 0

    def _take(self, n):
        while len(self.buffer) < n:
            self.buffer += chacha20_block(self.key, self.block, nonce_bytes(0, self.rekeys))
            self.block += 1
        out, self.buffer = self.buffer[:n], self.buffer[n:]
        return out

    def crypt(self, data):
        out = xor(data, self._take(len(data)))
        self.chunks += 1
        if self.chunks == REKEY_INTERVAL:
            self.key = self._take(32)
            self.rekeys += 1
            self.chunks, self.buffer, self.block = 0, b"", 0
        return out


class PacketCipher:
    """ChaCha20-Poly1305 under nonce (packet, rekeys), rekeyed every 224 packets."""

    def __init__(self, key):
        self.key, self.packets, self.rekeys = key, 0, 0

    def _advance(self):
        self.packets += 1
        if self.packets == REKEY_INTERVAL:
            self.key = keystream(self.key, nonce_bytes(0xFFFFFFFF, self.rekeys), 1, 32)
            self.packets = 0
            self.rekeys += 1

    def seal(self, plain, aad):
        nonce = nonce_bytes(self.packets, self.rekeys)
        cipher = xor(plain, keystream(self.key, nonce, 1, len(plain)))
        tag = aead_tag(self.key, nonce, aad, cipher)
        self._advance()
        return cipher + tag

    def open(self, data, aad):
        nonce = nonce_bytes(self.packets, self.rekeys)
        cipher, tag = data[:-16], data[-16:]
        ok = hmac.compare_digest(aead_tag(self.key, nonce, aad, cipher), tag)
        plain = xor(cipher, keystream(self.key, nonce, 1, len(cipher))) if ok else None
        self._advance()
        if not ok:
            raise OSError("a v2 packet failed authentication")
        return plain


def hkdf_expand(prk, info):
    return hmac.new(prk, info.encode() + b"\x01", hashlib.sha256).digest()


# ---- Messages ----

SHORT_IDS = ["", "addr", "block", "blocktxn", "cmpctblock", "feefilter", "filteradd", "filterclear", "filterload",
             "getblocks", "getblocktxn", "getdata", "getheaders", "headers", "inv", "mempool", "merkleblock",
             "notfound", "ping", "pong", "sendcmpct", "tx", "getcfilters", "cfilter", "getcfheaders", "cfheaders",
             "getcfcheckpt", "cfcheckpt", "addrv2"]
IGNORE_BIT = 0x80
GARBAGE_TERMINATOR_LEN = 16
MAX_GARBAGE_LEN = 4095


class V2Session:
    def __init__(self, initiator, magic):
        self.initiator = initiator
        self.magic = magic
        while True:
            self.secret = int.from_bytes(os.urandom(32), "big") % N
            if self.secret:
                break
        self.our_key = ellswift_encode(point_mul(self.secret, G))
        # No garbage of our own: the shortest handshake the other side accepts.
        self.our_garbage = b""
        self.ready = False
        self._their_garbage = None
        self._first_seen = False
        self._version_seen = False

    def hello(self):
        """What we send before knowing the other side's key."""
        return self.our_key + self.our_garbage

    def derive(self, their_key):
        """Takes the other side's 64 bytes; returns our terminator and version packet to send."""
        x = ellswift_decode(their_key)
        shared_x = point_mul(self.secret, (x, sqrt((x ** 3 + 7) % P)))
        a, b = (self.our_key, their_key) if self.initiator else (their_key, self.our_key)
        secret = tagged_hash("bip324_ellswift_xonly_ecdh", a + b + shared_x.to_bytes(32, "big"))
        prk = hmac.new(b"quendal_v2_shared_secret" + self.magic, secret, hashlib.sha256).digest()
        keys = {name: hkdf_expand(prk, name) for name in
                ("initiator_L", "initiator_P", "responder_L", "responder_P", "garbage_terminators", "session_id")}
        ours, theirs = ("initiator", "responder") if self.initiator else ("responder", "initiator")
        self.send_len = LengthCipher(keys[ours + "_L"])
        self.send_aead = PacketCipher(keys[ours + "_P"])
        self.recv_len = LengthCipher(keys[theirs + "_L"])
        self.recv_aead = PacketCipher(keys[theirs + "_P"])
        terms = keys["garbage_terminators"]
        first, last = terms[:GARBAGE_TERMINATOR_LEN], terms[GARBAGE_TERMINATOR_LEN:]
        self.send_terminator, self.recv_terminator = (first, last) if self.initiator else (last, first)
        self.session_id = keys["session_id"]
        self.ready = True
        return self.send_terminator + self._packet(b"", self.our_garbage)

    def _packet(self, contents, aad=b""):
        length = self.send_len.crypt(struct.pack("<I", len(contents))[:3])
        return length + self.send_aead.seal(b"\x00" + contents, aad)

    def seal_message(self, msgtype, payload):
        name = msgtype.decode()
        if name in SHORT_IDS[1:]:
            contents = bytes([SHORT_IDS.index(name)]) + payload
        else:
            contents = b"\x00" + msgtype.ljust(12, b"\x00") + payload
        return self._packet(contents)

    def take_messages(self, buffer):
        """Takes whole packets (after the garbage and its terminator) from
        buffer: the (type, payload) pairs of the messages in them and what is
        left of buffer."""
        messages = []
        if self._their_garbage is None:
            end = buffer.find(self.recv_terminator)
            if end < 0:
                if len(buffer) > MAX_GARBAGE_LEN + GARBAGE_TERMINATOR_LEN:
                    raise OSError("no v2 garbage terminator")
                return messages, buffer
            self._their_garbage = buffer[:end]
            buffer = buffer[end + GARBAGE_TERMINATOR_LEN:]
        while len(buffer) >= 3:
            # The length's key stream may be used only once per packet: peek on a copy.
            state = (self.recv_len.key, self.recv_len.rekeys, self.recv_len.chunks, self.recv_len.buffer,
                     self.recv_len.block)
            length = int.from_bytes(self.recv_len.crypt(buffer[:3]), "little")
            if len(buffer) < 3 + 1 + length + 16:
                (self.recv_len.key, self.recv_len.rekeys, self.recv_len.chunks, self.recv_len.buffer,
                 self.recv_len.block) = state
                break
            # The first packet (a decoy or the version) authenticates the garbage.
            aad = b"" if self._first_seen else self._their_garbage
            self._first_seen = True
            plain = self.recv_aead.open(buffer[3:3 + 1 + length + 16], aad)
            buffer = buffer[3 + 1 + length + 16:]
            if plain[0] & IGNORE_BIT:
                continue
            if not self._version_seen:
                self._version_seen = True
                continue
            contents = plain[1:]
            if contents[0] == 0:
                messages.append((contents[1:13].rstrip(b"\x00"), contents[13:]))
            elif contents[0] < len(SHORT_IDS):
                messages.append((SHORT_IDS[contents[0]].encode(), contents[1:]))
            else:
                raise OSError(f"unknown v2 short id {contents[0]}")
        return messages, buffer
