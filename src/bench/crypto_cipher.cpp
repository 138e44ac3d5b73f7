/*
 * Measures the speed of stream and block ciphers, a one-time authenticator, a keyed short hash and
 * a multiplicative set hash. The benchmarks build their buffers and long-lived objects ahead of
 * the timed loop, so the loop holds the primitive and little else. Results go through
 * DoNotOptimize so that the compiler cannot drop the work. Benchmarks with a size argument finish
 * by passing that size to SetBytes, which turns it into a throughput; the SipHash and MuHash ones
 * report only time per call.
 */
#include <crypto/aes.h>
#include <crypto/chacha20.h>
#include <crypto/chacha20poly1305.h>
#include <crypto/muhash.h>
#include <crypto/poly1305.h>
#include <crypto/siphash.h>

#include <benchmark/benchmark.h>

#include <array>
#include <cstdint>
#include <vector>

namespace {

// Call this after the timed loop, when state.iterations() holds the completed count: 1,000
// iterations of 1,024 bytes report 1,024,000 bytes.
void SetBytes(benchmark::State& state, size_t per_iteration)
{
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * per_iteration));
}

const std::vector<std::byte> KEY(32, std::byte{0x42});

void ChaCha20Encrypt(benchmark::State& state)
{
    const size_t size = static_cast<size_t>(state.range(0));
    std::vector<std::byte> in(size, std::byte{0x5a}), out(size);
    // One cipher object serves the whole run, which keeps key setup out of the timing.
    ChaCha20Cipher c(KEY);
    for (auto _ : state) {
        c.XorKeystream(in, out);
        benchmark::DoNotOptimize(out.data());
    }
    SetBytes(state, size);
}
BENCHMARK(ChaCha20Encrypt)->Arg(1024)->Arg(1 << 20);

void ChaCha20Poly1305Seal(benchmark::State& state)
{
    const size_t size = static_cast<size_t>(state.range(0));
    std::vector<std::byte> in(size, std::byte{0x5a}), out(size + ChaCha20Poly1305Aead::EXPANSION);
    ChaCha20Poly1305Aead aead(KEY);
    uint32_t n = 0;
    for (auto _ : state) {
        // The counter gives each seal its own nonce, as repeated use of one key requires; it wraps
        // only after 2^32 seals.
        aead.Seal(in, {}, {}, {n++, 0}, out);
        benchmark::DoNotOptimize(out.data());
    }
    SetBytes(state, size);
}
BENCHMARK(ChaCha20Poly1305Seal)->Arg(1024)->Arg(1 << 20);

void ChaCha20Poly1305Open(benchmark::State& state)
{
    const size_t size = static_cast<size_t>(state.range(0));
    std::vector<std::byte> in(size, std::byte{0x5a}), sealed(size + ChaCha20Poly1305Aead::EXPANSION), out(size);
    ChaCha20Poly1305Aead aead(KEY);
    // Sealed once, untimed. Open below must be given the same key and the same nonce {7, 0}, or
    // the tag will not match.
    aead.Seal(in, {}, {}, {7, 0}, sealed);
    for (auto _ : state) {
        if (!aead.Open(sealed, {}, {7, 0}, out, {})) state.SkipWithError("tag rejected");
        benchmark::DoNotOptimize(out.data());
    }
    SetBytes(state, size);
}
BENCHMARK(ChaCha20Poly1305Open)->Arg(1024)->Arg(1 << 20);

void Poly1305Tag(benchmark::State& state)
{
    const size_t size = static_cast<size_t>(state.range(0));
    std::vector<std::byte> in(size, std::byte{0x5a});
    std::array<std::byte, Poly1305Mac::TAGLEN> tag;
    for (auto _ : state) {
        // A Poly1305 key state is good for one message, so keying and finalizing are timed on each
        // pass. Their share is largest at 64 bytes and fades at 1 MiB.
        Poly1305Mac(KEY).Write(in).Finalize(tag);
        benchmark::DoNotOptimize(tag.data());
    }
    SetBytes(state, size);
}
BENCHMARK(Poly1305Tag)->Arg(64)->Arg(1024)->Arg(1 << 20);

void SipHashUint256(benchmark::State& state)
{
    const SipHashPresalted salt(0x0706050403020100ULL, 0x0F0E0D0C0B0A0908ULL);
    std::array<unsigned char, 32> val{};
    uint64_t acc = 0;
    for (auto _ : state) {
        acc += SipHasher::HashUint256(salt, val);
        // Feeding the running sum back into the input makes each hash wait for the previous one,
        // so this measures latency, and the call cannot be moved out of the loop.
        val[0] = static_cast<unsigned char>(acc);
    }
    benchmark::DoNotOptimize(acc);
}
BENCHMARK(SipHashUint256);

void MuHashAddElement(benchmark::State& state)
{
    MuHash3072 acc;
    std::array<unsigned char, 32> elem{};
    uint32_t i = 0;
    for (auto _ : state) {
        elem[0] = static_cast<unsigned char>(i);
        // The low 16 bits of the counter form the element: 0x0102 gives bytes 02 01. Elements
        // repeat after 65,536 iterations.
        elem[1] = static_cast<unsigned char>(i++ >> 8);
        acc.AddElement(elem);
    }
    benchmark::DoNotOptimize(acc);
}
BENCHMARK(MuHashAddElement);

void MuHashFinalDigest(benchmark::State& state)
{
    MuHash3072 acc;
    std::array<unsigned char, 32> elem{}, out;
    acc.AddElement(elem);
    uint32_t i = 0;
    for (auto _ : state) {
        // Starts at 1, so the first element removed differs from the all-zero one added above; the
        // byte wraps to 0 at iteration 256.
        elem[0] = static_cast<unsigned char>(++i);
        acc.RemoveElement(elem); // a fresh denominator each time
        acc.FinalDigest(out);
        benchmark::DoNotOptimize(out.data());
    }
}
BENCHMARK(MuHashFinalDigest);

void AES256CBCEncryptPadded(benchmark::State& state)
{
    const size_t size = static_cast<size_t>(state.range(0));
    const unsigned char key[32] = {1}, iv[16] = {2};
    // Padding adds between 1 and 16 bytes, and a whole block when the size is a multiple of 16:
    // 1,024 bytes become 1,040.
    std::vector<unsigned char> in(size, 0x5a), out(size + AES_BLOCKSIZE);
    AES256CBCEncrypter enc(key, iv, true);
    for (auto _ : state) {
        benchmark::DoNotOptimize(enc.Encrypt(in.data(), static_cast<int>(size), out.data()));
    }
    SetBytes(state, size);
}
BENCHMARK(AES256CBCEncryptPadded)->Arg(1024)->Arg(1 << 20);

void AES256CBCDecryptPadded(benchmark::State& state)
{
    const size_t size = static_cast<size_t>(state.range(0));
    const unsigned char key[32] = {1}, iv[16] = {2};
    std::vector<unsigned char> in(size, 0x5a), ct(size + AES_BLOCKSIZE), out(size + AES_BLOCKSIZE);
    // len counts the padding too, so 48 plaintext bytes give 64 to decrypt, while the throughput
    // below is based on the 48.
    const int len = AES256CBCEncrypter(key, iv, true).Encrypt(in.data(), static_cast<int>(size), ct.data());
    AES256CBCDecrypter dec(key, iv, true);
    for (auto _ : state) {
        benchmark::DoNotOptimize(dec.Decrypt(ct.data(), len, out.data()));
    }
    SetBytes(state, size);
}
BENCHMARK(AES256CBCDecryptPadded)->Arg(48)->Arg(1 << 20);

} // namespace
