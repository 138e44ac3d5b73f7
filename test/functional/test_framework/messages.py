"""The peer-to-peer payloads as Python objects: each serializes to and parses
from the node's wire format. Hashes are kept as integers (the text form's
value); on the wire they are 32 bytes, least significant first."""

import hashlib
import io
import random
import struct
import time

PROTOCOL_VERSION = 70016
MAX_LOCATOR_SZ = 101
MAX_INV_SZ = 50000
MAX_HEADERS_RESULTS = 2000
MAX_ADDR_TO_SEND = 1000
MAX_SUBVERSION_LENGTH = 256
MAX_MONEY = 2100000000000000

NODE_NETWORK = 1 << 0
NODE_BLOOM = 1 << 2
NODE_WITNESS = 1 << 3
NODE_COMPACT_FILTERS = 1 << 6
NODE_NETWORK_LIMITED = 1 << 10
NODE_P2P_V2 = 1 << 11

MSG_TX = 1
MSG_BLOCK = 2
MSG_FILTERED_BLOCK = 3
MSG_CMPCT_BLOCK = 4
MSG_WTX = 5
MSG_WITNESS_FLAG = 1 << 30
MSG_WITNESS_TX = MSG_TX | MSG_WITNESS_FLAG
MSG_WITNESS_BLOCK = MSG_BLOCK | MSG_WITNESS_FLAG

USER_AGENT = "/quendal-functional:0.1/"


def sha256(data):
    return hashlib.sha256(data).digest()


def hash256(data):
    return sha256(sha256(data))


# Primitive encodings


def ser_compact_size(n):
    if n < 253:
        return struct.pack("<B", n)
    if n <= 0xFFFF:
        return struct.pack("<BH", 253, n)
    if n <= 0xFFFFFFFF:
        return struct.pack("<BI", 254, n)
    return struct.pack("<BQ", 255, n)


def read_exact(f, n):
    data = f.read(n)
    if len(data) != n:
        raise ValueError(f"payload ended early: wanted {n} bytes, got {len(data)}")
    return data


def deser_compact_size(f):
    n = struct.unpack("<B", read_exact(f, 1))[0]
    if n == 253:
        return struct.unpack("<H", read_exact(f, 2))[0]
    if n == 254:
        return struct.unpack("<I", read_exact(f, 4))[0]
    if n == 255:
        return struct.unpack("<Q", read_exact(f, 8))[0]
    return n


def ser_string(data):
    if isinstance(data, str):
        data = data.encode("utf8")
    return ser_compact_size(len(data)) + data


def deser_string(f):
    return read_exact(f, deser_compact_size(f))


def ser_uint256(value):
    return value.to_bytes(32, "little")


def deser_uint256(f):
    return int.from_bytes(read_exact(f, 32), "little")


def uint256_from_hex(text):
    return int(text, 16)


def ser_vector(items):
    return ser_compact_size(len(items)) + b"".join(item.serialize() for item in items)


def deser_vector(f, cls):
    return [cls.deserialize(f) for _ in range(deser_compact_size(f))]


def ser_uint256_vector(values):
    return ser_compact_size(len(values)) + b"".join(ser_uint256(v) for v in values)


def deser_uint256_vector(f):
    return [deser_uint256(f) for _ in range(deser_compact_size(f))]


def ser_string_vector(items):
    return ser_compact_size(len(items)) + b"".join(ser_string(i) for i in items)


def deser_string_vector(f):
    return [deser_string(f) for _ in range(deser_compact_size(f))]


class Serializable:
    """A record with serialize() and a classmethod deserialize(stream)."""

    @classmethod
    def deserialize(cls, f):
        obj = cls.__new__(cls)
        cls.__init__(obj)
        obj.read(f)
        return obj

    @classmethod
    def from_bytes(cls, data):
        return cls.deserialize(io.BytesIO(data))

    def __eq__(self, other):
        return type(self) is type(other) and self.serialize() == other.serialize()

    def __repr__(self):
        fields = ", ".join(f"{k}={v!r}" for k, v in vars(self).items() if not k.startswith("_"))
        return f"{type(self).__name__}({fields})"


# Addresses

NET_IPV4, NET_IPV6, NET_TORV3, NET_I2P, NET_CJDNS = 1, 2, 4, 5, 6
ADDRV2_SIZES = {NET_IPV4: 4, NET_IPV6: 16, NET_TORV3: 32, NET_I2P: 32, NET_CJDNS: 16}
IPV4_PREFIX = bytes(10) + b"\xff\xff"


def ipv4_bytes(text):
    return bytes(int(part) for part in text.split("."))


class CAddress(Serializable):
    """A peer address as "addr" (16-byte form) and "addrv2" (network id) carry it."""

    def __init__(self, ip="0.0.0.0", port=0, services=NODE_NETWORK | NODE_WITNESS, time_=0, net=NET_IPV4,
                 addr_bytes=None):
        self.time = time_
        self.services = services
        self.net = net
        self.addr = addr_bytes if addr_bytes is not None else ipv4_bytes(ip)
        self.port = port

    def legacy_bytes(self):
        if self.net == NET_IPV4:
            return IPV4_PREFIX + self.addr
        if self.net == NET_IPV6:
            return self.addr
        raise ValueError("only IPv4 and IPv6 addresses have the 16-byte form")

    def serialize_without_time(self):
        return struct.pack("<Q", self.services) + self.legacy_bytes() + struct.pack(">H", self.port)

    def read_without_time(self, f):
        self.services = struct.unpack("<Q", read_exact(f, 8))[0]
        raw = read_exact(f, 16)
        if raw.startswith(IPV4_PREFIX):
            self.net, self.addr = NET_IPV4, raw[12:]
        else:
            self.net, self.addr = NET_IPV6, raw
        self.port = struct.unpack(">H", read_exact(f, 2))[0]

    def serialize(self):
        return struct.pack("<I", self.time) + self.serialize_without_time()

    def read(self, f):
        self.time = struct.unpack("<I", read_exact(f, 4))[0]
        self.read_without_time(f)

    def serialize_v2(self):
        return (struct.pack("<I", self.time) + ser_compact_size(self.services) + struct.pack("<B", self.net) +
                ser_string(self.addr) + struct.pack(">H", self.port))

    @classmethod
    def deserialize_v2(cls, f):
        a = cls()
        a.time = struct.unpack("<I", read_exact(f, 4))[0]
        a.services = deser_compact_size(f)
        a.net = struct.unpack("<B", read_exact(f, 1))[0]
        a.addr = deser_string(f)
        a.port = struct.unpack(">H", read_exact(f, 2))[0]
        return a


# Inventory, locators, headers, transactions and blocks


class CInv(Serializable):
    TYPE_TEXT = {MSG_TX: "tx", MSG_BLOCK: "block", MSG_FILTERED_BLOCK: "merkleblock", MSG_CMPCT_BLOCK: "cmpctblock",
                 MSG_WTX: "wtx"}

    def __init__(self, t=0, h=0):
        self.type = t
        self.hash = h

    def serialize(self):
        return struct.pack("<I", self.type) + ser_uint256(self.hash)

    def read(self, f):
        self.type = struct.unpack("<I", read_exact(f, 4))[0]
        self.hash = deser_uint256(f)

    def type_text(self):
        base = self.TYPE_TEXT[self.type & 0x3FFFFFFF]
        return "witness-" + base if self.type & MSG_WITNESS_FLAG else base


class CBlockLocator(Serializable):
    def __init__(self, have=None):
        self.have = list(have or [])

    def serialize(self):
        return ser_uint256_vector(self.have)

    def read(self, f):
        self.have = deser_uint256_vector(f)


class COutPoint(Serializable):
    def __init__(self, hash_=0, n=0xFFFFFFFF):
        self.hash = hash_
        self.n = n

    def serialize(self):
        return ser_uint256(self.hash) + struct.pack("<I", self.n)

    def read(self, f):
        self.hash = deser_uint256(f)
        self.n = struct.unpack("<I", read_exact(f, 4))[0]


class CTxIn(Serializable):
    def __init__(self, prevout=None, script_sig=b"", sequence=0xFFFFFFFF):
        self.prevout = prevout or COutPoint()
        self.script_sig = script_sig
        self.sequence = sequence

    def serialize(self):
        return self.prevout.serialize() + ser_string(self.script_sig) + struct.pack("<I", self.sequence)

    def read(self, f):
        self.prevout = COutPoint.deserialize(f)
        self.script_sig = deser_string(f)
        self.sequence = struct.unpack("<I", read_exact(f, 4))[0]


class CTxOut(Serializable):
    def __init__(self, value=0, script_pubkey=b""):
        self.value = value
        self.script_pubkey = script_pubkey

    def serialize(self):
        return struct.pack("<q", self.value) + ser_string(self.script_pubkey)

    def read(self, f):
        self.value = struct.unpack("<q", read_exact(f, 8))[0]
        self.script_pubkey = deser_string(f)


class CTransaction(Serializable):
    """A transaction; witness[i] is the stack of input i (empty lists when none)."""

    def __init__(self, version=2, vin=None, vout=None, witness=None, locktime=0):
        self.version = version
        self.vin = list(vin or [])
        self.vout = list(vout or [])
        self.witness = list(witness or [])
        self.locktime = locktime

    def has_witness(self):
        return any(stack for stack in self.witness)

    def serialize_without_witness(self):
        return (struct.pack("<i", self.version) + ser_vector(self.vin) + ser_vector(self.vout) +
                struct.pack("<I", self.locktime))

    def serialize_with_witness(self):
        if not self.has_witness():
            return self.serialize_without_witness()
        stacks = self.witness + [[] for _ in range(len(self.vin) - len(self.witness))]
        return (struct.pack("<i", self.version) + b"\x00\x01" + ser_vector(self.vin) + ser_vector(self.vout) +
                b"".join(ser_string_vector(stack) for stack in stacks) + struct.pack("<I", self.locktime))

    def serialize(self):
        return self.serialize_with_witness()

    def read(self, f):
        self.version = struct.unpack("<i", read_exact(f, 4))[0]
        flags = 0
        self.vin = deser_vector(f, CTxIn)
        self.vout = []
        if not self.vin:
            # An empty input list here is the witness marker.
            flags = struct.unpack("<B", read_exact(f, 1))[0]
            if flags:
                self.vin = deser_vector(f, CTxIn)
                self.vout = deser_vector(f, CTxOut)
        else:
            self.vout = deser_vector(f, CTxOut)
        self.witness = []
        if flags & 1:
            self.witness = [deser_string_vector(f) for _ in self.vin]
            if not self.has_witness():
                raise ValueError("Superfluous witness record")
            flags &= ~1
        if flags:
            raise ValueError("Unknown transaction optional data")
        self.locktime = struct.unpack("<I", read_exact(f, 4))[0]

    @property
    def txid(self):
        return int.from_bytes(hash256(self.serialize_without_witness()), "little")

    @property
    def wtxid(self):
        return int.from_bytes(hash256(self.serialize_with_witness()), "little")

    @property
    def txid_hex(self):
        return f"{self.txid:064x}"


class CBlockHeader(Serializable):
    def __init__(self, version=1, prev_block=0, merkle_root=0, time_=0, bits=0x207FFFFF, nonce=0):
        self.version = version
        self.prev_block = prev_block
        self.merkle_root = merkle_root
        self.time = time_
        self.bits = bits
        self.nonce = nonce

    def serialize_header(self):
        return (struct.pack("<i", self.version) + ser_uint256(self.prev_block) + ser_uint256(self.merkle_root) +
                struct.pack("<III", self.time, self.bits, self.nonce))

    def serialize(self):
        return self.serialize_header()

    def read_header(self, f):
        self.version = struct.unpack("<i", read_exact(f, 4))[0]
        self.prev_block = deser_uint256(f)
        self.merkle_root = deser_uint256(f)
        self.time, self.bits, self.nonce = struct.unpack("<III", read_exact(f, 12))

    def read(self, f):
        self.read_header(f)

    @property
    def hash(self):
        return int.from_bytes(hash256(self.serialize_header()), "little")

    @property
    def hash_hex(self):
        return f"{self.hash:064x}"


def merkle_root(hashes):
    """The merkle root over 32-byte little-endian hashes given as integers."""
    if not hashes:
        return 0
    level = [ser_uint256(h) for h in hashes]
    while len(level) > 1:
        if len(level) % 2:
            level.append(level[-1])
        level = [hash256(level[i] + level[i + 1]) for i in range(0, len(level), 2)]
    return int.from_bytes(level[0], "little")


class CBlock(CBlockHeader):
    def __init__(self, header=None, vtx=None):
        super().__init__()
        if header is not None:
            for name in ("version", "prev_block", "merkle_root", "time", "bits", "nonce"):
                setattr(self, name, getattr(header, name))
        self.vtx = list(vtx or [])

    def serialize(self, with_witness=True):
        txs = [tx.serialize_with_witness() if with_witness else tx.serialize_without_witness() for tx in self.vtx]
        return self.serialize_header() + ser_compact_size(len(txs)) + b"".join(txs)

    def read(self, f):
        self.read_header(f)
        self.vtx = deser_vector(f, CTransaction)

    def calc_merkle_root(self):
        return merkle_root([tx.txid for tx in self.vtx])

    def header(self):
        return CBlockHeader(self.version, self.prev_block, self.merkle_root, self.time, self.bits, self.nonce)


# Messages. Each class names its message type in `msgtype`.


class msg_generic:
    """Any message type with any payload bytes."""

    def __init__(self, msgtype, data=b""):
        self.msgtype = msgtype.encode("ascii") if isinstance(msgtype, str) else msgtype
        self.data = data

    def serialize(self):
        return self.data

    def __repr__(self):
        return f"msg_generic({self.msgtype!r}, {len(self.data)} bytes)"


class EmptyMessage(Serializable):
    def serialize(self):
        return b""

    def read(self, f):
        pass


class msg_version(Serializable):
    msgtype = b"version"

    def __init__(self):
        self.version = PROTOCOL_VERSION
        self.services = NODE_NETWORK | NODE_WITNESS
        self.time = int(time.time())
        self.addr_recv = CAddress(ip="127.0.0.1")
        self.addr_from = CAddress(ip="0.0.0.0", services=0)
        self.nonce = random.getrandbits(64)
        self.user_agent = USER_AGENT
        self.start_height = -1
        self.relay = 1

    def serialize(self):
        return (struct.pack("<iQq", self.version, self.services, self.time) + self.addr_recv.serialize_without_time() +
                self.addr_from.serialize_without_time() + struct.pack("<Q", self.nonce) + ser_string(self.user_agent) +
                struct.pack("<iB", self.start_height, self.relay))

    def read(self, f):
        # The fields after the receiver's address are each optional.
        self.version, self.services, self.time = struct.unpack("<iQq", read_exact(f, 20))
        self.addr_recv = CAddress()
        self.addr_recv.read_without_time(f)
        self.addr_from = CAddress()
        self.user_agent, self.start_height, self.relay, self.nonce = "", -1, 1, 0
        rest = f.read()
        if not rest:
            return
        g = io.BytesIO(rest)
        self.addr_from.read_without_time(g)
        self.nonce = struct.unpack("<Q", read_exact(g, 8))[0]
        if g.tell() < len(rest):
            self.user_agent = deser_string(g).decode("utf8", errors="replace")
        if g.tell() < len(rest):
            self.start_height = struct.unpack("<i", read_exact(g, 4))[0]
        if g.tell() < len(rest):
            self.relay = struct.unpack("<B", read_exact(g, 1))[0]


class msg_verack(EmptyMessage):
    msgtype = b"verack"


class msg_sendheaders(EmptyMessage):
    msgtype = b"sendheaders"


class msg_wtxidrelay(EmptyMessage):
    msgtype = b"wtxidrelay"


class msg_sendaddrv2(EmptyMessage):
    msgtype = b"sendaddrv2"


class msg_getaddr(EmptyMessage):
    msgtype = b"getaddr"


class msg_mempool(EmptyMessage):
    msgtype = b"mempool"


class NonceMessage(Serializable):
    def __init__(self, nonce=0):
        self.nonce = nonce

    def serialize(self):
        return struct.pack("<Q", self.nonce)

    def read(self, f):
        self.nonce = struct.unpack("<Q", read_exact(f, 8))[0]


class msg_ping(NonceMessage):
    msgtype = b"ping"


class msg_pong(NonceMessage):
    msgtype = b"pong"


class msg_feefilter(Serializable):
    msgtype = b"feefilter"

    def __init__(self, feerate=0):
        self.feerate = feerate

    def serialize(self):
        return struct.pack("<q", self.feerate)

    def read(self, f):
        self.feerate = struct.unpack("<q", read_exact(f, 8))[0]


class msg_sendcmpct(Serializable):
    msgtype = b"sendcmpct"

    def __init__(self, announce=False, version=2):
        self.announce = announce
        self.version = version

    def serialize(self):
        return struct.pack("<BQ", int(self.announce), self.version)

    def read(self, f):
        announce, self.version = struct.unpack("<BQ", read_exact(f, 9))
        self.announce = announce != 0


class InvMessage(Serializable):
    def __init__(self, inv=None):
        self.inv = list(inv or [])

    def serialize(self):
        return ser_vector(self.inv)

    def read(self, f):
        self.inv = deser_vector(f, CInv)


class msg_inv(InvMessage):
    msgtype = b"inv"


class msg_getdata(InvMessage):
    msgtype = b"getdata"


class msg_notfound(InvMessage):
    msgtype = b"notfound"


class LocatorMessage(Serializable):
    def __init__(self, locator=None, hashstop=0, version=PROTOCOL_VERSION):
        self.version = version
        self.locator = locator or CBlockLocator()
        self.hashstop = hashstop

    def serialize(self):
        return struct.pack("<i", self.version) + self.locator.serialize() + ser_uint256(self.hashstop)

    def read(self, f):
        self.version = struct.unpack("<i", read_exact(f, 4))[0]
        self.locator = CBlockLocator.deserialize(f)
        self.hashstop = deser_uint256(f)


class msg_getheaders(LocatorMessage):
    msgtype = b"getheaders"


class msg_getblocks(LocatorMessage):
    msgtype = b"getblocks"


class msg_headers(Serializable):
    """Headers, each followed on the wire by a transaction count of zero."""
    msgtype = b"headers"

    def __init__(self, headers=None):
        self.headers = list(headers or [])

    def serialize(self):
        return ser_compact_size(len(self.headers)) + b"".join(h.serialize_header() + b"\x00" for h in self.headers)

    def read(self, f):
        self.headers = []
        for _ in range(deser_compact_size(f)):
            header = CBlockHeader.deserialize(f)
            deser_compact_size(f)
            self.headers.append(header)


class msg_block(Serializable):
    msgtype = b"block"

    def __init__(self, block=None, with_witness=True):
        self.block = block or CBlock()
        self.with_witness = with_witness

    def serialize(self):
        return self.block.serialize(with_witness=self.with_witness)

    def read(self, f):
        self.block = CBlock.deserialize(f)


class msg_tx(Serializable):
    msgtype = b"tx"

    def __init__(self, tx=None, with_witness=True):
        self.tx = tx or CTransaction()
        self.with_witness = with_witness

    def serialize(self):
        return self.tx.serialize_with_witness() if self.with_witness else self.tx.serialize_without_witness()

    def read(self, f):
        self.tx = CTransaction.deserialize(f)


class msg_addr(Serializable):
    msgtype = b"addr"

    def __init__(self, addrs=None):
        self.addrs = list(addrs or [])

    def serialize(self):
        return ser_vector(self.addrs)

    def read(self, f):
        self.addrs = deser_vector(f, CAddress)


class msg_addrv2(Serializable):
    msgtype = b"addrv2"

    def __init__(self, addrs=None):
        self.addrs = list(addrs or [])

    def serialize(self):
        return ser_compact_size(len(self.addrs)) + b"".join(a.serialize_v2() for a in self.addrs)

    def read(self, f):
        self.addrs = [CAddress.deserialize_v2(f) for _ in range(deser_compact_size(f))]


# The light clients' filter commands and the filtered block.


class msg_filterload(Serializable):
    msgtype = b"filterload"

    def __init__(self, data=b"", hash_funcs=0, tweak=0, flags=0):
        self.data = data
        self.hash_funcs = hash_funcs
        self.tweak = tweak
        self.flags = flags

    def serialize(self):
        return ser_string(self.data) + struct.pack("<IIB", self.hash_funcs, self.tweak, self.flags)

    def read(self, f):
        self.data = deser_string(f)
        self.hash_funcs, self.tweak, self.flags = struct.unpack("<IIB", read_exact(f, 9))


class msg_filteradd(Serializable):
    msgtype = b"filteradd"

    def __init__(self, data=b""):
        self.data = data

    def serialize(self):
        return ser_string(self.data)

    def read(self, f):
        self.data = deser_string(f)


class msg_filterclear(EmptyMessage):
    msgtype = b"filterclear"


class msg_merkleblock(Serializable):
    """A block header and the partial merkle tree over its transactions:
    the count, the hashes (32 bytes each, wire order) and the flag bytes."""

    msgtype = b"merkleblock"

    def __init__(self, header=None, total=0, hashes=None, flags=b""):
        self.header = header or CBlockHeader()
        self.total = total
        self.hashes = list(hashes or [])
        self.flags = flags

    def serialize(self):
        return (self.header.serialize_header() + struct.pack("<I", self.total) + ser_compact_size(len(self.hashes)) +
                b"".join(self.hashes) + ser_string(self.flags))

    def read(self, f):
        self.header = CBlockHeader.deserialize(f)
        self.total = struct.unpack("<I", read_exact(f, 4))[0]
        self.hashes = [read_exact(f, 32) for _ in range(deser_compact_size(f))]
        self.flags = deser_string(f)


# Compact block filters.


class msg_getcfilters(Serializable):
    msgtype = b"getcfilters"

    def __init__(self, filter_type=0, start_height=0, stop_hash=0):
        self.filter_type = filter_type
        self.start_height = start_height
        self.stop_hash = stop_hash

    def serialize(self):
        return struct.pack("<BI", self.filter_type, self.start_height) + ser_uint256(self.stop_hash)

    def read(self, f):
        self.filter_type, self.start_height = struct.unpack("<BI", read_exact(f, 5))
        self.stop_hash = deser_uint256(f)


class msg_getcfheaders(msg_getcfilters):
    msgtype = b"getcfheaders"


class msg_getcfcheckpt(Serializable):
    msgtype = b"getcfcheckpt"

    def __init__(self, filter_type=0, stop_hash=0):
        self.filter_type = filter_type
        self.stop_hash = stop_hash

    def serialize(self):
        return struct.pack("<B", self.filter_type) + ser_uint256(self.stop_hash)

    def read(self, f):
        self.filter_type = struct.unpack("<B", read_exact(f, 1))[0]
        self.stop_hash = deser_uint256(f)


class msg_cfilter(Serializable):
    msgtype = b"cfilter"

    def __init__(self, filter_type=0, block_hash=0, filter_data=b""):
        self.filter_type = filter_type
        self.block_hash = block_hash
        self.filter_data = filter_data

    def serialize(self):
        return struct.pack("<B", self.filter_type) + ser_uint256(self.block_hash) + ser_string(self.filter_data)

    def read(self, f):
        self.filter_type = struct.unpack("<B", read_exact(f, 1))[0]
        self.block_hash = deser_uint256(f)
        self.filter_data = deser_string(f)


class msg_cfheaders(Serializable):
    msgtype = b"cfheaders"

    def __init__(self, filter_type=0, stop_hash=0, prev_header=0, hashes=None):
        self.filter_type = filter_type
        self.stop_hash = stop_hash
        self.prev_header = prev_header
        self.hashes = list(hashes or [])

    def serialize(self):
        return (struct.pack("<B", self.filter_type) + ser_uint256(self.stop_hash) + ser_uint256(self.prev_header) +
                ser_uint256_vector(self.hashes))

    def read(self, f):
        self.filter_type = struct.unpack("<B", read_exact(f, 1))[0]
        self.stop_hash = deser_uint256(f)
        self.prev_header = deser_uint256(f)
        self.hashes = deser_uint256_vector(f)


class msg_cfcheckpt(Serializable):
    msgtype = b"cfcheckpt"

    def __init__(self, filter_type=0, stop_hash=0, headers=None):
        self.filter_type = filter_type
        self.stop_hash = stop_hash
        self.headers = list(headers or [])

    def serialize(self):
        return struct.pack("<B", self.filter_type) + ser_uint256(self.stop_hash) + ser_uint256_vector(self.headers)

    def read(self, f):
        self.filter_type = struct.unpack("<B", read_exact(f, 1))[0]
        self.stop_hash = deser_uint256(f)
        self.headers = deser_uint256_vector(f)


# Compact blocks


def ser_differential(positions):
    """Increasing positions as distances: the first itself, each later one minus the one before minus one."""
    out, previous = [], -1
    for position in positions:
        out.append(position - previous - 1)
        previous = position
    return out


def deser_differential(diffs):
    positions, previous = [], -1
    for diff in diffs:
        previous = previous + diff + 1
        positions.append(previous)
    return positions


class PrefilledTransaction(Serializable):
    def __init__(self, index=0, tx=None):
        self.index = index  # differential, as on the wire
        self.tx = tx or CTransaction()

    def serialize(self):
        return ser_compact_size(self.index) + self.tx.serialize_with_witness()

    def read(self, f):
        self.index = deser_compact_size(f)
        self.tx = CTransaction.deserialize(f)


class HeaderAndShortIDs(Serializable):
    """A "cmpctblock" payload; short ids are integers below 2**48."""

    def __init__(self, header=None, nonce=0, shortids=None, prefilled=None):
        self.header = header or CBlockHeader()
        self.nonce = nonce
        self.shortids = list(shortids or [])
        self.prefilled = list(prefilled or [])

    def serialize(self):
        return (self.header.serialize_header() + struct.pack("<Q", self.nonce) + ser_compact_size(len(self.shortids)) +
                b"".join(i.to_bytes(6, "little") for i in self.shortids) + ser_vector(self.prefilled))

    def read(self, f):
        self.header = CBlockHeader.deserialize(f)
        self.nonce = struct.unpack("<Q", read_exact(f, 8))[0]
        self.shortids = [int.from_bytes(read_exact(f, 6), "little") for _ in range(deser_compact_size(f))]
        self.prefilled = deser_vector(f, PrefilledTransaction)

    def siphash_keys(self):
        digest = sha256(self.header.serialize_header() + struct.pack("<Q", self.nonce))
        return struct.unpack("<QQ", digest[:16])

    def short_id(self, wtxid):
        from test_framework.siphash import siphash
        k0, k1 = self.siphash_keys()
        return siphash(k0, k1, ser_uint256(wtxid)) & ((1 << 48) - 1)

    @classmethod
    def of_block(cls, block, nonce, prefill=(0,)):
        """The record of block with the transactions at the positions in prefill sent whole."""
        record = cls(block.header(), nonce)
        record.shortids = [record.short_id(tx.wtxid) for i, tx in enumerate(block.vtx) if i not in prefill]
        indexes = ser_differential(sorted(prefill))
        record.prefilled = [PrefilledTransaction(d, block.vtx[i]) for d, i in zip(indexes, sorted(prefill))]
        return record


class msg_cmpctblock(Serializable):
    msgtype = b"cmpctblock"

    def __init__(self, record=None):
        self.record = record or HeaderAndShortIDs()

    def serialize(self):
        return self.record.serialize()

    def read(self, f):
        self.record = HeaderAndShortIDs.deserialize(f)


class msg_getblocktxn(Serializable):
    msgtype = b"getblocktxn"

    def __init__(self, block_hash=0, indexes=None):
        self.block_hash = block_hash
        self.indexes = list(indexes or [])  # positions, not differential

    def serialize(self):
        diffs = ser_differential(self.indexes)
        return ser_uint256(self.block_hash) + ser_compact_size(len(diffs)) + b"".join(map(ser_compact_size, diffs))

    def read(self, f):
        self.block_hash = deser_uint256(f)
        self.indexes = deser_differential([deser_compact_size(f) for _ in range(deser_compact_size(f))])


class msg_blocktxn(Serializable):
    msgtype = b"blocktxn"

    def __init__(self, block_hash=0, transactions=None):
        self.block_hash = block_hash
        self.transactions = list(transactions or [])

    def serialize(self):
        return ser_uint256(self.block_hash) + ser_vector(self.transactions)

    def read(self, f):
        self.block_hash = deser_uint256(f)
        self.transactions = deser_vector(f, CTransaction)


MESSAGE_TYPES = {cls.msgtype: cls for cls in (
    msg_version, msg_verack, msg_sendheaders, msg_wtxidrelay, msg_sendaddrv2, msg_getaddr, msg_mempool, msg_ping,
    msg_pong, msg_feefilter, msg_sendcmpct, msg_inv, msg_getdata, msg_notfound, msg_getheaders, msg_getblocks,
    msg_headers, msg_block, msg_tx, msg_addr, msg_addrv2,
    msg_filterload, msg_filteradd, msg_filterclear, msg_merkleblock,
    msg_getcfilters, msg_getcfheaders, msg_getcfcheckpt, msg_cfilter, msg_cfheaders, msg_cfcheckpt,
)}
MESSAGE_TYPES.update({cls.msgtype: cls for cls in (msg_cmpctblock, msg_getblocktxn, msg_blocktxn)})
