/*
 * Produces random bytes from one shared 32-byte state that each request hashes with new inputs
 * through SHA-512. ProduceRandom gathers the inputs for the chosen level; MixAndExtract then adds
 * the old state and a counter, gives out at most half of the digest and keeps the other half as
 * the next state. The first request finds the state not strongly seeded and runs the start-up
 * seeding before its output counts. Events gather in a separate hasher under a second mutex until
 * FoldEvents passes them on. FastRandomContext takes a key from this generator, then runs its own
 * ChaCha20 stream.
 */
#include <random/random.h>

#include <common/clientversion.h>
#include <compat/entropy.h>
#include <crypto/common.h>
#include <crypto/sha256.h>
#include <crypto/sha512.h>
#include <logging/logging.h>
#include <support/allocators/secure.h>
#include <support/cleanse.h>
#include <util/check.h>

#include <array>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

namespace {

// By itself, Fast hashes only a stack address and the time-stamp counter. Slow adds the system
// generator and the collected events; Periodic adds events, clocks, addresses and timed hashing,
// but no system randomness.
enum class RandomLevel {
    Fast = 0,
    Slow = 1,
    Periodic = 2,
};

/** Appends the raw bytes of v and counts them. */
template <typename T>
void Feed(CSHA512& hasher, const T& v, size_t& counter)
{
    // The object's own bytes are hashed, so a pointer contributes its address and not the data
    // behind it.
    hasher.Append(reinterpret_cast<const unsigned char*>(&v), sizeof(v));
    counter += sizeof(v);
}

void FeedLE64(CSHA512& hasher, uint64_t v)
{
    unsigned char b[8];
    WriteLE64(b, v);
    hasher.Append(b, 8);
}

void FeedLE32(CSHA512& hasher, uint32_t v, size_t& counter)
{
    unsigned char b[4];
    WriteLE32(b, v);
    hasher.Append(b, 4);
    counter += 4;
}

class RNGState
{
public:
    /** Mixes the hasher with the state and counter and writes up to 32
     *  bytes of the digest to out; the digest's other half becomes the new
     *  state. Returns whether the state has been strongly seeded. Resets
     *  the hasher. */
    bool MixAndExtract(unsigned char* out, size_t num, CSHA512& hasher, bool strong_seed) noexcept
    {
        unsigned char buf[64];
        bool ret;
        {
            // State and counter must be read and replaced as one step. Two threads that hashed
            // equal inputs with the same state and counter would receive the same bytes.
            std::lock_guard<std::mutex> lock(m_mutex);
            // The flag is only ever switched on, so once seeded, later calls that pass strong_seed
            // as false still return true.
            ret = (m_strongly_seeded |= strong_seed);
            hasher.Append(m_state, 32);
            FeedLE64(hasher, m_counter);
            ++m_counter;
            hasher.Finalize(buf);
            std::memcpy(m_state, buf + 32, 32);
        }
        if (num) {
            Assert(out != nullptr);
            // Bytes 32 to 63 of buf are the new state. A num above 32 would hand them out, which
            // is why ProduceRandom checks the size first.
            std::memcpy(out, buf, num);
        }
        hasher.Reset();
        SecureZero(buf, sizeof(buf));
        return ret;
    }

    /** Feeds the event digest to hasher and restarts the event hasher from
     *  that digest, so every later digest depends on all earlier events. */
    void FoldEvents(CSHA512& hasher) noexcept
    {
        std::lock_guard<std::mutex> lock(m_events_mutex);
        unsigned char events_hash[32];
        m_events_hasher.Finalize(events_hash);
        hasher.Append(events_hash, 32);
        m_events_hasher.Reset();
        m_events_hasher.Write(events_hash, 32);
        SecureZero(events_hash, sizeof(events_hash));
    }

    void AddEvent(uint32_t event_info) noexcept
    {
        std::lock_guard<std::mutex> lock(m_events_mutex);
        unsigned char b[8];
        WriteLE32(b, event_info);
        // The cast keeps the low half of the counter: 0x100000005 is stored as 5.
        WriteLE32(b + 4, static_cast<uint32_t>(compat::ReadTimestampCounter()));
        m_events_hasher.Write(b, 8);
    }

private:
    std::mutex m_mutex;
    unsigned char m_state[32] = {0};
    uint64_t m_counter = 0;
    bool m_strongly_seeded = false;

    // This mutex and m_mutex are never held together: FoldEvents has returned before MixAndExtract
    // locks. Recording an event therefore does not wait for an extraction.
    std::mutex m_events_mutex;
    SHA256Hasher m_events_hasher;
};

RNGState& TheRNGState() noexcept
{
    // A one-element container on the secure allocator: the state lives in
    // locked memory and is wiped when the process ends.
    static std::vector<RNGState, secure_allocator<RNGState>> g_rng(1);
    return g_rng[0];
}

void SeedTimestamp(CSHA512& hasher) noexcept
{
    FeedLE64(hasher, compat::ReadTimestampCounter());
}

void SeedQuick(CSHA512& hasher) noexcept
{
    // The stack address varies with address-space layout randomisation.
    unsigned char local;
    FeedLE64(hasher, reinterpret_cast<uintptr_t>(&local));
    SeedTimestamp(hasher);
}

void SeedSystem(CSHA512& hasher) noexcept
{
    unsigned char buf[32];
    // RandFailure does not return, so a failed read never reaches the hasher.
    if (!compat::ReadSystemRandom(buf)) RandFailure();
    hasher.Append(buf, sizeof(buf));
    SecureZero(buf, sizeof(buf));
}

void SeedWithSystem(CSHA512& hasher, RNGState& rng) noexcept
{
    SeedQuick(hasher);
    SeedSystem(hasher);
    rng.FoldEvents(hasher);
    // The second reading comes after the system read and the event fold, so the time those took
    // also enters the hash.
    SeedTimestamp(hasher);
}

/** Clocks and addresses that change while the process runs; returns the bytes fed. */
size_t AddDynamicEnvironment(CSHA512& hasher)
{
    size_t n = 0;
    Feed(hasher, compat::SystemTimeAsFileTime(), n);
    Feed(hasher, std::chrono::system_clock::now().time_since_epoch().count(), n);
    Feed(hasher, std::chrono::steady_clock::now().time_since_epoch().count(), n);
    Feed(hasher, std::chrono::steady_clock::now().time_since_epoch().count(), n);
    const void* local = &n;
    Feed(hasher, local, n);
    // Only the pointer value matters. The block is never read or written, so a failed allocation
    // merely feeds a null pointer.
    void* heap = std::malloc(4097);
    Feed(hasher, heap, n);
    std::free(heap);
    return n;
}

/** Facts of the build and the machine that stay fixed; returns the bytes fed. */
size_t AddStaticEnvironment(CSHA512& hasher)
{
    size_t n = 0;
    const unsigned char char_signed = std::is_signed_v<char> ? 1 : 0;
    Feed(hasher, char_signed, n);
    Feed(hasher, uint64_t{sizeof(void*)}, n);
    Feed(hasher, uint64_t{sizeof(long)}, n);
    Feed(hasher, uint64_t{sizeof(int)}, n);
    Feed(hasher, uint32_t{__GNUC__ * 100 + __GNUC_MINOR__}, n);
    Feed(hasher, static_cast<uint32_t>(__cplusplus), n);
    Feed(hasher, static_cast<uint32_t>(CLIENT_VERSION), n);
    const void* addrs[] = {&hasher, reinterpret_cast<const void*>(&AddStaticEnvironment),
                           reinterpret_cast<const void*>(&std::malloc), &errno,
                           reinterpret_cast<const void*>(compat::EnvironmentTable())};
    for (const void* a : addrs) Feed(hasher, a, n);
    if (const auto name = compat::ComputerName()) {
        hasher.Append(reinterpret_cast<const unsigned char*>(name->data()), name->size());
        n += name->size();
    }
    if (char** env = compat::EnvironmentTable()) {
        // The array ends at a null pointer. Strings are hashed without their terminators, and n
        // grows by the same lengths.
        for (char** e = env; *e; ++e) {
            const size_t len = std::strlen(*e);
            hasher.Append(reinterpret_cast<const unsigned char*>(*e), len);
            n += len;
        }
    }
    FeedLE32(hasher, compat::CurrentProcessId(), n);
    FeedLE32(hasher, compat::CurrentThreadId(), n);
    FeedLE32(hasher, compat::CurrentRuntimeThreadId(), n);
    return n;
}

/** Hashes a seed taken from the state and hasher repeatedly for dur, so that
 *  guessing the inputs costs at least that much per guess. */
void StrengthenSeed(CSHA512& hasher, RNGState& rng, std::chrono::microseconds dur) noexcept
{
    // MixAndExtract resets the hasher it is given. Passing a copy keeps the caller's inputs in
    // hasher for the final extraction.
    CSHA512 copy = hasher;
    unsigned char buf[64];
    rng.MixAndExtract(buf, 32, copy, false);

    CSHA512 inner;
    inner.Append(buf, 32);
    const auto stop = std::chrono::steady_clock::now() + dur;
    // The clock is checked once per 1000 rounds, so at least one batch runs even for a zero dur,
    // and the loop can overrun by about one batch.
    do {
        for (int i = 0; i < 1000; ++i) {
            inner.Finalize(buf);
            inner.Reset();
            inner.Append(buf, sizeof(buf));
        }
        SeedTimestamp(hasher);
    } while (std::chrono::steady_clock::now() < stop);
    inner.Finalize(buf);
    hasher.Append(buf, sizeof(buf));
    inner.Reset();
    SecureZero(buf, sizeof(buf));
    // A reset hasher still holds its last block of seed material.
    SecureZero(&inner, sizeof(inner));
    SecureZero(&copy, sizeof(copy));
}

void SeedPeriodic(CSHA512& hasher, RNGState& rng)
{
    SeedQuick(hasher);
    SeedTimestamp(hasher);
    rng.FoldEvents(hasher);
    const size_t n = AddDynamicEnvironment(hasher);
    LogDebug(QDLog::RAND, "Feeding %i bytes of dynamic environment data into RNG\n", n);
    StrengthenSeed(hasher, rng, std::chrono::milliseconds{10});
}

void SeedStartup(CSHA512& hasher, RNGState& rng)
{
    SeedWithSystem(hasher, rng);
    size_t n = AddDynamicEnvironment(hasher);
    n += AddStaticEnvironment(hasher);
    LogDebug(QDLog::RAND, "Feeding %i bytes of environment data into RNG\n", n);
    StrengthenSeed(hasher, rng, std::chrono::milliseconds{100});
}

// A request in a fresh process extracts twice: the first call returns false, SeedStartup runs, and
// the second call replaces the output. Later requests extract once, apart from the extra
// extraction inside StrengthenSeed at the Periodic level.
void ProduceRandom(std::span<unsigned char> out, RandomLevel level) noexcept
{
    RNGState& rng = TheRNGState();
    const size_t num = out.size();
    Assert(num <= 32);

    CSHA512 hasher;
    switch (level) {
    case RandomLevel::Fast:
        SeedQuick(hasher);
        break;
    case RandomLevel::Slow:
        SeedWithSystem(hasher, rng);
        break;
    case RandomLevel::Periodic:
        SeedPeriodic(hasher, rng);
        break;
    }
    if (!rng.MixAndExtract(out.data(), num, hasher, false)) {
        // Never strongly seeded: run the start-up seeding and take the
        // output from after it.
        CSHA512 startup;
        SeedStartup(startup, rng);
        // Passing true marks the state as seeded. Threads racing on the first request may each get
        // here, which only mixes in more input.
        rng.MixAndExtract(out.data(), num, startup, true);
        SecureZero(&startup, sizeof(startup));
    }
    SecureZero(&hasher, sizeof(hasher));
}

} // namespace

void RandomBytes(std::span<unsigned char> out) noexcept
{
    ProduceRandom(out, RandomLevel::Fast);
}

void StrongRandomBytes(std::span<unsigned char> out) noexcept
{
    ProduceRandom(out, RandomLevel::Slow);
}

// With an empty span num is 0, so nothing is copied out and the call only advances the state.
void MixPeriodicEntropy() noexcept
{
    ProduceRandom({}, RandomLevel::Periodic);
}

// The Fast level is enough, because ProduceRandom runs the start-up seeding itself while the state
// is unseeded.
void InitRandomness() noexcept
{
    ProduceRandom({}, RandomLevel::Fast);
}

void MixEventEntropy(uint32_t event_info) noexcept
{
    TheRNGState().AddEvent(event_info);
}

void RandFailure()
{
    LogError("Failed to read randomness, aborting\n");
    std::abort();
}

bool RandomSelfCheck()
{
    const uint64_t start = compat::ReadTimestampCounter();

    // Every byte position must come back non-zero at least once.
    bool seen[32] = {false};
    int seen_count = 0;
    // A random byte is zero about once in 256 draws, so a working source usually fills all 32
    // positions in one or two rounds.
    for (int tries = 0; tries < 1024 && seen_count < 32; ++tries) {
        // The buffer is cleared for each round so that a byte the source leaves untouched reads as
        // zero and is not counted.
        unsigned char data[32] = {0};
        if (!compat::ReadSystemRandom(data)) RandFailure();
        for (int i = 0; i < 32; ++i) {
            if (data[i] && !seen[i]) {
                seen[i] = true;
                ++seen_count;
            }
        }
        SecureZero(data, sizeof(data));
    }
    if (seen_count < 32) return false;

    // The pause gives the counter time to advance, so equal readings mean that it stands still.
    std::this_thread::sleep_for(std::chrono::milliseconds{1});
    const uint64_t stop = compat::ReadTimestampCounter();
    if (stop == start) return false;

    CSHA512 hasher;
    FeedLE64(hasher, start);
    FeedLE64(hasher, stop);
    TheRNGState().MixAndExtract(nullptr, 0, hasher, false);
    return true;
}

// A context that needs a seed does not touch the shared generator here; the first draw sees the
// flag and calls Reseed.
FastRandomContext::FastRandomContext(bool deterministic) noexcept
    : m_requires_seed(!deterministic), m_rng(std::array<std::byte, ChaCha20Cipher::KEYLEN>{})
{
}

void FastRandomContext::Reseed() noexcept
{
    std::array<unsigned char, ChaCha20Cipher::KEYLEN> key;
    RandomBytes(key);
    m_rng.LoadKey(std::as_bytes(std::span{key}));
    SecureZero(key.data(), key.size());
    m_requires_seed = false;
}

uint64_t FastRandomContext::NextUint64() noexcept
{
    if (m_requires_seed) Reseed();
    std::array<std::byte, 8> buf;
    m_rng.GenerateKeystream(buf);
    return ReadLE64(reinterpret_cast<const unsigned char*>(buf.data()));
}

void FastRandomContext::FillBytes(std::span<std::byte> out) noexcept
{
    if (m_requires_seed) Reseed();
    m_rng.GenerateKeystream(out);
}

// Accepts 0 to 64 bits and serves small requests from a 64-bit buffer, lowest bits first. With an
// empty buffer, a request for 3 bits returns the low 3 bits of a new value and keeps the other 61.
uint64_t FastRandomContext::RandBits(int bits) noexcept
{
    if (bits == 0) return 0;
    // Shifting a 64-bit value by 64 is undefined, so the full width never reaches the mask below.
    if (bits == 64) return NextUint64();
    const uint64_t mask = (uint64_t{1} << bits) - 1;
    uint64_t ret;
    if (m_bitbuf_size >= bits) {
        ret = m_bitbuf;
        m_bitbuf >>= bits;
        m_bitbuf_size -= bits;
    } else {
        const uint64_t gen = NextUint64();
        // With 2 bits buffered and 5 wanted, the buffered bits become the low end, 3 bits of gen
        // go above them, and 64 + 2 - 5 = 61 bits stay buffered.
        ret = (gen << m_bitbuf_size) | m_bitbuf;
        m_bitbuf = gen >> (bits - m_bitbuf_size);
        m_bitbuf_size = 64 + m_bitbuf_size - bits;
    }
    return ret & mask;
}

// Draws just enough bits to cover n - 1 and retries when the result is too large, since a modulo
// would favour small values. For n = 5 it draws 3 bits and rejects 5, 6 and 7; for n = 1 it draws
// none and returns 0.
uint64_t FastRandomContext::UniformBelow(uint64_t n) noexcept
{
    Assume(n >= 1);
    const uint64_t m = n - 1;
    const int bits = std::bit_width(m);
    while (true) {
        const uint64_t r = RandBits(bits);
        if (r <= m) return r;
    }
}
