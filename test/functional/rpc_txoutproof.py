#!/usr/bin/env python3
"""Test the transaction inclusion proofs on a running regtest node: proofs
of one and several transactions found through the UTXO set, a given block
or the transaction index, checked by the framework's verifier that walks
the partial merkle tree to the header's merkle root; a flipped flag bit or
hash gives [], a truncated proof the read error, and a proof of a block
that left the active chain -5."""

from test_framework.merkle import walk_partial_merkle_tree
from test_framework.messages import msg_merkleblock, ser_uint256
from test_framework.test_framework import QuendalTestFramework
from test_framework.util import OP_TRUE_ADDRESS, assert_equal, assert_raises_rpc_error, spend_op_true


def verify_proof(proof_hex):
    """The merkle root the header names, the root the tree leads to and the
    matched txids (display order), or None for a malformed tree."""
    proof = msg_merkleblock.from_bytes(bytes.fromhex(proof_hex))
    result = walk_partial_merkle_tree(proof.total, proof.hashes, proof.flags)
    if result is None:
        return None
    root, matched = result
    return ser_uint256(proof.header.merkle_root), root, matched


def flip_bit(proof_hex, byte_index, bit):
    data = bytearray(bytes.fromhex(proof_hex))
    data[byte_index] ^= 1 << bit
    return data.hex()


class TxOutProofTest(QuendalTestFramework):
    def set_test_params(self):
        self.num_nodes = 1
        self.extra_args = [["-rpcdoccheck=1"]]

    def run_test(self):
        node = self.nodes[0]
        hashes = node.generatetoaddress(103, OP_TRUE_ADDRESS)
        coinbases = [node.getblock(h)["tx"][0] for h in hashes[:3]]
        value = node.gettxout(coinbases[0], 0)["value"]
        value = int(round(value * 10**8))
        spends = [node.sendrawtransaction(spend_op_true(c, value, 10_000)) for c in coinbases]
        block_hash = node.generatetoaddress(1, OP_TRUE_ADDRESS)[0]
        block = node.getblock(block_hash)
        assert_equal(sorted(block["tx"][1:]), sorted(spends))

        # One and several transactions, found through their unspent outputs.
        for request in ([spends[0]], spends, [block["tx"][0], spends[2]]):
            proof = node.gettxoutproof(request)
            expected = [t for t in block["tx"] if t in request]
            assert_equal(node.verifytxoutproof(proof), expected)
            header_root, root, matched = verify_proof(proof)
            assert_equal(root, header_root)
            assert_equal(header_root[::-1].hex(), block["merkleroot"])
            assert_equal(matched, expected)

        # A spent transaction needs its block named.
        assert_raises_rpc_error(-5, "Transaction not yet in block", node.gettxoutproof, [coinbases[0]])
        proof = node.gettxoutproof([coinbases[0]], hashes[0])
        assert_equal(node.verifytxoutproof(proof), [coinbases[0]])
        assert_raises_rpc_error(-5, "Not all transactions found in specified or retrieved block", node.gettxoutproof,
                                [spends[0]], hashes[5])
        assert_raises_rpc_error(-8, f"Invalid parameter, duplicated txid: {spends[0].upper()}", node.gettxoutproof,
                                [spends[0], spends[0].upper()])

        # Damaged proofs: the first flag bit is bit 0 of the last byte, the
        # first hash starts after the header, the count and its length.
        proof = node.gettxoutproof([spends[1]])
        last = len(proof) // 2 - 1
        for damaged in (flip_bit(proof, last, 0), flip_bit(proof, 85 + 3, 6)):
            assert_equal(node.verifytxoutproof(damaged), [])
            result = verify_proof(damaged)
            assert result is None or result[0] != result[1]
        assert_raises_rpc_error(-1, "SpanReader::read(): end of data", node.verifytxoutproof, proof[:-2])

        # A block that left the active chain still gets a proof, which is refused.
        proof = node.gettxoutproof([block["tx"][0]], block_hash)
        node.invalidateblock(block_hash)
        assert_equal(node.gettxoutproof([block["tx"][0]], block_hash), proof)
        assert_raises_rpc_error(-5, "Block not found in chain", node.verifytxoutproof, proof)
        node.reconsiderblock(block_hash)
        assert_equal(node.verifytxoutproof(proof), [block["tx"][0]])

        # The transaction index finds a spent transaction's block by itself.
        self.restart_node(0, ["-txindex"])
        self.wait_until(lambda: node.getindexinfo("txindex")["txindex"]["synced"], what="the transaction index")
        proof = node.gettxoutproof([coinbases[0]])
        assert_equal(proof, node.gettxoutproof([coinbases[0]], hashes[0]))
        assert_equal(node.verifytxoutproof(proof), [coinbases[0]])
        assert_raises_rpc_error(-5, "Transaction not yet in block", node.gettxoutproof, ["11" * 32])


if __name__ == "__main__":
    TxOutProofTest().main()
