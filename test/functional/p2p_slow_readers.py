#!/usr/bin/env python3
"""Peers that ask for blocks and read them slowly or not at all, inbound and
outbound, over the plain and the encrypted transport: while one is connected
the node follows its other peers' blocks, answers their pings, its RPC and
new handshakes, and holds back what the peer does not take; disconnectnode
ends it at once, the inactivity time-out drops it, and stop and SIGTERM end
the node within seconds. Every socket of the node is non-blocking."""

import os
import signal
import struct
import time
from decimal import Decimal

from test_framework.messages import MSG_WITNESS_BLOCK, CInv, msg_getdata, uint256_from_hex
from test_framework.p2p import P2PInterface
from test_framework.test_framework import QuendalTestFramework, require
from test_framework.util import OP_TRUE_ADDRESS, pay_from_op_true

SMALL_RCVBUF = 4096
# A block of the size a syncing peer downloads: a send of it that waited for
# a peer reading 50 kB/s would take seconds.
LARGE_BLOCK_FILLER = 400_000
# As many times that block as one "getdata" may ask for (fewer over the
# encrypted transport, whose test side is slow Python): far more than the
# node queues for one peer before it pauses it.
REQUESTS = {False: 50_000, True: 20_000}
# How long the node may take for what a frozen node never does.
PROMPT = 10
O_NONBLOCK = 0o4000
# What the node may grow by while it holds back a reader's blocks: its send
# queue stops at a few megabytes where it would otherwise take gigabytes.
MAX_GROWTH = 64 << 20

# (the node dials the peer, the encrypted transport, bytes a second the peer reads or None for nothing)
CASES = [(outbound, v2, rate) for v2 in (False, True) for outbound in (False, True) for rate in (None, 50_000)]


def case_name(outbound, v2, rate):
    return (f"{'outbound' if outbound else 'inbound'} {'v2' if v2 else 'v1'} peer that reads "
            f"{'nothing' if rate is None else f'{rate // 1000} kB/s'}")


class SlowReadersTest(QuendalTestFramework):
    def set_test_params(self):
        self.num_nodes = 2

    def run_test(self):
        self.node, self.other = self.nodes
        self.other.generatetoaddress(101, OP_TRUE_ADDRESS)
        self.large_block = self.mine_large_block()
        self.connect_nodes(0, 1)
        self.sync_blocks()
        for outbound, v2, rate in CASES:
            name = case_name(outbound, v2, rate)
            self.log(name)
            peer = self.attach_reader(outbound, v2, rate)
            self.check_node_serves_others(name)
            self.check_sockets_non_blocking()
            self.disconnect(peer)
        self.inactivity_drops_reader()
        for how, v2 in (("stop", False), ("SIGTERM", True)):
            self.log(f"{how} beside an {case_name(False, v2, None)}")
            self.attach_reader(outbound=False, v2=v2, rate=None)
            if how == "stop":
                require(self.node.rpc.stop() == "Zolta Core stopping", "stop did not answer")
            else:
                self.node.process.send_signal(signal.SIGTERM)
            self.node.wait_until_stopped(timeout=PROMPT)
            self.node.disconnect_p2ps()
            self.node.start_and_wait()
            self.connect_nodes(0, 1)
            self.sync_blocks()

    def mine_large_block(self):
        """A block with one transaction whose output carries LARGE_BLOCK_FILLER bytes."""
        coinbase = self.other.getblock(self.other.getblockhash(1), 2)["tx"][0]
        value = int(Decimal(str(coinbase["vout"][0]["value"])) * 100_000_000)
        script = b"\x6a\x4e" + struct.pack("<I", LARGE_BLOCK_FILLER) + b"\x51" * LARGE_BLOCK_FILLER
        tx = pay_from_op_true(coinbase["txid"], [(script, value - 1_000_000)])
        block = self.other.generateblock(OP_TRUE_ADDRESS, [tx])["hash"]
        require(self.other.getblock(block)["size"] > LARGE_BLOCK_FILLER, "the large block is small")
        return block

    def peer_ids(self):
        return {p["id"] for p in self.node.getpeerinfo()}

    def attach_reader(self, outbound, v2, rate):
        """A peer past the handshake that asks for the large block many times
        and then reads at rate (or not at all); its id is kept for the test."""
        before = self.peer_ids()
        memory_before = self.node_memory()
        peer = P2PInterface()
        peer.rcvbuf = SMALL_RCVBUF
        peer.v2 = v2
        if outbound:
            self.node.add_outbound_p2p_connection(peer, "outbound-full-relay")
        else:
            self.node.add_p2p_connection(peer)
        peer.sync_with_ping()
        [peer.node_id] = self.peer_ids() - before
        transport = self.peer_stats(peer)["transport_protocol_type"]
        require(transport == ("v2" if v2 else "v1"), f"the reader speaks {transport}")
        peer.pause_reading()
        block = uint256_from_hex(self.large_block)
        peer.send_message(msg_getdata([CInv(MSG_WITNESS_BLOCK, block)] * REQUESTS[v2]))
        if rate is not None:
            peer.resume_reading(rate)
        if rate is None:
            # Until the node has served it, the kernel's buffers are full and it sends no more.
            sent = [-1]

            def stalled():
                now = self.peer_stats(peer)["bytessent"]
                done, sent[0] = now == sent[0] and now > 100_000, now
                if not done:
                    time.sleep(0.5)
                return done
            self.wait_until(stalled, timeout=PROMPT, what="the node to fill the reader's buffers")
            growth = self.node_memory() - memory_before
            # The sanitizers' shadow memory and quarantine grow with what the node touches.
            limit = MAX_GROWTH * (8 if self.sanitizers() else 1)
            require(growth < limit, f"the node grew by {growth >> 20} MiB for a reader that reads nothing")
        else:
            self.wait_until(lambda: self.peer_stats(peer)["bytessent"] > 100_000, timeout=PROMPT,
                            what="the node to serve the reader")
            time.sleep(2)
        return peer

    def node_memory(self):
        """The node's resident memory in bytes."""
        with open(f"/proc/{self.node.process.pid}/status", encoding="ascii") as f:
            return int(next(line for line in f if line.startswith("VmRSS:")).split()[1]) * 1024

    def peer_stats(self, peer):
        [info] = [p for p in self.node.getpeerinfo() if p["id"] == peer.node_id]
        return info

    def check_node_serves_others(self, name):
        node, other = self.node, self.other
        # Blocks of the other node arrive.
        other.generatetoaddress(3, OP_TRUE_ADDRESS)
        self.wait_until(lambda: node.getbestblockhash() == other.getbestblockhash(), timeout=PROMPT,
                        what=f"the node to follow its peer's blocks beside an {name}")
        # A new peer completes its handshake and its ping is answered at once.
        honest = node.add_p2p_connection(P2PInterface(), wait_for_verack=False)
        honest.wait_for_verack(timeout=PROMPT)
        start = time.monotonic()
        honest.sync_with_ping(timeout=PROMPT)
        took = time.monotonic() - start
        require(took < 2 * self.timeout_factor, f"a ping took {took:.1f}s beside an {name}")
        # The calls that wait for the peers' locks answer.
        require(len(node.getpeerinfo()) >= 3, "getpeerinfo misses peers")
        node.setban("192.0.2.1", "add")
        node.setban("192.0.2.1", "remove")
        node.generatetoaddress(1, OP_TRUE_ADDRESS)
        self.wait_until(lambda: node.getbestblockhash() == other.getbestblockhash(), timeout=PROMPT,
                        what=f"the other node to follow the node's block beside an {name}")
        honest.peer_disconnect()
        node.p2ps.remove(honest)

    def check_sockets_non_blocking(self):
        pid = self.node.process.pid
        sockets = 0
        for fd in os.listdir(f"/proc/{pid}/fd"):
            try:
                if not os.readlink(f"/proc/{pid}/fd/{fd}").startswith("socket:"):
                    continue
                with open(f"/proc/{pid}/fdinfo/{fd}", encoding="ascii") as f:
                    flags = int(next(line for line in f if line.startswith("flags:")).split()[1], 8)
            except (FileNotFoundError, StopIteration):
                continue  # closed meanwhile
            sockets += 1
            require(flags & O_NONBLOCK, f"socket descriptor {fd} of the node is blocking (flags {flags:o})")
        require(sockets >= 4, f"only {sockets} sockets seen")

    def disconnect(self, peer):
        require(self.node.disconnectnode(nodeid=peer.node_id) is None, "disconnectnode failed")
        self.wait_until(lambda: peer.node_id not in self.peer_ids(), timeout=PROMPT,
                        what="disconnectnode to end the reader")
        peer.peer_disconnect()
        self.node.p2ps.remove(peer)

    def inactivity_drops_reader(self):
        """A reader that takes nothing for longer than the time-out is dropped."""
        self.log("the inactivity time-out drops a peer that reads nothing")
        peer = self.attach_reader(outbound=False, v2=False, rate=None)
        self.node.setmocktime(int(time.time()) + 2 * 60 * 60)
        self.wait_until(lambda: peer.node_id not in self.peer_ids(), timeout=PROMPT,
                        what="the inactivity time-out to drop the reader")
        self.node.setmocktime(0)
        peer.peer_disconnect()
        self.node.p2ps.remove(peer)
        # The other node, idle as long in mock time, may have gone too.
        if not self.node.getpeerinfo():
            self.connect_nodes(0, 1)


if __name__ == "__main__":
    SlowReadersTest().main()
