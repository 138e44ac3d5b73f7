#!/usr/bin/env python3
"""Compact blocks. Between two daemons a new block goes out as "cmpctblock" to
the peer that asked for high-bandwidth announcements and is rebuilt from its
pool without a "getblocktxn". A test peer that computes short ids itself sends
prefilled transactions at differential indexes, leaves transactions for the
node to ask for or to find among the orphans it keeps aside, and sends
colliding short ids (answered by a full-block request); an unasked compact
block far above the tip counts as its header; an out-of-range "getblocktxn"
and a second "blocktxn" disconnect the peer; a block 11 deep is answered in
full. Peers that deliver new blocks become high-bandwidth announcers: a fourth
pushes out the oldest, but an inbound one never the last outbound one. A
block near the tip that cannot be read costs the asking peer its connection
and leaves the node running."""

import os
from decimal import Decimal

from test_framework.hdkeys import GENERATOR_PUBKEY, wif_of
from test_framework.messages import (
    MSG_BLOCK,
    MSG_CMPCT_BLOCK,
    MSG_WITNESS_FLAG,
    CBlock,
    CBlockHeader,
    CInv,
    COutPoint,
    CTransaction,
    CTxIn,
    CTxOut,
    HeaderAndShortIDs,
    msg_block,
    msg_blocktxn,
    msg_cmpctblock,
    msg_getblocktxn,
    msg_getdata,
    msg_headers,
    msg_sendcmpct,
    msg_tx,
    ser_differential,
)
from test_framework.p2p import P2PInterface
from test_framework.test_framework import QuendalTestFramework
from test_framework.util import assert_equal


def coinbase_block(prev, height, time_):
    """A solved block on prev holding only a coinbase that pays nothing to OP_TRUE."""
    number = height.to_bytes((height.bit_length() + 8) // 8, "little")  # a sign bit to spare
    coinbase = CTransaction(vin=[CTxIn(COutPoint(), bytes([len(number)]) + number + b"\x51")],
                            vout=[CTxOut(0, b"\x51")])
    block = CBlock(CBlockHeader(4, prev, 0, time_), [coinbase])
    block.merkle_root = block.calc_merkle_root()
    while block.hash >= 0x7FFFFF << (8 * (0x20 - 3)):
        block.nonce += 1
    return block


class CompactPeer(P2PInterface):
    """A peer that offers compact blocks and keeps every "sendcmpct" it gets."""

    def __init__(self):
        super().__init__()
        self.sendcmpct_flags = []

    def on_verack(self, message):
        self.send_message(msg_sendcmpct(announce=False, version=2))

    def on_sendcmpct(self, message):
        self.sendcmpct_flags.append(message.announce)

    def exchange(self, message, reply_type):
        """Sends message and returns the first reply_type message that arrives after it was sent."""
        wanted = self.message_count[reply_type] + 1
        self.send_message(message)
        self.wait_until(lambda: self.message_count[reply_type] >= wanted, what=f"a {reply_type!r} message")
        return self.last_message[reply_type]

    def high_bandwidth(self):
        return bool(self.sendcmpct_flags) and self.sendcmpct_flags[-1]


class CompactBlocksTest(QuendalTestFramework):
    def set_test_params(self):
        self.num_nodes = 2
        self.extra_args = [["-debug=cmpctblock", "-debug=net", "-blocksxor=0"]] * 2

    def run_test(self):
        node0, node1 = self.nodes
        self.wif = wif_of(1)
        self.address = node0.decodescript("21" + GENERATOR_PUBKEY + "ac")["segwit"]["address"]
        self.connect_nodes(1, 0)
        hashes = node0.generatetoaddress(130, self.address)
        self.sync_blocks()
        self.coins = [(node0.getblock(h)["tx"][0], h) for h in hashes[:30]]

        self.between_daemons()
        self.prefilled_and_requested()
        self.rebuilt_from_extra_transactions()
        self.collision_falls_back_to_full_block()
        self.far_compact_block_is_a_header()
        self.punished_requests_and_replies()
        self.deep_getblocktxn_gets_full_block()
        self.high_bandwidth_announcers()
        self.unreadable_block()

    # Helpers

    def spend(self, node):
        """A signed transaction spending the next mature coinbase to our address (hex)."""
        txid, block_hash = self.coins.pop(0)
        value = node.getrawtransaction(txid, 1, block_hash)["vout"][0]["value"]
        unsigned = node.createrawtransaction([{"txid": txid, "vout": 0}], [{self.address: value - Decimal("0.0001")}])
        return node.signrawtransactionwithkey(unsigned, [self.wif])["hex"]

    def next_block(self, node, count):
        """A block on node's tip with count fresh transactions, not submitted."""
        raw = node.generateblock(self.address, [self.spend(node) for _ in range(count)], False)["hex"]
        return CBlock.from_bytes(bytes.fromhex(raw))

    def wait_tip(self, node, block):
        self.wait_until(lambda: node.getbestblockhash() == block.hash_hex, what=f"tip {block.hash_hex}")

    def peer(self, node):
        return node.add_p2p_connection(CompactPeer())

    # Scenarios

    def between_daemons(self):
        node0, node1 = self.nodes
        self.log("Two daemons: a block of pool transactions is rebuilt with no getblocktxn")
        node0.generatetoaddress(1, self.address)
        self.sync_blocks()
        self.wait_until(lambda: node1.getpeerinfo()[0]["bip152_hb_to"], what="node1 to ask node0 for announcements")
        self.wait_until(lambda: node0.getpeerinfo()[0]["bip152_hb_from"], what="node0 to hear it")
        txs = [self.spend(node0) for _ in range(3)]
        for raw in txs:
            node0.sendrawtransaction(raw)
            node1.sendrawtransaction(raw)
        [block_hash] = node0.generatetoaddress(1, self.address)
        self.sync_blocks()
        assert_equal(len(node1.getblock(block_hash)["tx"]), 4)
        [link] = node0.getpeerinfo()
        assert link["bytessent_per_msg"].get("cmpctblock", 0) > 0, "no cmpctblock went out"
        assert_equal(link["bytesrecv_per_msg"].get("getblocktxn", 0), 0)
        self.wait_until(lambda: any(
            f"Successfully reconstructed block {block_hash} with 1 txn prefilled, 3 txn from mempool" in line and
            "and 0 txn (0 bytes) requested" in line for line in node1.debug_log_lines()), what="the rebuild log")

    def prefilled_and_requested(self):
        node0, node1 = self.nodes
        peer = self.peer(node0)
        self.log("Prefilled transactions at differential indexes 0, 0, 0 complete a block at once")
        block = self.next_block(node0, 2)
        record = HeaderAndShortIDs.of_block(block, nonce=1, prefill=(0, 1, 2))
        assert_equal([p.index for p in record.prefilled], [0, 0, 0])
        assert_equal(record.shortids, [])
        peer.send_message(msg_cmpctblock(record))
        self.wait_tip(node0, block)
        assert_equal(peer.message_count["getblocktxn"], 0)

        self.log("Transactions the node lacks are asked for by position and completed by blocktxn")
        block = self.next_block(node0, 4)
        record = HeaderAndShortIDs.of_block(block, nonce=2, prefill=(0, 2))
        assert_equal([p.index for p in record.prefilled], [0, 1])
        request = peer.exchange(msg_cmpctblock(record), "getblocktxn")
        assert_equal((request.block_hash, request.indexes), (block.hash, [1, 3, 4]))
        assert_equal(ser_differential(request.indexes), [1, 1, 0])
        peer.send_message(msg_blocktxn(block.hash, [block.vtx[i] for i in request.indexes]))
        self.wait_tip(node0, block)
        self.sync_blocks()
        node0.disconnect_p2ps()

    def rebuilt_from_extra_transactions(self):
        node0 = self.nodes[0]
        self.log("An orphan kept aside completes a compact block without a getblocktxn")
        peer = self.peer(node0)
        parent = self.spend(node0)
        decoded = node0.decoderawtransaction(parent)
        out = decoded["vout"][0]
        unsigned = node0.createrawtransaction([{"txid": decoded["txid"], "vout": 0}],
                                              [{self.address: out["value"] - Decimal("0.0001")}])
        prevtx = {"txid": decoded["txid"], "vout": 0, "scriptPubKey": out["scriptPubKey"]["hex"], "amount": out["value"]}
        child = node0.signrawtransactionwithkey(unsigned, [self.wif], [prevtx])["hex"]
        peer.send_message(msg_tx(CTransaction.from_bytes(bytes.fromhex(child))))
        peer.sync_with_ping()
        block = CBlock.from_bytes(bytes.fromhex(node0.generateblock(self.address, [parent, child], False)["hex"]))
        peer.send_message(msg_cmpctblock(HeaderAndShortIDs.of_block(block, nonce=5, prefill=(0, 1))))
        self.wait_tip(node0, block)
        assert_equal(peer.message_count["getblocktxn"], 0)
        self.wait_until(lambda: any(
            f"Successfully reconstructed block {block.hash_hex} with 2 txn prefilled, 1 txn from mempool "
            "(incl at least 1 from extra pool)" in line for line in node0.debug_log_lines()), what="the rebuild log")
        self.sync_blocks()
        node0.disconnect_p2ps()

    def collision_falls_back_to_full_block(self):
        node0 = self.nodes[0]
        self.log("Two equal short ids make the node ask for the full block")
        peer = self.peer(node0)
        block = self.next_block(node0, 2)
        record = HeaderAndShortIDs.of_block(block, nonce=3)
        record.shortids[1] = record.shortids[0]
        getdata = peer.exchange(msg_cmpctblock(record), "getdata")
        assert_equal([(i.type, i.hash) for i in getdata.inv], [(MSG_BLOCK | MSG_WITNESS_FLAG, block.hash)])
        peer.send_message(msg_block(block))
        self.wait_tip(node0, block)
        assert_equal(peer.message_count["getblocktxn"], 0)
        self.sync_blocks()
        node0.disconnect_p2ps()

    def far_compact_block_is_a_header(self):
        node0 = self.nodes[0]
        self.log("An unasked compact block three above the tip counts as a header announcement")
        peer = self.peer(node0)
        tip = node0.getblockheader(node0.getbestblockhash())
        blocks, prev = [], int(tip["hash"], 16)
        for i in range(3):
            blocks.append(coinbase_block(prev, tip["height"] + 1 + i, tip["time"] + 1 + i))
            prev = blocks[-1].hash
        peer.send_message(msg_headers([b.header() for b in blocks[:2]]))
        peer.sync_with_ping()
        peer.send_message(msg_cmpctblock(HeaderAndShortIDs.of_block(blocks[2], nonce=6)))
        peer.wait_until(lambda: any(m.msgtype == b"getdata" and blocks[2].hash in [i.hash for i in m.inv]
                                    for m in peer.received), what="a getdata for the third block")
        assert_equal(peer.message_count["getblocktxn"], 0)
        for block in blocks:
            peer.send_message(msg_block(block))
        self.wait_tip(node0, blocks[2])
        self.sync_blocks()
        node0.disconnect_p2ps()

    def punished_requests_and_replies(self):
        node0 = self.nodes[0]
        self.log("A getblocktxn position past the block's transactions disconnects")
        peer = self.peer(node0)
        tip = int(node0.getbestblockhash(), 16)
        count = len(node0.getblock(f"{tip:064x}")["tx"])
        peer.send_message(msg_getblocktxn(tip, [0, count]))
        peer.wait_for_disconnect()
        assert_equal(peer.message_count["blocktxn"], 0)
        node0.disconnect_p2ps()

        self.log("A blocktxn after a failed reconstruction disconnects")
        peer = self.peer(node0)
        block = self.next_block(node0, 2)
        request = peer.exchange(msg_cmpctblock(HeaderAndShortIDs.of_block(block, nonce=4)), "getblocktxn")
        assert_equal(request.indexes, [1, 2])
        wrong = [block.vtx[2], block.vtx[1]]  # the right ones in the wrong order: the merkle root tells
        getdata = peer.exchange(msg_blocktxn(block.hash, wrong), "getdata")
        assert_equal([i.hash for i in getdata.inv], [block.hash])
        peer.send_message(msg_blocktxn(block.hash, wrong))
        peer.wait_for_disconnect()
        node0.disconnect_p2ps()
        # The block itself is fine: a fresh peer delivers it.
        peer = self.peer(node0)
        peer.send_message(msg_block(block))
        self.wait_tip(node0, block)
        self.sync_blocks()
        node0.disconnect_p2ps()

    def deep_getblocktxn_gets_full_block(self):
        node0 = self.nodes[0]
        self.log("A getblocktxn for a block 10 deep gets blocktxn, 11 deep the full block")
        peer = self.peer(node0)
        height = node0.getblockcount()
        ten, eleven = (int(node0.getblockhash(height - d), 16) for d in (10, 11))
        reply = peer.exchange(msg_getblocktxn(ten, [0]), "blocktxn")
        assert_equal(reply.block_hash, ten)
        assert_equal(len(reply.transactions), 1)
        full = peer.exchange(msg_getblocktxn(eleven, [0]), "block")
        assert_equal(full.block.hash, eleven)
        # A compact-block request that deep is served in full as well.
        peer.send_message(msg_getdata([CInv(MSG_CMPCT_BLOCK, eleven)]))
        peer.wait_until(lambda: peer.message_count["block"] == 2, what="a second full block")
        assert_equal(peer.last_message["block"].block.hash, eleven)
        assert_equal(peer.message_count["cmpctblock"], 0)
        node0.disconnect_p2ps()

    def promote(self, node, peer):
        """peer delivers a new block to node and becomes a high-bandwidth announcer."""
        block = self.next_block(node, 0)
        peer.send_message(msg_block(block))
        self.wait_tip(node, block)
        peer.wait_until(peer.high_bandwidth, what="sendcmpct announce=true")
        self.sync_blocks()

    def high_bandwidth_announcers(self):
        node0, node1 = self.nodes
        self.log("A fourth announcer pushes out the oldest")
        peers = [self.peer(node0) for _ in range(4)]
        for peer in peers:
            self.promote(node0, peer)
        peers[0].wait_until(lambda: not peers[0].high_bandwidth(), what="sendcmpct announce=false")
        assert_equal(peers[0].sendcmpct_flags, [False, True, False])
        assert all(p.high_bandwidth() for p in peers[1:])
        assert_equal(sum(p["bip152_hb_to"] for p in node0.getpeerinfo()), 3)
        node0.disconnect_p2ps()

        self.log("An inbound newcomer never pushes out the last outbound announcer")
        # node1's one outbound peer, node0, is its announcer since the first test.
        outbound = [p for p in node1.getpeerinfo() if not p["inbound"]]
        assert_equal([p["bip152_hb_to"] for p in outbound], [True])
        peers = [self.peer(node1) for _ in range(4)]
        for peer in peers:
            self.promote(node1, peer)
        # [node0, p0, p1]; p2 drops p0 instead of node0, p3 drops p1.
        for pushed in peers[:2]:
            pushed.wait_until(lambda p=pushed: not p.high_bandwidth(), what="sendcmpct announce=false")
        assert all(p.high_bandwidth() for p in peers[2:])
        outbound = [p for p in node1.getpeerinfo() if not p["inbound"]]
        assert_equal([p["bip152_hb_to"] for p in outbound], [True])
        node1.disconnect_p2ps()

    def unreadable_block(self):
        node0 = self.nodes[0]
        self.log("A block near the tip that cannot be read: the asking peer is dropped, the node runs on")
        node0.generatetoaddress(2, self.address)
        self.sync_blocks()
        target = node0.getblockhash(node0.getblockcount() - 1)
        raw = bytes.fromhex(node0.getblock(target, 0))
        path = os.path.join(node0.datadir, "regtest", "blocks", "blk00000.dat")
        with open(path, "r+b") as f:
            data = f.read()
            offset = data.find(raw)
            assert offset >= 0, "the block is not in the first block file"
            f.seek(offset)  # the version: the header no longer hashes to the block's id
            f.write(bytes(b ^ 0xFF for b in raw[:4]))
        peer = self.peer(node0)
        peer.send_message(msg_getblocktxn(int(target, 16), [0]))
        peer.wait_for_disconnect()
        assert_equal(peer.message_count["blocktxn"], 0)
        self.wait_until(lambda: any("Cannot load block from disk" in line for line in node0.debug_log_lines()),
                        what="the read failure in the log")
        assert_equal(node0.getblockcount(), self.nodes[1].getblockcount())
        node0.disconnect_p2ps()


if __name__ == "__main__":
    CompactBlocksTest().main()
