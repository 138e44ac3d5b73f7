// Setting up and encrypting a wallet: the eight default key managers with a
// look-ahead of 1,000 on a real file beside the same 8,000 public keys
// derived with BIP32 alone; one unlock at the calibrated count beside one
// bare derivation at that count; encrypting a wallet of eight managers
// beside the wrapping of its master key (the three derivations) alone.

#include <bench/key_context.h>
#include <chainparams.h>
#include <chainparamsbase.h>
#include <key.h>
#include <random/random.h>
#include <test/util/wallet_test_util.h>
#include <wallet/sqlite.h>
#include <wallet/wallet.h>

#include <benchmark/benchmark.h>

#include <memory>
#include <string>

#include <unistd.h>

namespace {

using wallet::CWallet;

// Measures creating, encrypting and unlocking a wallet, each beside the bare cryptography it rests
// on. BenchWalletFile supplies a real wallet file that lives as long as the object, and the set-up
// and encryption benchmarks build a new one for each pass with the timer paused. The unlock
// benchmark encrypts one wallet and then unlocks it repeatedly. The look-ahead set here applies to
// those wallets and also to the bare BIP32 loop, so both sides derive the same number of keys.
constexpr int64_t LOOKAHEAD{1000};

SecureText Passphrase() { return SecureText{"correct horse battery staple"}; }

//! A new wallet file under the temporary directory, removed with the object.
class BenchWalletFile
{
public:
    // The directory is cleared before the database is created in it, so leftovers cannot be
    // reopened. The look-ahead is set before a caller adds key managers, so it is already in force
    // when they are made.
    BenchWalletFile(const std::string& name, uint64_t flags)
        : m_dir{fs::temp_directory_path() / ("quendal_bench_" + name + "_" + std::to_string(getpid()))}
    {
        bench::EnsureKeyContext();
        SelectChainParams(ChainKind::REGTEST);
        fs::remove_all(m_dir);
        wallet::DatabaseOptions options;
        options.skip_disk_sync = true;
        wallet = std::make_unique<CWallet>(nullptr, name,
                                           std::make_unique<wallet::SQLiteDatabase>(m_dir, m_dir / "wallet.dat", options));
        wallet->m_lookahead_size = LOOKAHEAD;
        wallet->InitWalletFlags(flags);
    }
    ~BenchWalletFile()
    {
        // The wallet owns the database, so it is released before its directory is deleted.
        wallet.reset();
        fs::remove_all(m_dir);
    }

    std::unique_ptr<CWallet> wallet;

private:
    fs::path m_dir;
};

void WalletSetupDefaultDescriptors(benchmark::State& state)
{
    int n{0};
    for (auto _ : state) {
        state.PauseTiming();
        // The counter gives each pass its own name and directory, and the file is created while
        // the timer is paused.
        auto file{std::make_unique<BenchWalletFile>("setup" + std::to_string(n++),
                                                    wallet::WALLET_FLAG_DESCRIPTORS | wallet::WALLET_FLAG_BLANK)};
        state.ResumeTiming();
        file->wallet->SetupDescriptorScriptPubKeyMans();
        state.PauseTiming();
        // Four output types with a receiving and a change chain each make eight managers; at 1,000
        // keys each that is the 8,000 of the bare loop.
        if (file->wallet->m_spk_managers.size() != 8) state.SkipWithError("not eight managers");
        file.reset();
        state.ResumeTiming();
    }
}
// Iterations(3) fixes the number of passes, where the library would otherwise keep raising it
// until enough time had been measured.
BENCHMARK(WalletSetupDefaultDescriptors)->Unit(benchmark::kMillisecond)->Iterations(3);

//! The default set's 8,000 public keys: eight hardened account keys, then
//! 1,000 public children of each chain key.
void Bip32DeriveDefaultPublicKeys(benchmark::State& state)
{
    bench::EnsureKeyContext();
    const CExtPrivKey master{test::MasterKey(1)};
    for (auto _ : state) {
        for (uint32_t purpose : {44U, 49U, 84U, 86U}) {
            CExtPrivKey account{master};
            // The top bit marks a hardened step, so purpose 84 walks 84h, 1h, 0h. Hardened
            // children need the private key, which is why these steps work on CExtPrivKey.
            for (uint32_t step : {purpose | 0x80000000U, 0x80000001U, 0x80000000U}) {
                CExtPrivKey child;
                account.DeriveChild(child, step);
                account = child;
            }
            for (uint32_t chain : {0U, 1U}) {
                CExtPrivKey chain_key;
                account.DeriveChild(chain_key, chain);
                // From here the steps are unhardened and need just the public key. In total the
                // pass does 4 x 3 + 4 x 2 = 20 private derivations and 4 x 2 x 1,000 = 8,000
                // public ones.
                const CExtPubKey chain_pub{chain_key.ToPublic()};
                for (uint32_t i = 0; i < LOOKAHEAD; ++i) {
                    CExtPubKey out;
                    chain_pub.DeriveChild(out, i);
                    benchmark::DoNotOptimize(out);
                }
            }
        }
    }
}
BENCHMARK(Bip32DeriveDefaultPublicKeys)->Unit(benchmark::kMillisecond);

void WalletUnlock(benchmark::State& state)
{
    BenchWalletFile file{"unlock", wallet::WALLET_FLAG_DESCRIPTORS};
    test::AddDefaultKeyManagers(*file.wallet, test::MasterKey(2));
    if (!file.wallet->EncryptWallet(Passphrase())) state.SkipWithError("not encrypted");
    for (auto _ : state) {
        if (!file.wallet->UnlockWallet(Passphrase())) state.SkipWithError("not unlocked");
        state.PauseTiming();
        // Locks again off the clock, so that the next pass starts from a locked wallet and has to
        // do the whole unlock.
        file.wallet->LockWallet();
        state.ResumeTiming();
    }
    state.counters["iterations_of_record"] = file.wallet->m_master_keys.begin()->second.nDeriveIterations;
}
BENCHMARK(WalletUnlock)->Unit(benchmark::kMillisecond)->Iterations(10);

//! One derivation at the count a calibration on this machine gives.
void DeriveFromPassphraseAtCalibratedCount(benchmark::State& state)
{
    wallet::SecureKeyBytes master_key(wallet::CRYPTER_KEY_SIZE);
    StrongRandomBytes(master_key);
    wallet::CMasterKey record;
    // Called for the record it fills in: its salt, count and method feed the timed derivation
    // below. The counter of the same name in WalletUnlock lets the two counts be compared, since
    // each comes from its own calibration.
    wallet::WrapMasterKey(Passphrase(), master_key, record);
    for (auto _ : state) {
        wallet::CKeyCrypter crypter;
        benchmark::DoNotOptimize(
            crypter.DeriveFromPassphrase(Passphrase(), record.salt, record.nDeriveIterations, record.derivation_method));
    }
    state.counters["iterations_of_record"] = record.nDeriveIterations;
}
BENCHMARK(DeriveFromPassphraseAtCalibratedCount)->Unit(benchmark::kMillisecond)->Iterations(10);

void WalletEncrypt(benchmark::State& state)
{
    int n{0};
    for (auto _ : state) {
        state.PauseTiming();
        // Encryption changes the wallet for good, so each pass needs a new, unencrypted one with
        // its managers already in place.
        auto file{std::make_unique<BenchWalletFile>("encrypt" + std::to_string(n++), wallet::WALLET_FLAG_DESCRIPTORS)};
        test::AddDefaultKeyManagers(*file->wallet, test::MasterKey(3));
        state.ResumeTiming();
        const bool encrypted{file->wallet->EncryptWallet(Passphrase())};
        state.PauseTiming();
        if (!encrypted) state.SkipWithError("not encrypted");
        file.reset();
        state.ResumeTiming();
    }
}
BENCHMARK(WalletEncrypt)->Unit(benchmark::kMillisecond)->Iterations(3);

//! The calibration and wrapping alone: its three derivations.
void WrapMasterKeyThreeDerivations(benchmark::State& state)
{
    wallet::SecureKeyBytes master_key(wallet::CRYPTER_KEY_SIZE);
    StrongRandomBytes(master_key);
    for (auto _ : state) {
        // A new record per pass, so that no pass starts from the values the one before it stored.
        wallet::CMasterKey record;
        benchmark::DoNotOptimize(wallet::WrapMasterKey(Passphrase(), master_key, record));
    }
}
BENCHMARK(WrapMasterKeyThreeDerivations)->Unit(benchmark::kMillisecond)->Iterations(5);

} // namespace
