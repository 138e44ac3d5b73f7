// Handing out addresses and importing descriptors: one getnewaddress draw
// (key, top-up and address-book record) over a real SQLite file beside one
// public child derivation plus one bare INSERT of the address-book record's
// sizes, importdescriptors of a 1,000-key range without rescan beside
// expanding the same descriptor at 1,000 positions as the top-up does, and a
// watch-only import of a 15-key multisig range of 400 indexes beside its
// 6,000 public child derivations done one by one.

#include <bench/key_context.h>
#include <chainparams.h>
#include <chainparamsbase.h>
#include <key_io.h>
#include <script/descriptor.h>
#include <test/util/wallet_test_util.h>
#include <univalue/univalue.h>
#include <wallet/rpc/wallet.h>
#include <wallet/sqlite.h>
#include <wallet/wallet.h>

#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include <unistd.h>

namespace {

using wallet::CWallet;

fs::path BenchPath(const std::string& name)
{
    return fs::temp_directory_path() / ("quendal_bench_" + name + "_" + std::to_string(getpid()));
}

//! A descriptor wallet over a real SQLite file; blank, or with the default
//! key managers over a test seed.
class BenchWallet
{
public:
    BenchWallet(const std::string& name, bool blank, uint64_t extra_flags = 0) : m_dir{BenchPath(name)}
    {
        bench::EnsureKeyContext();
        SelectChainParams(ChainKind::REGTEST);
        fs::remove_all(m_dir);
        wallet = std::make_unique<CWallet>(
            nullptr, name, std::make_unique<wallet::SQLiteDatabase>(m_dir, m_dir / "wallet.dat", wallet::DatabaseOptions{}));
        wallet->m_lookahead_size = 1000;
        wallet->InitWalletFlags(wallet::WALLET_FLAG_DESCRIPTORS | wallet::WALLET_FLAG_BLANK | extra_flags);
        if (!blank) test::AddDefaultKeyManagers(*wallet, test::MasterKey(4));
    }
    ~BenchWallet()
    {
        wallet.reset();
        fs::remove_all(m_dir);
    }

    std::unique_ptr<CWallet> wallet;

private:
    fs::path m_dir;
};

void WalletGetNewAddress(benchmark::State& state)
{
    BenchWallet bw{"getnewaddress", /*blank=*/false};
    for (auto _ : state) {
        auto dest{bw.wallet->NewReceiveDestination(OutputType::BECH32, "")};
        if (!dest) {
            state.SkipWithError("no address");
            return;
        }
        benchmark::DoNotOptimize(dest);
    }
}
BENCHMARK(WalletGetNewAddress)->Unit(benchmark::kMicrosecond);

//! The anchor of WalletGetNewAddress: one public child derivation and one
//! INSERT of a record the size of the address-book "name" record.
void Bip32ChildAndSqliteInsert(benchmark::State& state)
{
    bench::EnsureKeyContext();
    SelectChainParams(ChainKind::REGTEST);
    const fs::path dir{BenchPath("child_insert")};
    fs::remove_all(dir);
    auto db{std::make_unique<wallet::SQLiteDatabase>(dir, dir / "wallet.dat", wallet::DatabaseOptions{})};
    CExtPrivKey master;
    master.FromSeed(std::as_bytes(std::span{"quendal bench seed, 32 bytes long"}));
    const CExtPubKey xpub{master.ToPublic()};

    DataStream sample_key, sample_value;
    sample_key << std::string{"name"} << std::string(44, 'q'); // a regtest P2WPKH address is 44 characters
    sample_value << std::string{};
    std::vector<std::byte> key{sample_key.begin(), sample_key.end()};
    const std::vector<std::byte> value{sample_value.begin(), sample_value.end()};
    sqlite3_stmt* stmt{nullptr};
    sqlite3_prepare_v2(db->m_db, "INSERT INTO main VALUES(?, ?)", -1, &stmt, nullptr);
    uint32_t i{0};
    for (auto _ : state) {
        CExtPubKey child;
        if (!xpub.DeriveChild(child, i)) state.SkipWithError("derivation failed");
        // A fresh key each time, as each address is new.
        std::memcpy(key.data() + key.size() - 4, &i, 4);
        sqlite3_bind_blob(stmt, 1, key.data(), static_cast<int>(key.size()), SQLITE_STATIC);
        sqlite3_bind_blob(stmt, 2, value.data(), static_cast<int>(value.size()), SQLITE_STATIC);
        if (sqlite3_step(stmt) != SQLITE_DONE) state.SkipWithError("insert failed");
        sqlite3_reset(stmt);
        benchmark::DoNotOptimize(child);
        ++i;
    }
    sqlite3_finalize(stmt);
    db.reset();
    fs::remove_all(dir);
}
BENCHMARK(Bip32ChildAndSqliteInsert)->Unit(benchmark::kMicrosecond);

//! A ranged wpkh descriptor of the bench seed's first account, with checksum.
std::string RangedDescriptor()
{
    CExtPrivKey master;
    master.FromSeed(std::as_bytes(std::span{"quendal bench import seed, 32 b"}));
    const std::string text{"wpkh(" + FormatExtPrivKey(master) + "/0/*)"};
    return text + "#" + ComputeDescriptorChecksum(text);
}

void WalletImportRange1000(benchmark::State& state)
{
    bench::EnsureKeyContext();
    SelectChainParams(ChainKind::REGTEST);
    UniValue request{UniValue::VOBJ};
    request.set_member("desc", RangedDescriptor());
    UniValue range{UniValue::VARR};
    range.append(0);
    range.append(999);
    request.set_member("range", std::move(range));
    request.set_member("timestamp", "now");
    for (auto _ : state) {
        state.PauseTiming();
        auto bw{std::make_unique<BenchWallet>("import", /*blank=*/true)};
        bw->wallet->m_lookahead_size = 0;
        state.ResumeTiming();
        {
            MutexLockScope lock{bw->wallet->cs_wallet};
            const UniValue result{wallet::ProcessDescriptorImport(*bw->wallet, request, 1)};
            if (!result.find_member("success").as_bool()) state.SkipWithError("import failed");
            bw->wallet->ConnectScriptPubKeyManSignals();
            bw->wallet->RefreshAllOwnOutputs();
        }
        state.PauseTiming();
        bw.reset();
        state.ResumeTiming();
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * 1000);
}
BENCHMARK(WalletImportRange1000)->Unit(benchmark::kMillisecond);

//! The anchor of WalletImportRange1000: the descriptor alone expanded at
//! positions 0 to 999 as the key pool's top-up expands it, the first
//! through its keys into a cache and the others from that cache.
void ImportRangeExpand1000(benchmark::State& state)
{
    bench::EnsureKeyContext();
    SelectChainParams(ChainKind::REGTEST);
    FlatSigningProvider keys;
    std::string error;
    auto parsed{ParseDescriptorString(RangedDescriptor(), keys, error, /*require_checksum=*/true)};
    if (parsed.empty()) {
        state.SkipWithError(error.c_str());
        return;
    }
    for (auto _ : state) {
        DescriptorCache cache;
        std::vector<CScript> scripts;
        FlatSigningProvider out;
        if (!parsed[0]->ExpandAt(0, keys, scripts, out, &cache)) state.SkipWithError("expansion failed");
        for (int pos = 1; pos < 1000; ++pos) {
            scripts.clear();
            if (!parsed[0]->ExpandUsingCache(pos, cache, scripts, out)) state.SkipWithError("expansion failed");
        }
        benchmark::DoNotOptimize(out);
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * 1000);
}
BENCHMARK(ImportRangeExpand1000)->Unit(benchmark::kMillisecond);

constexpr int MANY_KEYS{15};
constexpr int MANY_KEY_INDEXES{400};

//! The extended public keys of the many-key rows: hardened children of a
//! bench seed, each ranged below its child 0.
std::vector<CExtPubKey> ManyKeyAccounts()
{
    CExtPrivKey master;
    master.FromSeed(std::as_bytes(std::span{"quendal bench many keys seed, 32"}));
    std::vector<CExtPubKey> accounts(MANY_KEYS);
    for (int i = 0; i < MANY_KEYS; ++i) {
        CExtPrivKey child;
        master.DeriveChild(child, 0x80000000U | static_cast<uint32_t>(i));
        accounts[i] = child.ToPublic();
    }
    return accounts;
}

void WalletImportManyKeys400(benchmark::State& state)
{
    bench::EnsureKeyContext();
    SelectChainParams(ChainKind::REGTEST);
    std::string text{"wsh(multi(1"};
    for (const CExtPubKey& account : ManyKeyAccounts()) text += "," + FormatExtPubKey(account) + "/0/*";
    text += "))";
    UniValue request{UniValue::VOBJ};
    request.set_member("desc", text + "#" + ComputeDescriptorChecksum(text));
    UniValue range{UniValue::VARR};
    range.append(0);
    range.append(MANY_KEY_INDEXES - 1);
    request.set_member("range", std::move(range));
    request.set_member("timestamp", "now");
    for (auto _ : state) {
        state.PauseTiming();
        auto bw{std::make_unique<BenchWallet>("import_many", /*blank=*/true, wallet::WALLET_FLAG_DISABLE_PRIVATE_KEYS)};
        bw->wallet->m_lookahead_size = 0;
        state.ResumeTiming();
        {
            MutexLockScope lock{bw->wallet->cs_wallet};
            const UniValue result{wallet::ProcessDescriptorImport(*bw->wallet, request, 1)};
            if (!result.find_member("success").as_bool()) state.SkipWithError("import failed");
        }
        state.PauseTiming();
        bw.reset();
        state.ResumeTiming();
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * MANY_KEYS * MANY_KEY_INDEXES);
}
BENCHMARK(WalletImportManyKeys400)->Unit(benchmark::kMillisecond);

//! The anchor of WalletImportManyKeys400: the keys of its 400 indexes
//! derived by hand, each key's parent once and then each child alone.
void ImportManyKeysDerive400(benchmark::State& state)
{
    bench::EnsureKeyContext();
    const std::vector<CExtPubKey> accounts{ManyKeyAccounts()};
    for (auto _ : state) {
        std::vector<CExtPubKey> parents(accounts.size());
        for (size_t k = 0; k < accounts.size(); ++k) {
            if (!accounts[k].DeriveChild(parents[k], 0)) state.SkipWithError("derivation failed");
        }
        for (int pos = 0; pos < MANY_KEY_INDEXES; ++pos) {
            for (const CExtPubKey& parent : parents) {
                CExtPubKey child;
                if (!parent.DeriveChild(child, static_cast<unsigned int>(pos))) state.SkipWithError("derivation failed");
                benchmark::DoNotOptimize(child);
            }
        }
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * MANY_KEYS * MANY_KEY_INDEXES);
}
BENCHMARK(ImportManyKeysDerive400)->Unit(benchmark::kMillisecond);

} // namespace
