/*
 * Times transaction acceptance, a chain reorganisation and several RPC commands against a chain
 * state in a scratch directory. PoolSetup builds the manager, the pool and the first block;
 * helpers then place coins in the coins cache and return transactions that spend them, parents
 * before children. The benchmarks submit these through Accept, Mine or Call, the last of which
 * goes through an RPC table. Those that leave transactions in the pool either run once or renew
 * the pool between passes. Direct reads of the chain tip and pool size are made under cs_main.
 */
#include <bench/chainstate_setup.h>
#include <chain.h>
#include <chainparams.h>
#include <coins.h>
#include <consensus/validation.h>
#include <core_io.h>
#include <crypto/sha256.h>
#include <hash.h>
#include <kernel/mempool_options.h>
#include <kernel/notifications_interface.h>
#include <node/context.h>
#include <policy/fees.h>
#include <policy/policy.h>
#include <primitives/block.h>
#include <rpc/fees.h>
#include <rpc/mempool.h>
#include <rpc/request.h>
#include <rpc/server.h>
#include <script/sigcheck.h>
#include <script/sighash.h>
#include <script/verify.h>
#include <test/util/fee_history.h>
#include <test/util/mining.h>
#include <test/util/test_signer.h>
#include <txmempool.h>
#include <univalue/univalue.h>
#include <util/scheduler.h>
#include <util/signalinterrupt.h>
#include <util/sync.h>
#include <util/translation.h>
#include <validation.h>
#include <validationinterface.h>

#include <benchmark/benchmark.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <unistd.h>

namespace {

// This witness script succeeds without a signature, so the chain and reorganisation benchmarks
// measure little script work.
const std::vector<unsigned char> TRUE_SCRIPT{OP_TRUE};

// Builds a version 0 witness output that commits to the SHA-256 of TRUE_SCRIPT. A spender supplies
// the script itself as its single witness item, and the hash must match it.
CScript P2wshTrue()
{
    std::vector<unsigned char> hash(32);
    SHA256Hasher().Write(TRUE_SCRIPT.data(), TRUE_SCRIPT.size()).Finalize(hash.data());
    return CScript() << OP_0 << hash;
}

// Makes a distinct outpoint for each pair of i and tag, so sets of coins with different tags
// cannot collide. The low 24 bits of i go into the first three bytes: i = 258 gives 2, 1, 0. From
// 16,777,216 on, the ids would repeat.
COutPoint FakeOutpoint(uint32_t i, unsigned char tag)
{
    uint256 id;
    id.data()[0] = static_cast<uint8_t>(i);
    id.data()[1] = static_cast<uint8_t>(i >> 8);
    id.data()[2] = static_cast<uint8_t>(i >> 16);
    id.data()[31] = tag;
    return COutPoint{Txid::FromUint256(id), 0};
}

/** A regression-test chain state one block above genesis over a scratch
 *  directory, with a pool; coins are placed straight into its coins cache. */
template <typename F>
auto UnderMain(F f)
{
    // The lock is held while f runs and released on return. The plain auto return type hands back
    // a value, never a reference into guarded state.
    MutexLockScope lock{cs_main};
    return f();
}

// Member order matters here. The references chainman and pool are bound to slots inside node, so
// node has to be declared before them, and the directory, parameters, notifications and interrupt
// come first because the manager is built from them.
struct PoolSetup {
    const fs::path dir;
    const std::unique_ptr<const CChainParams> params{CChainParams::ForRegtest({})};
    kernel::Notifications notifications;
    util::SignalInterrupt interrupt;
    //! Owns the manager and the pool, so that RPC handlers reach them too.
    node::NodeContext node;
    std::unique_ptr<ChainstateManager>& chainman{node.chainman};
    std::unique_ptr<CTxMemPool>& pool{node.mempool};
    Chainstate* chainstate{nullptr};

    // The order of the steps is fixed: the directories come before the manager, the pool before
    // the chain state that takes its pointer, and the coins database before the cache on top of
    // it. Genesis has to be processed before Mine, which builds on the tip. The process id in the
    // directory name keeps benchmarks running at the same time apart.
    explicit PoolSetup(const std::string& name)
        : dir{fs::temp_directory_path() / ("quendal_bench_pool_" + name + "_" + std::to_string(::getpid()))}
    {
        fs::remove_all(dir);
        fs::create_directories(dir / "blocks");
        chainman = bench::MakeScratchManager(*params, dir, notifications, interrupt);
        // The chainstate pointer is still null here, so NewPool only fills the slot; the next
        // statement hands the pool over.
        NewPool();
        chainstate = &chainman->InitializeChainstate(pool.get());
        {
            MutexLockScope lock{cs_main};
            chainstate->InitCoinsDB(1 << 20, /*in_memory=*/true, /*should_wipe=*/false);
            chainstate->InitCoinsCache(256 << 20);
        }
        chainman->ProcessNewBlock(std::make_shared<CBlock>(params->GenesisBlock()), true, true, nullptr);
        // Placed coins take the height of this block: undo data reads height 0 as unknown.
        Mine({});
    }

    ~PoolSetup()
    {
        // The chain state holds a plain pointer to the pool, so the manager goes before the pool.
        // The directory is removed last, once the objects that were given paths in it are gone.
        node.fee_estimator.reset();
        chainman.reset();
        pool.reset();
        fs::remove_all(dir);
    }

    /** The result of method called through table with this node as context. */
    UniValue Call(const CRPCTable& table, const std::string& method, UniValue params)
    {
        JSONRPCRequest request;
        request.method = method;
        request.params = std::move(params);
        // Handlers find the pool, the manager and the estimator through this pointer. A command
        // that fails throws a UniValue, which passes through to the caller.
        request.context = &node;
        return table.Dispatch(request);
    }

    void NewPool()
    {
        bilingual_str error;
        auto fresh{std::make_unique<CTxMemPool>(kernel::MemPoolOptions{}, error)};
        // The chain state is pointed at the new pool first, because the assignment below frees the
        // old one and would leave it with a dangling pointer.
        if (chainstate) chainstate->m_mempool = fresh.get();
        pool = std::move(fresh);
    }

    void AddCoin(const COutPoint& outpoint, const CTxOut& out)
    {
        MutexLockScope lock{cs_main};
        // The coin is recorded at height 1 and not as a coinbase, so it can be spent at once
        // without waiting for maturity.
        chainstate->CoinsTip().AddCoin(outpoint, Coin{out, 1, false}, false);
    }

    bool Accept(const CTransactionRef& tx)
    {
        // An accepted transaction stays in the pool, which Chains relies on: each later link
        // spends an output found only there.
        return chainman->SubmitToMempool(tx, false).m_result_type == MempoolAcceptResult::ResultType::ACCEPTED;
    }

    /** Mines txs on the tip (or on prev) and processes the block. */
    const CBlockIndex* Mine(const std::vector<CTransactionRef>& txs, const CBlockIndex* prev = nullptr, uint32_t salt = 0)
    {
        // The lock covers just this read and is released before the block is processed.
        if (!prev) prev = UnderMain([&] { return chainstate->m_chain.Tip(); });
        // The coinbase claims the subsidy alone. Fees of txs go unclaimed, which the rules permit,
        // so they need not be summed.
        std::vector<CTransactionRef> vtx{MakeTransactionRef(test::MakeCoinbase(
            prev->nHeight + 1, BlockSubsidyAtHeight(prev->nHeight + 1, params->GetConsensus())))};
        vtx.insert(vtx.end(), txs.begin(), txs.end());
        // The salt moves the block time, and with it the hash, so that blocks on the same parent
        // differ. With salt 1 the time is the parent's plus 601 seconds.
        auto block{std::make_shared<CBlock>(
            test::MakeBlock(prev->GetBlockHash(), static_cast<uint32_t>(prev->GetBlockTime()) + 600 + salt, vtx, true))};
        // The proof of work covers the merkle root and the time, so the header is solved only
        // after the block is complete.
        test::SolveHeader(*block, params->GetConsensus());
        chainman->ProcessNewBlock(block, true, true, nullptr);
        MutexLockScope lock{cs_main};
        // The lookup goes by hash, so it also finds a block that stays on a side branch. A caller
        // that needs the block on the active chain has to compare it with the tip.
        return chainman->m_blockman.LookupBlockIndex(block->GetHash());
    }
};

constexpr uint32_t INDEPENDENT_TXS{10'000};

/** count one-input P2WPKH spends of coins the setup places, each signed. */
std::vector<CTransactionRef> SignedP2wpkhSpends(PoolSetup& setup, uint32_t count)
{
    const test::TestSigner key{7};
    const CPubKey pub{key.PubKey()};
    const std::vector<unsigned char> key_bytes(pub.begin(), pub.end());
    std::vector<unsigned char> h(20);
    Hash160Hasher().Write(key_bytes.data(), key_bytes.size()).Finalize(h);
    // For a P2WPKH input the signature covers this pay-to-pubkey-hash form, not the short witness
    // program in the output.
    const CScript code{CScript() << OP_DUP << OP_HASH160 << h << OP_EQUALVERIFY << OP_CHECKSIG};
    const CTxOut spent{100'000, CScript() << OP_0 << h};
    std::vector<CTransactionRef> txs;
    txs.reserve(count);
    for (uint32_t i = 0; i < count; ++i) {
        const COutPoint outpoint{FakeOutpoint(i, 0xa1)};
        setup.AddCoin(outpoint, spent);
        CMutableTransaction mtx;
        mtx.version = 2;
        mtx.vin.emplace_back(outpoint, CScript(), 0xFFFFFFFD);
        // Pays back to the same script, leaving a fee of 1,000. AcceptIndependentP2wpkh later
        // reads the spent script from this output.
        mtx.vout.emplace_back(spent.nValue - 1000, spent.scriptPubKey);
        PrecomputedTransactionData data;
        data.Prepare(mtx, std::vector<CTxOut>{spent});
        // The digest does not cover the witness, so signing can come before the witness is filled
        // in. The hash type byte is appended afterwards, as script checking expects it at the end
        // of the signature.
        std::vector<unsigned char> sig{
            key.SignDer(ComputeSignatureHash(code, mtx, 0, SIGHASH_ALL, spent.nValue, SigVersion::WITNESS_V0, &data))};
        sig.push_back(SIGHASH_ALL);
        mtx.vin[0].scriptWitness.stack = {sig, key_bytes};
        txs.push_back(MakeTransactionRef(std::move(mtx)));
    }
    return txs;
}

/** Seconds spent verifying the scripts of txs alone, outside the pool. */
double ScriptSeconds(const std::vector<CTransactionRef>& txs, const CTxOut& spent)
{
    const auto start{std::chrono::steady_clock::now()};
    for (const CTransactionRef& tx : txs) {
        PrecomputedTransactionData data;
        // Done per transaction inside the timed span, so the hashes shared by a transaction's
        // inputs count as script time. Only input 0 is checked, which suits transactions with a
        // single input, all spending equal outputs.
        data.Prepare(*tx, std::vector<CTxOut>{spent});
        const TransactionSignatureChecker checker{tx.get(), 0, spent.nValue, &data, MissingDataBehavior::ABORT};
        benchmark::DoNotOptimize(VerifyInputScript(tx->vin[0].scriptSig, spent.scriptPubKey,
                                                   &tx->vin[0].scriptWitness, STANDARD_POLICY_SCRIPT_FLAGS, checker));
    }
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// One cold pass: the signature and script caches would make a second pass
// skip the scripts.
void AcceptIndependentP2wpkh(benchmark::State& state)
{
    PoolSetup setup{"p2wpkh"};
    const auto txs{SignedP2wpkhSpends(setup, INDEPENDENT_TXS)};
    double accept_seconds{0};
    for (auto _ : state) {
        const auto start{std::chrono::steady_clock::now()};
        for (const CTransactionRef& tx : txs) {
            if (!setup.Accept(tx)) {
                state.SkipWithError("a transaction was refused");
                return;
            }
        }
        // Overwritten on each pass, and the items below are counted for one pass, so the figures
        // fit a single iteration.
        accept_seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    }
    // Rebuilds the output that every transaction spent. The amount must equal the one in
    // SignedP2wpkhSpends, since a version 0 signature commits to it and verification would fail
    // otherwise.
    const CTxOut spent{100'000, txs.front()->vout[0].scriptPubKey};
    const double script_seconds{ScriptSeconds(txs, spent)};
    state.counters["tx/s"] = static_cast<double>(INDEPENDENT_TXS) / accept_seconds;
    // Compares a separate verification run with the acceptance run: 1 second of scripts against 2
    // seconds of acceptance gives 0.5.
    state.counters["script_share"] = script_seconds / accept_seconds;
    state.SetItemsProcessed(INDEPENDENT_TXS);
}

/** chains chains of length transactions, each spending its predecessor. */
std::vector<CTransactionRef> Chains(PoolSetup& setup, uint32_t chains, uint32_t length)
{
    const CScript script{P2wshTrue()};
    std::vector<CTransactionRef> txs;
    for (uint32_t c = 0; c < chains; ++c) {
        COutPoint prev{FakeOutpoint(c, 0xb2)};
        CAmount value{10'000'000};
        setup.AddCoin(prev, CTxOut{value, script});
        for (uint32_t i = 0; i < length; ++i) {
            CMutableTransaction mtx;
            mtx.version = 2;
            mtx.vin.emplace_back(prev, CScript(), 0xFFFFFFFD);
            mtx.vin[0].scriptWitness.stack = {TRUE_SCRIPT};
            // Each link leaves a fee of 1,000, so after 25 links a chain that began with
            // 10,000,000 holds 9,975,000.
            value -= 1000;
            mtx.vout.emplace_back(value, script);
            txs.push_back(MakeTransactionRef(std::move(mtx)));
            // The id exists only once the transaction is final, so a chain has to be built from
            // its first link on.
            prev = COutPoint{txs.back()->GetHash(), 0};
        }
    }
    return txs;
}

void AcceptChainsOf25(benchmark::State& state)
{
    PoolSetup setup{"chains"};
    const auto txs{Chains(setup, 40, 25)};
    for (auto _ : state) {
        state.PauseTiming();
        // Without a fresh pool the second pass would offer transactions the pool already holds.
        // The placed coins remain usable, since acceptance does not spend them in the coins cache.
        setup.NewPool();
        state.ResumeTiming();
        for (const CTransactionRef& tx : txs) {
            if (!setup.Accept(tx)) {
                state.SkipWithError("a chained transaction was refused");
                return;
            }
        }
    }
    state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(txs.size()));
}

constexpr uint32_t REORG_TXS{2000};

// A block of 2,000 pool transactions is replaced by a longer empty branch,
// which sends them back to the pool.
void ReorgReturning2000(benchmark::State& state)
{
    PoolSetup setup{"reorg"};
    std::vector<CTransactionRef> txs;
    const CScript script{P2wshTrue()};
    for (uint32_t i = 0; i < REORG_TXS; ++i) {
        const COutPoint outpoint{FakeOutpoint(i, 0xc3)};
        setup.AddCoin(outpoint, CTxOut{1'000'000, script});
        CMutableTransaction mtx;
        mtx.version = 2;
        mtx.vin.emplace_back(outpoint, CScript(), 0xFFFFFFFD);
        mtx.vin[0].scriptWitness.stack = {TRUE_SCRIPT};
        mtx.vout.emplace_back(1'000'000 - 1000, script);
        txs.push_back(MakeTransactionRef(std::move(mtx)));
    }
    uint32_t salt{0};
    for (auto _ : state) {
        state.PauseTiming();
        // Mining on the tip takes the transactions out of the pool again if an earlier pass
        // returned them there.
        const CBlockIndex* block{setup.Mine(txs, nullptr, ++salt)};
        if (!block || UnderMain([&] { return setup.chainstate->m_chain.Tip(); }) != block) {
            state.SkipWithError("the block of the transactions did not connect");
            return;
        }
        // A sibling of the block has equal work, so it does not displace the tip. With the tip at
        // height 1, the block and this fork are both at height 2, and the timed block at height 3
        // tips the balance. The timed part therefore includes building and solving that block as
        // well as the switch.
        const CBlockIndex* fork{setup.Mine({}, block->pprev, 100 + salt)};
        state.ResumeTiming();
        setup.Mine({}, fork, 100 + salt);
        state.PauseTiming();
        // An exact count catches both a transaction that was lost and one that should not be
        // there.
        if (UnderMain([&] { return setup.pool->size(); }) != REORG_TXS) {
            state.SkipWithError("the transactions did not come back");
            return;
        }
        state.ResumeTiming();
    }
    state.SetItemsProcessed(state.iterations() * REORG_TXS);
}

/** A table with the pool and fee commands, the warm-up over. */
std::unique_ptr<CRPCTable> PoolCommands()
{
    // The warm-up state is shared by the whole process and several benchmarks call this, so it is
    // ended only if still on.
    if (InWarmup()) EndWarmup();
    auto table{std::make_unique<CRPCTable>()};
    AppendMempoolRPCCommands(*table);
    AppendFeeRPCCommands(*table);
    return table;
}

UniValue HexArray(const std::vector<CTransactionRef>& txs)
{
    UniValue array{UniValue::VARR};
    for (const CTransactionRef& tx : txs) array.append(TransactionToHex(*tx));
    return array;
}

// sendrawtransaction on 2,000 signed spends in one cold pass: the command's
// decoding, checks and reply on top of the acceptance measured above.
void SendRawTransactionHandler(benchmark::State& state)
{
    constexpr uint32_t COUNT{2000};
    PoolSetup setup{"sendraw"};
    const auto table{PoolCommands()};
    const UniValue hexes{HexArray(SignedP2wpkhSpends(setup, COUNT))};
    for (auto _ : state) {
        for (const UniValue& hex : hexes.element_values()) {
            UniValue params{UniValue::VARR};
            params.append(hex);
            try {
                benchmark::DoNotOptimize(setup.Call(*table, "sendrawtransaction", std::move(params)));
            } catch (const UniValue& error) {
                state.SkipWithError(error.serialize().c_str());
                return;
            }
        }
    }
    state.SetItemsProcessed(state.iterations() * COUNT);
}

// testmempoolaccept on a chain of 25: every transaction judged at its place
// in the package, the pool left as it was.
void TestMempoolAcceptPackage25(benchmark::State& state)
{
    PoolSetup setup{"package25"};
    const auto table{PoolCommands()};
    UniValue params{UniValue::VARR};
    // The command takes the list as its first parameter, so the array of hex strings is nested in
    // the parameter array.
    params.append(HexArray(Chains(setup, 1, 25)));
    // Checked once before timing, so that the loop does not measure refusals. Call takes its
    // parameters by value, which leaves params intact for reuse but puts a copy into each timed
    // call.
    const UniValue first{setup.Call(*table, "testmempoolaccept", params)};
    for (const UniValue& result : first.element_values()) {
        if (!result.at_key("allowed").as_bool()) {
            state.SkipWithError(("a package member was refused: " + result.serialize()).c_str());
            return;
        }
    }
    for (auto _ : state) benchmark::DoNotOptimize(setup.Call(*table, "testmempoolaccept", params));
    state.SetItemsProcessed(state.iterations() * 25);
}

// estimatesmartfee after 300 blocks of simulated history.
void EstimateSmartFee(benchmark::State& state)
{
    PoolSetup setup{"estimate"};
    const auto table{PoolCommands()};
    // The command first waits for the validation queue, as on a running node.
    CScheduler scheduler;
    // The queue needs a thread to serve it, or the command's wait would not end.
    scheduler.m_service_thread = std::thread([&] { scheduler.ServeQueue(); });
    ValidationSignals signals{std::make_unique<SerialTaskRunner>(scheduler)};
    kernel::MemPoolOptions options;
    options.signals = &signals;
    bilingual_str error;
    // NewPool builds pools without signals, so this one is made by hand and the chain state is
    // pointed at it.
    setup.pool = std::make_unique<CTxMemPool>(options, error);
    setup.chainstate->m_mempool = setup.pool.get();
    // Has to run on every way out. The pool points to signals, a local that is destroyed before
    // setup, so the pool is replaced first; then the service thread is stopped before the
    // scheduler goes away.
    const auto finish{[&] {
        setup.NewPool();
        scheduler.StopService();
    }};
    setup.node.fee_estimator = std::make_unique<CBlockPolicyEstimator>(setup.dir / "fee_estimates.dat", false);
    uint32_t next_id{0};
    test::SimulateFeeHistory(*setup.node.fee_estimator, 300, next_id);
    UniValue params{UniValue::VARR};
    params.append(6);
    try {
        const UniValue first{setup.Call(*table, "estimatesmartfee", params)};
        // A reply without a feerate would mean timing the failure path.
        if (first.at_key("feerate").is_null()) {
            state.SkipWithError(("no estimate from the simulated history: " + first.serialize()).c_str());
            finish();
            return;
        }
    } catch (const UniValue& failure) {
        state.SkipWithError(failure.serialize().c_str());
        finish();
        return;
    }
    for (auto _ : state) benchmark::DoNotOptimize(setup.Call(*table, "estimatesmartfee", params));
    finish();
}

} // namespace

// One iteration is forced here and for AcceptIndependentP2wpkh, as neither renews its pool and a
// second pass would resend what it holds.
BENCHMARK(SendRawTransactionHandler)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(TestMempoolAcceptPackage25)->Unit(benchmark::kMillisecond);
BENCHMARK(EstimateSmartFee)->Unit(benchmark::kMicrosecond);
BENCHMARK(AcceptIndependentP2wpkh)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(AcceptChainsOf25)->Unit(benchmark::kMillisecond);
BENCHMARK(ReorgReturning2000)->Unit(benchmark::kMillisecond);
