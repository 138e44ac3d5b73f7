/*
 * Runs a small regtest node with a real HTTP server on loopback and measures REST requests made to
 * it by clients. RestNode does the set-up in its constructor: chain state, coins and pool first,
 * then the server, and ok turns true only when all of it succeeded. Each benchmark builds its own
 * node, gives up if ok is false, and otherwise hands the port and a ready-made request to
 * bench::DriveClients. The destructor takes everything down again.
 */
#include <bench/chainstate_setup.h>
#include <bench/http_load.h>
#include <chainparams.h>
#include <chainparamsbase.h>
#include <coins.h>
#include <common/args.h>
#include <httpserver.h>
#include <kernel/mempool_options.h>
#include <kernel/notifications_interface.h>
#include <node/context.h>
#include <primitives/transaction.h>
#include <rest.h>
#include <rpc/server.h>
#include <test/util/raw_http_client.h>
#include <txmempool.h>
#include <util/fs.h>
#include <util/signalinterrupt.h>
#include <util/translation.h>
#include <validation.h>

#include <benchmark/benchmark.h>

#include <unistd.h>

#include <any>
#include <cstdint>
#include <memory>
#include <string>

namespace {

constexpr uint32_t POOL_TRANSACTIONS{10'000};
constexpr int UTXO_QUERY{15};

/** A regtest node at genesis serving REST on a loopback port: fifteen coins
 *  in its coins cache and 10,000 transactions in its pool. */
struct RestNode {
    // The process id keeps benchmark processes that run side by side out of each other's
    // directory.
    const fs::path dir{fs::temp_directory_path() / ("quendal_bench_rest_" + std::to_string(::getpid()))};
    // Declared ahead of node, as are the notifications and the interrupt: the chain manager is
    // built on them, and members are destroyed in reverse order.
    const std::unique_ptr<const CChainParams> params{CChainParams::ForRegtest({})};
    kernel::Notifications notifications;
    util::SignalInterrupt interrupt;
    util::SignalInterrupt http_interrupt;
    node::NodeContext node;
    uint16_t port{0};
    // Only the start of the path. Fill appends one outpoint for each queried coin and then the
    // suffix that selects JSON.
    std::string utxo_path{"/rest/getutxos/checkmempool"};
    std::string tx_path;
    bool ok{false};

    RestNode()
    {
        SelectChainParams(ChainKind::REGTEST);
        if (InWarmup()) EndWarmup();
        fs::remove_all(dir);
        fs::create_directories(dir / "blocks");
        bilingual_str error;
        node.mempool = std::make_unique<CTxMemPool>(kernel::MemPoolOptions{}, error);
        node.chainman = bench::MakeScratchManager(*params, dir, notifications, interrupt);
        Chainstate& chainstate{node.chainman->InitializeChainstate(node.mempool.get())};
        {
            MutexLockScope lock{cs_main};
            chainstate.InitCoinsDB(1 << 20, /*in_memory=*/true, /*should_wipe=*/false);
            chainstate.InitCoinsCache(64 << 20);
        }
        // The genesis block gives the chain state a tip. On failure the constructor returns with
        // ok still false, so the destructor leaves the server alone.
        if (!node.chainman->ProcessNewBlock(std::make_shared<CBlock>(params->GenesisBlock()), true, true, nullptr)) return;
        Fill(chainstate);

        port = FreeLoopbackPort();
        // Has to be set before InitHTTPServer, which takes its port from this option.
        g_option_store.OverrideOption("-rpcport", std::to_string(port));
        if (!InitHTTPServer(http_interrupt)) return;
        // The REST handlers are registered before the server starts to take requests, so no client
        // can meet a server without them.
        StartREST(std::any{&node});
        StartHTTPServer();
        ok = true;
    }

    ~RestNode()
    {
        if (ok) {
            // Both parts are told to stop before either is waited for.
            InterruptHTTPServer();
            InterruptREST();
            StopREST();
            StopHTTPServer();
        }
        // The chain state was given a plain pointer to the pool, so the chain manager goes first.
        // The directory is removed last, when nothing uses it any more.
        node.chainman.reset();
        node.mempool.reset();
        fs::remove_all(dir);
    }

    void Fill(Chainstate& chainstate)
    {
        // cs_main is taken before the pool's own lock, and both are held until the change set has
        // been committed.
        MutexLockScope main_lock{cs_main};
        CCoinsViewCache& coins{chainstate.CoinsTip()};
        MutexLockScope lock{node.mempool->cs};
        auto changeset{node.mempool->OpenChangeSet()};
        for (uint32_t i = 0; i < POOL_TRANSACTIONS; ++i) {
            CMutableTransaction tx;
            tx.version = 2;
            uint256 id;
            // Two bytes of the index are enough to tell 10,000 ids apart.
            id.data()[0] = static_cast<uint8_t>(i);
            id.data()[1] = static_cast<uint8_t>(i >> 8);
            id.data()[31] = 0xdd;
            tx.vin.emplace_back(COutPoint{Txid::FromUint256(id), 0});
            // Every transaction's input gets its coin here, so the cache ends up with 10,000 of
            // them, of which the query names the first 15.
            coins.AddCoin(tx.vin[0].prevout, Coin{CTxOut{20'000, CScript() << OP_TRUE}, 1, false}, false);
            // The query mixes coins the pool spends with ones it leaves.
            if (i < UTXO_QUERY) utxo_path += "/" + id.ToHexString() + "-0";
            tx.vout.emplace_back(10'000, CScript{} << OP_0 << std::vector<uint8_t>(20, 7));
            const auto ref{MakeTransactionRef(std::move(tx))};
            // Index 5,000 lies beyond the queried range, so this transaction is sure to be staged
            // below.
            if (i == POOL_TRANSACTIONS / 2) tx_path = "/rest/tx/" + ref->GetHash().ToHexString() + ".bin";
            // Among the first 15, the even indexes 0 to 14 are staged and the seven odd ones are
            // left out. The query thus meets eight spent and seven unspent coins, and the pool
            // holds 9,993 entries.
            if (i % 2 == 0 || i >= UTXO_QUERY) {
                // 7919 shares no factor with 10,000, so the fees from 1,000 to 10,999 are all
                // different and come in scattered order.
                changeset->StageEntry(ref, 1'000 + static_cast<CAmount>((i * 7919) % 10'000), 1, 1, 0, false, 0,
                                      LockPoints{});
            }
        }
        utxo_path += ".json";
        changeset->Commit();
    }
};

// HTTP/1.1 keeps the connection open unless told otherwise, so one client can send this request
// again and again. The empty line ends the headers.
std::string Get(const std::string& path) { return "GET " + path + " HTTP/1.1\r\nHost: localhost\r\n\r\n"; }

// Takes a pointer to a member rather than a string, because the paths are known only after the
// node has been built.
void RestLoad(benchmark::State& state, std::string RestNode::*path)
{
    RestNode rest;
    if (!rest.ok) {
        state.SkipWithError("the REST server did not start");
        return;
    }
    bench::DriveClients(state, rest.port, Get(rest.*path));
}

// Fifteen outpoints, checked against the pool, as JSON.
void RestGetUtxos15(benchmark::State& state) { RestLoad(state, &RestNode::utxo_path); }
// A pool transaction by id, binary.
void RestTxFromPool(benchmark::State& state) { RestLoad(state, &RestNode::tx_path); }

// The pool's 10,000 txids as JSON.
void RestMempoolContents10k(benchmark::State& state)
{
    RestNode rest;
    if (!rest.ok) {
        state.SkipWithError("the REST server did not start");
        return;
    }
    bench::DriveClients(state, rest.port, Get("/rest/mempool/contents.json?verbose=false"));
}

} // namespace

// The server works on threads of its own, whose effort the CPU time of the benchmark thread would
// miss, so wall time is used.
BENCHMARK(RestGetUtxos15)->Arg(1)->Arg(16)->UseRealTime();
BENCHMARK(RestTxFromPool)->Arg(1)->Arg(16)->UseRealTime();
BENCHMARK(RestMempoolContents10k)->Arg(1)->Arg(16)->UseRealTime();
