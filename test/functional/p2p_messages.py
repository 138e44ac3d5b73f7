#!/usr/bin/env python3
"""The test framework's message codec against the node's own encodings: blocks,
headers and transactions that the node serves over RPC parse into the
framework's objects, hash to the node's ids and serialize back byte for byte;
the payload edge cases of the protocol hold for the framework's makers."""

import io

from test_framework.messages import (
    MSG_WITNESS_FLAG,
    CBlock,
    CBlockHeader,
    CInv,
    CTransaction,
    msg_headers,
    msg_ping,
    msg_version,
)
from test_framework.p2p import frame_message, MAGIC_BYTES
from test_framework.test_framework import QuendalTestFramework, require
from test_framework.util import assert_equal, segwit_address


class MessagesTest(QuendalTestFramework):
    def set_test_params(self):
        self.num_nodes = 1

    def run_test(self):
        self.node_encodings_round_trip()
        self.payload_edge_cases()

    def node_encodings_round_trip(self):
        node = self.nodes[0]
        address = segwit_address("qdrt", 0, bytes(20))
        hashes = node.generatetoaddress(3, address)
        for block_hash in hashes:
            raw = bytes.fromhex(node.getblock(block_hash, 0))
            block = CBlock.from_bytes(raw)
            assert_equal(block.hash_hex, block_hash)
            assert_equal(block.serialize(), raw)
            assert_equal(block.calc_merkle_root(), block.merkle_root)

            header_raw = bytes.fromhex(node.getblockheader(block_hash, False))
            header = CBlockHeader.from_bytes(header_raw)
            assert_equal(header.serialize(), header_raw)
            assert_equal(header, block.header())

            coinbase = block.vtx[0]
            info = node.getblock(block_hash, 2)["tx"][0]
            assert_equal(f"{coinbase.txid:064x}", info["txid"])
            assert_equal(f"{coinbase.wtxid:064x}", info["hash"])
            assert_equal(coinbase.serialize().hex(), info["hex"])
            # The coinbase carries a witness, so its two ids differ.
            require(coinbase.has_witness() and coinbase.txid != coinbase.wtxid, "a coinbase without its witness")
            assert_equal(CTransaction.from_bytes(coinbase.serialize_without_witness()).txid, coinbase.txid)

    def payload_edge_cases(self):
        # An empty headers reply is the single byte 0; one header takes 82 bytes.
        assert_equal(msg_headers().serialize(), b"\x00")
        assert_equal(len(msg_headers([CBlockHeader()]).serialize()), 82)
        parsed = msg_headers.from_bytes(msg_headers([CBlockHeader(nonce=7)] * 3).serialize())
        assert_equal([h.nonce for h in parsed.headers], [7, 7, 7])

        assert_equal(CInv(3 | MSG_WITNESS_FLAG, 0).type_text(), "witness-merkleblock")
        assert_equal(CInv(5, 0).type_text(), "wtx")
        try:
            CInv(6, 0).type_text()
            raise AssertionError("inventory type 6 has a text form")
        except KeyError:
            pass
        assert_equal(len(CInv(1, 1).serialize()), 36)

        # A 46-byte version: everything after the receiver's address is left out.
        full = msg_version()
        full.user_agent = "/x/"
        short = msg_version.from_bytes(full.serialize()[:46])
        assert_equal((short.version, short.user_agent, short.start_height, short.relay), (full.version, "", -1, 1))
        again = msg_version.from_bytes(full.serialize())
        assert_equal((again.nonce, again.user_agent, again.start_height), (full.nonce, "/x/", -1))

        # Framing: magic, zero-padded type, little-endian length, checksum.
        frame = frame_message(MAGIC_BYTES["regtest"], b"ping", msg_ping(1).serialize())
        assert_equal(frame[:4], b"\xfa\xbf\xb5\xda")
        assert_equal(frame[4:16], b"ping" + bytes(8))
        assert_equal(frame[16:20], (8).to_bytes(4, "little"))
        assert_equal(len(frame), 32)
        assert_equal(frame_message(MAGIC_BYTES["regtest"], b"verack", b"")[20:24].hex(), "5df6e0e2")

        # A witness flag with no witness data, and unknown optional data, are refused.
        for flags, error in ((b"\x01", "Superfluous witness record"), (b"\x02", "Unknown transaction optional data")):
            raw = bytes.fromhex("02000000") + b"\x00" + flags + bytes.fromhex(
                "01" + "00" * 32 + "ffffffff" "00" "ffffffff" "01" "0000000000000000" "00") + (
                b"\x00" if flags == b"\x01" else b"") + bytes(4)
            try:
                CTransaction.deserialize(io.BytesIO(raw))
                raise AssertionError(f"flags {flags.hex()} accepted")
            except ValueError as e:
                assert_equal(str(e), error)


if __name__ == "__main__":
    MessagesTest().main()
