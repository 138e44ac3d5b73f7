// Transaction creation over a wallet of 1,000 or 10,000 confirmed outputs
// (100 scripts of the four default types), beside the four solvers alone
// over the groups that creation offers them; the scan of spendable outputs,
// grouping with and without avoiding partial spends, and a fee bump.

#include <bench/chainstate_setup.h>
#include <bench/key_context.h>
#include <chainparams.h>
#include <coins.h>
#include <consensus/validation.h>
#include <interfaces/chain.h>
#include <kernel/caches.h>
#include <kernel/notifications_interface.h>
#include <node/chainstate.h>
#include <node/context.h>
#include <test/util/wallet_test_util.h>
#include <util/signalinterrupt.h>
#include <validation.h>
#include <wallet/coincontrol.h>
#include <wallet/feebumper.h>
#include <wallet/spend.h>
#include <wallet/sqlite.h>
#include <wallet/wallet.h>

#include <benchmark/benchmark.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include <unistd.h>

using namespace wallet;

namespace {

// Times the stages of spending from a wallet: collecting outputs, grouping them, solving over
// ready groups, creating a whole transaction and replacing a stored one. Each benchmark builds its
// own fixture and must check ok before using it, since a failed chain load leaves the wallet null.
// The funding transaction is placed straight into the wallet's map as confirmed in genesis, though
// no block holds it. The timed loops commit nothing, so every iteration meets the same wallet.
const CScript PAYEE{CScript() << OP_0 << std::vector<unsigned char>(20, 0x42)};

/** A node at genesis (no pool, no estimator: their queries answer the
 *  defaults) and a wallet whose outputs are confirmed in the genesis block. */
class CreateTxBench
{
public:
    explicit CreateTxBench(int outputs)
        : m_dir{fs::temp_directory_path() / ("quendal_bench_createtx_" + std::to_string(::getpid()) + "_" + std::to_string(outputs))}
    {
        bench::EnsureKeyContext();
        SelectChainParams(ChainKind::REGTEST);
        // On failure the constructor returns with ok still false and both chain and wallet null.
        // The destructor runs all the same, and resetting null pointers does nothing.
        if (!bench::LoadScratchChain(node, *m_params, m_dir, m_notifications, m_interrupt)) return;
        chain = interfaces::CreateChainInterface(node);
        wallet = std::make_unique<CWallet>(chain.get(), "bench",
                                           std::make_unique<SQLiteDatabase>(m_dir / "w", m_dir / "w" / "wallet.dat", DatabaseOptions{}));
        wallet->InitWalletFlags(WALLET_FLAG_DESCRIPTORS | WALLET_FLAG_BLANK);
        // Each of the four types hands out 25 of the 100 scripts below, which fits in a look-ahead
        // of 30. It is set before the key managers are added.
        wallet->m_lookahead_size = 30;
        // With no estimator on this node, creation needs a rate to fall back on. Groups and the
        // collection benchmarks use the same 5,000 per 1,000.
        wallet->m_fallback_feerate = FeeRate{5000, 1000};
        test::AddDefaultKeyManagers(*wallet, test::MasterKey(5));
        std::vector<CScript> scripts;
        for (int i = 0; i < 100; ++i) scripts.push_back(ScriptForDestination(*wallet->NewReceiveDestination(OUTPUT_TYPES[i % 4], "")));

        const uint256 genesis{m_params->GenesisBlock().GetHash()};
        CMutableTransaction funding;
        funding.vin.emplace_back(COutPoint{Txid::FromUint256(uint256::ONE), 0});
        for (int i = 0; i < outputs; ++i) {
            // Values run from 100,000 to 1,096,003 and repeat after 1,000 outputs. As 7 and 100
            // share no factor, stepping by 7 reaches all 100 scripts before one repeats: 1,000
            // outputs put 10 on each script, 10,000 put 100.
            funding.vout.emplace_back(100000 + 997 * (i % 1000), scripts[(i * 7) % scripts.size()]);
        }
        funding_tx = MakeTransactionRef(std::move(funding));
        MutexLockScope lock{wallet->cs_wallet};
        // Genesis is both the wallet's last processed block and the block the funding names, so
        // the two agree on height 0.
        wallet->m_last_block_processed_hash = genesis;
        wallet->m_last_block_processed_height = 0;
        auto& wtx{wallet->mapWallet.emplace(std::piecewise_construct, std::forward_as_tuple(funding_tx->GetHash()),
                                            std::forward_as_tuple(funding_tx, TxStateConfirmed{genesis, 0, 0}))
                      .first->second};
        // The direct emplace goes round AddToWallet, so the wallet's view of its own outputs is
        // refreshed by hand.
        wallet->RefreshOwnOutputs(wtx);
        ok = true;
    }
    ~CreateTxBench()
    {
        // Released from user to used: the wallet holds a raw pointer to chain, and chain was made
        // over node. The directory goes last, once the files in it are closed.
        wallet.reset();
        chain.reset();
        node.chainman.reset();
        fs::remove_all(m_dir);
    }

    //! The groups of the rung that confirmed outputs from others reach first.
    GroupLists Groups(SelectionParams& params)
    {
        // Takes cs_wallet itself and writes both fee rates into the caller's params before
        // grouping. The lists are returned by value, so they outlast the local map; at throws if
        // no group passed the rung.
        MutexLockScope lock{wallet->cs_wallet};
        params.m_target_fee_rate = FeeRate{5000, 1000};
        params.m_long_term_rate = wallet->m_consolidation_feerate;
        const OutputsByType available{CollectAvailableOutputs(*wallet, nullptr, params.m_target_fee_rate)};
        std::vector<OutputGroup> discarded;
        const LadderStep rung{{1, 1, 0, 0}, true};
        GroupsByFilter groups{BuildOutputGroups(*wallet, available, params, {rung}, discarded)};
        return groups.at(rung.filter).all_types;
    }

private:
    const fs::path m_dir;
    const std::unique_ptr<const CChainParams> m_params{CChainParams::ForRegtest({})};
    kernel::Notifications m_notifications;
    util::SignalInterrupt m_interrupt;

public:
    node::NodeContext node;
    std::unique_ptr<interfaces::Chain> chain;
    std::unique_ptr<CWallet> wallet;
    CTransactionRef funding_tx;
    bool ok{false};
};

// About fifty of the wallet's outputs, however many it holds.
CAmount Target(const CTransaction&) { return 30'000'000; }

void CreateSpendTransactionUtxos(benchmark::State& state)
{
    CreateTxBench b{static_cast<int>(state.range(0))};
    if (!b.ok) return state.SkipWithError("no chain");
    // The outputs average about 598,000, so 30,000,000 takes some fifty of them at either wallet
    // size.
    const std::vector<CRecipient> recipients{{CNoDestination{PAYEE}, Target(*b.funding_tx), false}};
    CCoinControl cc;
    // Outputs paying the same script may then be spent apart from each other.
    cc.m_no_partial_spends = false;
    for (auto _ : state) {
        const auto result{CreateSpendTransaction(*b.wallet, recipients, std::nullopt, cc, /*sign=*/false)};
        if (!result) return state.SkipWithError(util::ResultErrorText(result).source_text.c_str());
        benchmark::DoNotOptimize(result->fee_paid);
    }
}
// The wrappers only give each size its own name; the size comes from Arg below, so name and Arg
// must change together.
void CreateSpendTransaction1000Utxos(benchmark::State& state) { CreateSpendTransactionUtxos(state); }
void CreateSpendTransaction10000Utxos(benchmark::State& state) { CreateSpendTransactionUtxos(state); }
BENCHMARK(CreateSpendTransaction1000Utxos)->Arg(1000)->Unit(benchmark::kMillisecond);
BENCHMARK(CreateSpendTransaction10000Utxos)->Arg(10000)->Unit(benchmark::kMillisecond);

// The four solvers alone over the same groups: 0 branch and bound,
// 1 knapsack, 2 minimum weight, 3 single random draw.
void CreateSpendSolvers(benchmark::State& state)
{
    CreateTxBench b{static_cast<int>(state.range(0))};
    if (!b.ok) return state.SkipWithError("no chain");
    // A deterministic generator, so that runs draw the same numbers. params is built over it, so
    // it must be declared first.
    FastRandomContext rng{true};
    SelectionParams params{rng};
    const GroupLists groups{b.Groups(params)};
    const CAmount target{Target(*b.funding_tx)};
    for (auto _ : state) {
        // Fresh copies give every iteration the same starting order, even if a solver reorders its
        // input. Both lists are copied inside the timed loop whichever solver runs, so each figure
        // includes that cost.
        std::vector<OutputGroup> positive{groups.positive_groups};
        std::vector<OutputGroup> mixed{groups.mixed_groups};
        // Knapsack alone works on the mixed groups; the other three get the positive ones.
        switch (state.range(1)) {
        case 0: benchmark::DoNotOptimize(SolveBranchAndBound(positive, target, 3000, 400000)); break;
        case 1: benchmark::DoNotOptimize(KnapsackSolver(mixed, target, 100000, rng, 400000)); break;
        case 2: benchmark::DoNotOptimize(SolveMinimumWeight(positive, target, 100000, 400000)); break;
        default: benchmark::DoNotOptimize(SolveSingleRandomDraw(positive, target, 200, rng, 400000)); break;
        }
    }
}
// Two sizes by four solvers make eight runs.
BENCHMARK(CreateSpendSolvers)
    ->ArgsProduct({{1000, 10000}, {0, 1, 2, 3}})
    ->ArgNames({"utxos", "solver"})
    ->Unit(benchmark::kMillisecond);

void CollectAvailableOutputs10000(benchmark::State& state)
{
    CreateTxBench b{10000};
    if (!b.ok) return state.SkipWithError("no chain");
    const CCoinControl cc;
    // Held across the loop, so taking it is not timed.
    MutexLockScope lock{b.wallet->cs_wallet};
    for (auto _ : state) benchmark::DoNotOptimize(CollectAvailableOutputs(*b.wallet, &cc, FeeRate{5000, 1000}).Size());
}
BENCHMARK(CollectAvailableOutputs10000)->Unit(benchmark::kMillisecond);

void BuildOutputGroups10000(benchmark::State& state)
{
    CreateTxBench b{10000};
    if (!b.ok) return state.SkipWithError("no chain");
    FastRandomContext rng{true};
    SelectionParams params{rng};
    // Set before the ladder is derived from params. With 1, outputs are grouped by script, and
    // here each script holds 100 of the 10,000.
    params.m_no_partial_spends = state.range(0) != 0;
    MutexLockScope lock{b.wallet->cs_wallet};
    const OutputsByType available{CollectAvailableOutputs(*b.wallet, nullptr, FeeRate{5000, 1000})};
    const std::vector<LadderStep> ladder{SelectionLadder(*b.wallet, params)};
    for (auto _ : state) {
        // New each time, or the discarded groups would pile up over the iterations.
        std::vector<OutputGroup> discarded;
        benchmark::DoNotOptimize(BuildOutputGroups(*b.wallet, available, params, ladder, discarded).size());
    }
}
BENCHMARK(BuildOutputGroups10000)->Arg(0)->Arg(1)->ArgName("avoid_partial")->Unit(benchmark::kMillisecond);

// A bump of a pool transaction spending one of 1,000 outputs, whose coin
// is in the node's coins cache.
void CreateBumpTransaction(benchmark::State& state)
{
    CreateTxBench b{1000};
    if (!b.ok) return state.SkipWithError("no chain");
    const COutPoint coin{b.funding_tx->GetHash(), 0};
    {
        // No block created this coin, so it is put into the node's cache by hand. cs_main is
        // released before cs_wallet is taken below.
        MutexLockScope lock{cs_main};
        b.node.chainman->GetActiveChainstate().CoinsTip().AddCoin(coin, Coin{b.funding_tx->vout[0], 0, false}, false);
    }
    CMutableTransaction old_tx;
    old_tx.version = 2;
    // A sequence below 0xFFFFFFFE signals that the transaction may be replaced (BIP 125).
    old_tx.vin.emplace_back(coin, CScript{}, 0xFFFFFFFD);
    // Output 0 is worth 100,000, so this pays 98,000, leaves a fee of 2,000 and has no change
    // output.
    old_tx.vout.emplace_back(b.funding_tx->vout[0].nValue - 2000, PAYEE);
    {
        MutexLockScope lock{b.wallet->cs_wallet};
        if (!b.wallet->SignWalletTransaction(old_tx)) return state.SkipWithError("unsigned");
    }
    // Made only after signing, as the shared transaction is immutable and its hash identifies the
    // one to bump.
    const CTransactionRef sent{MakeTransactionRef(old_tx)};
    if (!b.wallet->AddToWallet(sent, TxStateInMempool{})) return state.SkipWithError("not stored");
    const CCoinControl cc;
    for (auto _ : state) {
        std::vector<bilingual_str> errors;
        CAmount old_fee{0}, new_fee{0};
        CMutableTransaction replacement;
        // The replacement is built but never committed, so the sent transaction can be bumped
        // again in the next iteration.
        const auto status{feebumper::CreateBumpTransaction(*b.wallet, sent->GetHash(), cc, errors, old_fee, new_fee,
                                                           replacement, true, {})};
        // at(0) relies on a failed bump leaving at least one message.
        if (status != feebumper::BumpStatus::Success) return state.SkipWithError(errors.at(0).source_text.c_str());
        benchmark::DoNotOptimize(new_fee);
    }
}
BENCHMARK(CreateBumpTransaction)->Unit(benchmark::kMicrosecond);

} // namespace
