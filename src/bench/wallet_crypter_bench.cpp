// Key encryption: one passphrase derivation beside the same number of bare
// SHA-512 runs, and unlocking one key beside its two parts (a 48-byte padded
// decryption, in crypto_cipher.cpp, and CKey::VerifyPubKey, in key_bench.cpp).

#include <bench/key_context.h>
#include <crypto/sha512.h>
#include <hash.h>
#include <key.h>
#include <pubkey.h>
#include <random/random.h>
#include <wallet/crypter.h>

#include <benchmark/benchmark.h>

#include <vector>

namespace {

using wallet::CKeyCrypter;
using wallet::SecureKeyBytes;

// Times wallet key encryption against the primitives beneath it. The passphrase derivation and the
// bare SHA-512 loop both run MASTER_KEY_MIN_ITERATIONS rounds, so their times compare directly.
// The third benchmark encrypts a fresh key once, before its timed loop, and then decrypts and
// checks that same ciphertext on each pass.
void WalletCrypterDerive(benchmark::State& state)
{
    const SecureText passphrase{"correct horse battery staple"};
    const std::vector<unsigned char> salt(wallet::CRYPTER_SALT_SIZE, 7);
    for (auto _ : state) {
        CKeyCrypter crypter;
        benchmark::DoNotOptimize(crypter.DeriveFromPassphrase(passphrase, salt, wallet::MASTER_KEY_MIN_ITERATIONS, 0));
    }
}
BENCHMARK(WalletCrypterDerive)->Unit(benchmark::kMillisecond);

void SHA512Of64BytesRepeated(benchmark::State& state)
{
    unsigned char digest[CSHA512::OUTPUT_SIZE]{};
    CSHA512 hasher;
    for (auto _ : state) {
        for (unsigned i = 0; i < wallet::MASTER_KEY_MIN_ITERATIONS; ++i) {
            // Each round hashes the previous round's digest, so the rounds form a chain and none
            // can be dropped or reordered. Append takes in the old digest before Finalize
            // overwrites it.
            hasher.Reset().Append(digest, sizeof(digest)).Finalize(digest);
        }
        benchmark::DoNotOptimize(digest);
    }
}
BENCHMARK(SHA512Of64BytesRepeated)->Unit(benchmark::kMillisecond);

void WalletDecryptAndVerifyKey(benchmark::State& state)
{
    bench::EnsureKeyContext();
    CKey key;
    key.GenerateNew(true);
    const CPubKey pubkey{key.DerivePubKey()};
    SecureKeyBytes master_key(wallet::CRYPTER_KEY_SIZE);
    RandomBytes(master_key);
    // DecryptAndVerifyKey is handed the public key but no IV, so the ciphertext has to be made
    // with an IV that follows from that key: the hash of its bytes.
    HashWriter iv;
    iv.write(std::as_bytes(pubkey.AsBytes()));
    std::vector<unsigned char> crypted;
    wallet::EncryptWithMasterKey(master_key, SecureKeyBytes(key.begin(), key.end()), iv.GetHash(), crypted);
    for (auto _ : state) {
        CKey out;
        benchmark::DoNotOptimize(wallet::DecryptAndVerifyKey(master_key, crypted, pubkey, out));
    }
}
BENCHMARK(WalletDecryptAndVerifyKey);

} // namespace
