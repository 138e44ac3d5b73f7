/*
 * Times private-key work in two layers: signing and verification through CKey, and the bare
 * libsecp256k1 calls for comparison, followed by BIP32 child derivation. Each benchmark prepares
 * its key material before the loop, so the loop holds the operation under test. The key context
 * has to exist before a CKey is used, which is why BenchKey and the BIP32 benchmarks call
 * EnsureKeyContext first. The signing loops change the message after each signature, and the
 * derivation loops advance the child index.
 */
#include <bench/key_context.h>
#include <key.h>

#include <benchmark/benchmark.h>
#include <secp256k1.h>
#include <secp256k1_extrakeys.h>
#include <secp256k1_schnorrsig.h>


namespace {

// Sets up the key context before generating, so callers that get their key here need no setup of
// their own.
CKey BenchKey()
{
    bench::EnsureKeyContext();
    CKey key;
    key.GenerateNew(true);
    return key;
}

// Signing as the wallet does: besides the signature (ground to a low R),
// each call derives the public key and verifies the signature it made.
void EcdsaSignGrindDerivePubkeyVerify(benchmark::State& state)
{
    const CKey key = BenchKey();
    uint256 hash{1};
    std::vector<unsigned char> sig;
    for (auto _ : state) {
        key.SignEcdsa(hash, sig);
        // Gives the next iteration another message. The byte wraps from 255 to 0, so a long run
        // cycles through 256 messages.
        hash.data()[0]++;
        benchmark::DoNotOptimize(sig.data());
    }
}
BENCHMARK(EcdsaSignGrindDerivePubkeyVerify);

// Besides the signature, each call derives the key pair and verifies.
void Bip340SignDeriveKeypairVerify(benchmark::State& state)
{
    const CKey key = BenchKey();
    uint256 hash{1};
    const uint256 aux;
    // Sized in advance to the 64 bytes of a BIP340 signature.
    std::vector<unsigned char> sig(64);
    for (auto _ : state) {
        key.SignBip340(hash, sig, nullptr, aux);
        hash.data()[0]++;
        benchmark::DoNotOptimize(sig.data());
    }
}
BENCHMARK(Bip340SignDeriveKeypairVerify);

// The proof a wallet runs on every key it decrypts.
void KeyVerifyPubKey(benchmark::State& state)
{
    const CKey key = BenchKey();
    // Derived once outside the loop, so that only the check of the pair is timed.
    const CPubKey pubkey = key.DerivePubKey();
    for (auto _ : state) {
        benchmark::DoNotOptimize(key.VerifyPubKey(pubkey));
    }
}
BENCHMARK(KeyVerifyPubKey);

// The bare signatures of the library, for comparison with the two above.
secp256k1_context* SignContext()
{
    // Created on the first call and kept until the process ends; later calls return the same
    // pointer.
    static secp256k1_context* const ctx = secp256k1_context_create(SECP256K1_CONTEXT_NONE);
    return ctx;
}

void Secp256k1EcdsaSign(benchmark::State& state)
{
    const CKey key = BenchKey();
    uint256 hash{1};
    secp256k1_ecdsa_signature sig;
    for (auto _ : state) {
        // The null nonce function selects the library's default, which is deterministic: the same
        // key and hash give the same signature. One call signs once, with no search for a low R.
        if (!secp256k1_ecdsa_sign(SignContext(), &sig, hash.data(), key.data(), nullptr, nullptr)) {
            state.SkipWithError("sign failed");
        }
        hash.data()[0]++;
        benchmark::DoNotOptimize(sig);
    }
}
BENCHMARK(Secp256k1EcdsaSign);

void Secp256k1SchnorrSign(benchmark::State& state)
{
    const CKey key = BenchKey();
    secp256k1_keypair keypair;
    // The key pair is built once here, so the loop leaves out the derivation that
    // Bip340SignDeriveKeypairVerify repeats for each signature.
    if (!secp256k1_keypair_create(SignContext(), &keypair, key.data())) state.SkipWithError("bad key");
    uint256 hash{1};
    const uint256 aux;
    unsigned char sig[64];
    for (auto _ : state) {
        if (!secp256k1_schnorrsig_sign32(SignContext(), sig, hash.data(), &keypair, aux.data())) {
            state.SkipWithError("sign failed");
        }
        hash.data()[0]++;
        benchmark::DoNotOptimize(sig);
    }
}
BENCHMARK(Secp256k1SchnorrSign);

void Bip32DeriveChild(benchmark::State& state, bool hardened)
{
    bench::EnsureKeyContext();
    CExtPrivKey master;
    const std::vector<std::byte> seed(32, std::byte{1});
    master.FromSeed(seed);
    // BIP32 marks hardened children by the top bit of the index. The third iteration therefore
    // derives 0x80000002 in the hardened case and 2 in the normal one.
    uint32_t index = hardened ? 0x80000000u : 0;
    CExtPrivKey child;
    for (auto _ : state) {
        master.DeriveChild(child, index++);
        benchmark::DoNotOptimize(child.key.data());
    }
}
BENCHMARK_CAPTURE(Bip32DeriveChild, hardened, true);
BENCHMARK_CAPTURE(Bip32DeriveChild, normal, false);

// Derives from the extended public key alone, which BIP32 permits only for indices below
// 0x80000000; hence the count starts at 0.
void Bip32DerivePublicChild(benchmark::State& state)
{
    bench::EnsureKeyContext();
    CExtPrivKey master;
    const std::vector<std::byte> seed(32, std::byte{1});
    master.FromSeed(seed);
    const CExtPubKey xpub = master.ToPublic();
    uint32_t index = 0;
    CExtPubKey child;
    for (auto _ : state) {
        xpub.DeriveChild(child, index++);
        benchmark::DoNotOptimize(child.pubkey.data());
    }
}
BENCHMARK(Bip32DerivePublicChild);

} // namespace
