#ifndef QUENDAL_RANDOM_RANDOM_H
#define QUENDAL_RANDOM_RANDOM_H

#include <crypto/chacha20.h>

#include <algorithm>
#include <bit>
#include <chrono>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <span>

// The node's random-number generator. One process-wide state in locked
// memory is stirred with SHA-512 by every request. All functions here are
// thread-safe; FastRandomContext objects are not.

/** Fills out (at most 32 bytes) with random bytes. Cheap: no system call
 *  except on the very first request of the process, which seeds the state. */
void RandomBytes(std::span<unsigned char> out) noexcept;

/** As RandomBytes, also mixing in 32 bytes of the operating system's
 *  generator. For private keys, master keys and the RPC cookie. */
void StrongRandomBytes(std::span<unsigned char> out) noexcept;

/** Mixes in the dynamic environment and 10 ms of strengthening; run every
 *  minute by the node's scheduler. */
void MixPeriodicEntropy() noexcept;

/** Seeds the generator (the first request does); called once at start-up. */
void InitRandomness() noexcept;

/** Adds an event value and the low 32 bits of the time-stamp counter to the
 *  event entropy folded into later Slow and Periodic requests. */
void MixEventEntropy(uint32_t event_info) noexcept;

/** Checks that the operating system's generator fills every byte position
 *  within 1024 tries and that the time-stamp counter moves. */
bool RandomSelfCheck();

/** Logs "Failed to read randomness, aborting" and aborts the process. */
[[noreturn]] void RandFailure();

/** An exponential variate with mean 1 from 64 uniform bits:
 *  -log1p(-(x >> 11) * 2^-53). */
inline double ExponentialFromUniform(uint64_t uniform) noexcept
{
    return -std::log1p(static_cast<double>(uniform >> 11) * -0x1.0p-53);
}

/** A cheap stream of random numbers (ChaCha20 key stream under a key drawn
 *  once from the generator) for shuffles, sampling and timers. Not for keys.
 *  Not thread-safe; the cipher state is wiped on destruction. */
class FastRandomContext
{
public:
    /** A deterministic context yields the key stream of the all-zero key;
     *  others draw their key from the generator on first use. */
    explicit FastRandomContext(bool deterministic = false) noexcept;
    FastRandomContext(const FastRandomContext&) = delete;
    FastRandomContext& operator=(const FastRandomContext&) = delete;
    FastRandomContext(FastRandomContext&&) = default;

    /** Loads a fresh key from RandomBytes and drops buffered key stream. */
    void Reseed() noexcept;

    /** 64 uniform bits (8 key-stream bytes, little-endian). */
    uint64_t NextUint64() noexcept;

    /** Fills out with key stream. */
    void FillBytes(std::span<std::byte> out) noexcept;
    void FillBytes(std::span<unsigned char> out) noexcept { FillBytes(std::as_writable_bytes(out)); }

    /** One random bit: the lowest buffered bit, the buffer refilled with a
     *  fresh 64-bit value when empty. */
    bool RandomBit() noexcept { return RandBits(1) != 0; }

    /** A uniform integer in [0, n), n >= 1, using only as many bits as n
     *  needs; a bound of 1 uses none. */
    uint64_t UniformBelow(uint64_t n) noexcept;
    uint32_t UniformBelow(uint32_t n) noexcept { return static_cast<uint32_t>(UniformBelow(uint64_t{n})); }

    /** An exponentially distributed duration with the given mean, rounded
     *  to the nearest whole unit of Dur. */
    template <typename Rep, typename Period>
    std::chrono::duration<Rep, Period> ExponentialDuration(std::chrono::duration<Rep, Period> mean) noexcept
    {
        using Dur = std::chrono::duration<Rep, Period>;
        using Fp = std::chrono::duration<double, Period>;
        return std::chrono::duration_cast<Dur>(Fp(mean) * ExponentialFromUniform(NextUint64()) + Fp(0.5));
    }

    // A uniform random bit generator of NextUint64 values, for the standard algorithms.
    using result_type = uint64_t;
    static constexpr uint64_t min() noexcept { return 0; }
    static constexpr uint64_t max() noexcept { return ~uint64_t{0}; }
    uint64_t operator()() noexcept { return NextUint64(); }

private:
    uint64_t RandBits(int bits) noexcept;

    uint64_t m_bitbuf{0};
    int32_t m_bitbuf_size{0};
    bool m_requires_seed;
    ChaCha20Cipher m_rng;
};

/** Permutes [first, last) uniformly at random in place (forward
 *  Fisher-Yates: each element i >= 1 trades places with a uniform j <= i). */
template <typename RandomIt>
void Shuffle(RandomIt first, RandomIt last, FastRandomContext& rng) noexcept
{
    const auto n = static_cast<uint64_t>(last - first);
    for (uint64_t i = 1; i < n; ++i) {
        const uint64_t j = rng.UniformBelow(i + 1);
        if (j != i) std::iter_swap(first + i, first + j);
    }
}

#endif // QUENDAL_RANDOM_RANDOM_H
