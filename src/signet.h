#ifndef QUENDAL_SIGNET_H
#define QUENDAL_SIGNET_H

#include <primitives/block.h>
#include <primitives/transaction.h>
#include <script/script.h>
#include <uint256.h>

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace Consensus {
struct Params;
}

/** Starts the push that carries a signet block solution in the coinbase's
 *  witness commitment output. */
constexpr std::array<uint8_t, 4> SIGNET_SOLUTION_TAG{0xec, 0xc7, 0xda, 0xa2};

/** Whether the block carries a valid solution to the network's signet
 *  challenge; the genesis block always passes. Never throws. */
bool CheckSignetBlockSolution(const CBlock& block, const Consensus::Params& params);

/** Cuts the solution out of the first push of script that starts with tag
 *  and is longer than it, leaving the tag; the bytes after the tag go to
 *  solution. False (script unchanged, solution empty) when there is none. */
bool ExtractSignetSolution(std::span<const uint8_t> tag, CScript& script, std::vector<uint8_t>& solution);

/** The merkle root of the block with the coinbase replaced by modified_coinbase. */
uint256 SignetMerkleRoot(const CMutableTransaction& modified_coinbase, const CBlock& block);

/** The two virtual transactions of a signet check: m_to_spend pays to the
 *  challenge and commits to the block without its solution; m_to_sign spends
 *  it with the solution. */
class SignetSolutionTxs
{
public:
    /** Empty when the block has no coinbase, no witness commitment or a
     *  solution that does not parse exactly. */
    static std::optional<SignetSolutionTxs> Create(const CBlock& block, const CScript& challenge);

    const CTransaction m_to_spend;
    const CTransaction m_to_sign;

private:
    SignetSolutionTxs(CMutableTransaction to_spend, CMutableTransaction to_sign)
        : m_to_spend{std::move(to_spend)}, m_to_sign{std::move(to_sign)}
    {
    }
};

#endif // QUENDAL_SIGNET_H
