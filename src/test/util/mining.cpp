#include <test/util/mining.h>

#include <chain.h>
#include <consensus/merkle.h>
#include <consensus/params.h>
#include <pow.h>
#include <validation.h>

namespace test {

CMutableTransaction MakeCoinbase(int height, CAmount value, const CScript& output_script)
{
    CMutableTransaction tx;
    tx.version = 2;
    CScript sig;
    sig.AppendInteger(height);
    sig << std::vector<uint8_t>{0x51, 0x51};
    tx.vin.emplace_back(COutPoint(), sig);
    tx.vout.emplace_back(value, output_script);
    return tx;
}

CBlock MakeBlock(const uint256& prev, uint32_t time, std::vector<CTransactionRef> txs, bool witness)
{
    CBlock block;
    block.nVersion = 4;
    block.hashPrevBlock = prev;
    block.nTime = time;
    block.nBits = 0x207fffff;
    block.vtx = std::move(txs);
    if (witness) {
        Consensus::Params always;
        CBlockIndex prev_index;
        BuildCoinbaseWitnessCommitment(block, &prev_index, always);
    }
    block.hashMerkleRoot = ComputeBlockMerkleRoot(block);
    return block;
}

void SolveHeader(CBlockHeader& header, const Consensus::Params& params)
{
    while (!CheckHeaderProofOfWork(header, params)) ++header.nNonce;
}

} // namespace test
