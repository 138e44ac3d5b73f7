#!/usr/bin/env python3
"""An external signer that holds one secret key and signs what it is asked.

Usage, as the -signer command:

    python3 key_signer.py --secret=HEX [words the node adds...]

    enumerate        one device, fingerprint FINGERPRINT;
    getdescriptors   a legacy and a P2WPKH descriptor of the key (not ranged);
    signtx           (standard input "signtx BASE64") the final scripts of
                     every legacy or P2WPKH input that names the key,
                     made with the hash type in the input's record (ALL
                     without one), whatever that type is: the device checks
                     nothing, as a careless one would.

The module also serves the tests: the public key of a secret."""

import hashlib
import json
import os
import struct
import sys

sys.path.insert(0, os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
from test_framework.messages import (  # noqa: E402
    CTransaction, CTxOut, hash256, ser_compact_size, ser_string, ser_string_vector,
)
from test_framework.psbt_maps import read_psbt, write_psbt  # noqa: E402

FINGERPRINT = "5ea1d0c5"
P = 2**256 - 2**32 - 977
N = 0xFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFEBAAEDCE6AF48A03BBFD25E8CD0364141
G = (0x79BE667EF9DCBBAC55A06295CE870B07029BFCDB2DCE28D959F2815B16F81798,
     0x483ADA7726A3C4655DA4FBFC0E1108A8FD17B448A68554199C47D08FFB10D4B8)


def point_add(a, b):
    if a is None:
        return b
    if b is None:
        return a
    if a[0] == b[0] and (a[1] + b[1]) % P == 0:
        return None
    if a == b:
        m = 3 * a[0] * a[0] * pow(2 * a[1], P - 2, P) % P
    else:
        m = (b[1] - a[1]) * pow(b[0] - a[0], P - 2, P) % P
    x = (m * m - a[0] - b[0]) % P
    return (x, (m * (a[0] - x) - a[1]) % P)


def point_mul(k):
    result, addend = None, G
    while k:
        if k & 1:
            result = point_add(result, addend)
        addend = point_add(addend, addend)
        k >>= 1
    return result


def public_key(secret):
    """The compressed public key of a secret (an int)."""
    x, y = point_mul(secret)
    return bytes([2 + (y & 1)]) + x.to_bytes(32, "big")


def hash160(data):
    return hashlib.new("ripemd160", hashlib.sha256(data).digest()).digest()


def der(r, s):
    def integer(v):
        data = v.to_bytes(33, "big").lstrip(b"\x00")
        if data[0] & 0x80:
            data = b"\x00" + data
        return b"\x02" + bytes([len(data)]) + data
    body = integer(r) + integer(s)
    return b"\x30" + bytes([len(body)]) + body


def sign(secret, digest):
    """A low-S ECDSA signature (DER) of a 32-byte digest."""
    z = int.from_bytes(digest, "big")
    k = int.from_bytes(hashlib.sha256(secret.to_bytes(32, "big") + digest).digest(), "big") % N
    r = point_mul(k)[0] % N
    s = pow(k, N - 2, N) * (z + r * secret) % N
    return der(r, min(s, N - s))


def legacy_digest(tx, index, script_code, hash_type):
    base, anyone = hash_type & 0x1f, hash_type & 0x80
    if base == 3 and index >= len(tx.vout):
        return b"\x01" + bytes(31)
    inputs = [index] if anyone else range(len(tx.vin))
    data = struct.pack("<i", tx.version) + ser_compact_size(len(inputs))
    for i in inputs:
        sequence = tx.vin[i].sequence if i == index or base not in (2, 3) else 0
        data += tx.vin[i].prevout.serialize() + ser_string(script_code if i == index else b"")
        data += struct.pack("<I", sequence)
    if base == 2:
        outputs = []
    elif base == 3:
        outputs = [CTxOut(-1, b"") for _ in range(index)] + [tx.vout[index]]
    else:
        outputs = tx.vout
    data += ser_compact_size(len(outputs)) + b"".join(o.serialize() for o in outputs)
    return hash256(data + struct.pack("<I", tx.locktime) + struct.pack("<I", hash_type))


def v0_digest(tx, index, script_code, amount, hash_type):
    base, anyone = hash_type & 0x1f, hash_type & 0x80
    prevouts = bytes(32) if anyone else hash256(b"".join(i.prevout.serialize() for i in tx.vin))
    sequences = (bytes(32) if anyone or base in (2, 3)
                 else hash256(b"".join(struct.pack("<I", i.sequence) for i in tx.vin)))
    if base not in (2, 3):
        outputs = hash256(b"".join(o.serialize() for o in tx.vout))
    elif base == 3 and index < len(tx.vout):
        outputs = hash256(tx.vout[index].serialize())
    else:
        outputs = bytes(32)
    data = (struct.pack("<i", tx.version) + prevouts + sequences + tx.vin[index].prevout.serialize()
            + ser_string(script_code) + struct.pack("<q", amount) + struct.pack("<I", tx.vin[index].sequence)
            + outputs + struct.pack("<I", tx.locktime) + struct.pack("<I", hash_type))
    return hash256(data)


def signed(text, secret):
    global_map, tx, inputs, outputs, _ = read_psbt(text)
    pubkey = public_key(secret)
    for index, entries in enumerate(inputs):
        record = dict(entries)
        if b"\x06" + pubkey not in record:
            continue
        hash_type = struct.unpack("<I", record[b"\x03"])[0] if b"\x03" in record else 1
        if b"\x00" in record:
            spent = CTransaction.from_bytes(record[b"\x00"]).vout[tx.vin[index].prevout.n]
        else:
            spent = CTxOut.from_bytes(record[b"\x01"])
        p2pkh = b"\x76\xa9\x14" + hash160(pubkey) + b"\x88\xac"
        if spent.script_pubkey == p2pkh:
            digest = legacy_digest(tx, index, p2pkh, hash_type)
        elif spent.script_pubkey == b"\x00\x14" + hash160(pubkey):
            digest = v0_digest(tx, index, p2pkh, spent.value, hash_type)
        else:
            continue
        sig = sign(secret, digest) + bytes([hash_type & 0xff])
        # Final scripts: the node's reader refuses a partial signature of an undefined type.
        if spent.script_pubkey == p2pkh:
            entries.append((b"\x07", bytes([len(sig)]) + sig + bytes([len(pubkey)]) + pubkey))
        else:
            entries.append((b"\x08", ser_string_vector([sig, pubkey])))
    return write_psbt(global_map, inputs, outputs)


def main():
    words = sys.argv[1:]
    secret = None
    while words and words[0].startswith("--secret="):
        secret = int(words.pop(0).partition("=")[2], 16)
    exchange, payload = None, None
    for word in words:
        if word == "--stdin":
            exchange, _, payload = sys.stdin.read().partition(" ")
        elif word in ("enumerate", "getdescriptors", "displayaddress"):
            exchange = word
    pubkey = public_key(secret).hex()
    if exchange == "enumerate":
        reply = [{"fingerprint": FINGERPRINT, "model": "one key"}]
    elif exchange == "getdescriptors":
        reply = {"receive": [f"pkh([{FINGERPRINT}/44h/1h/0h]{pubkey})", f"wpkh([{FINGERPRINT}/84h/1h/0h]{pubkey})"],
                 "internal": []}
    elif exchange == "signtx":
        reply = {"psbt": signed(payload.strip(), secret)}
    else:
        reply = {"error": f"unknown exchange {exchange}"}
    print(json.dumps(reply))


if __name__ == "__main__":
    main()
