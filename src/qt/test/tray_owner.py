#!/usr/bin/env python3
"""Runs a command while this process owns the system-tray selection of the
X display in DISPLAY, so that Qt finds a tray there. Nothing docks the icons:
they stay small windows of their own. Speaks just enough of the X protocol
(connection set-up, InternAtom, CreateWindow, SetSelectionOwner and
GetSelectionOwner) and drops whatever the server sends later."""

import os
import socket
import struct
import subprocess
import sys
import threading


def pad4(n):
    return (4 - n % 4) % 4


def read_exact(sock, n):
    data = b""
    while len(data) < n:
        chunk = sock.recv(n - len(data))
        if not chunk:
            raise RuntimeError("the X server closed the connection")
        data += chunk
    return data


def connect(display):
    number = display.split(":", 1)[1].split(".", 1)[0]
    sock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    sock.connect(f"/tmp/.X11-unix/X{number}")
    sock.sendall(struct.pack("<BxHHHHxx", 0x6C, 11, 0, 0, 0))
    status, _, _, _, length = struct.unpack("<BBHHH", read_exact(sock, 8))
    data = read_exact(sock, length * 4)
    if status != 1:
        raise RuntimeError("the X server refused the connection: " + data.decode(errors="replace"))
    id_base, id_mask = struct.unpack_from("<II", data, 4)
    vendor_length, = struct.unpack_from("<H", data, 16)
    formats = data[21]
    root, = struct.unpack_from("<I", data, 32 + vendor_length + pad4(vendor_length) + 8 * formats)
    return sock, id_base | (1 & id_mask), root


def reply(sock):
    """The next reply; events are skipped, an error ends the run."""
    while True:
        packet = read_exact(sock, 32)
        if packet[0] == 1:
            extra, = struct.unpack_from("<I", packet, 4)
            return packet + read_exact(sock, extra * 4)
        if packet[0] == 0:
            raise RuntimeError(f"X error {packet[1]} on request {packet[10]}")


def intern_atom(sock, name):
    raw = name.encode()
    sock.sendall(struct.pack("<BBHHxx", 16, 0, 2 + (len(raw) + pad4(len(raw))) // 4, len(raw)) + raw + b"\0" * pad4(len(raw)))
    return struct.unpack_from("<I", reply(sock), 8)[0]


def own_tray(display):
    sock, window, root = connect(display)
    selection = intern_atom(sock, "_NET_SYSTEM_TRAY_S0")
    # An input-only window of 1 x 1 pixels at (0, 0), never mapped.
    sock.sendall(struct.pack("<BBHIIhhHHHHII", 1, 0, 8, window, root, 0, 0, 1, 1, 0, 2, 0, 0))
    sock.sendall(struct.pack("<BxHIII", 22, 4, window, selection, 0))
    sock.sendall(struct.pack("<BxHI", 23, 2, selection))
    owner, = struct.unpack_from("<I", reply(sock), 8)
    if owner != window:
        raise RuntimeError("another client owns the system tray")
    return sock


def drain(sock):
    try:
        while sock.recv(4096):
            pass
    except OSError:
        pass


def main():
    sock = own_tray(os.environ["DISPLAY"])
    threading.Thread(target=drain, args=(sock,), daemon=True).start()
    try:
        return subprocess.run(sys.argv[1:]).returncode
    finally:
        sock.close()


if __name__ == "__main__":
    sys.exit(main())
