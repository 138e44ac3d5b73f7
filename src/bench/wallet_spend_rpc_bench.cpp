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
//
// sendtoaddress over 10,000 outputs each on a script of its own, alternated
// in one run with the same send by hand: listunspent of every coin as JSON,
// a coin picked from it, createrawtransaction, signrawtransactionwithkey
// with that coin's key, sendrawtransaction. The scratch node has no memory
// pool, so neither side's transaction enters one.

#include <bench/chainstate_setup.h>
#include <bench/key_context.h>
#include <chainparams.h>
#include <core_io.h>
#include <rpc/parsers.h>
#include <util/strencodings.h>
#include <interfaces/chain.h>
#include <kernel/notifications_interface.h>
#include <key_io.h>
#include <node/context.h>
#include <rpc/blockchain.h>
#include <rpc/mempool.h>
#include <rpc/rawtransaction.h>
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

#include <algorithm>
#include <chrono>
#include <list>
#include <unordered_map>
#include <memory>
#include <string>
#include <vector>

#include <unistd.h>

using namespace wallet;

namespace {

class SpendRpcBench
{
public:
    //! With distinct_scripts every output pays a script of its own, found
    //! by the receive manager's look-ahead and held in memory only (storing
    //! them one by one would take minutes).
    explicit SpendRpcBench(int outputs, bool distinct_scripts = false)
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
        const uint256 genesis{m_params->GenesisBlock().GetHash()};
        CMutableTransaction funding;
        funding.vin.emplace_back(COutPoint{Txid::FromUint256(uint256::ONE), 0});
        if (distinct_scripts) {
            {
                MutexLockScope lock{wallet->cs_wallet};
                WalletBatch batch{wallet->Database()};
                for (bool internal : {false, true}) {
                    auto spkm{std::make_unique<DescriptorScriptPubKeyMan>(*wallet, internal ? 30 : outputs + 30)};
                    spkm->SetupDescriptorGeneration(batch, test::MasterKey(8), OutputType::BECH32, internal);
                    const uint256 id{spkm->ManagerId()};
                    wallet->StoreScriptPubKeyMan(id, std::move(spkm));
                    wallet->AddActiveScriptPubKeyManWithDb(batch, id, OutputType::BECH32, internal);
                }
            }
            payee = FormatAddress(*wallet->NewReceiveDestination(OutputType::BECH32, ""));
            change = FormatAddress(*wallet->NewReceiveDestination(OutputType::BECH32, ""));
            const auto* receive{static_cast<const DescriptorScriptPubKeyMan*>(
                wallet->ActiveScriptPubKeyManFor(OutputType::BECH32, false))};
            std::vector<CScript> scripts;
            for (const CScript& script : receive->ScriptPubKeysFrom(2)) scripts.push_back(script);
            std::sort(scripts.begin(), scripts.end(), [](const CScript& x, const CScript& y) {
                return std::lexicographical_compare(x.begin(), x.end(), y.begin(), y.end());
            });
            if (scripts.size() < static_cast<size_t>(outputs)) return;
            for (int i = 0; i < outputs; ++i) funding.vout.emplace_back(100000 + 997 * (i % 1000), scripts[i]);
            const CTransactionRef funding_tx{MakeTransactionRef(std::move(funding))};
            MutexLockScope lock{wallet->cs_wallet};
            wallet->m_last_block_processed_hash = genesis;
            wallet->m_last_block_processed_height = 0;
            auto& wtx{wallet->mapWallet
                          .emplace(std::piecewise_construct, std::forward_as_tuple(funding_tx->GetHash()),
                                   std::forward_as_tuple(funding_tx, TxStateConfirmed{genesis, 0, 0}))
                          .first->second};
            wallet->RefreshOwnOutputs(wtx);
        } else {
            test::AddDefaultKeyManagers(*wallet, test::MasterKey(8), {OutputType::BECH32});
            std::vector<CScript> scripts;
            for (int i = 0; i < 100; ++i) {
                scripts.push_back(ScriptForDestination(*wallet->NewReceiveDestination(OutputType::BECH32, "")));
            }
            payee = FormatAddress(*wallet->NewReceiveDestination(OutputType::BECH32, ""));

            // Outputs confirmed in the genesis block, as a long-lived wallet holds them.
            for (int i = 0; i < outputs; ++i) {
                funding.vout.emplace_back(100000 + 997 * (i % 1000), scripts[(i * 7) % scripts.size()]);
            }
            const CTransactionRef funding_tx{MakeTransactionRef(std::move(funding))};
            MutexLockScope lock{wallet->cs_wallet};
            wallet->m_last_block_processed_hash = genesis;
            wallet->m_last_block_processed_height = 0;
            if (!wallet->AddToWallet(funding_tx, TxStateConfirmed{genesis, 0, 0})) return;
        }
        if (!RegisterWallet(context, wallet)) return;

        if (InWarmup()) EndWarmup();
        AppendBlockchainRPCCommands(m_table);
        AppendRawTransactionCommands(m_table);
        AppendMempoolRPCCommands(m_table);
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

    //! The private key of a receive script, as its owner holds it.
    std::string KeyFor(const CScript& script)
    {
        auto it{m_keys.find(script)};
        if (it != m_keys.end()) return it->second;
        std::string wif;
        for (ScriptPubKeyMan* spkm : wallet->ScriptPubKeyMansForScript(script)) {
            const auto* desc{dynamic_cast<const DescriptorScriptPubKeyMan*>(spkm)};
            if (!desc) continue;
            const auto provider{desc->SigningProviderForScript(script, true)};
            if (provider && !provider->keys.empty()) wif = FormatWifKey(provider->keys.begin()->second);
        }
        return m_keys.emplace(script, wif).first->second;
    }

private:
    const fs::path m_dir;
    const std::unique_ptr<const CChainParams> m_params{CChainParams::ForRegtest({})};
    kernel::Notifications m_notifications;
    util::SignalInterrupt m_interrupt;
    CRPCTable m_table;
    std::list<CRPCCommand> m_wrappers;
    std::string m_last_error;
    std::unordered_map<CScript, std::string, SaltedScriptHasher> m_keys;

public:
    node::NodeContext node;
    std::unique_ptr<interfaces::Chain> chain;
    WalletContext context;
    std::shared_ptr<CWallet> wallet;
    std::string payee;
    std::string change;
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

double Median(std::vector<double> values)
{
    std::sort(values.begin(), values.end());
    return values.empty() ? 0.0 : values[values.size() / 2];
}

// The send by hand; false (with the error) when a step failed.
bool SendByHand(SpendRpcBench& b, std::string& error)
{
    const std::optional<std::string> listed{b.Call(Request("listunspent", "[]"))};
    UniValue reply;
    if (!listed || !reply.parse_json(*listed)) return error = "listunspent: " + b.LastError(), false;
    const UniValue& coins{reply};
    const CAmount amount{50'000}, fee{1'000};
    const UniValue* chosen{nullptr};
    for (const UniValue& coin : coins.as_array().element_values()) {
        if (ParseAmountValue(coin.find_member("amount"), 8) >= amount + fee) {
            chosen = &coin;
            break;
        }
    }
    if (!chosen) return error = "no coin", false;
    const std::string txid{chosen->find_member("txid").get_str()};
    const std::string vout{std::to_string(chosen->find_member("vout").AsInteger<int>())};
    const std::string script_hex{chosen->find_member("scriptPubKey").get_str()};
    const CAmount value{ParseAmountValue(chosen->find_member("amount"), 8)};
    const std::vector<uint8_t> script_bytes{TryParseHexBytes(script_hex).value_or(std::vector<uint8_t>{})};
    const std::string wif{b.KeyFor(CScript(script_bytes.begin(), script_bytes.end()))};

    const std::string input{R"([{"txid":")" + txid + R"(","vout":)" + vout + "}]"};
    const std::optional<std::string> created{b.Call(Request(
        "createrawtransaction", "[" + input + R"(,{")" + b.payee + R"(":)" + AmountToJSON(amount).serialize() + R"(,")" + b.change +
                                    R"(":)" + AmountToJSON(value - amount - fee).serialize() + "}]"))};
    if (!created || !reply.parse_json(*created)) return error = "createrawtransaction: " + b.LastError(), false;
    const std::string unsigned_hex{reply.get_str()};
    const std::optional<std::string> signed_reply{b.Call(Request(
        "signrawtransactionwithkey", R"([")" + unsigned_hex + R"(",[")" + wif + R"("],[{"txid":")" + txid +
                                         R"(","vout":)" + vout + R"(,"scriptPubKey":")" + script_hex +
                                         R"(","amount":)" + AmountToJSON(value).serialize() + "}]]"))};
    if (!signed_reply || !reply.parse_json(*signed_reply)) return error = "sign: " + b.LastError(), false;
    const UniValue& signed_tx{reply};
    if (!signed_tx.find_member("complete").as_bool()) return error = "sign: incomplete", false;
    // The scratch node has no pool: the submission is refused once decoded.
    b.Call(Request("sendrawtransaction", R"([")" + signed_tx.find_member("hex").get_str() + R"("])"));
    return true;
}

// One wallet per process; each round sends once each way, sendtoaddress first.
void SendToAddressVsByHand(benchmark::State& state)
{
    static SpendRpcBench b{10000, /*distinct_scripts=*/true};
    if (!b.ok) return state.SkipWithError("no wallet");
    const std::string send{Request("sendtoaddress", "[\"" + b.payee + "\",0.0005]")};
    std::vector<double> wallet_ms, by_hand_ms;
    std::string error;
    for (auto _ : state) {
        const auto start{std::chrono::steady_clock::now()};
        const std::optional<std::string> reply{b.Call(send)};
        const auto middle{std::chrono::steady_clock::now()};
        if (!reply) return state.SkipWithError(b.LastError().c_str());
        if (!SendByHand(b, error)) return state.SkipWithError(error.c_str());
        const auto end{std::chrono::steady_clock::now()};
        wallet_ms.push_back(std::chrono::duration<double, std::milli>(middle - start).count());
        by_hand_ms.push_back(std::chrono::duration<double, std::milli>(end - middle).count());
    }
    state.counters["sendtoaddress_ms"] = Median(wallet_ms);
    state.counters["by_hand_ms"] = Median(by_hand_ms);
    state.counters["ratio"] = Median(by_hand_ms) / Median(wallet_ms);
}

} // namespace

BENCHMARK(GetBlockCountRoundTrip)->Unit(benchmark::kMicrosecond);
BENCHMARK(SendToAddressRoundTrip)->Arg(1000)->Arg(10000)->Iterations(50)->Unit(benchmark::kMillisecond);
BENCHMARK(FundRawTransactionLatency)->Unit(benchmark::kMillisecond);
BENCHMARK(WalletCreateFundedPsbtLatency)->Unit(benchmark::kMillisecond);
BENCHMARK(SendAllUtxos)->Arg(1400)->Arg(5000)->Unit(benchmark::kMillisecond);
BENCHMARK(SendToAddressVsByHand)->Iterations(21)->Unit(benchmark::kMillisecond);
