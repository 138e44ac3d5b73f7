#!/usr/bin/env python3
"""Light-client filters against running nodes. On a node offering them
(-peerbloomfilters): a filtered-block request gets no answer before
"filterload"; after it a "merkleblock", whose tree the test walks to the
header's merkle root, and the matched transactions without witness, in block
order; "filteradd" widens the match, the answer to "mempool" is filtered too,
"filterclear" ends the answers; the size
limits hold at their edges and each bad command is punished; a reached upload
target refuses filtered blocks and "mempool". On a node without them every
filter command and "mempool" disconnect, unless a noban peer sends "mempool"."""

import random

from test_framework.merkle import walk_partial_merkle_tree
from test_framework.messages import (
    MSG_FILTERED_BLOCK,
    MSG_TX,
    MSG_WTX,
    CInv,
    msg_filteradd,
    msg_filterclear,
    msg_filterload,
    msg_getdata,
    msg_mempool,
    ser_uint256,
)
from test_framework.p2p import P2PInterface
from test_framework.test_framework import QuendalTestFramework, require
from test_framework.util import OP_TRUE_ADDRESS, assert_equal, spend_op_true


def murmur3(seed, data):
    """MurmurHash3, 32-bit x86 variant."""
    mask = 0xFFFFFFFF

    def rotl(x, r):
        return ((x << r) | (x >> (32 - r))) & mask

    c1, c2 = 0xCC9E2D51, 0x1B873593
    h = seed & mask
    whole = len(data) // 4 * 4
    for i in range(0, whole, 4):
        k = rotl(int.from_bytes(data[i:i + 4], "little") * c1 & mask, 15) * c2 & mask
        h = (rotl(h ^ k, 13) * 5 + 0xE6546B64) & mask
    tail = data[whole:]
    if tail:
        k = int.from_bytes(tail, "little")
        h ^= rotl(k * c1 & mask, 15) * c2 & mask
    h ^= len(data)
    h ^= h >> 16
    h = h * 0x85EBCA6B & mask
    h ^= h >> 13
    h = h * 0xC2B2AE35 & mask
    return h ^ (h >> 16)


class LightFilter:
    """A filter built the way a light client builds it before "filterload"."""

    def __init__(self, size=512, hash_funcs=11):
        self.data = bytearray(size)
        self.hash_funcs = hash_funcs
        self.tweak = random.getrandbits(32)

    def insert(self, element):
        for i in range(self.hash_funcs):
            bit = murmur3((self.tweak + i * 0xFBA4C795) & 0xFFFFFFFF, element) % (8 * len(self.data))
            self.data[bit // 8] |= 1 << (bit % 8)

    def message(self):
        return msg_filterload(bytes(self.data), self.hash_funcs, self.tweak, 0)


def txid_bytes(txid_hex):
    return bytes.fromhex(txid_hex)[::-1]


class LightClient(P2PInterface):
    """Asks for no transaction announcements in its "version", as light clients do."""

    def make_version(self):
        version = super().make_version()
        version.relay = 0
        return version


class FiltersTest(QuendalTestFramework):
    def set_test_params(self):
        self.num_nodes = 2
        self.extra_args = [["-peerbloomfilters=1", "-debug=net"], ["-debug=net"]]

    def run_test(self):
        self.filtered_blocks()
        self.limits_and_punishment()
        self.upload_limit()
        self.without_bloom_service()

    def drop_peers(self, node):
        node.disconnect_p2ps()
        self.wait_until(lambda: node.getconnectioncount() == 0, what="the peers to go")

    def relaytxes(self, node):
        [info] = node.getpeerinfo()
        return info["relaytxes"]

    def request_filtered_block(self, peer, block_hash):
        peer.send_message(msg_getdata([CInv(MSG_FILTERED_BLOCK, int(block_hash, 16))]))

    def expect_no_answer(self, peer, block_hash):
        before = (peer.message_count["merkleblock"], peer.message_count["tx"])
        self.request_filtered_block(peer, block_hash)
        peer.sync_with_ping()
        assert_equal((peer.message_count["merkleblock"], peer.message_count["tx"]), before)

    def expect_filtered_block(self, peer, block, expected):
        """Asks for the block and checks the tree and the transactions that follow it."""
        with peer._cv:
            received_before = len(peer.received)
        self.request_filtered_block(peer, block["hash"])
        # The answer goes out before the node takes the ping.
        peer.sync_with_ping()
        with peer._cv:
            answer = [m for m in peer.received[received_before:] if m.msgtype in (b"merkleblock", b"tx")]
        require(answer, "no answer to a filtered-block request")
        merkleblock, txs = answer[0], answer[1:]
        assert_equal(merkleblock.msgtype, b"merkleblock")
        assert_equal(merkleblock.header.hash_hex, block["hash"])
        assert_equal(merkleblock.total, len(block["tx"]))
        result = walk_partial_merkle_tree(merkleblock.total, merkleblock.hashes, merkleblock.flags)
        require(result is not None, "a malformed tree")
        root, matched = result
        assert_equal(root, ser_uint256(merkleblock.header.merkle_root))
        assert_equal(root[::-1].hex(), block["merkleroot"])
        assert_equal(matched, expected)
        assert_equal([f"{m.tx.txid:064x}" for m in txs], expected)
        for m in txs:
            require(not m.tx.has_witness(), "a transaction after a merkleblock carries its witness")

    def filtered_blocks(self):
        node = self.nodes[0]
        hashes = node.generatetoaddress(105, OP_TRUE_ADDRESS)
        coinbases = [node.getblock(h)["tx"][0] for h in hashes[:5]]
        value = round(node.gettxout(coinbases[0], 0)["value"] * 100_000_000)
        spends = [node.sendrawtransaction(spend_op_true(c, value, 10_000)) for c in coinbases[:3]]
        block = node.getblock(node.generatetoaddress(1, OP_TRUE_ADDRESS)[0])
        in_order = [t for t in block["tx"] if t in spends]
        assert_equal(len(in_order), 3)

        peer = node.add_p2p_connection(LightClient())
        require(not self.relaytxes(node), "announcements to a peer that asked for none")
        self.expect_no_answer(peer, block["hash"])
        require(peer.is_connected, "a filtered-block request without a filter disconnected")

        light = LightFilter()
        light.insert(txid_bytes(in_order[1]))
        peer.send_message(light.message())
        peer.sync_with_ping()
        require(self.relaytxes(node), "a loaded filter left announcements off")
        self.expect_filtered_block(peer, block, [in_order[1]])

        peer.send_message(msg_filteradd(txid_bytes(in_order[2])))
        self.expect_filtered_block(peer, block, in_order[1:])

        # The answer to "mempool" holds only what the filter matches.
        pool = [node.sendrawtransaction(spend_op_true(c, value, 10_000)) for c in coinbases[3:]]
        peer.send_message(msg_filteradd(txid_bytes(pool[0])))
        peer.send_message(msg_mempool())
        wanted = int(node.getmempoolentry(pool[0])["wtxid"], 16)
        def announced():
            return {inv.hash for m in peer.received if m.msgtype == b"inv" for inv in m.inv
                    if inv.type in (MSG_TX, MSG_WTX)}
        peer.wait_until(lambda: wanted in announced(), what="the pool's matching transaction")
        peer.sync_with_ping()
        assert_equal(announced(), {wanted})

        peer.send_message(msg_filterclear())
        self.expect_no_answer(peer, block["hash"])
        require(self.relaytxes(node), "a cleared filter left announcements off")
        self.drop_peers(node)

    def limits_and_punishment(self):
        node = self.nodes[0]
        peer = node.add_p2p_connection(LightClient())
        peer.send_message(msg_filterload(b"\x00" * 36000, 50))
        peer.send_message(msg_filteradd(b"\x01" * 520))
        peer.sync_with_ping()
        self.drop_peers(node)

        offences = [
            ([msg_filterload(b"\x00" * 36001, 1)], "too-large bloom filter"),
            ([msg_filterload(b"\x00" * 10, 51)], "too-large bloom filter"),
            ([msg_filterload(b"\x00" * 10, 1), msg_filteradd(b"\x01" * 521)], "bad filteradd message"),
            ([msg_filteradd(b"\x01" * 32)], "bad filteradd message"),
        ]
        for messages, reason in offences:
            peer = node.add_p2p_connection(LightClient())
            # Loopback peers are only disconnected, never discouraged.
            with node.assert_debug_log([f": {reason}", "disconnecting but not discouraging local peer"]):
                for message in messages:
                    peer.send_message(message)
                peer.wait_for_disconnect()
            self.drop_peers(node)

    def upload_limit(self):
        node = self.nodes[0]
        # A target below the buffer kept for historical blocks refuses filtered blocks at once.
        self.restart_node(0, ["-maxuploadtarget=1"])
        peer = node.add_p2p_connection(LightClient())
        with node.assert_debug_log(["historical block serving limit reached, disconnecting peer="]):
            self.request_filtered_block(peer, node.getbestblockhash())
            peer.wait_for_disconnect()
        node.disconnect_p2ps()

        peer = node.add_p2p_connection(LightClient())
        peer.sync_with_ping()
        [info] = node.getpeerinfo()
        node.sendmsgtopeer(info["id"], "qdtest", "00" * (1024 * 1024))
        self.wait_until(lambda: node.getnettotals()["uploadtarget"]["target_reached"], what="the upload target")
        with node.assert_debug_log(["mempool request with bandwidth limit reached, disconnecting peer="]):
            peer.send_message(msg_mempool())
            peer.wait_for_disconnect()
        node.disconnect_p2ps()

    def without_bloom_service(self):
        node = self.nodes[1]
        for message in (msg_filterload(b"\x00" * 10, 1), msg_filteradd(b"\x01"), msg_filterclear()):
            peer = node.add_p2p_connection(LightClient())
            text = f"{message.msgtype.decode()} received despite not offering bloom services, disconnecting peer="
            with node.assert_debug_log([text]):
                peer.send_message(message)
                peer.wait_for_disconnect()
            node.disconnect_p2ps()
        peer = node.add_p2p_connection(LightClient())
        with node.assert_debug_log(["mempool request with bloom filters disabled, disconnecting peer="]):
            peer.send_message(msg_mempool())
            peer.wait_for_disconnect()
        node.disconnect_p2ps()

        # A noban peer's pool request is ignored: it stays.
        self.restart_node(1, ["-whitelist=noban@127.0.0.1"])
        peer = node.add_p2p_connection(LightClient())
        with node.assert_debug_log([], ["mempool request with"]):
            peer.send_message(msg_mempool())
            peer.sync_with_ping()
        require(peer.is_connected, "a noban peer's pool request disconnected it")
        node.disconnect_p2ps()


if __name__ == "__main__":
    FiltersTest().main()
