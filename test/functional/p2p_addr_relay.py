#!/usr/bin/env python3
"""Address relay between test peers through one node: an inbound peer's burst
is rate-limited, "addrv2" carries onion, I2P and CJDNS addresses to peers
that asked for that encoding (and those only), and "getaddr" is answered once
per connection, from the node's cached answer."""

import time

from test_framework.messages import (
    NET_CJDNS,
    NET_I2P,
    NET_IPV4,
    NET_TORV3,
    NODE_NETWORK,
    CAddress,
    msg_addr,
    msg_addrv2,
    msg_getaddr,
)
from test_framework.p2p import P2PInterface
from test_framework.test_framework import QuendalTestFramework
from test_framework.util import assert_equal


def fresh_ipv4(first, count):
    now = int(time.time())
    return [CAddress(ip=f"{first + i // 256}.{i % 256}.0.1", port=8333, services=NODE_NETWORK, time_=now)
            for i in range(count)]


class AddrRelayTest(QuendalTestFramework):
    def set_test_params(self):
        self.num_nodes = 1

    def setup_nodes(self):
        # Peers on the second port have the addr permission: no rate limit.
        self.addr_port = self.ports.take()
        self.add_nodes(1, [[f"-whitebind=addr@127.0.0.1:{self.addr_port}"]])
        self.nodes[0].start_and_wait()

    def run_test(self):
        self.burst_is_rate_limited()
        self.addrv2_carries_every_network()
        self.getaddr_answered_once_from_the_cache()

    def connect(self, *, permitted=False, addrv2=False):
        node = self.nodes[0]
        peer = P2PInterface(support_addrv2=addrv2)
        if permitted:
            peer.timeout_factor = node.timeout_factor
            peer.peer_connect("127.0.0.1", self.addr_port)
            node.p2ps.append(peer)
            peer.wait_for_verack()
        else:
            node.add_p2p_connection(peer)
        return peer

    def peer_info(self, count):
        """The node's view of its newest peer, once it has count peers."""
        node = self.nodes[0]
        self.wait_until(lambda: len(node.getpeerinfo()) == count, what=f"{count} peers")
        return max(node.getpeerinfo(), key=lambda p: p["id"])

    def burst_is_rate_limited(self):
        self.log("ten addresses right after connecting: one taken, nine rate-limited")
        peer = self.connect()
        peer.send_message(msg_addr(fresh_ipv4(20, 10)))
        peer.sync_with_ping()
        info = self.peer_info(1)
        assert_equal((info["addr_processed"], info["addr_rate_limited"]), (1, 9))
        self.nodes[0].disconnect_p2ps()

    def addrv2_carries_every_network(self):
        self.log("onion, I2P and CJDNS addresses reach addrv2 peers only")
        node = self.nodes[0]
        self.wait_until(lambda: not node.getpeerinfo(), what="no peers")
        v1 = [self.connect() for _ in range(2)]
        v2 = [self.connect(addrv2=True) for _ in range(2)]
        for peer in v1:
            peer.send_message(msg_addr())
        for peer in v2:
            peer.send_message(msg_addrv2())
        # Each peer's empty message turns its address relay on; only peers that
        # have it on are chosen when the sender's addresses arrive.
        for peer in v1 + v2:
            peer.sync_with_ping()
        sender = self.connect(permitted=True, addrv2=True)
        now = int(time.time())
        sent = [
            CAddress(net=NET_TORV3, addr_bytes=bytes(range(32)), port=9050, services=NODE_NETWORK, time_=now),
            CAddress(net=NET_I2P, addr_bytes=bytes(range(32, 64)), port=0, services=NODE_NETWORK, time_=now),
            CAddress(net=NET_CJDNS, addr_bytes=b"\xfc" + bytes(range(15)), port=8333, services=NODE_NETWORK,
                     time_=now),
        ]
        sender.send_message(msg_addrv2(sent))
        for peer in v1 + v2 + [sender]:
            peer.sync_with_ping()
        info = self.peer_info(5)
        assert_equal(info["addr_processed"], 3)

        # Queues are flushed about every 30 s; five minutes later all are out.
        node.setmocktime(now + 300)
        want = {(a.net, a.addr) for a in sent}

        def received_by_v2():
            got = set()
            for peer in v2:
                for message in peer.received:
                    if message.msgtype == b"addrv2":
                        got |= {(a.net, a.addr) for a in message.addrs}
            return got
        self.wait_until(lambda: received_by_v2() >= want, what="the three addresses at the addrv2 peers")
        for peer in v1 + [sender]:
            peer.sync_with_ping()
        for peer in v1:
            assert_equal([m for m in peer.received if m.msgtype in (b"addr", b"addrv2")], [])
        for message in sender.received:
            assert message.msgtype != b"addrv2", "an address went back to its sender"
        node.setmocktime(0)
        node.disconnect_p2ps()

    def getaddr_answered_once_from_the_cache(self):
        self.log("getaddr: one answer per connection, the same for the next connection")
        node = self.nodes[0]
        self.wait_until(lambda: not node.getpeerinfo(), what="no peers")
        for i in range(50):
            node.addpeeraddress(f"{30 + i}.1.2.3", 8333)
        first = self.connect()
        first.send_message(msg_getaddr())
        answer = first.wait_for_message("addr")
        addresses = {(a.net, a.addr) for a in answer.addrs}
        assert len(addresses) > 0 and all(net == NET_IPV4 for net, _ in addresses)

        for i in range(50):
            node.addpeeraddress(f"{90 + i}.1.2.3", 8333)
        first.send_message(msg_getaddr())
        first.sync_with_ping()
        node.setmocktime(int(time.time()) + 300)
        first.sync_with_ping()
        first.sync_with_ping()
        assert_equal(first.message_count["addr"], 1)
        node.setmocktime(0)

        second = self.connect()
        second.send_message(msg_getaddr())
        again = second.wait_for_message("addr")
        assert_equal({(a.net, a.addr) for a in again.addrs}, addresses)
        node.disconnect_p2ps()


if __name__ == "__main__":
    AddrRelayTest().main()
