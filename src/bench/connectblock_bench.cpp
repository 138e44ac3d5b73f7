/*
 * Times connecting a block of signed P2WPKH spends, beside the bare ECDSA verifications the same
 * block needs. ConnectSetup builds a scratch chain with the block stored at height 1 and its coins
 * in a cache; RunConnectBlock then connects that block again and again over throwaway views.
 * RunRawEcdsaVerify takes signatures, keys and digests out of the same spends and checks them with
 * libsecp256k1 directly. Both run for one transaction of many inputs and for many small ones, and
 * the signed spends are built once and shared.
 */
#include <bench/chainstate_setup.h>
#include <chain.h>
#include <chainparams.h>
#include <coins.h>
#include <common/system.h>
#include <consensus/merkle.h>
#include <consensus/validation.h>
#include <kernel/notifications_interface.h>
#include <pow.h>
#include <script/sighash.h>
#include <test/util/p2wpkh_spend.h>
#include <util/signalinterrupt.h>
#include <validation.h>

#include <benchmark/benchmark.h>
#include <secp256k1.h>

#include <algorithm>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace {

constexpr unsigned int SPENDS{2000};

/** Every thread the machine has, as many as the node would use for scripts. */
int AllThreads() { return std::clamp(static_cast<int>(LogicalProcessorCount()), 1, 16); }

/** One transaction of 2,000 signed P2WPKH spends, shared by the benchmarks. */
const test::P2wpkhSpend& Spends()
{
    static const test::P2wpkhSpend spends{SPENDS};
    return spends;
}

using SpendList = std::vector<const test::P2wpkhSpend*>;

/** 100 transactions of 5 signed spends each, each of its own key: the shape
 *  of a real block, where the per-transaction work shows. */
const SpendList& SmallSpends()
{
    // Held by pointer so that the addresses handed out in the list stay put while the vector
    // grows. This static must be initialized before the list, which only borrows from it.
    static const std::vector<std::unique_ptr<test::P2wpkhSpend>> owned{[] {
        std::vector<std::unique_ptr<test::P2wpkhSpend>> txs;
        for (unsigned int i = 0; i < 100; ++i) txs.push_back(std::make_unique<test::P2wpkhSpend>(5, static_cast<unsigned char>(i + 1)));
        return txs;
    }()};
    static const SpendList list{[] {
        SpendList l;
        for (const auto& s : owned) l.push_back(s.get());
        return l;
    }()};
    return list;
}

/** A chain state manager with threads - 1 script workers over a scratch
 *  directory, the block of the spends at height 1 stored and indexed, and
 *  the coins it spends in a cache. */
struct ConnectSetup {
    // Member order matters: the manager is given references to the parameters, notifications and
    // interrupt, so these are declared first and destroyed after it.
    const fs::path dir;
    const std::unique_ptr<const CChainParams> params{CChainParams::ForRegtest({})};
    kernel::Notifications notifications;
    util::SignalInterrupt interrupt;
    std::unique_ptr<ChainstateManager> chainman;
    // Owned by chainman, as is the index entry below; both pointers are dead once chainman is
    // reset.
    Chainstate* chainstate{nullptr};
    CCoinsView empty;
    CCoinsViewCache coins{&empty};
    CBlock block;
    CBlockIndex* entry{nullptr};

    // Tag, process id and thread count go into the directory name, so that setups of different
    // runs do not share files.
    ConnectSetup(int threads, const SpendList& txs, const std::string& tag)
        : dir{fs::temp_directory_path() /
              ("quendal_bench_connect_" + tag + "_" + std::to_string(::getpid()) + "_" + std::to_string(threads))}
    {
        fs::remove_all(dir);
        fs::create_directories(dir / "blocks");
        // The thread that connects the block checks scripts as well, hence one worker less than
        // the thread count.
        chainman = bench::MakeScratchManager(*params, dir, notifications, interrupt, threads - 1);
        chainstate = &chainman->InitializeChainstate(nullptr);

        for (const test::P2wpkhSpend* spends : txs) {
            for (size_t i = 0; i < spends->tx.vin.size(); ++i) {
                // Entered as ordinary outputs, not coinbase ones, so the coinbase maturity rule
                // does not stop the block from spending them at height 1.
                coins.AddCoin(spends->tx.vin[i].prevout, Coin{spends->spent[i], 1, false}, false);
            }
        }
        const CBlock& genesis{params->GenesisBlock()};
        CMutableTransaction coinbase;
        // The input script begins with the block height, 1, as BIP34 asks. The extra push brings
        // it to 4 bytes, within the 2 to 100 allowed for a coinbase.
        coinbase.vin.emplace_back(COutPoint{}, CScript() << 1 << std::vector<uint8_t>{0x51, 0x51});
        coinbase.vout.emplace_back(BlockSubsidyAtHeight(1, params->GetConsensus()), CScript() << OP_TRUE);
        block.nVersion = 4;
        block.hashPrevBlock = genesis.GetHash();
        block.nTime = genesis.nTime + 600;
        block.nBits = genesis.nBits;
        block.vtx = {MakeTransactionRef(std::move(coinbase))};
        for (const test::P2wpkhSpend* spends : txs) block.vtx.push_back(MakeTransactionRef(spends->tx));
        // The header commits to the transactions through this root, so it is set after the last
        // one is added and before the nonce search; a later change would undo the proof of work.
        block.hashMerkleRoot = ComputeBlockMerkleRoot(block);
        while (!CheckHeaderProofOfWork(block, params->GetConsensus())) ++block.nNonce;

        MutexLockScope lock{cs_main};
        // Genesis is entered first, so that the block's own entry finds its parent in the index.
        CBlockIndex* genesis_entry{chainman->m_blockman.AddHeaderEntry(genesis, chainman->m_best_header)};
        // ConnectBlock expects the view to stand at the block's parent, and the views made over
        // this cache take their best block from here.
        coins.SetBestBlock(genesis_entry->GetBlockHash());
        entry = chainman->m_blockman.AddHeaderEntry(block, chainman->m_best_header);
        const FlatFilePos pos{chainman->m_blockman.WriteBlock(block, 1)};
        // The block is written directly instead of through the usual acceptance path, so its
        // position, transaction count and data flag are filled in by hand.
        entry->nFile = pos.nFile;
        entry->nBlockDataPos = pos.nPos;
        entry->nTx = static_cast<uint32_t>(block.vtx.size());
        entry->nStatus |= BLOCK_HAVE_DATA;
    }

    ~ConnectSetup()
    {
        // Members are destroyed only after this body, so the manager is released explicitly to let
        // go of its files before the directory is removed.
        chainman.reset();
        fs::remove_all(dir);
    }
};

// Connects the block for real: every signature verified (nothing is stored in
// the signature cache), the undo data written each time.
void RunConnectBlock(benchmark::State& state, const SpendList& txs, const std::string& tag)
{
    const int threads{static_cast<int>(state.range(0))};
    ConnectSetup setup{threads, txs, tag};
    for (auto _ : state) {
        MutexLockScope lock{cs_main};
        // With the flag still set from the previous iteration, ConnectBlock would take the undo
        // data as written and skip that work.
        setup.entry->nStatus &= ~BLOCK_HAVE_UNDO_DATA;
        // The view is never flushed, so its spends vanish with it and setup.coins still holds the
        // coins for the next iteration.
        CCoinsViewCache view{&setup.coins};
        BlockValidationState result;
        if (!setup.chainstate->ConnectBlock(setup.block, result, setup.entry, view)) {
            state.SkipWithError(result.Describe().c_str());
            break;
        }
    }
    state.counters["threads"] = threads;
}

void ConnectBlockP2wpkh(benchmark::State& state) { RunConnectBlock(state, SpendList{&Spends()}, "one"); }

// The same number of signatures as a fourth of the block above, but spread
// over 100 transactions of 5 inputs.
void ConnectBlockSmallTxs(benchmark::State& state) { RunConnectBlock(state, SmallSpends(), "small"); }

/** What libsecp256k1 needs to verify one input: signature, key and digest. */
struct RawInput {
    std::vector<unsigned char> der;
    std::vector<unsigned char> pubkey;
    uint256 digest;
};

std::vector<RawInput> RawInputs(const SpendList& txs)
{
    std::vector<RawInput> inputs;
    for (const test::P2wpkhSpend* spends : txs) {
        for (unsigned int i = 0; i < spends->tx.vin.size(); ++i) {
            const auto& stack{spends->tx.vin[i].scriptWitness.stack};
            // The witness stack holds the signature and then the key. The signature's last byte is
            // the hash type, which is not part of the DER encoding and is left off.
            RawInput in{{stack[0].begin(), stack[0].end() - 1}, stack[1], {}};
            // Skips the version byte and the push length (0x00 0x14) to leave the 20-byte key
            // hash.
            const std::vector<unsigned char> hash{spends->spent[i].scriptPubKey.begin() + 2,
                                                  spends->spent[i].scriptPubKey.end()};
            // BIP143 signs a P2WPKH input over this pay-to-pubkey-hash script, not over the
            // witness program itself. The digest also covers the amount spent, which is why it is
            // passed below.
            const CScript code{CScript() << OP_DUP << OP_HASH160 << hash << OP_EQUALVERIFY << OP_CHECKSIG};
            in.digest = ComputeSignatureHash(code, spends->tx, i, SIGHASH_ALL, spends->spent[i].nValue,
                                             SigVersion::WITNESS_V0, &spends->txdata);
            inputs.push_back(std::move(in));
        }
    }
    return inputs;
}

// Goes on after a failure and folds the results into one flag. An empty range yields true, so a
// thread left without inputs does not count as failed.
bool VerifyRange(const std::vector<RawInput>& inputs, size_t begin, size_t end)
{
    bool ok{true};
    for (size_t i = begin; i < end; ++i) {
        secp256k1_ecdsa_signature sig;
        secp256k1_pubkey key;
        ok &= secp256k1_ecdsa_signature_parse_der(secp256k1_context_static, &sig, inputs[i].der.data(),
                                                  inputs[i].der.size()) == 1;
        // secp256k1_ecdsa_verify accepts only signatures in lower-S form, so the parsed one is
        // brought to that form first.
        secp256k1_ecdsa_signature_normalize(secp256k1_context_static, &sig, &sig);
        ok &= secp256k1_ec_pubkey_parse(secp256k1_context_static, &key, inputs[i].pubkey.data(),
                                        inputs[i].pubkey.size()) == 1;
        ok &= secp256k1_ecdsa_verify(secp256k1_context_static, &sig, inputs[i].digest.data(), &key) == 1;
    }
    return ok;
}

// The bare work of a block above: its ECDSA verifications (with the parsing
// of signature and key) split evenly over the same number of threads.
void RunRawEcdsaVerify(benchmark::State& state, const SpendList& txs)
{
    const int threads{static_cast<int>(state.range(0))};
    const std::vector<RawInput> inputs{RawInputs(txs)};
    for (auto _ : state) {
        std::vector<std::thread> helpers;
        // Elements are char, not bool: vector<bool> packs its values into shared words, and
        // threads writing neighbouring ones would race.
        std::vector<char> results(threads, 0);
        // Rounded up so that no input is left over. For 500 inputs and 16 threads the slice is 515
        // / 16 = 32; the last thread starts at 480 and std::min stops it at 500.
        const size_t slice{(inputs.size() + threads - 1) / threads};
        for (int t = 1; t < threads; ++t) {
            // t is captured by value because the loop goes on changing it; the rest is captured by
            // reference and outlives the threads, which are joined below.
            helpers.emplace_back([&, t] {
                results[t] = VerifyRange(inputs, std::min(inputs.size(), t * slice), std::min(inputs.size(), (t + 1) * slice));
            });
        }
        results[0] = VerifyRange(inputs, 0, std::min(inputs.size(), slice));
        // The results may be read only after the joins, which make the helpers' writes visible
        // here.
        for (auto& helper : helpers) helper.join();
        if (std::count(results.begin(), results.end(), 0) != 0) {
            state.SkipWithError("a signature failed");
            break;
        }
    }
    state.counters["threads"] = threads;
}

void RawEcdsaVerify(benchmark::State& state) { RunRawEcdsaVerify(state, SpendList{&Spends()}); }
void RawEcdsaVerifySmallTxs(benchmark::State& state) { RunRawEcdsaVerify(state, SmallSpends()); }

} // namespace

BENCHMARK(ConnectBlockP2wpkh)->Arg(1)->Arg(AllThreads())->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(RawEcdsaVerify)->Arg(1)->Arg(AllThreads())->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(ConnectBlockSmallTxs)->Arg(1)->Arg(4)->Arg(AllThreads())->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(RawEcdsaVerifySmallTxs)->Arg(1)->Arg(4)->Arg(AllThreads())->Unit(benchmark::kMillisecond)->UseRealTime();
