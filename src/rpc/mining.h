#ifndef QUENDAL_RPC_MINING_H
#define QUENDAL_RPC_MINING_H

// The mining commands: test mining, block and header submission and the
// mining summary. They reach the block assembler through the node's mining
// interface only.

#include <consensus/validation.h>
#include <primitives/block.h>
#include <script/script.h>
#include <univalue/univalue.h>

#include <cstdint>
#include <memory>
#include <string>

class CChain;
class ChainstateManager;
class CRPCTable;
namespace interfaces {
class Mining;
}

//! Nonce attempts a test-mining call may spend by default.
inline constexpr uint64_t DEFAULT_MAX_TRIES{1'000'000};

/** Appends the mining and test-mining commands to table. */
void AppendMiningRPCCommands(CRPCTable& table);

/** Grinds block's nonce against the proof of work its height requires,
 *  spending max_tries (decremented in place). False when the budget ran out
 *  or shutdown was requested; true with block_out empty when the nonce space
 *  was spent; true with the solved block otherwise, which process_new_block
 *  hands to validation (-32603 when refused). */
bool GrindBlock(ChainstateManager& chainman, CBlock&& block, uint64_t& max_tries,
                std::shared_ptr<const CBlock>& block_out, bool process_new_block);

/** Mines up to nblocks blocks paying coinbase_script from the mining
 *  interface's templates; the hashes mined before the budget ran out. */
UniValue generateBlocks(ChainstateManager& chainman, interfaces::Mining& miner, const CScript& coinbase_script,
                        int nblocks, uint64_t max_tries);

/** The output script of a descriptor without ranged keys (checksum optional;
 *  of combo() the key-hash script); false with the parser's message in error
 *  when the text does not parse. Raises -8 for a multipath or ranged
 *  descriptor, -5 when a key cannot be derived. */
bool getScriptFromDescriptor(std::string_view descriptor, CScript& script, std::string& error);

/** Hashes per second over the nblocks blocks (-1: since the last multiple of
 *  the legacy retarget interval) below the active chain's block at height
 *  (-1: the tip): work over the spread of their times; 0 when there is no
 *  spread or the window is empty. -8 for a bad nblocks or height. The caller
 *  holds cs_main. */
UniValue EstimateNetworkHashRate(int nblocks, int height, const CChain& active_chain);

/** BIP 22's verdict for a checked block: null when valid, the reject reason
 *  (or "rejected"), "valid?" when undecided; -25 for a check error. */
UniValue Bip22ResultValue(const BlockValidationState& state);

#endif // QUENDAL_RPC_MINING_H
