// Block templates on the active tip, their block times and the tip waits of
// mining clients.

#include <node/miner.h>

#include <chain.h>
#include <chainparams.h>
#include <common/args.h>
#include <consensus/consensus.h>
#include <consensus/merkle.h>
#include <consensus/tx_verify.h>
#include <consensus/validation.h>
#include <logging/logging.h>
#include <node/kernel_notifications.h>
#include <pow.h>
#include <primitives/transaction.h>
#include <txmempool.h>
#include <serialize.h>
#include <tinyformat/tinyformat.h>
#include <util/check.h>
#include <util/signalinterrupt.h>
#include <util/strencodings.h>
#include <util/sync.h>
#include <util/time.h>
#include <validation.h>

#include <algorithm>
#include <chrono>
#include <stdexcept>

namespace node {

// Empty until CreateNewBlock first gets past transaction selection. The value is the running
// weight, that is the reserved weight plus the chosen transactions, and not the serialized weight
// of the block.
std::optional<uint64_t> g_last_template_weight;
// Set together with the weight above; the coinbase is not counted.
std::optional<uint64_t> g_last_template_tx_count;

namespace {

//! Signature-operation cost limit of a block.
constexpr int64_t MAX_BLOCK_SIGOPS{80'000};
//! Refused chunks in a row after which a nearly full block stops looking.
constexpr int MAX_CONSECUTIVE_FAILURES{1'000};
//! "Nearly full": within this many weight units of the limit.
constexpr uint64_t BLOCK_FULL_ENOUGH_WEIGHT_DELTA{4'000};
//! Room for one cluster's entries.
constexpr size_t MAX_CLUSTER_ENTRIES{64};
//! About a century: the longest tip wait.
constexpr double MAX_WAIT_MS{3'155'695'200'000.0};

// Brings the options into ranges the assembler can rely on. The reserve is settled first because
// it is the lower bound for max_block_weight, and std::clamp needs its lower bound not to exceed
// the upper one. Afterwards block_reserved_weight always holds a value, which resetBlock asserts.
// A max_block_weight below the reserve is raised to it, which leaves no room for pool
// transactions.
AssemblerOptions ClampOptions(AssemblerOptions options)
{
    const uint64_t reserved{options.block_reserved_weight.value_or(DEFAULT_BLOCK_RESERVED_WEIGHT)};
    options.block_reserved_weight = std::clamp<uint64_t>(reserved, MINIMUM_BLOCK_RESERVED_WEIGHT,
                                                         DEFAULT_BLOCK_MAX_WEIGHT);
    options.coinbase_sigops_reserve = std::min<uint64_t>(options.coinbase_sigops_reserve, MAX_BLOCK_SIGOPS);
    options.max_block_weight = std::clamp<uint64_t>(options.max_block_weight, *options.block_reserved_weight,
                                                    DEFAULT_BLOCK_MAX_WEIGHT);
    return options;
}

uint64_t BlockWeight(const CBlock& block)
{
    // Bytes without witness data count four times, witness bytes once. A block of 200 bytes
    // without witness and 300 with it weighs 200 * 3 + 300 = 900.
    return GetSerializeSize(TX_NO_WITNESS(block)) * (WITNESS_SCALE_FACTOR - 1) +
           GetSerializeSize(TX_WITH_WITNESS(block));
}

CAmount SumFees(const std::vector<CAmount>& fees)
{
    CAmount sum{0};
    for (const CAmount fee : fees) sum += fee;
    return sum;
}

int64_t TicksSinceEpochSeconds(NodeClock::time_point time)
{
    return std::chrono::duration_cast<std::chrono::seconds>(time.time_since_epoch()).count();
}

// How many blocks the best header leads the active tip on the tip's own
// chain; 0 when it does not.
int HeaderLead(ChainstateManager& chainman)
{
    MutexLockScope lock{cs_main};
    const CBlockIndex* tip{chainman.ActiveTip()};
    const CBlockIndex* best{chainman.m_best_header};
    // Chain work decides, not height: a best header without more work than the tip gives no lead.
    if (!tip || !best || best->nChainWork <= tip->nChainWork) return 0;
    // The best header must descend from the tip. If its ancestor at the tip's height is another
    // block, it is on a competing branch and its distance says nothing about the tip catching up.
    if (best->GetAncestor(tip->nHeight) != tip) return 0;
    return best->nHeight - tip->nHeight;
}

double MillisBetween(SteadyTimePoint from, SteadyTimePoint to)
{
    return std::chrono::duration<double, std::milli>{to - from}.count();
}

} // namespace

// With take_pool_transactions off, m_pool is null just as when no pool is given, and
// CreateNewBlock then builds a block holding only the coinbase. The options are clamped once here,
// so later code uses m_options without range checks.
BlockAssembler::BlockAssembler(Chainstate& chainstate, CTxMemPool* mempool, const AssemblerOptions& options)
    : m_params{chainstate.m_chainman.GetParams()},
      m_pool{options.take_pool_transactions ? mempool : nullptr},
      m_chain_state{chainstate},
      m_options{ClampOptions(options)}
{
}

// Starts the running totals for a new template. Weight and signature operations begin at the
// amounts held back for the coinbase, so the limit tests in AddPoolChunks leave room for it; count
// and fees begin at zero and cover pool transactions only.
void BlockAssembler::resetBlock()
{
    Assert(m_options.block_reserved_weight);
    m_block_weight = *m_options.block_reserved_weight;
    m_block_sigops = static_cast<int64_t>(m_options.coinbase_sigops_reserve);
    m_block_tx_count = 0;
    m_block_fees = 0;
}

// Appends one pool transaction and updates the totals without testing any limit: AddPoolChunks has
// done that for the whole chunk. The fee and sigop lists have no coinbase entry, so their element
// i belongs to vtx[i + 1].
void BlockAssembler::AddToBlock(const CTxMemPoolEntry& entry)
{
    m_template->block.vtx.push_back(entry.GetSharedTx());
    m_template->tx_fees.push_back(entry.GetFee());
    m_template->tx_sigop_costs.push_back(entry.GetSigOpCost());
    m_block_weight += static_cast<uint64_t>(entry.GetTxWeight());
    ++m_block_tx_count;
    m_block_sigops += entry.GetSigOpCost();
    // The coinbase collects the fee really paid. The modified fee, which includes priority
    // changes, appears only in the log line below.
    m_block_fees += entry.GetFee();
    if (m_options.log_selected_fees) {
        LogInfo("fee rate %s txid %s\n", FeeRate(entry.GetModifiedFee(), entry.GetTxSize()).ToString(),
                entry.GetTx().GetHash().ToHexString());
    }
}

// Walks the pool's chunks through its block builder and takes each one whole or not at all. Every
// chunk that passes the fee floor is answered with either IncludeBuilderChunk or SkipBuilderChunk
// before the next is requested. Needs the pool lock and a started builder, as CreateNewBlock
// arranges, and nHeight and m_final_time_cutoff must already be set.
void BlockAssembler::AddPoolChunks()
{
    std::vector<const CTxMemPoolEntry*> entries;
    entries.reserve(MAX_CLUSTER_ENTRIES);
    const FeeFraction& floor{m_options.min_chunk_feerate.Fraction()};
    int failures{0};
    // entries is cleared before each request, so finding it empty afterwards means that the
    // builder has no more chunks.
    for (FeeFraction chunk{m_pool->NextBuilderChunk(entries)}; !entries.empty();
         entries.clear(), chunk = m_pool->NextBuilderChunk(entries)) {
        // The chunk size is in weight units; a virtual byte is four of them, rounded up. A weight
        // of 561 gives (561 + 3) / 4 = 141.
        const int32_t chunk_vsize{(chunk.size + 3) / 4};
        // Chunks come best first: one below the floor ends the walk.
        if (FeeRateCompare(FeeFraction{chunk.fee, chunk_vsize}, floor) < 0) break;
        int64_t chunk_sigops{0};
        for (const CTxMemPoolEntry* entry : entries) chunk_sigops += entry->GetSigOpCost();

        // Both comparisons are strict, so the totals stay below their limits. With a limit of
        // 4,000,000 and 3,999,000 used, a chunk of 999 fits and one of 1,000 does not. One
        // transaction that is not yet final refuses its whole chunk.
        const bool fits{m_block_weight + static_cast<uint64_t>(chunk.size) < m_options.max_block_weight &&
                        m_block_sigops + chunk_sigops < MAX_BLOCK_SIGOPS &&
                        std::all_of(entries.begin(), entries.end(), [&](const CTxMemPoolEntry* entry) {
                            return IsFinalTransaction(entry->GetTx(), nHeight, m_final_time_cutoff);
                        })};
        if (fits) {
            m_pool->IncludeBuilderChunk();
            failures = 0;
            for (const CTxMemPoolEntry* entry : entries) AddToBlock(*entry);
            m_template->chunk_feerates.emplace_back(chunk.fee, chunk_vsize);
            continue;
        }
        m_pool->SkipBuilderChunk();
        // A refused chunk does not end the walk, since a smaller one may still fit. It ends at the
        // 1,001st refusal in a row, and only if fewer than 4,000 weight units are left; any
        // accepted chunk restarts the count.
        if (++failures > MAX_CONSECUTIVE_FAILURES &&
            m_block_weight + BLOCK_FULL_ENOUGH_WEIGHT_DELTA > m_options.max_block_weight) {
            break;
        }
    }
}

// Creates the coinbase that claims fees and subsidy, and copies its parts into the template's
// description for mining clients. It runs after selection, because m_block_fees must be final, and
// it fills the slot vtx[0] that CreateNewBlock set aside.
void BlockAssembler::BuildCoinbase()
{
    CMutableTransaction coinbase;
    coinbase.version = 2;
    // A sequence below SEQUENCE_FINAL keeps nLockTime in force; with the final value the lock time
    // would be ignored.
    coinbase.vin.emplace_back(COutPoint{}, CScript{}, CTxIn::SEQUENCE_FINAL - 1);
    const CAmount reward{m_block_fees + BlockSubsidyAtHeight(nHeight, m_params.GetConsensus())};
    coinbase.vout.emplace_back(reward, m_options.coinbase_payout_script);
    // The block height opens the input script, which also makes coinbases at different heights
    // differ.
    coinbase.vin[0].scriptSig = CScript() << nHeight;
    // Heights 1 to 16 push a single opcode, too short for a coinbase script alone.
    if (m_options.coinbase_extra_zero_push) coinbase.vin[0].scriptSig << OP_0;
    Assert(nHeight > 0);
    // A lock time of nHeight - 1 is met at height nHeight but no earlier: the coinbase of block
    // 101 carries 100. The assertion above keeps the subtraction from going negative.
    coinbase.nLockTime = static_cast<uint32_t>(nHeight - 1);

    CoinbaseTemplate& description{m_template->coinbase};
    description.tx_version = coinbase.version;
    description.input_sequence = coinbase.vin[0].nSequence;
    description.total_reward = reward;
    description.input_script = coinbase.vin[0].scriptSig;
    description.tx_lock_time = coinbase.nLockTime;
    m_template->block.vtx[0] = MakeTransactionRef(std::move(coinbase));
}

// Builds a complete template on the current tip. The steps depend on one another: height and time
// cutoff come before selection, selection before the coinbase, the coinbase before the witness
// commitment, and the block time before the final nBits. cs_main is held from reading the tip to
// the end, so the tip cannot change underneath. Throws std::runtime_error when the validity check
// fails.
std::unique_ptr<CBlockTemplate> BlockAssembler::CreateNewBlock()
{
    const auto time_start{SteadyNow()};
    resetBlock();
    m_template = std::make_unique<CBlockTemplate>();
    CBlock& block{m_template->block};
    // An empty slot for the coinbase, so that AddToBlock appends the pool transactions behind it.
    block.vtx.emplace_back();

    MutexLockScope lock{cs_main};
    ChainstateManager& chainman{m_chain_state.m_chainman};
    CBlockIndex* const pindexPrev{m_chain_state.m_chain.Tip()};
    Assert(pindexPrev != nullptr);
    nHeight = pindexPrev->nHeight + 1;

    block.nVersion = chainman.m_versionbits_cache.BlockVersionFor(pindexPrev, m_params.GetConsensus());
    // The version override works only on chains without difficulty retargeting; elsewhere the
    // option has no effect.
    if (m_params.GetConsensus().powNoRetarget && m_options.block_version) block.nVersion = *m_options.block_version;
    block.nTime = static_cast<uint32_t>(NodeClock::Current());
    // Lock times are judged against the previous block's median time past, not against this
    // block's own time.
    m_final_time_cutoff = pindexPrev->MedianTimePast();

    if (m_pool) {
        // The pool lock is taken while cs_main is held; code that needs both must keep this order
        // to avoid a deadlock.
        MutexLockScope pool_lock{m_pool->cs};
        m_pool->StartBlockBuilder();
        AddPoolChunks();
        m_pool->StopBlockBuilder();
    }
    const auto time_selected{SteadyNow()};
    g_last_template_tx_count = m_block_tx_count;
    g_last_template_weight = m_block_weight;

    BuildCoinbase();
    BuildCoinbaseWitnessCommitment(block, pindexPrev, chainman);
    // Bound only after the commitment step, which may put a new transaction object into vtx[0].
    const CTransaction& final_coinbase{*block.vtx[0]};
    if (final_coinbase.HasWitnessData()) {
        const auto& witness_stack{final_coinbase.vin[0].scriptWitness.stack};
        Assert(witness_stack.size() == 1 && witness_stack[0].size() == 32);
        m_template->coinbase.witness_nonce = uint256{witness_stack[0]};
    }
    const int32_t witness_index{WitnessCommitmentIndex(block)};
    // A negative index means the coinbase has no commitment output. Otherwise the output is listed
    // as required, so that a client building its own coinbase can include it.
    if (witness_index >= 0) {
        Assert(static_cast<size_t>(witness_index) < final_coinbase.vout.size());
        m_template->coinbase.required_outputs.push_back(final_coinbase.vout[witness_index]);
    }

    LogInfo("CreateNewBlock(): block weight: %u txs: %u fees: %ld sigops %d\n", BlockWeight(block),
            m_block_tx_count, m_block_fees, m_block_sigops);

    block.hashPrevBlock = pindexPrev->GetBlockHash();
    RefreshBlockTime(block, m_params.GetConsensus(), pindexPrev);
    // Computed after RefreshBlockTime, because the required work can depend on the block's own
    // time.
    block.nBits = NextWorkRequired(pindexPrev, &block, m_params.GetConsensus());
    block.nNonce = 0;

    if (m_options.check_validity) {
        BlockValidationState state;
        // Proof of work and merkle root are left out of the check: the nonce is still zero, and
        // the root is filled in later, for example by FinishTemplateBlock.
        if (!TestBlockValidity(state, m_chain_state, block, /*check_pow=*/false, /*check_merkle_root=*/false)) {
            throw std::runtime_error(strprintf("TestBlockValidity failed: %s", state.Describe()));
        }
    }
    const auto time_end{SteadyNow()};
    LogDebug(QDLog::BENCH, "CreateNewBlock() chunks: %.2fms, validity: %.2fms (total %.2fms)\n",
             MillisBetween(time_start, time_selected), MillisBetween(time_selected, time_end),
             MillisBetween(time_start, time_end));
    // Hands ownership to the caller and leaves m_template null until the next CreateNewBlock. The
    // explicit move is needed because a member is not moved implicitly on return.
    return std::move(m_template);
}

// Overwrites fields only for options that are set. The weights are not range-checked here;
// ClampOptions bounds them when a BlockAssembler is constructed.
void ApplyArgsManOptions(const ArgsManager& args, AssemblerOptions& options)
{
    if (auto weight{args.IntOption("-blockmaxweight")}) options.max_block_weight = static_cast<uint64_t>(*weight);
    if (auto text{args.StringOption("-blockmintxfee")}) {
        if (auto amount{ParseAmount(*text)}) options.min_chunk_feerate = FeeRate{*amount, 1000};
    }
    if (auto print{args.BoolOption("-printpriority")}) options.log_selected_fees = *print;
    if (auto version{args.IntOption("-blockversion")}) options.block_version = static_cast<int32_t>(*version);
    // Unlike the other options, this one gives way to a reserve already present in the record.
    if (!options.block_reserved_weight) {
        if (auto reserved{args.IntOption("-blockreservedweight")}) {
            options.block_reserved_weight = static_cast<uint64_t>(*reserved);
        }
    }
}

int64_t EarliestBlockTime(const CBlockIndex* tip, int64_t adjustment_interval)
{
    // A block's time must be later than the median time past of its predecessor, hence the added
    // second.
    int64_t time{tip->MedianTimePast() + 1};
    // The first block of a difficulty period may not go back more than ten minutes.
    if ((tip->nHeight + 1) % adjustment_interval == 0) time = std::max<int64_t>(time, tip->GetBlockTime() - 600);
    return time;
}

// Moves the header's time forward to the later of the clock and the earliest time allowed, never
// back. Returns the new time minus the old: a header at 1,000 refreshed at 1,060 gives 60. A
// negative result means that the header was already ahead and kept its time.
int64_t RefreshBlockTime(CBlockHeader& header, const Consensus::Params& params, const CBlockIndex* tip)
{
    const int64_t old_time{header.GetBlockTime()};
    const int64_t new_time{std::max(EarliestBlockTime(tip, params.DifficultyAdjustmentInterval()),
                                    NodeClock::Current())};
    if (old_time < new_time) header.nTime = static_cast<uint32_t>(new_time);
    // Both rules read the candidate's own time.
    if (params.powAllowMinDifficulty || tip->nHeight + 1 >= params.rttActivationHeight) {
        header.nBits = NextWorkRequired(tip, &header, params);
    }
    return new_time - old_time;
}

// Fills out as if it were the block following tip, to show the time and target a next block would
// have. It links to tip without taking ownership, so tip must outlive it; the const_cast is there
// only because pprev is not a pointer to const.
void NextBlockIndexFor(const CBlockIndex* tip, const Consensus::Params& params, CBlockIndex& out)
{
    CBlockHeader header;
    header.hashPrevBlock = tip->GetBlockHash();
    RefreshBlockTime(header, params, tip);
    // Set here in every case, since RefreshBlockTime touches nBits only under certain chain rules.
    header.nBits = NextWorkRequired(tip, &header, params);
    out.pprev = const_cast<CBlockIndex*>(tip);
    out.nTimestamp = header.nTime;
    out.nBits = header.nBits;
    out.nHeaderNonce = 0;
    out.nHeight = tip->nHeight + 1;
}

// Puts a miner's solution into the template block. The coinbase goes in before the merkle root is
// computed, because the root covers it. A witness commitment is not recomputed here;
// RebuildWitnessCommitment does that.
void FinishTemplateBlock(CBlock& block, const CTransactionRef& coinbase, uint32_t version, uint32_t time,
                         uint32_t nonce)
{
    if (block.vtx.empty()) {
        block.vtx.push_back(coinbase);
    } else {
        block.vtx[0] = coinbase;
    }
    block.nVersion = static_cast<int32_t>(version);
    block.nTime = time;
    block.nNonce = nonce;
    block.hashMerkleRoot = ComputeBlockMerkleRoot(block);
    // The block has changed, so remembered results of earlier checks no longer hold; left set,
    // they could let validation pass over the new contents.
    block.fChecked = false;
    block.m_checked_witness_commitment = false;
    block.m_checked_merkle_root = false;
}

// Renews the witness commitment after the block's transactions have changed. The old output is
// removed first, so the new commitment is built on a coinbase without one. The merkle root comes
// last, because a changed coinbase output changes the coinbase's txid. Throws std::out_of_range
// for a block without transactions.
void RebuildWitnessCommitment(CBlock& block, ChainstateManager& chainman)
{
    if (block.vtx.empty()) throw std::out_of_range("RebuildWitnessCommitment: block has no transactions");
    const int32_t witness_index{WitnessCommitmentIndex(block)};
    // Without a commitment output (segwit not active for this block) only
    // the merkle root changes; validation then refuses witness data.
    if (witness_index >= 0) {
        CMutableTransaction coinbase{*block.vtx[0]};
        coinbase.vout.erase(coinbase.vout.begin() + witness_index);
        block.vtx[0] = MakeTransactionRef(std::move(coinbase));
        MutexLockScope lock{cs_main};
        const CBlockIndex* prev{chainman.m_blockman.LookupBlockIndex(block.hashPrevBlock)};
        BuildCoinbaseWitnessCommitment(block, prev, chainman);
    }
    block.hashMerkleRoot = ComputeBlockMerkleRoot(block);
}

std::optional<interfaces::BlockRef> TipBlockRef(ChainstateManager& chainman)
{
    // Hash and height are read under one lock, so they describe the same block.
    MutexLockScope lock{cs_main};
    const CBlockIndex* tip{chainman.ActiveTip()};
    if (!tip) return std::nullopt;
    return interfaces::BlockRef{tip->GetBlockHash(), tip->nHeight};
}

// Holds a mining client back while known headers run ahead of the tip. Returns true once the lead
// is gone or a whole cooldown passes without a new tip, so headers whose blocks never arrive
// cannot stall it forever. Returns false on an interrupt or shutdown. HeaderLead takes and
// releases cs_main before the tip mutex is locked, so the two are not held together here.
bool AwaitHeadersCatchUp(ChainstateManager& chainman, KernelNotifications& notifications, uint256 last,
                         bool& interrupt)
{
    while (const int lead{HeaderLead(chainman)}) {
        // One second for each block of lead, held between 3 and 20: a lead of 1 waits 3 seconds, a
        // lead of 50 waits 20.
        const auto cooldown{std::chrono::seconds{std::clamp(lead, 3, 20)}};
        const auto deadline{std::chrono::steady_clock::now() + cooldown};
        std::unique_lock lock{notifications.m_tip_block_mutex};
        notifications.m_tip_changed.wait_until(lock, deadline, [&] {
            return interrupt || chainman.m_interrupt.IsRaised() ||
                   (notifications.LastTipHash() && *notifications.LastTipHash() != last);
        });
        if (interrupt || chainman.m_interrupt.IsRaised()) {
            // The request is used up here, under the mutex that guards it, so that a later wait
            // starts afresh.
            interrupt = false;
            return false;
        }
        if (notifications.LastTipHash() && *notifications.LastTipHash() != last) {
            // A new tip restarts the cooldown while the lead remains.
            last = *notifications.LastTipHash();
            continue;
        }
        lock.unlock();
        if (std::chrono::steady_clock::now() >= deadline) return true;
    }
    return true;
}

// Waits for a template worth switching to: one on a new tip, or one whose fees beat the previous
// template's by the threshold. Returns null on timeout, interrupt or shutdown. Each round sleeps
// up to a second and then builds a fresh template if needed. The deadline is tested at the end of
// a round, so even a zero timeout looks once.
std::unique_ptr<CBlockTemplate> AwaitBetterTemplate(ChainstateManager& chainman, KernelNotifications& notifications,
                                                    CTxMemPool* mempool, const CBlockTemplate& previous,
                                                    const TemplateWaitOptions& wait, const AssemblerOptions& options,
                                                    bool& interrupt)
{
    // The clamp turns negative timeouts into zero and keeps huge ones from overflowing the clock's
    // integer ticks.
    const auto timeout{std::chrono::duration_cast<NodeClock::duration>(
        std::chrono::duration<double, std::milli>{std::clamp(wait.timeout_ms, 0.0, MAX_WAIT_MS)})};
    auto now{NodeClock::now()};
    const auto deadline{now + timeout};
    const bool allow_min_difficulty{chainman.GetConsensus().powAllowMinDifficulty};
    std::optional<CAmount> previous_fees;
    const uint256& previous_tip{previous.block.hashPrevBlock};
    while (true) {
        bool tip_changed{false};
        {
            std::unique_lock lock{notifications.m_tip_block_mutex};
            // Wakes once a second to look at the minimum-difficulty rule and the fees again.
            const auto wake{std::min(deadline, now + std::chrono::seconds{1})};
            // The deadline is kept in NodeClock time but the condition variable waits on the
            // steady clock, so the remaining span is carried over to it.
            const auto wake_steady{std::chrono::steady_clock::now() +
                                   std::chrono::duration_cast<std::chrono::steady_clock::duration>(wake - now)};
            notifications.m_tip_changed.wait_until(lock, wake_steady, [&] {
                // The predicate also runs when the wait times out, so tip_changed is current
                // either way. An interrupt is tested first afterwards and wins over a new tip.
                tip_changed = notifications.LastTipHash() && *notifications.LastTipHash() != previous_tip;
                return tip_changed || interrupt || chainman.m_interrupt.IsRaised();
            });
            if (interrupt) {
                interrupt = false;
                return nullptr;
            }
        }
        if (chainman.m_interrupt.IsRaised()) return nullptr;

        // Taken only after the tip mutex has been released. It stays held while the template is
        // built, so the tip examined below is the one built on.
        MutexLockScope lock{cs_main};
        if (!tip_changed && allow_min_difficulty) {
            const CBlockIndex* tip{chainman.ActiveTip()};
            // On chains that allow minimum difficulty, a tip more than 1,200 seconds old is
            // treated like a new tip, because the next block may then be mined at an easier
            // target.
            if (tip && TicksSinceEpochSeconds(now) > tip->GetBlockTime() + 1200) tip_changed = true;
        }
        // A threshold of MAX_MONEY or more switches the fee comparison off and spares building a
        // template each second.
        if (wait.fee_threshold < MAX_MONEY || tip_changed) {
            auto fresh{BlockAssembler{chainman.GetActiveChainstate(), mempool, options}.CreateNewBlock()};
            if (tip_changed) return fresh;
            if (!previous_fees) previous_fees = SumFees(previous.tx_fees);
            // With previous fees of 50,000 and a threshold of 10,000, a template is returned from
            // 60,000 on. The previous sum is computed once and kept for later rounds.
            if (SumFees(fresh->tx_fees) >= *previous_fees + wait.fee_threshold) return fresh;
        }
        now = NodeClock::now();
        if (now >= deadline) return nullptr;
    }
}

// Ends a wait in AwaitHeadersCatchUp or AwaitBetterTemplate that was given the same interrupt
// flag. The flag is set under the mutex, so a waiter cannot test it, miss the change and then
// sleep through the notification. Waiters with another flag wake too, find their condition unmet
// and go on waiting.
void WakeTipWaiters(KernelNotifications& notifications, bool& interrupt)
{
    {
        MutexLockScope lock{notifications.m_tip_block_mutex};
        interrupt = true;
    }
    notifications.m_tip_changed.notify_all();
}

} // namespace node
