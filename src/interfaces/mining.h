#ifndef QUENDAL_INTERFACES_MINING_H
#define QUENDAL_INTERFACES_MINING_H

#include <consensus/amount.h>
#include <primitives/block.h>
#include <primitives/transaction.h>
#include <script/script.h>
#include <uint256.h>

#include <cstddef>
#include <cstdint>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace node {
struct NodeContext;

//! What a block producer asks of a new template.
struct BlockCreateOptions {
    //! False: a template with the coinbase alone.
    bool take_pool_transactions{true};
    //! Weight kept free for the coinbase and header; the assembler's default when unset.
    std::optional<size_t> block_reserved_weight;
    //! Signature-operation cost kept free for the coinbase.
    uint64_t coinbase_sigops_reserve{400};
    //! The coinbase pays to this script.
    CScript coinbase_payout_script{CScript() << OP_TRUE};
    //! Adds a zero byte after the height push of the coinbase's script.
    bool coinbase_extra_zero_push{false};
};

//! Checks of validateBlock.
struct BlockCheckFlags {
    bool check_merkle_root{true};
    bool check_pow{true};
};

//! How long waitForNextTemplate waits, and for how much more in fees.
struct TemplateWaitOptions {
    double timeout_ms{std::numeric_limits<double>::max()};
    CAmount fee_threshold{MAX_MONEY};
};

//! The parts of a template's coinbase that a producer fills in itself.
struct CoinbaseTemplate {
    uint32_t tx_version{0};
    uint32_t input_sequence{0};
    //! The height push and the optional zero byte.
    CScript input_script;
    //! The single 32-byte witness item, when the coinbase has witness data.
    std::optional<uint256> witness_nonce;
    //! Subsidy plus fees: the value of the payout output.
    CAmount total_reward{0};
    //! Outputs a rebuilt coinbase must keep (the witness commitment).
    std::vector<CTxOut> required_outputs;
    uint32_t tx_lock_time{0};
};
} // namespace node

namespace interfaces {

//! A block by hash and height.
struct BlockRef {
    uint256 hash;
    int height;
};

/** One block template: read it, wait for a better one, submit it solved.
 *  Lives independently of the mining object that made it. */
class BlockTemplate
{
public:
    virtual ~BlockTemplate() = default;

    virtual CBlockHeader blockHeader() = 0;
    //! The block with the coinbase the assembler built.
    virtual CBlock fullBlock() = 0;
    //! Per transaction, coinbase excluded.
    virtual std::vector<CAmount> transactionFees() = 0;
    virtual std::vector<int64_t> transactionSigopCosts() = 0;
    virtual node::CoinbaseTemplate coinbaseTemplate() = 0;
    //! The merkle path of the coinbase; empty for a block of the coinbase alone.
    virtual std::vector<uint256> coinbaseMerkleBranch() = 0;
    //! Puts the coinbase and header fields in (the template changes) and
    //! hands the block to validation; its answer.
    virtual bool submitSolvedBlock(uint32_t version, uint32_t timestamp, uint32_t nonce, CTransactionRef coinbase) = 0;
    //! A newer template once the tip changed or fees rose enough; none on
    //! timeout, interruption or shutdown.
    virtual std::unique_ptr<BlockTemplate> waitForNextTemplate(const node::TemplateWaitOptions& options = {}) = 0;
    //! Ends a waitForNextTemplate of this template early (any thread).
    virtual void interruptTemplateWait() = 0;
};

/** The node as block producers see it: the tip, tip waits, templates and
 *  block checks. The waits block the caller and must not run on a
 *  validation thread; interruptWaits may be called from any thread. */
class Mining
{
public:
    virtual ~Mining() = default;

    //! Any network but the main one.
    virtual bool runsTestChain() = 0;
    virtual bool inInitialDownload() = 0;
    //! Empty without a tip.
    virtual std::optional<BlockRef> getTip() = 0;
    //! Waits for a tip other than current_tip, at most timeout_ms once a tip
    //! exists; the tip then (unchanged on timeout), none on interruption or
    //! shutdown.
    virtual std::optional<BlockRef> waitForTipChange(uint256 current_tip,
                                                     double timeout_ms = std::numeric_limits<double>::max()) = 0;
    //! A new template on the current tip; none on interruption or shutdown.
    //! Throws std::runtime_error for a reserved weight below 2000, and while
    //! the node cannot assemble blocks.
    virtual std::unique_ptr<BlockTemplate> createNewBlock(const node::BlockCreateOptions& options = {},
                                                          bool cooldown = true) = 0;
    //! Ends the waits of this object early.
    virtual void interruptWaits() = 0;
    //! Checks block on top of the active chain; false with the reject reason and debug text.
    virtual bool validateBlock(const CBlock& block, const node::BlockCheckFlags& options, std::string& reason,
                               std::string& debug) = 0;
    virtual node::NodeContext* nodeContext() = 0;
};

//! A mining interface over context. With wait_loaded, first waits until the
//! chain state is loaded, and returns none when shutdown comes first.
std::unique_ptr<Mining> MakeMining(node::NodeContext& context, bool wait_loaded = true);

} // namespace interfaces

#endif // QUENDAL_INTERFACES_MINING_H
