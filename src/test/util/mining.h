#ifndef QUENDAL_TEST_UTIL_MINING_H
#define QUENDAL_TEST_UTIL_MINING_H

#include <consensus/amount.h>
#include <primitives/block.h>
#include <script/script.h>

#include <vector>

namespace Consensus {
struct Params;
}

namespace test {

/** A coinbase for height: the height push plus one more push, since the height
 *  push alone is shorter than a coinbase script may be at heights 1 to 16. */
CMutableTransaction MakeCoinbase(int height, CAmount value, const CScript& output_script = CScript() << OP_TRUE);

/** Block on prev at height with the coinbase first, merkle root set and, when
 *  witness is set, the witness commitment and reserved value. Not solved. */
CBlock MakeBlock(const uint256& prev, uint32_t time, std::vector<CTransactionRef> txs, bool witness);

/** Increments the nonce until the header meets its own target under params. */
void SolveHeader(CBlockHeader& header, const Consensus::Params& params);

} // namespace test

#endif // QUENDAL_TEST_UTIL_MINING_H
