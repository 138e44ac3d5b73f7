/*
 * Measures hash functions, from single messages to batches, and the wallet passphrase derivation
 * built on SHA-512. Which SHA-256 or SHA-512 code runs is a process-wide choice made by the Select
 * calls, so benchmarks that depend on it make that call before their timed loop. The two wallet
 * benchmarks share one calibrated record and differ in how they compute the rounds, which makes
 * their times comparable. Byte-oriented benchmarks report throughput through SetBytes, the others
 * report items, rounds or plain time.
 */
#include <crypto/hmac_sha256.h>
#include <crypto/ripemd160.h>
#include <crypto/sha256.h>
#include <crypto/sha512.h>
#include <hash.h>
#include <wallet/crypter.h>
#include <wallet/wallet.h>

#include <benchmark/benchmark.h>

#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace {

void SetBytes(benchmark::State& state, size_t per_iteration)
{
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * per_iteration));
}

void SHA256Bytes(benchmark::State& state)
{
    const size_t size = static_cast<size_t>(state.range(0));
    std::vector<unsigned char> in(size, 0x5a);
    unsigned char out[SHA256Hasher::OUTPUT_SIZE];
    SelectSHA256Implementation();
    for (auto _ : state) {
        // A new hasher per pass puts initialization and final padding into the timing; at 64 bytes
        // the padding alone needs a second compression block.
        SHA256Hasher().Write(in.data(), in.size()).Finalize(out);
        benchmark::DoNotOptimize(out);
    }
    SetBytes(state, size);
}
BENCHMARK(SHA256Bytes)->Arg(64)->Arg(1024)->Arg(1 << 20);

void SHA256DoubleHash64Batch1024(benchmark::State& state)
{
    constexpr size_t N = 1024;
    // Inputs lie back to back, 64 bytes each, and so do the 32-byte digests: 65,536 bytes in and
    // 32,768 out per call.
    std::vector<unsigned char> in(64 * N, 0x11), out(32 * N);
    SelectSHA256Implementation();
    for (auto _ : state) {
        SHA256DoubleHash64Batch(out.data(), in.data(), N);
        benchmark::DoNotOptimize(out.data());
    }
    SetBytes(state, 64 * N);
}
BENCHMARK(SHA256DoubleHash64Batch1024);

// Header hashes over a nonce range, 4,096 nonces per call.
void SHA256DoubleHash80Nonces4096(benchmark::State& state)
{
    constexpr size_t N = 4096;
    // The 76 bytes before the nonce; with the 4-byte nonce they make up the 80-byte header.
    unsigned char prefix[76] = {1, 2, 3};
    std::vector<unsigned char> out(32 * N);
    SelectSHA256Implementation();
    uint32_t first = 0;
    for (auto _ : state) {
        SHA256DoubleHash80Nonces(out.data(), prefix, first, N);
        // Moves on to the next nonce range. 4,096 divides 2^32, so the counter wraps exactly at a
        // range boundary, after 1,048,576 calls.
        first += N;
        benchmark::DoNotOptimize(out.data());
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * N));
}
BENCHMARK(SHA256DoubleHash80Nonces4096);

// A record hashed field by field, as transaction ids are.
void HashWriterSmallFields(benchmark::State& state)
{
    SelectSHA256Implementation();
    for (auto _ : state) {
        HashWriter w;
        for (uint32_t i = 0; i < 256; ++i) w << i << uint8_t{1};
        benchmark::DoNotOptimize(w.GetHash());
    }
    // Each step writes a 4-byte integer and a 1-byte one, so 256 steps hash 1,280 bytes.
    SetBytes(state, 256 * 5);
}
BENCHMARK(HashWriterSmallFields);

void SHA512Bytes(benchmark::State& state)
{
    const size_t size = static_cast<size_t>(state.range(0));
    std::vector<unsigned char> in(size, 0x5a);
    unsigned char out[CSHA512::OUTPUT_SIZE];
    for (auto _ : state) {
        CSHA512().Append(in.data(), in.size()).Finalize(out);
        benchmark::DoNotOptimize(out);
    }
    SetBytes(state, size);
}
BENCHMARK(SHA512Bytes)->Arg(1024)->Arg(1 << 20);

//! The passphrase derivation's repeated hashing of a 64-byte digest, at
//! the given count (523,017 is a typical calibrated one).
void SHA512Repeat64Rounds(benchmark::State& state)
{
    unsigned char digest[CSHA512::OUTPUT_SIZE] = {1, 2, 3};
    // The digest is not reset between iterations; the amount of work depends on the round count,
    // not on the bytes.
    for (auto _ : state) {
        SHA512Repeat64(digest, static_cast<uint64_t>(state.range(0)));
        benchmark::DoNotOptimize(digest);
    }
}
BENCHMARK(SHA512Repeat64Rounds)->Arg(523017)->Unit(benchmark::kMillisecond);

//! A master-key record calibrated on this machine: its count and salt.
const wallet::CMasterKey& CalibratedRecord()
{
    // Built on the first call and kept for the rest of the process. Both wallet benchmarks
    // therefore see the same salt and round count, and the calibration happens outside their timed
    // loops.
    static const wallet::CMasterKey record = [] {
        wallet::SecureKeyBytes master_key(wallet::CRYPTER_KEY_SIZE, 0x11);
        wallet::CMasterKey r;
        wallet::WrapMasterKey(SecureText{"correct horse battery staple"}, master_key, r);
        return r;
    }();
    return record;
}

//! Unlocking's work: the derivation at the record's own count and salt and
//! the unwrap of its master key.
void WalletKeyDerivation(benchmark::State& state)
{
    const wallet::CMasterKey& record = CalibratedRecord();
    SelectSHA512Implementation();
    for (auto _ : state) {
        wallet::SecureKeyBytes plain;
        // The passphrase has to equal the one the record was wrapped with, or the unwrap fails and
        // the benchmark is reported as an error.
        if (!wallet::UnwrapMasterKey(SecureText{"correct horse battery staple"}, record, plain)) {
            state.SkipWithError("not unwrapped");
        }
        benchmark::DoNotOptimize(plain.data());
    }
    // The count varies from machine to machine, so it is reported beside the time; dividing one by
    // the other gives a cost per round.
    state.counters["rounds"] = record.nDeriveIterations;
}
BENCHMARK(WalletKeyDerivation)->Unit(benchmark::kMillisecond);

//! Its anchor: the same rounds through a whole hasher per digest on the
//! portable compression, and the same unwrap.
void WalletKeyDerivationPortableHasher(benchmark::State& state)
{
    const wallet::CMasterKey& record = CalibratedRecord();
    const std::string passphrase{"correct horse battery staple"};
    // Affects every later SHA-512 user in the process, so it is undone after the loop.
    SelectSHA512Implementation(SHA512_STANDARD_ONLY);
    for (auto _ : state) {
        unsigned char digest[CSHA512::OUTPUT_SIZE];
        CSHA512 hasher;
        // This hash of passphrase followed by salt is already the first round.
        hasher.Append(reinterpret_cast<const unsigned char*>(passphrase.data()), passphrase.size())
            .Append(record.salt.data(), record.salt.size())
            .Finalize(digest);
        // Starts at 1 because the first round is done: a count of 25,000 means 24,999 more passes
        // here. Each pass replaces the digest with its own hash.
        for (uint32_t i = 1; i < record.nDeriveIterations; ++i) hasher.Reset().Append(digest, sizeof(digest)).Finalize(digest);
        wallet::CKeyCrypter crypter;
        // The digest is cut in two: its leading bytes become the cipher key and the bytes right
        // after them the IV.
        crypter.LoadKey(wallet::SecureKeyBytes(digest, digest + wallet::CRYPTER_KEY_SIZE),
                        std::span{digest + wallet::CRYPTER_KEY_SIZE, wallet::CRYPTER_IV_SIZE});
        wallet::SecureKeyBytes plain;
        // Doubles as a check that the rounds above match the derivation that wrapped the record,
        // since a wrong key would normally fail to decrypt.
        if (!crypter.Decrypt(record.encrypted_key, plain)) state.SkipWithError("not unwrapped");
        benchmark::DoNotOptimize(plain.data());
    }
    // Puts the default choice back for whatever runs next in this process.
    SelectSHA512Implementation();
    state.counters["rounds"] = record.nDeriveIterations;
}
BENCHMARK(WalletKeyDerivationPortableHasher)->Unit(benchmark::kMillisecond);

void RIPEMD160Bytes(benchmark::State& state)
{
    const size_t size = static_cast<size_t>(state.range(0));
    std::vector<unsigned char> in(size, 0x5a);
    unsigned char out[RIPEMD160Hasher::OUTPUT_SIZE];
    for (auto _ : state) {
        RIPEMD160Hasher().Write(in.data(), in.size()).Finalize(out);
        benchmark::DoNotOptimize(out);
    }
    SetBytes(state, size);
}
BENCHMARK(RIPEMD160Bytes)->Arg(1024)->Arg(1 << 20);

void HMACSHA256Bytes(benchmark::State& state)
{
    const size_t size = static_cast<size_t>(state.range(0));
    std::vector<unsigned char> in(size, 0x5a);
    const unsigned char key[32] = {1, 2, 3};
    unsigned char out[HMACSHA256::OUTPUT_SIZE];
    SelectSHA256Implementation();
    for (auto _ : state) {
        // The key is set up anew for each message, so its inner and outer padding blocks are part
        // of the time and dominate at 32 bytes.
        HMACSHA256(key, sizeof(key)).Write(in.data(), in.size()).Finalize(out);
        benchmark::DoNotOptimize(out);
    }
    SetBytes(state, size);
}
BENCHMARK(HMACSHA256Bytes)->Arg(32)->Arg(1024)->Arg(1 << 20);

} // namespace
