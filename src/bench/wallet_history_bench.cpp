// The wallet's history over RPC: listtransactions over a wallet of 10,000
// confirmed transactions in a real SQLite file, a page of 10 at the newest
// end and the whole history, beside building the same entries' JSON from
// values prepared beforehand (anchor: HistoryEntriesFromPreparedValues).

#include <bench/chainstate_setup.h>
#include <bench/key_context.h>
#include <chainparams.h>
#include <consensus/validation.h>
#include <core_io.h>
#include <interfaces/chain.h>
#include <kernel/caches.h>
#include <kernel/notifications_interface.h>
#include <key_io.h>
#include <node/chainstate.h>
#include <node/context.h>
#include <rpc/request.h>
#include <rpc/util.h>
#include <test/util/wallet_test_util.h>
#include <univalue/univalue.h>
#include <util/signalinterrupt.h>
#include <validation.h>
#include <wallet/context.h>
#include <wallet/registry.h>
#include <wallet/rpc/wallet.h>
#include <wallet/sqlite.h>
#include <wallet/wallet.h>

#include <benchmark/benchmark.h>

#include <memory>
#include <string>
#include <vector>

#include <unistd.h>

using namespace wallet;

namespace {

// Measures listing wallet history through the listtransactions handler, beside building the same
// kind of JSON from ready values. HistoryBench sets up the chain, the wallet and its transactions
// in its constructor, and ok tells whether all of that succeeded; both benchmarks check it before
// doing anything else. List sends one request through the handler. The anchor copies what it needs
// out of the wallet under the lock, then builds the entries without touching the wallet again.
// Both are registered for a page of 10 and for the full history.
constexpr int HISTORY{10000};

/** A node at genesis and a registered wallet of HISTORY transactions, each
 *  paying one owned output, confirmed in the genesis block. */
class HistoryBench
{
public:
    HistoryBench() : m_dir{fs::temp_directory_path() / ("quendal_bench_history_" + std::to_string(::getpid()))}
    {
        bench::EnsureKeyContext();
        SelectChainParams(ChainKind::REGTEST);
        // A failure here, or in AddToWallet below, leaves the constructor early with ok still
        // false. The object can still be destroyed normally.
        if (!bench::LoadScratchChain(node, *m_params, m_dir, m_notifications, m_interrupt)) return;
        chain = interfaces::CreateChainInterface(node);
        // The context holds a plain pointer, so chain has to stay alive while requests use the
        // context.
        context.chain = chain.get();
        // The listing reads the records in memory; writing the 10,000 of them
        // without waiting for the disk each time keeps the set-up short.
        DatabaseOptions options;
        options.skip_disk_sync = true;
        wallet = std::make_shared<CWallet>(chain.get(), "history",
                                           std::make_unique<SQLiteDatabase>(m_dir / "w", m_dir / "w" / "wallet.dat", options));
        wallet->InitWalletFlags(WALLET_FLAG_DESCRIPTORS | WALLET_FLAG_BLANK);
        wallet->m_lookahead_size = 30;
        test::AddDefaultKeyManagers(*wallet, test::MasterKey(6), {OutputType::BECH32});
        const uint256 genesis{m_params->GenesisBlock().GetHash()};
        {
            MutexLockScope lock{wallet->cs_wallet};
            // Makes genesis the wallet's tip at height 0. The transactions are confirmed in that
            // same block, so each has one confirmation, the value the anchor writes.
            wallet->m_last_block_processed_hash = genesis;
            wallet->m_last_block_processed_height = 0;
        }
        // One receiving script serves all the transactions, and its label is the "bench" that the
        // anchor puts in its entries.
        const CScript script{ScriptForDestination(*wallet->NewReceiveDestination(OutputType::BECH32, "bench"))};
        for (int i = 0; i < HISTORY; ++i) {
            CMutableTransaction mtx;
            uint256 prev;
            // The low two bytes of i make each spent outpoint, and with it each txid, different: i
            // = 9,999 is 0x270F and gives 0F 27. Two bytes would be enough up to 65,535.
            prev.data()[0] = static_cast<uint8_t>(i);
            prev.data()[1] = static_cast<uint8_t>(i >> 8);
            prev.data()[2] = 0x77;
            mtx.vin.emplace_back(COutPoint{Txid::FromUint256(prev), 0});
            mtx.vout.emplace_back(100000 + i, script);
            // The last member is the position in the block, here simply i.
            if (!wallet->AddToWallet(MakeTransactionRef(std::move(mtx)), TxStateConfirmed{genesis, 0, i})) return;
        }
        // Registering is the last step, so ok is true only for a wallet that is complete and known
        // to the context.
        ok = RegisterWallet(context, wallet);
    }
    ~HistoryBench()
    {
        // Unregisters only what was registered. The wallet goes before the chain interface it
        // points to, that before the node's chainman it was built on, and the directory last, once
        // nothing has files open in it.
        if (ok) UnregisterWallet(context, wallet, std::nullopt);
        wallet.reset();
        chain.reset();
        node.chainman.reset();
        fs::remove_all(m_dir);
    }

    // Calls the handler object directly, so the time covers building the request, running the
    // command and building the result, with no HTTP and no text parsing.
    UniValue List(int count)
    {
        JSONRPCRequest request;
        request.context = &context;
        // The last part of the path names the wallet and must match the name given to CWallet in
        // the constructor.
        request.URI = "/wallet/history";
        request.method = "listtransactions";
        request.params = UniValue{UniValue::VARR};
        request.params.append(UniValue{"*"});
        request.params.append(UniValue{count});
        return m_help.HandleRequest(request);
    }

private:
    const fs::path m_dir;
    const std::unique_ptr<const CChainParams> m_params{CChainParams::ForRegtest({})};
    // These two are passed to LoadScratchChain together with node. Declared before node, they are
    // destroyed after it.
    kernel::Notifications m_notifications;
    util::SignalInterrupt m_interrupt;
    const RPCHelpMan m_help{listtransactions()};

public:
    node::NodeContext node;
    std::unique_ptr<interfaces::Chain> chain;
    WalletContext context;
    std::shared_ptr<CWallet> wallet;
    bool ok{false};
};

void WalletListTransactionsPage(benchmark::State& state)
{
    // Built once per call of the benchmark function and before the timed loop, so the set-up of
    // 10,000 transactions is not counted.
    HistoryBench b;
    if (!b.ok) return state.SkipWithError("no wallet");
    const int count{static_cast<int>(state.range(0))};
    for (auto _ : state) benchmark::DoNotOptimize(b.List(count));
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * count);
}

//! The members of one long-form receive entry, already as text and numbers.
struct PreparedEntry {
    std::string address, txid, wtxid, blockhash, label;
    CAmount amount;
    int64_t time;
};

void HistoryEntriesFromPreparedValues(benchmark::State& state)
{
    HistoryBench b;
    if (!b.ok) return state.SkipWithError("no wallet");
    const int count{static_cast<int>(state.range(0))};
    std::vector<PreparedEntry> prepared;
    {
        // The lock covers reading the wallet's order map and records. What is kept are copies, so
        // the timed loop needs no lock.
        MutexLockScope lock{b.wallet->cs_wallet};
        // Walks back from the newest transaction and stops at count entries, or earlier if the
        // wallet holds fewer.
        for (auto it{b.wallet->m_tx_order.rbegin()}; it != b.wallet->m_tx_order.rend() && std::ssize(prepared) < count; ++it) {
            const CWalletTx& wtx{*it->second};
            AddressDestination dest;
            ScriptToDestination(wtx.tx->vout[0].scriptPubKey, dest);
            prepared.push_back({FormatAddress(dest), wtx.GetHash().ToHexString(), wtx.GetWitnessHash().ToHexString(),
                                wtx.state<TxStateConfirmed>()->confirmed_block_hash.ToHexString(), "bench",
                                wtx.tx->vout[0].nValue, wtx.TxTime()});
        }
    }
    for (auto _ : state) {
        UniValue result{UniValue::VARR};
        for (const PreparedEntry& p : prepared) {
            // Text, amount and time come from the prepared entry, and the rest are constants. The
            // amount is still turned into JSON on each pass, so that conversion is part of the
            // measured cost.
            UniValue entry{UniValue::VOBJ};
            entry.set_member("address", p.address);
            entry.set_member("parent_descs", UniValue{UniValue::VARR});
            entry.set_member("category", "receive");
            entry.set_member("amount", AmountToJSON(p.amount));
            entry.set_member("label", p.label);
            entry.set_member("vout", 0);
            entry.set_member("abandoned", false);
            entry.set_member("confirmations", 1);
            entry.set_member("blockhash", p.blockhash);
            entry.set_member("blockheight", 0);
            entry.set_member("blockindex", 0);
            entry.set_member("blocktime", p.time);
            entry.set_member("txid", p.txid);
            entry.set_member("wtxid", p.wtxid);
            entry.set_member("walletconflicts", UniValue{UniValue::VARR});
            entry.set_member("mempoolconflicts", UniValue{UniValue::VARR});
            entry.set_member("time", p.time);
            entry.set_member("timereceived", p.time);
            entry.set_member("bip125-replaceable", "no");
            result.append(std::move(entry));
        }
        benchmark::DoNotOptimize(result);
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * count);
}

} // namespace

// Each Arg becomes state.range(0), the number of entries asked for and, through SetItemsProcessed,
// the divisor for the cost per entry.
BENCHMARK(WalletListTransactionsPage)->Arg(10)->Arg(HISTORY)->Unit(benchmark::kMicrosecond);
BENCHMARK(HistoryEntriesFromPreparedValues)->Arg(10)->Arg(HISTORY)->Unit(benchmark::kMicrosecond);
