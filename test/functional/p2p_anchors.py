#!/usr/bin/env python3
"""Anchors across a clean restart. At shutdown the node saves the addresses of
its block-relay-only peers (at most two) in anchors.dat; at the next start it
reads and removes the file and tries those addresses first, once each, as
block-relay-only connections, if their stored services are the ones it wants.

A connection made with "addconnection" is opened by name, so its address
carries no services: it is saved but not tried again. An anchor as an
automatic connection leaves it, with the services the address manager knew,
is written here by the test (automatic connections cannot reach loopback
peers: the address manager refuses unroutable addresses)."""

import io
import os
import struct
import time

from test_framework.messages import (NET_IPV4, NODE_NETWORK, NODE_WITNESS, CAddress, deser_compact_size, deser_string,
                                     hash256, read_exact, ser_compact_size)
from test_framework.p2p import P2PInterface, P2PListeningPeer
from test_framework.test_framework import QuendalTestFramework
from test_framework.util import TestFailure, assert_equal

REGTEST_MAGIC = bytes.fromhex("fabfb5da")
# The version word of each record: the address encoding with network ids.
ADDR_V2_VERSION = (1 << 29) | 220000


def read_anchors(path):
    """The (address, port, services) records of an anchors file, checksum checked."""
    with open(path, "rb") as f:
        data = f.read()
    assert_equal(data[:4], REGTEST_MAGIC)
    assert_equal(hash256(data[:-32]), data[-32:])
    body = io.BytesIO(data[4:-32])
    records = []
    for _ in range(deser_compact_size(body)):
        version, _time = struct.unpack("<II", read_exact(body, 8))
        assert_equal(version, ADDR_V2_VERSION)
        services = deser_compact_size(body)
        assert_equal(read_exact(body, 1)[0], NET_IPV4)
        addr = deser_string(body)
        port = struct.unpack(">H", read_exact(body, 2))[0]
        records.append((".".join(str(b) for b in addr), port, services))
    assert_equal(body.read(), b"")
    return records


def write_anchors(path, addresses):
    body = REGTEST_MAGIC + ser_compact_size(len(addresses))
    for addr in addresses:
        body += struct.pack("<I", ADDR_V2_VERSION) + addr.serialize_v2()
    with open(path, "wb") as f:
        f.write(body + hash256(body))


class AnchorsTest(QuendalTestFramework):
    def set_test_params(self):
        self.num_nodes = 1
        self.extra_args = [["-debug=net"]]

    def anchors_path(self):
        return os.path.join(self.nodes[0].chaindir, "anchors.dat")

    def anchor_lines(self):
        return [line for line in self.nodes[0].debug_log_lines() if "Trying to make an anchor connection to" in line]

    def run_test(self):
        node = self.nodes[0]
        self.log("block-relay-only peers are saved at a clean shutdown, full-relay ones are not")
        relays = [node.add_outbound_p2p_connection(P2PInterface(), "block-relay-only") for _ in range(2)]
        node.add_outbound_p2p_connection(P2PInterface(), "outbound-full-relay")
        relay_ports = sorted(p["addr"].rsplit(":", 1)[1] for p in node.getpeerinfo()
                             if p["connection_type"] == "block-relay-only")
        assert_equal(len(relay_ports), len(relays))
        node.stop()
        saved = read_anchors(self.anchors_path())
        assert_equal(sorted(str(port) for _, port, _ in saved), relay_ports)
        self.log("addconnection peers carry no services: read at the next start, then dropped")
        assert_equal({services for _, _, services in saved}, {0})
        with node.assert_debug_log(["2 block-relay-only anchors will be tried for connections."]):
            node.start_and_wait()
        assert not os.path.exists(self.anchors_path())
        # The first passes of the connection thread come and go without a dial.
        time.sleep(2)
        assert_equal(self.anchor_lines(), [])
        assert_equal(node.getpeerinfo(), [])

        self.log("an anchor with the wanted services is dialled first, once, as block-relay-only")
        anchor = P2PListeningPeer()
        port = self.ports.take()
        anchor.listen(port)
        node.stop()
        write_anchors(self.anchors_path(), [CAddress(ip="127.0.0.1", port=port, services=NODE_NETWORK | NODE_WITNESS,
                                                     time_=int(time.time()))])
        with node.assert_debug_log(["1 block-relay-only anchors will be tried for connections.",
                                    f"Trying to make an anchor connection to 127.0.0.1:{port}"], timeout=30):
            node.start_and_wait()
        anchor.wait_for_verack()
        assert_equal([p["connection_type"] for p in node.getpeerinfo()], ["block-relay-only"])
        assert not os.path.exists(self.anchors_path())
        self.log("a lost anchor is not tried again")
        anchor.peer_disconnect()
        self.wait_until(lambda: not node.getpeerinfo(), what="the anchor connection to close")
        time.sleep(2)
        if len(self.anchor_lines()) != 1:
            raise TestFailure(f"the anchor was tried again: {self.anchor_lines()}")


if __name__ == "__main__":
    AnchorsTest().main()
