// The sending commands as the RPC server runs them: a JSON-RPC request text
// parsed, dispatched through a command table holding the node's blockchain
// commands and the wallet's, and the result serialized, over a wallet in a
// real SQLite file. sendtoaddress on wallets of 1,000 and 10,000 outputs
// (each call commits, so the run is a fixed 50 sends),
// fundrawtransaction and walletcreatefundedpsbt, and sendall over 5,000
// outputs (refused as too large once sized: 5,000 inputs cannot fit the
// standard weight) and over 1,400 (about the most one standard transaction
// spends, signed and handed back). Anchor: getblockcount through the same
// path, the floor of any command.

#include <bench/chainstate_setup.h>
#include <bench/key_context.h>
#include <chainparams.h>
#include <core_io.h>
#include <interfaces/chain.h>
#include <kernel/notifications_interface.h>
#include <key_io.h>
#include <node/context.h>
#include <rpc/blockchain.h>
#include <rpc/request.h>
#include <rpc/server.h>
#include <test/util/wallet_test_util.h>
#include <univalue/univalue.h>
#include <util/signalinterrupt.h>
#include <wallet/context.h>
#include <wallet/registry.h>
#include <wallet/rpc/wallet.h>
#include <wallet/sqlite.h>
#include <wallet/wallet.h>

#include <benchmark/benchmark.h>

#include <list>
#include <memory>
#include <string>

#include <unistd.h>

using namespace wallet;

namespace {

class SpendRpcBench
{
public:
    explicit SpendRpcBench(int outputs)
        : m_dir{fs::temp_directory_path() /
                ("quendal_bench_spend_rpc_" + std::to_string(::getpid()) + "_" + std::to_string(outputs))}
    {
        bench::EnsureKeyContext();
        SelectChainParams(ChainKind::REGTEST);
        if (!bench::LoadScratchChain(node, *m_params, m_dir, m_notifications, m_interrupt)) return;
        chain = interfaces::CreateChainInterface(node);
        context.chain = chain.get();
        wallet = std::make_shared<CWallet>(chain.get(), "bench",
                                           std::make_unique<SQLiteDatabase>(m_dir / "w", m_dir / "w" / "wallet.dat",
                                                                            DatabaseOptions{}));
        wallet->InitWalletFlags(WALLET_FLAG_DESCRIPTORS | WALLET_FLAG_BLANK);
        wallet->m_lookahead_size = 30;
        wallet->m_fallback_feerate = FeeRate{5000, 1000};
        test::AddDefaultKeyManagers(*wallet, test::MasterKey(8), {OutputType::BECH32});
        std::vector<CScript> scripts;
        for (int i = 0; i < 100; ++i) {
            scripts.push_back(ScriptForDestination(*wallet->NewReceiveDestination(OutputType::BECH32, "")));
        }
        payee = FormatAddress(*wallet->NewReceiveDestination(OutputType::BECH32, ""));

        // Outputs confirmed in the genesis block, as a long-lived wallet holds them.
        const uint256 genesis{m_params->GenesisBlock().GetHash()};
        CMutableTransaction funding;
        funding.vin.emplace_back(COutPoint{Txid::FromUint256(uint256::ONE), 0});
        for (int i = 0; i < outputs; ++i) {
            funding.vout.emplace_back(100000 + 997 * (i % 1000), scripts[(i * 7) % scripts.size()]);
        }
        const CTransactionRef funding_tx{MakeTransactionRef(std::move(funding))};
        {
            MutexLockScope lock{wallet->cs_wallet};
            wallet->m_last_block_processed_hash = genesis;
            wallet->m_last_block_processed_height = 0;
            if (!wallet->AddToWallet(funding_tx, TxStateConfirmed{genesis, 0, 0})) return;
        }
        if (!RegisterWallet(context, wallet)) return;

        if (InWarmup()) EndWarmup();
        AppendBlockchainRPCCommands(m_table);
        for (const CRPCCommand& row : WalletRpcCommandTable()) {
            // Wallet commands see the wallet context, as the wallet loader registers them.
            m_wrappers.emplace_back(
                row.category, row.name,
                [this, &row](const JSONRPCRequest& request, UniValue& result, bool last_handler) {
                    JSONRPCRequest copy{request};
                    copy.context = &context;
                    return row.handler(copy, result, last_handler);
                },
                row.arg_names, row.identity);
            m_table.appendCommand(row.name, &m_wrappers.back());
        }
        ok = true;
    }
    ~SpendRpcBench()
    {
        if (ok) UnregisterWallet(context, wallet, std::nullopt);
        wallet.reset();
        chain.reset();
        node.chainman.reset();
        fs::remove_all(m_dir);
    }

    //! One request text to its reply text, or nothing when the command raised.
    std::optional<std::string> Call(const std::string& text)
    {
        UniValue body;
        if (!body.parse_json(text)) return std::nullopt;
        JSONRPCRequest request;
        request.URI = "/wallet/bench";
        request.context = &node;
        try {
            request.parse(body);
            return m_table.Dispatch(request).serialize();
        } catch (const UniValue& error) {
            m_last_error = error.find_member("message").get_str();
            return std::nullopt;
        }
    }
    const std::string& LastError() const { return m_last_error; }

private:
    const fs::path m_dir;
    const std::unique_ptr<const CChainParams> m_params{CChainParams::ForRegtest({})};
    kernel::Notifications m_notifications;
    util::SignalInterrupt m_interrupt;
    CRPCTable m_table;
    std::list<CRPCCommand> m_wrappers;
    std::string m_last_error;

public:
    node::NodeContext node;
    std::unique_ptr<interfaces::Chain> chain;
    WalletContext context;
    std::shared_ptr<CWallet> wallet;
    std::string payee;
    bool ok{false};
};

std::string Request(const std::string& method, const std::string& params)
{
    return R"({"jsonrpc":"1.0","id":1,"method":")" + method + R"(","params":)" + params + "}";
}

void RunCalls(benchmark::State& state, SpendRpcBench& b, const std::string& request)
{
    for (auto _ : state) {
        const std::optional<std::string> reply{b.Call(request)};
        if (!reply) return state.SkipWithError(b.LastError().c_str());
        benchmark::DoNotOptimize(reply->size());
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}

void GetBlockCountRoundTrip(benchmark::State& state)
{
    SpendRpcBench b{1};
    if (!b.ok) return state.SkipWithError("no wallet");
    RunCalls(state, b, Request("getblockcount", "[]"));
}

void SendToAddressRoundTrip(benchmark::State& state)
{
    SpendRpcBench b{static_cast<int>(state.range(0))};
    if (!b.ok) return state.SkipWithError("no wallet");
    RunCalls(state, b, Request("sendtoaddress", "[\"" + b.payee + "\",0.0005]"));
}

void FundRawTransactionLatency(benchmark::State& state)
{
    SpendRpcBench b{1000};
    if (!b.ok) return state.SkipWithError("no wallet");
    // A transaction of no inputs paying the payee what sendtoaddress pays, as createrawtransaction writes it.
    CMutableTransaction raw;
    raw.version = 2;
    raw.vout.emplace_back(50'000, ScriptForDestination(ParseAddress(b.payee)));
    RunCalls(state, b, Request("fundrawtransaction", "[\"" + TransactionToHex(CTransaction{raw}) + "\"]"));
}

void WalletCreateFundedPsbtLatency(benchmark::State& state)
{
    SpendRpcBench b{1000};
    if (!b.ok) return state.SkipWithError("no wallet");
    RunCalls(state, b, Request("walletcreatefundedpsbt", "[[],[{\"" + b.payee + "\":0.0005}]]"));
}

void SendAllUtxos(benchmark::State& state)
{
    SpendRpcBench b{static_cast<int>(state.range(0))};
    if (!b.ok) return state.SkipWithError("no wallet");
    const std::string request{Request("sendall", "[[\"" + b.payee + "\"],null,\"unset\",null,{\"add_to_wallet\":false}]")};
    const bool fits{state.range(0) <= 1400};
    for (auto _ : state) {
        const std::optional<std::string> reply{b.Call(request)};
        // Too many inputs for one transaction: the refusal comes once everything is sized.
        if (fits ? !reply : (reply || b.LastError() != "Transaction too large.")) {
            return state.SkipWithError(reply ? "accepted" : b.LastError().c_str());
        }
        benchmark::DoNotOptimize(reply);
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}

} // namespace

BENCHMARK(GetBlockCountRoundTrip)->Unit(benchmark::kMicrosecond);
BENCHMARK(SendToAddressRoundTrip)->Arg(1000)->Arg(10000)->Iterations(50)->Unit(benchmark::kMillisecond);
BENCHMARK(FundRawTransactionLatency)->Unit(benchmark::kMillisecond);
BENCHMARK(WalletCreateFundedPsbtLatency)->Unit(benchmark::kMillisecond);
BENCHMARK(SendAllUtxos)->Arg(1400)->Arg(5000)->Unit(benchmark::kMillisecond);
