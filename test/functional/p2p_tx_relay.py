#!/usr/bin/env python3
"""Transaction relay among three daemons and with test peers: a transaction
reaches every pool by witness-id announcements; a child sent before its
parent waits in the orphan pool (getorphantxs lists it) until the parent is
fetched; a parent below the relay fee enters with its fee-paying child as a
package; announcements honour each peer's fee and bloom filter and "mempool"
lists the pool; "notfound" frees a request at once; a block-relay-only peer
that sends "tx" is dropped; floods of announcements and orphans leave the
node up with bounded tracking; the inventory and not-found limits hold at
their edges."""

import random
import time
from decimal import Decimal

from test_framework.messages import (
    MSG_TX,
    MSG_WITNESS_FLAG,
    MSG_WTX,
    COutPoint,
    CInv,
    CTransaction,
    CTxIn,
    CTxOut,
    msg_feefilter,
    msg_filterclear,
    msg_filterload,
    msg_getdata,
    msg_inv,
    msg_mempool,
    msg_notfound,
    msg_tx,
)
from test_framework.authproxy import JSONRPCException
from test_framework.p2p import P2PInterface
from test_framework.test_framework import QuendalTestFramework, require
from test_framework.util import OP_TRUE_ADDRESS, OP_TRUE_P2WSH, assert_equal, assert_raises_rpc_error

# Outputs anyone can spend: a witness script of OP_TRUE.
OP_TRUE = b"\x51"
COIN = 100_000_000


def spend(outpoints, value, *, extra_outputs=0):
    """A transaction spending outpoints ((txid, n) pairs) into one output of
    value, plus extra tiny outputs that make it larger."""
    tx = CTransaction(vin=[CTxIn(COutPoint(int(txid, 16), n)) for txid, n in outpoints],
                      vout=[CTxOut(value, OP_TRUE_P2WSH)] + [CTxOut(1000, OP_TRUE_P2WSH) for _ in range(extra_outputs)],
                      witness=[[OP_TRUE] for _ in outpoints])
    return tx


class Recorder(P2PInterface):
    """Keeps every inventory entry and every getdata entry it is sent."""

    def __init__(self, **kwargs):
        super().__init__(**kwargs)
        self.invs = []
        self.requested = []

    def on_inv(self, message):
        self.invs.extend(message.inv)

    def on_getdata(self, message):
        self.requested.extend(message.inv)


class TxRelayTest(QuendalTestFramework):
    def set_test_params(self):
        self.num_nodes = 3
        # Node 0 offers bloom filters, so that its peers may load them and ask for its pool.
        self.extra_args = [["-rpcdoccheck=1", "-peerbloomfilters=1"], ["-rpcdoccheck=1"], ["-rpcdoccheck=1"]]

    def run_test(self):
        self.coins = []
        self.setup_chain()
        self.relay_between_daemons()
        self.orphan_resolved_by_parent()
        self.package_with_low_fee_parent()
        self.announcement_filters()
        self.notfound_frees_request()
        self.block_relay_only_peer_sends_tx()
        self.limits_at_their_edges()
        self.hostile_floods()
        self.all_peers_gone()

    def setup_chain(self):
        # Connected first: new blocks are announced, and every node follows them.
        self.connect_nodes(0, 1)
        self.connect_nodes(1, 2)
        node = self.nodes[0]
        hashes = node.generatetoaddress(130, OP_TRUE_ADDRESS)
        for block_hash in hashes[:30]:
            txid = node.getblock(block_hash)["tx"][0]
            value = node.getrawtransaction(txid, 1, block_hash)["vout"][0]["value"]
            self.coins.append((txid, int(Decimal(value) * COIN)))
        self.sync_blocks()

    def take_coin(self):
        return self.coins.pop(0)

    def in_all_pools(self, *txs, nodes=None):
        nodes = nodes or self.nodes
        wanted = {tx.txid_hex for tx in txs}
        self.wait_until(lambda: all(wanted <= set(n.getrawmempool()) for n in nodes),
                        what=f"{len(wanted)} transaction(s) in every pool")

    def relay_between_daemons(self):
        self.log("A transaction sent to one node reaches the two others, announced by witness id")
        watcher = self.nodes[2].add_p2p_connection(Recorder())
        txid, value = self.take_coin()
        tx = spend([(txid, 0)], value - 10_000)
        assert_equal(self.nodes[0].sendrawtransaction(tx.serialize().hex()), tx.txid_hex)
        self.in_all_pools(tx)
        watcher.wait_until(lambda: any(inv.hash == tx.wtxid for inv in watcher.invs), what="the announcement")
        kinds = {inv.type for inv in watcher.invs if inv.hash in (tx.wtxid, tx.txid)}
        assert_equal(kinds, {MSG_WTX})
        # The announced transaction is served; one never announced to the peer is not.
        watcher.send_message(msg_getdata([CInv(MSG_WTX, tx.wtxid), CInv(MSG_WTX, 0x1234)]))
        watcher.wait_until(lambda: watcher.message_count["tx"] and watcher.message_count["notfound"],
                           what="the transaction and the notfound")
        assert_equal(watcher.last_message["tx"].tx.wtxid, tx.wtxid)
        assert_equal([inv.hash for inv in watcher.last_message["notfound"].inv], [0x1234])
        self.nodes[2].disconnect_p2ps()

    def orphan_resolved_by_parent(self):
        self.log("A child before its parent is an orphan until the parent is fetched from its sender")
        node = self.nodes[0]
        peer = node.add_p2p_connection(Recorder())
        txid, value = self.take_coin()
        parent = spend([(txid, 0)], value - 10_000)
        child = spend([(parent.txid_hex, 0)], value - 20_000)
        peer.send_message(msg_tx(child))
        peer.sync_with_ping()
        self.wait_until(lambda: node.getorphantxs() == [child.txid_hex], what="the child in the orphan pool")
        peer_id = max(p["id"] for p in node.getpeerinfo())
        detailed = node.getorphantxs(1)
        assert_equal(len(detailed), 1)
        entry = detailed[0]
        assert_equal((entry["txid"], entry["wtxid"]), (child.txid_hex, f"{child.wtxid:064x}"))
        assert_equal(entry["bytes"], len(child.serialize()))
        assert_equal(entry["weight"], 3 * len(child.serialize_without_witness()) + len(child.serialize()))
        assert_equal(entry["vsize"], (entry["weight"] + 3) // 4)
        assert_equal(entry["from"], [peer_id])
        assert "hex" not in entry
        assert_equal(node.getorphantxs(2)[0]["hex"], child.serialize().hex())
        assert_raises_rpc_error(-8, "Invalid verbosity value 3", node.getorphantxs, 3)
        assert_raises_rpc_error(-3, "Verbosity was boolean but only integer allowed", node.getorphantxs, True)
        # The missing parent is asked for by txid, with witness.
        peer.wait_until(lambda: any(inv.hash == parent.txid for inv in peer.requested), what="a parent request")
        request = next(inv for inv in peer.requested if inv.hash == parent.txid)
        assert_equal(request.type, MSG_TX | MSG_WITNESS_FLAG)
        peer.send_message(msg_tx(parent))
        self.in_all_pools(parent, child)
        assert_equal(node.getorphantxs(), [])
        node.disconnect_p2ps()

    def package_with_low_fee_parent(self):
        self.log("A parent below the relay fee enters with its fee-paying child as a package and relays")
        node = self.nodes[0]
        peer = node.add_p2p_connection(Recorder())
        txid, value = self.take_coin()
        parent = spend([(txid, 0)], value)  # no fee at all
        child = spend([(parent.txid_hex, 0)], value - 50_000)
        assert_equal(node.testmempoolaccept([parent.serialize().hex()])[0]["allowed"], False)
        peer.send_message(msg_tx(parent))
        peer.sync_with_ping()
        require(parent.txid_hex not in node.getrawmempool(), "the low-fee parent entered alone")
        peer.send_message(msg_tx(child))
        # The orphaned child makes the node ask for its parent again, which
        # it then judges together with the child.
        peer.wait_until(lambda: any(inv.hash == parent.txid for inv in peer.requested), what="a parent request")
        peer.send_message(msg_tx(parent))
        self.in_all_pools(parent, child)
        node.disconnect_p2ps()

    def announcement_filters(self):
        self.log("Announcements honour each peer's fee filter and bloom filter; \"mempool\" lists the pool")
        node = self.nodes[0]
        picky = node.add_p2p_connection(Recorder())
        picky.send_message(msg_feefilter(100_000))  # 100 per virtual byte
        blind = node.add_p2p_connection(Recorder())
        blind.send_message(msg_filterload(data=b"\x00", hash_funcs=1))  # matches nothing
        picky.sync_with_ping()
        blind.sync_with_ping()
        cheap_txid, cheap_value = self.take_coin()
        cheap = spend([(cheap_txid, 0)], cheap_value - 2_000)  # about 20 per virtual byte
        dear_txid, dear_value = self.take_coin()
        dear = spend([(dear_txid, 0)], dear_value - 50_000)
        node.sendrawtransaction(cheap.serialize().hex())
        node.sendrawtransaction(dear.serialize().hex())
        picky.wait_until(lambda: any(inv.hash == dear.wtxid for inv in picky.invs), what="the dear announcement")
        # Inbound peers of one network trickle together: the blind peer's turn has come too.
        time.sleep(1)
        blind.sync_with_ping()
        with picky._cv:
            require(not any(inv.hash == cheap.wtxid for inv in picky.invs), "announced below the fee filter")
        with blind._cv:
            require(not any(inv.hash in (cheap.wtxid, dear.wtxid) for inv in blind.invs),
                    "announced past a bloom filter that matches nothing")
        blind.send_message(msg_filterclear())
        blind.send_message(msg_mempool())
        blind.wait_until(lambda: {cheap.wtxid, dear.wtxid} <= {inv.hash for inv in blind.invs},
                         what="the pool's contents after \"mempool\"")
        node.disconnect_p2ps()

    def notfound_frees_request(self):
        self.log("\"notfound\" frees a request at once, up to 5,016 entries; a longer one is ignored whole")
        node = self.nodes[0]
        for count, frees in ((1, True), (5016, True), (5017, False)):
            first = node.add_p2p_connection(Recorder())
            second = node.add_p2p_connection(Recorder())
            wanted = random.getrandbits(256)
            first.send_message(msg_inv([CInv(MSG_WTX, wanted)]))
            first.wait_until(lambda: any(inv.hash == wanted for inv in first.requested), what="the first request")
            second.send_message(msg_inv([CInv(MSG_WTX, wanted)]))
            second.sync_with_ping()
            filler = [CInv(MSG_WTX, random.getrandbits(256)) for _ in range(count - 1)]
            first.send_message(msg_notfound([CInv(MSG_WTX, wanted)] + filler))
            first.sync_with_ping()
            if frees:
                # Without the answer the second peer would wait for the 60 s request time-out.
                second.wait_until(lambda: any(inv.hash == wanted for inv in second.requested), timeout=30,
                                  what=f"a {count}-entry notfound to move the request to the second peer")
            else:
                time.sleep(5)
                second.sync_with_ping()
                require(not any(inv.hash == wanted for inv in second.requested),
                        f"a {count}-entry notfound was taken")
            require(not first.closed, "a notfound disconnected its sender")
            node.disconnect_p2ps()

    def block_relay_only_peer_sends_tx(self):
        self.log("A block-relay-only peer that sends a transaction is dropped")
        node = self.nodes[0]
        peer = node.add_outbound_p2p_connection(Recorder(), "block-relay-only")
        txid, value = self.take_coin()
        peer.send_message(msg_tx(spend([(txid, 0)], value - 10_000)))
        peer.wait_for_disconnect()
        node.disconnect_p2ps()

    def limits_at_their_edges(self):
        self.log("50,000 inventory entries are taken, 50,001 disconnect")
        node = self.nodes[0]
        kept = node.add_p2p_connection(Recorder())
        kept.send_message(msg_inv([CInv(MSG_WTX, random.getrandbits(256)) for _ in range(50_000)]))
        kept.sync_with_ping()
        dropped = node.add_p2p_connection(Recorder())
        dropped.send_message(msg_inv([CInv(MSG_WTX, random.getrandbits(256)) for _ in range(50_001)]))
        dropped.wait_for_disconnect()
        require(not kept.closed, "a full-size inventory disconnected its sender")
        node.disconnect_p2ps()

    def hostile_floods(self):
        self.log("Floods of random announcements and orphans leave the node up with bounded tracking")
        node = self.nodes[0]
        flooder = node.add_p2p_connection(Recorder())
        for _ in range(3):
            flooder.send_message(msg_inv([CInv(MSG_WTX, random.getrandbits(256)) for _ in range(50_000)]))
        flooder.sync_with_ping()
        # Requests go out at most 100 in flight, the rest wait; never more than 5,000 are tracked.
        flooder.wait_until(lambda: len(flooder.requested) >= 5000, what="requests for the flood")
        # Answering frees them all; the announcements beyond the first 5,000 were never kept.
        with flooder._cv:
            answered = list(flooder.requested)
        flooder.send_message(msg_notfound(answered[:5000]))
        time.sleep(3)
        flooder.sync_with_ping()
        with flooder._cv:
            unique = {inv.hash for inv in flooder.requested}
        assert_equal(len(unique), 5000)

        orphaner = node.add_p2p_connection(Recorder())
        # About 17,000 weight each, parents unknown: far more than one peer's share.
        for _ in range(200):
            orphan = spend([(f"{random.getrandbits(256):064x}", 0)], 1000, extra_outputs=100)
            orphaner.send_message(msg_tx(orphan))
        orphaner.sync_with_ping()
        orphans = node.getorphantxs(1)
        weight = sum(o["weight"] for o in orphans)
        require(0 < len(orphans) <= 3000, f"{len(orphans)} orphans kept")
        require(weight <= 404_000, f"orphans of weight {weight} kept for one peer")
        assert_equal(node.getblockcount(), 130)
        node.disconnect_p2ps()

    def all_peers_gone(self):
        self.log("When every peer is gone the node is still up (its download state is checked empty)")
        for node in self.nodes:
            for peer in node.getpeerinfo():
                try:
                    node.disconnectnode("", peer["id"])
                except JSONRPCException as e:
                    # Its other end may have just closed it, from a node before this one.
                    if e.code != -29:
                        raise
        self.wait_until(lambda: all(len(n.getpeerinfo()) == 0 for n in self.nodes), what="no peers left")
        for node in self.nodes:
            assert_equal(node.getblockcount(), 130)
            assert_equal(node.getorphantxs(), [])


if __name__ == "__main__":
    TxRelayTest().main()
