"""A PSBT's key-value maps, read and written, for the tests' mock devices."""

import base64
import io

from test_framework.messages import CTransaction, deser_compact_size, ser_string


def read_map(f):
    entries = []
    while True:
        key_size = deser_compact_size(f)
        if key_size == 0:
            return entries
        key = f.read(key_size)
        entries.append((key, f.read(deser_compact_size(f))))


def write_map(entries):
    return b"".join(ser_string(key) + ser_string(value) for key, value in entries) + b"\x00"


def read_psbt(text):
    """(global map, unsigned transaction, input maps, output maps, bytes after them)."""
    data = base64.b64decode(text)
    f = io.BytesIO(data[5:])
    global_map = read_map(f)
    tx = CTransaction.from_bytes(next(value for key, value in global_map if key == b"\x00"))
    inputs = [read_map(f) for _ in tx.vin]
    outputs = [read_map(f) for _ in tx.vout]
    return global_map, tx, inputs, outputs, f.read()


def write_psbt(global_map, inputs, outputs, rest=b""):
    body = write_map(global_map) + b"".join(write_map(m) for m in inputs) + b"".join(write_map(m) for m in outputs)
    return base64.b64encode(b"psbt\xff" + body + rest).decode()
