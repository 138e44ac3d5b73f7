// Blocks and block headers in their wire form.
#include <test/fuzz/fuzz.h>

#include <consensus/merkle.h>
#include <primitives/block.h>
#include <serialize.h>
#include <streams.h>

#include <ios>

// Reads the input twice from its start, first as a bare header and then as a whole block. A good
// header alone is enough for true, even when the block read fails.
bool fuzz::Block(Input data)
{
    bool decoded = false;
    {
        SpanReader r{data};
        CBlockHeader header;
        try {
            r >> header;
            decoded = true;
            DataStream out;
            out << header;
            // Version 4, two hashes of 32, then time, bits and nonce of 4 each: 80 bytes.
            FUZZ_CHECK(out.size() == 80);
            CBlockHeader again;
            out >> again;
            FUZZ_CHECK(again == header && again.GetHash() == header.GetHash());
        } catch (const std::ios_base::failure&) {
        }
    }
    SpanReader r{data};
    CBlock block;
    try {
        r >> TX_WITH_WITNESS(block);
    } catch (const std::ios_base::failure&) {
        return decoded;
    }
    DataStream out;
    out << TX_WITH_WITNESS(block);
    FUZZ_CHECK(out.size() == GetBlockSerializedSize(TX_WITH_WITNESS, block));
    CBlock again;
    out >> TX_WITH_WITNESS(again);
    FUZZ_CHECK(again.vtx.size() == block.vtx.size());
    // The size check before this keeps the index into again.vtx in range; the transactions are
    // compared, not their pointers.
    for (size_t i = 0; i < block.vtx.size(); ++i) FUZZ_CHECK(*again.vtx[i] == *block.vtx[i]);
    bool mutated = false;
    (void)ComputeBlockMerkleRoot(block, &mutated);
    if (!block.vtx.empty()) (void)ComputeWitnessMerkleRoot(block);
    return true;
}

QUENDAL_FUZZ_ENTRY(fuzz::Block)
