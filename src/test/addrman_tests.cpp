/*
 * Tests the address manager in three ways: by recomputing its bucket hashes on their own, by
 * driving its operations under a mocked clock and comparing the outcome with fixed rules, and by
 * feeding it serialized bodies built field by field. The tests use AddrMan for ordinary calls and
 * streaming, and AddrManImpl where they need its fields, such as the secret, the random list or
 * the collision set. The fixture sets the clock to T0 before a test, and times are written as
 * offsets from it. A test that moves the clock must do so before the call that reads it. Many
 * tests end with CheckAddrman, which returns 0 for a consistent state and a negative code
 * otherwise.
 */
#include <addrman.h>
#include <addrman_impl.h>
#include <crypto/sha256.h>
#include <netbase.h>
#include <netgroup.h>
#include <random/random.h>
#include <streams.h>
#include <test/util/asmap_builder.h>
#include <util/strencodings.h>
#include <util/time.h>

#include <crypto/hex_base.h>

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <map>
#include <set>
#include <string>

namespace {

// The instant at which the fixture starts the clock. An entry stamped T0 has age zero until a test
// moves the clock, so T0 - 61 reads as "61 seconds ago".
constexpr int64_t T0{1'700'000'000};

// Accepts numeric addresses only, so no test depends on DNS. Text that does not parse throws,
// which fails the test at the typo instead of letting it run on with an empty address.
CService Svc(const std::string& text, uint16_t port = 8333)
{
    const auto addr{ResolveHost(text, /*allow_lookup=*/false)};
    if (!addr) throw std::invalid_argument(text);
    return CService{*addr, port};
}

// The conversion drops the port and keeps the bare network address, the form in which sources are
// passed to Add.
CNetAddr Net(const std::string& text) { return Svc(text); }

CAddress Addr(const std::string& text, int64_t time = T0, uint16_t port = 8333, uint64_t services = 1)
{
    return CAddress{Svc(text, port), services, time};
}

// The bucket hashes, recomputed from their definition without the
// manager's code: double SHA-256 of the stream, the first eight digest
// bytes little-endian.
class IndependentHash
{
public:
    // The key goes in as its 32 raw bytes with no length in front, because a uint256 has a fixed
    // size in the stream. Vector is the variant for data of varying length.
    IndependentHash& Bytes(const uint256& key) { return Bytes(std::span<const uint8_t>{key.begin(), key.end()}); }
    IndependentHash& Bytes(std::span<const uint8_t> b)
    {
        m_data.insert(m_data.end(), b.begin(), b.end());
        return *this;
    }
    // Mirrors how a stream writes a byte vector: a compact size, then the bytes. Leaving out the
    // size would change the hash and with it every expected bucket.
    IndependentHash& Vector(const std::vector<uint8_t>& v)
    {
        m_data.push_back(static_cast<uint8_t>(v.size())); // every key here is shorter than 253 bytes
        return Bytes(v);
    }
    // Written low byte first whatever the host's byte order, as the stream does: 5 becomes 05
    // followed by seven zero bytes.
    IndependentHash& U64(uint64_t v)
    {
        for (int i = 0; i < 8; ++i) m_data.push_back(static_cast<uint8_t>(v >> (8 * i)));
        return *this;
    }
    IndependentHash& I32(int32_t v)
    {
        for (int i = 0; i < 4; ++i) m_data.push_back(static_cast<uint8_t>(static_cast<uint32_t>(v) >> (8 * i)));
        return *this;
    }
    // Hashes what was collected so far and leaves it untouched. The loop runs from byte 7 down to
    // byte 0, so byte 0 ends up lowest: a digest starting 01 02 followed by six zero bytes gives
    // 0x0201.
    uint64_t Get() const
    {
        unsigned char h1[32], h2[32];
        SHA256Hasher().Write(m_data.data(), m_data.size()).Finalize(h1);
        SHA256Hasher().Write(h1, 32).Finalize(h2);
        uint64_t v{0};
        for (int i = 7; i >= 0; --i) v = (v << 8) | h2[i];
        return v;
    }

private:
    std::vector<uint8_t> m_data;
};

// The slot depends on the table letter, the bucket and the full address key, so one address takes
// unrelated slots in different buckets. The letter is one raw byte without a length, whereas the
// address key carries one.
int IndependentSlot(const uint256& key, bool is_new, int bucket, const CService& s)
{
    return static_cast<int>(IndependentHash{}.Bytes(key).Bytes(std::vector<uint8_t>{uint8_t(is_new ? 'N' : 'K')}).I32(bucket).Vector(s.BucketKey()).Get() % 64);
}

// Two hashes in a row. The first uses the whole address key and is reduced to 0..7, the second
// uses the group and that small number. One group can therefore reach at most 8 of the 256 tried
// buckets, however many addresses it has.
int IndependentTriedBucket(const uint256& key, const CService& s, const NetGroupManager& ngm)
{
    const uint64_t h1{IndependentHash{}.Bytes(key).Vector(s.BucketKey()).Get()};
    return static_cast<int>(IndependentHash{}.Bytes(key).Vector(ngm.ComputeGroupKey(s)).U64(h1 % 8).Get() % 256);
}

// The address's own group matters only through h1 % 64, so one source group can fill at most 64 of
// the 1024 new buckets. For a fixed pair of address group and source group the bucket is always
// the same, which the collision searches below rely on.
int IndependentNewBucket(const uint256& key, const CNetAddr& addr, const CNetAddr& src, const NetGroupManager& ngm)
{
    const auto src_group{ngm.ComputeGroupKey(src)};
    const uint64_t h1{IndependentHash{}.Bytes(key).Vector(ngm.ComputeGroupKey(addr)).Vector(src_group).Get()};
    return static_cast<int>(IndependentHash{}.Bytes(key).Vector(src_group).U64(h1 % 64).Get() % 1024);
}

// Routable IPv4 and IPv6 addresses spread over many groups.
CAddress RandomAddress(FastRandomContext& rng, int64_t time)
{
    // One draw in four gives an IPv6 address beginning 2a00 to 2a03. The others are IPv4 with a
    // first byte from 11 to 90 and a second from 0 to 7, which makes 80 * 8 = 640 different /16
    // groups.
    CService s;
    if (rng.UniformBelow(uint64_t{4}) == 0) {
        std::array<uint8_t, 16> b{};
        b[0] = 0x2a;
        b[1] = static_cast<uint8_t>(rng.UniformBelow(uint64_t{4}));
        for (int i = 2; i < 16; ++i) b[i] = static_cast<uint8_t>(rng.UniformBelow(uint64_t{256}));
        s = CService{std::span<const uint8_t, 16>{b}, 8333};
    } else {
        std::array<uint8_t, 4> b{static_cast<uint8_t>(11 + rng.UniformBelow(uint64_t{80})),
                                 static_cast<uint8_t>(rng.UniformBelow(uint64_t{8})),
                                 static_cast<uint8_t>(rng.UniformBelow(uint64_t{256})),
                                 static_cast<uint8_t>(1 + rng.UniformBelow(uint64_t{254}))};
        s = CService{std::span<const uint8_t, 4>{b}, static_cast<uint16_t>(8333 + rng.UniformBelow(uint64_t{3}))};
    }
    // The entry is up to 99,999 seconds old, a little over a day, so none is stale by the 30-day
    // limit when it is added.
    return CAddress{s, rng.NextUint64() & 0xFF, time - static_cast<int64_t>(rng.UniformBelow(uint64_t{100000}))};
}

// Shared fixture. Its group manager has no asmap, so groups come from address prefixes, and tests
// that need another mapping build their own.
class AddrManTest : public ::testing::Test
{
protected:
    void SetUp() override { SetMockTimeSeconds(T0); }
    // Resets the mocked time, so a clock that one test moved does not leak into the next.
    void TearDown() override { SetMockTimeSeconds(0); }

    NetGroupManager m_ngm{NetGroupManager::WithoutAsmap()};
};

} // namespace

// A manager without entries must answer each query with an empty result, not loop or fail. Ratio 1
// turns on the internal check that SampledCheckStopsTheProcessOnCorruption relies on, so the empty
// state has to pass that too.
TEST_F(AddrManTest, EmptyManager)
{
    AddrMan addrman{m_ngm, /*deterministic=*/true, /*consistency_check_ratio=*/1};
    EXPECT_EQ(addrman.Select().first, CAddress{});
    EXPECT_EQ(addrman.Select().second, 0);
    EXPECT_EQ(addrman.PickTriedCollision().first, CAddress{});
    EXPECT_TRUE(addrman.GetAddr(0, 0, std::nullopt).empty());
    EXPECT_EQ(addrman.Count(), 0U);
    EXPECT_EQ(addrman.Count(NET_IPV4, true), 0U);
    AddrManImpl impl{m_ngm, true, 0};
    EXPECT_EQ(impl.CheckAddrman(), 0);
    // With no entries nothing can be in a wrong bucket, so the check gets as far as the secret
    // itself and reports -16. ConsistencyCheckCodes does the same to a filled manager and gets
    // -17.
    impl.nBucketSecret.SetNull();
    EXPECT_EQ(impl.CheckAddrman(), -16);
}

// Walks through what Add accepts, how it merges a repeated address and how the time penalty is
// applied. The return value tells whether something was inserted, so a repeat can return false and
// still change the entry.
TEST_F(AddrManTest, AddRules)
{
    AddrManImpl am{m_ngm, true, 0};
    const CNetAddr source{Net("250.1.1.1")};
    EXPECT_FALSE(am.Add({Addr("10.0.0.1")}, source, 0)) << "unroutable";
    EXPECT_FALSE(am.Add({Addr("127.0.0.1")}, source, 0));
    EXPECT_EQ(am.Count(std::nullopt, std::nullopt), 0U);

    EXPECT_TRUE(am.Add({Addr("1.2.3.4", T0, 8333, 1)}, source, 0));
    // No new entry appears, yet the service bits are merged into the old one: 1 | 4 = 5, checked
    // below.
    EXPECT_FALSE(am.Add({Addr("1.2.3.4", T0, 8333, 4)}, source, 0)) << "same address, same time";
    auto entries{am.ListEntries(false)};
    ASSERT_EQ(entries.size(), 1U);
    EXPECT_EQ(entries[0].first.m_services, 5U) << "services are united";
    EXPECT_EQ(am.Count(NET_IPV4, true), 1U);

    // The penalty applies to addresses heard from others, never to the
    // sender's own address, and never goes below zero.
    EXPECT_TRUE(am.Add({Addr("5.5.5.5", T0)}, source, 3600));
    // The port differs from anything the source has, which shows that the sender's own address is
    // recognised by the network address alone.
    EXPECT_TRUE(am.Add({Addr("250.1.1.1", T0, 9000)}, source, 3600));
    // 100 - 3600 would be negative, so the stored time stops at 0.
    EXPECT_TRUE(am.Add({Addr("6.6.6.6", 100)}, source, 3600));
    std::map<std::string, int64_t> times;
    for (const auto& [info, pos] : am.ListEntries(false)) times[info.FormatAddr()] = info.m_time;
    EXPECT_EQ(times["5.5.5.5"], T0 - 3600);
    EXPECT_EQ(times["250.1.1.1"], T0);
    EXPECT_EQ(times["6.6.6.6"], 0);
    EXPECT_EQ(am.CheckAddrman(), 0);
}

// A new slot holds one entry. The test finds two addresses that need the same slot and checks both
// outcomes: a good occupant keeps it, a stale one is replaced.
TEST_F(AddrManTest, NewcomerLosesToAGoodOccupant)
{
    AddrManImpl am{m_ngm, true, 0};
    const CNetAddr source{Net("250.1.1.1")};
    // Find two addresses from one source that want one new slot.
    std::map<std::pair<int, int>, CAddress> seen;
    std::optional<std::pair<CAddress, CAddress>> pair;
    for (int i = 1; i < 5000 && !pair; ++i) {
        const CAddress a{Addr(strprintf("3.%d.%d.1", i / 250, i % 250))};
        AddrInfo info{a, source};
        // Uses the manager's own secret. With another one the predicted bucket and slot would not
        // be those that Add chooses.
        const int b{info.NewBucket(am.nBucketSecret, source, m_ngm)};
        const auto key{std::make_pair(b, info.BucketSlot(am.nBucketSecret, true, b))};
        if (auto it{seen.find(key)}; it != seen.end()) pair.emplace(it->second, a);
        // emplace leaves an existing key alone, so the map keeps the first address seen for a
        // slot.
        seen.emplace(key, a);
    }
    ASSERT_TRUE(pair);
    ASSERT_TRUE(am.Add({pair->first}, source, 0));
    EXPECT_FALSE(am.Add({pair->second}, source, 0));
    EXPECT_EQ(am.Count(std::nullopt, std::nullopt), 1U) << "the newcomer is deleted again";
    // A stale occupant (low quality) gives way.
    SetMockTimeSeconds(T0 + ADDRMAN_HORIZON + 10);
    EXPECT_TRUE(am.Add({CAddress{pair->second, 1, T0 + ADDRMAN_HORIZON}}, source, 0));
    EXPECT_EQ(am.Count(std::nullopt, std::nullopt), 1U);
    EXPECT_EQ(am.ListEntries(false)[0].first.FormatAddrPort(), pair->second.FormatAddrPort());
    EXPECT_EQ(am.CheckAddrman(), 0);
}

// Checks positions against the independent hash first, then writes the manager to a stream and
// reads it back to see that the positions are kept.
TEST_F(AddrManTest, BucketsMatchAnIndependentHashAndSurviveARestart)
{
    AddrMan addrman{m_ngm, true, 0};
    FastRandomContext rng{true};
    std::map<std::string, CNetAddr> source_of;
    for (int i = 0; i < 400; ++i) {
        const CAddress a{RandomAddress(rng, T0)};
        const CNetAddr src{RandomAddress(rng, T0)};
        if (addrman.Add({a}, src)) source_of.emplace(a.FormatAddrPort(), src);
        // Tries to move 134 of the 400 addresses to the tried table. Some calls can fail on a
        // taken slot, which is why the size checks below ask only for more than 50.
        if (i % 3 == 0) addrman.Good(a);
    }
    uint256 secret; // deterministic managers use the secret 1
    secret.data()[0] = 1;
    const auto tried{addrman.ListEntries(true)};
    const auto fresh{addrman.ListEntries(false)};
    ASSERT_GT(tried.size(), 50U);
    ASSERT_GT(fresh.size(), 100U);
    for (const auto& [info, pos] : tried) {
        EXPECT_EQ(pos.nBucket, IndependentTriedBucket(secret, info, m_ngm));
        EXPECT_EQ(pos.nPosition, IndependentSlot(secret, false, pos.nBucket, info));
    }
    for (const auto& [info, pos] : fresh) {
        EXPECT_EQ(pos.nPosition, IndependentSlot(secret, true, pos.nBucket, info));
        const auto src{source_of.find(info.FormatAddrPort())};
        ASSERT_NE(src, source_of.end());
        // An entry heard from several sources can sit in several new buckets, but source_of holds
        // just the first source. The bucket is therefore compared only for entries with one
        // reference, while the slot can be checked for all since it follows from the bucket
        // reported.
        if (pos.nMultiplicity == 1) {
            EXPECT_EQ(pos.nBucket, IndependentNewBucket(secret, info, src->second, m_ngm));
        }
    }

    // A restart with the same secret and asmap puts every entry in its slot.
    DataStream stream;
    stream << addrman;
    // Created as not deterministic, so it does not begin with the known secret 1. Its entries can
    // match only if the secret is taken from the stream.
    AddrMan restarted{m_ngm, false, 0};
    stream >> restarted;
    // Compares index by index, so the listing order has to agree as well. The size test comes
    // first and leaves the lambda on a mismatch, which keeps b[i] within bounds.
    const auto same = [](const auto& a, const auto& b) {
        ASSERT_EQ(a.size(), b.size());
        for (size_t i = 0; i < a.size(); ++i) {
            EXPECT_EQ(a[i].first.FormatAddrPort(), b[i].first.FormatAddrPort());
            EXPECT_EQ(a[i].first.m_time, b[i].first.m_time);
            EXPECT_EQ(a[i].first.m_services, b[i].first.m_services);
            EXPECT_EQ(a[i].first.nLastSuccessTime, b[i].first.nLastSuccessTime);
            // The time of the last attempt is not kept across a restart and reads back as 0, so it
            // is compared with 0 and not with the original.
            EXPECT_EQ(b[i].first.nLastAttemptTime, 0);
            EXPECT_EQ(a[i].second, b[i].second);
        }
    };
    same(tried, restarted.ListEntries(true));
    same(fresh, restarted.ListEntries(false));
}

TEST_F(AddrManTest, LongRandomSequenceKeepsEveryInvariant)
{
    // The deterministic manager of -test=addrman, every operation in random
    // order, restarts through the file body, the full check after each step.
    auto am{std::make_unique<AddrManImpl>(m_ngm, true, 0)};
    FastRandomContext rng{true};
    // Holds addresses that were offered to Add, including those it refused or later removed.
    // Operations that pick from it therefore meet new, tried and unknown addresses.
    std::vector<CService> known;
    // Moves forward only, and together with the mocked clock, so times passed in by hand and times
    // the manager reads for itself agree.
    int64_t now{T0};
    int restarts{0};
    for (int step = 0; step < 2000; ++step) {
        // Returns a brand-new address about one time in ten, and whenever nothing is known yet, so
        // that calls on unknown addresses are exercised too.
        const auto pick = [&]() -> CService {
            if (known.empty() || rng.UniformBelow(uint64_t{10}) == 0) return RandomAddress(rng, now);
            return known[rng.UniformBelow(uint64_t{known.size()})];
        };
        // Twelve equally likely numbers act as weights: three for Add, two for Good and one for
        // each of the other operations. The tables therefore grow faster than the rest of the work
        // disturbs them.
        switch (rng.UniformBelow(uint64_t{12})) {
        case 0:
        case 1:
        case 2: {
            std::vector<CAddress> batch;
            const uint64_t n{1 + rng.UniformBelow(uint64_t{8})};
            for (uint64_t i = 0; i < n; ++i) {
                batch.push_back(rng.UniformBelow(uint64_t{3}) == 0 && !known.empty() ? CAddress{pick(), 1, now}
                                                                                       : RandomAddress(rng, now));
                known.push_back(batch.back());
            }
            // In about a quarter of the batches the sender announces itself, which takes the path
            // where Add skips the time penalty.
            const CNetAddr src{rng.UniformBelow(uint64_t{4}) == 0 ? CNetAddr{batch[0]} : CNetAddr{RandomAddress(rng, now)}};
            am->Add(batch, src, static_cast<int64_t>(rng.UniformBelow(uint64_t{7200})));
            break;
        }
        case 3:
        case 4: am->Good(pick(), now); break;
        case 5: am->MarkAttempt(pick(), rng.UniformBelow(uint64_t{2}) == 1, now); break;
        case 6: am->MarkConnected(pick(), now); break;
        case 7: am->UpdateServices(pick(), rng.NextUint64()); break;
        case 8:
            am->ResolveCollisions();
            am->PickTriedCollision();
            break;
        case 9:
            am->Select(rng.UniformBelow(uint64_t{2}) == 1, {});
            am->Select(false, {NET_IPV6});
            break;
        case 10: am->GetAddr(rng.UniformBelow(uint64_t{50}), rng.UniformBelow(uint64_t{120}), std::nullopt, true); break;
        case 11:
            // Adds up to three hours. With about one step in twelve landing here, 2000 steps cover
            // roughly ten days, enough for the four-hour collision rule to come into play.
            now += static_cast<int64_t>(rng.UniformBelow(uint64_t{3 * 3600}));
            SetMockTimeSeconds(now);
            if (rng.UniformBelow(uint64_t{10}) == 0) {
                DataStream s;
                AddrManStream out{s};
                am->Serialize(out);
                // Reading starts from an empty manager, and the body must be fully written before
                // that because both wrappers share the stream s. Equal counts show that no entry
                // was lost on the way.
                auto fresh{std::make_unique<AddrManImpl>(m_ngm, true, 0)};
                AddrManStream in{s};
                fresh->Unserialize(in);
                EXPECT_EQ(fresh->Count(std::nullopt, std::nullopt), am->Count(std::nullopt, std::nullopt));
                am = std::move(fresh);
                ++restarts;
            }
            break;
        }
        // Stops at the first bad step. The generator is seeded deterministically, so the step
        // number printed is enough to find the same place again.
        ASSERT_EQ(am->CheckAddrman(), 0) << "step " << step;
    }
    // Guards against a run that proves nothing, for instance one where the tables stayed nearly
    // empty or no restart happened.
    EXPECT_GT(am->Count(std::nullopt, false), 100U);
    EXPECT_GT(restarts, 0);
}

namespace {
// Two entries that want one tried slot: occupant is tried, newcomer is new
// and recorded as a pending collision, both marked good at T0.
struct Collision {
    // Held by pointer, so returning a Collision hands over the pointer and the manager itself
    // stays where it is.
    std::unique_ptr<AddrManImpl> am;
    CService occupant, newcomer;
};

// Adds addresses of one /16 and marks each good until Good refuses one. That /16 reaches 8 tried
// buckets of 64 slots, 512 in all, so 999 candidates are more than enough to force a clash.
Collision MakeCollision(const NetGroupManager& ngm)
{
    Collision c{std::make_unique<AddrManImpl>(ngm, true, 0), {}, {}};
    const CNetAddr source{Net("250.1.1.1")};
    for (int i = 1; i < 1000; ++i) {
        const CService s{Svc(strprintf("4.4.%d.%d", i / 200, i % 200 + 1))};
        if (!c.am->Add({CAddress{s, 1, T0}}, source, 0)) continue;
        // The address was added a moment ago, so false here means its tried slot is taken, not
        // that the address is unknown.
        if (c.am->Good(s, T0)) continue;
        c.newcomer = s;
        // There is exactly one pending collision at this point, so the address returned must be
        // the occupant of the newcomer's slot.
        const auto [occ, last_try]{c.am->PickTriedCollision()};
        c.occupant = occ;
        return c;
    }
    throw std::runtime_error("no collision");
}

// Scans the whole tried table and compares address and port only, leaving time and services out of
// it.
bool IsTried(AddrManImpl& am, const CService& s)
{
    for (const auto& [info, pos] : am.ListEntries(true)) {
        if (CService{info} == s) return true;
    }
    return false;
}
} // namespace

// Sets up the same collision for each row, optionally adds a later attempt or success, moves the
// clock and resolves once. The rows sit on both sides of each time limit.
TEST_F(AddrManTest, CollisionsFollowTheTimingRules)
{
    struct Case {
        const char* name;
        int64_t now;                           // seconds after T0
        std::optional<int64_t> occupant_try;    // a later attempt on the occupant, seconds after T0
        std::optional<int64_t> newcomer_good;   // the newcomer marked good again, seconds after T0
        // If replaced, the newcomer is tried and the occupant is not. If both are false the
        // collision was dropped and the occupant stays. No row sets both.
        bool replaced, still_pending;
    };
    const int64_t h4{ADDRMAN_REPLACEMENT};
    // The limits are strict. At h4 + 3600 = 18,000 s, an attempt at 17,939 s is 61 s old and
    // counts as unanswered, while one at 17,940 s is 60 s old and leaves the matter open. In the
    // same way a newcomer last good exactly ADDRMAN_TEST_WINDOW ago keeps waiting, and one second
    // more lets it win.
    const Case cases[]{
        {"occupant good within 4 h stays", h4 - 1, std::nullopt, std::nullopt, false, false},
        {"occupant tried 61 s ago and silent", h4 + 3600, h4 + 3600 - 61, std::nullopt, true, false},
        {"occupant tried 60 s ago: test under way", h4 + 3600, h4 + 3600 - 60, std::nullopt, false, true},
        {"untestable, newcomer waited past 40 min", h4 + 1, std::nullopt, std::nullopt, true, false},
        {"untestable, newcomer good 40 min ago", h4 + 3600, std::nullopt, h4 + 3600 - ADDRMAN_TEST_WINDOW, false, true},
        {"untestable, newcomer good 40 min 1 s ago", h4 + 3600, std::nullopt, h4 + 3600 - ADDRMAN_TEST_WINDOW - 1, true, false},
    };
    for (const auto& c : cases) {
        // The previous row left the clock later, so it goes back to T0 before the collision is
        // built with T0 as the success time of both entries.
        SetMockTimeSeconds(T0);
        Collision col{MakeCollision(m_ngm)};
        ASSERT_FALSE(col.occupant == CService{}) << c.name;
        if (c.occupant_try) col.am->MarkAttempt(col.occupant, false, T0 + *c.occupant_try);
        if (c.newcomer_good) {
            // The slot is still taken, so Good returns false again. The call matters because it
            // renews the newcomer's success time, from which its waiting time is measured.
            EXPECT_FALSE(col.am->Good(col.newcomer, T0 + *c.newcomer_good));
        }
        SetMockTimeSeconds(T0 + c.now);
        col.am->ResolveCollisions();
        EXPECT_EQ(IsTried(*col.am, col.newcomer), c.replaced) << c.name;
        EXPECT_EQ(IsTried(*col.am, col.occupant), !c.replaced) << c.name;
        EXPECT_EQ(col.am->setTriedCollisions.size(), c.still_pending ? 1U : 0U) << c.name;
        EXPECT_EQ(col.am->CheckAddrman(), 0) << c.name;
    }
}

TEST_F(AddrManTest, CollisionSetHoldsAtMostTen)
{
    AddrManImpl am{m_ngm, true, 0};
    const CNetAddr source{Net("250.1.1.1")};
    // Counts refusals by Good, not entries in the set. Fifteen refusals against a limit of ten
    // show that the extra ones are turned away without being recorded.
    int collisions{0};
    // Many addresses of one /16 share 8 tried buckets: collisions pile up.
    for (int i = 1; i < 3000 && collisions < 15; ++i) {
        const CService s{Svc(strprintf("4.4.%d.%d", i / 200, i % 200 + 1))};
        // Refused newcomers stay in the one new bucket that this /16 and source lead to, so later
        // addresses may find their slot taken and are skipped.
        if (!am.Add({CAddress{s, 1, T0}}, source, 0)) continue;
        if (!am.Good(s, T0)) ++collisions;
    }
    ASSERT_EQ(collisions, 15);
    EXPECT_EQ(am.setTriedCollisions.size(), ADDRMAN_SET_TRIED_COLLISION_SIZE);
    EXPECT_EQ(am.CheckAddrman(), 0);
}

namespace {
// The chance that Select returns the first of two entries alone in their
// buckets of one table, from the growth of the factor per rejected pick.
double ExpectedShare(double c1, double c2)
{
    // reach is the chance that all earlier rounds rejected their pick. Each round picks either
    // entry with probability one half and accepts it with its capped chance. For chances 0.01 and
    // 1, round one adds 0.005 and leaves reach at 0.495, then round two adds 0.495 * 0.006 =
    // 0.00297.
    double reach{1.0}, share{0.0}, factor{1.0};
    // Two hundred rounds stand in for an endless series. Once an entry's capped chance is 1, reach
    // at least halves per round, so the tail is negligible.
    for (int k = 0; k < 200; ++k) {
        const double a{std::min(1.0, factor * c1)}, b{std::min(1.0, factor * c2)};
        share += reach * 0.5 * a;
        reach *= 1.0 - 0.5 * a - 0.5 * b;
        factor *= 1.2;
    }
    return share;
}
} // namespace

// Checks SelectionChance exactly, then checks that 10,000 draws from Select follow the share which
// ExpectedShare derives from it.
TEST_F(AddrManTest, SelectionFollowsTheChanceFormula)
{
    struct Case {
        const char* name;
        int failed_attempts;  // counted failures of the first entry
        int64_t attempt_age;  // seconds since the first entry's last attempt
        double chance;
    };
    // An age of 100,000 means "no recent attempt" and skips the extra MarkAttempt below. Failures
    // multiply the chance by 0.66 each, so two give 0.4356, and the exponent stops at 8 even with
    // nine failures. An attempt 599 s ago cuts the chance to 0.01.
    const Case cases[]{
        {"equal", 0, 100000, 1.0},
        {"two failures", 2, 100000, 0.66 * 0.66},
        {"eight failures count, a ninth does not", 9, 100000, std::pow(0.66, 8)},
        {"recent attempt", 0, 599, 0.01},
    };
    for (const auto& c : cases) {
        AddrManImpl am{m_ngm, true, 0};
        const CService a{Svc("5.1.1.1")}, b{Svc("6.1.1.1")};
        ASSERT_TRUE(am.Add({CAddress{a, 1, T0}}, Net("250.1.1.1"), 0));
        ASSERT_TRUE(am.Add({CAddress{b, 1, T0}}, Net("251.1.1.1"), 0));
        const auto entries{am.ListEntries(false)};
        ASSERT_EQ(entries.size(), 2U);
        // ExpectedShare assumes that each entry is alone in its bucket, so the comparison below
        // would mean nothing if the two shared one.
        ASSERT_NE(entries[0].second.nBucket, entries[1].second.nBucket);
        for (int i = 0; i < c.failed_attempts; ++i) {
            // A failure counts only if some success was recorded after the last counted failure.
            // Moving nLastGoodTime past T0 - 200000 after each attempt makes the next one count.
            am.MarkAttempt(a, true, T0 - 200000);
            am.nLastGoodTime = T0 - 100000 + i; // let every failure count
        }
        // Passed as not counted, so the time of the last attempt changes but the number of
        // failures does not, and the row tests the recency factor alone.
        if (c.attempt_age < 100000) am.MarkAttempt(a, false, T0 - c.attempt_age);
        AddrInfo info{*am.FindEntry(a)};
        EXPECT_DOUBLE_EQ(info.SelectionChance(T0), c.chance) << c.name;

        constexpr int DRAWS{10000};
        int first{0};
        for (int i = 0; i < DRAWS; ++i) first += CService{am.Select(false, {}).first} == a ? 1 : 0;
        const double p{ExpectedShare(c.chance, 1.0)};
        const double sigma{std::sqrt(DRAWS * p * (1 - p))};
        // Allows five standard deviations plus one. For the "equal" row p is 0.5, sigma is 50, and
        // the count may be off by 251.
        EXPECT_NEAR(first, DRAWS * p, 5 * sigma + 1) << c.name;
    }
}

// The first argument of Select limits it to the new table and the second to the given networks. If
// nothing fits, the result is a default CAddress, not an entry from elsewhere.
TEST_F(AddrManTest, SelectionByTableAndNetwork)
{
    AddrManImpl am{m_ngm, true, 0};
    const CService v4{Svc("5.1.1.1")}, v6{Svc("2a00:1::1")};
    ASSERT_TRUE(am.Add({CAddress{v4, 1, T0}}, Net("250.1.1.1"), 0));
    ASSERT_TRUE(am.Add({CAddress{v6, 1, T0}}, Net("251.1.1.1"), 0));
    EXPECT_EQ(CService{am.Select(true, {NET_IPV6}).first}, v6);
    EXPECT_EQ(CService{am.Select(false, {NET_IPV4}).first}, v4);
    EXPECT_EQ(am.Select(false, {NET_ONION}).first, CAddress{});
    ASSERT_TRUE(am.Good(v4, T0));
    SetMockTimeSeconds(T0 + 100000); // no recent-attempt penalty
    EXPECT_EQ(am.Select(true, {NET_IPV4}).first, CAddress{}) << "no new IPv4 entry left";
    EXPECT_EQ(CService{am.Select(true, {}).first}, v6);
    // One entry per table, both at full chance: the table is a fair coin.
    int tried{0};
    for (int i = 0; i < 10000; ++i) tried += CService{am.Select(false, {}).first} == v4 ? 1 : 0;
    // 10,000 fair draws have a standard deviation of 50, so 250 is again five of them.
    EXPECT_NEAR(tried, 5000, 250);
}

// Eight IPv4 and two IPv6 entries make ten, so the percentages in the table can be checked by
// hand.
TEST_F(AddrManTest, GetAddrHonoursCountPercentNetworkAndQuality)
{
    AddrManImpl am{m_ngm, true, 0};
    for (int i = 0; i < 8; ++i) am.Add({Addr(strprintf("%d.1.1.1", 20 + i))}, Net("250.1.1.1"), 0);
    am.Add({Addr("2a00:5::1"), Addr("2a01:5::1")}, Net("251.1.1.1"), 0);
    ASSERT_EQ(am.Count(std::nullopt, std::nullopt), 10U);
    // Zero means no limit, both for count and for pct. 23 percent of 10 is rounded down to 2, 150
    // percent is treated as 100, and with count 1 and 50 percent the smaller result, 1, wins over
    // 5.
    const struct {
        size_t count, pct;
        std::optional<Network> net;
        size_t expected;
    } cases[]{
        {0, 0, std::nullopt, 10}, {3, 0, std::nullopt, 3}, {0, 23, std::nullopt, 2},
        {0, 150, std::nullopt, 10}, {1, 50, std::nullopt, 1}, {0, 0, NET_IPV6, 2}, {0, 0, NET_ONION, 0},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(am.GetAddr(c.count, c.pct, c.net, true).size(), c.expected) << c.count << " " << c.pct;
    }
    // Three failed attempts without a success make an entry low quality.
    const CService bad{Svc("20.1.1.1")};
    for (int i = 0; i < 3; ++i) {
        // About 1000 s ago, so the entry is outside the one minute in which a just-tried address
        // is spared. The success time set after each attempt lets the next failure count.
        am.MarkAttempt(bad, true, T0 - 1000 + i);
        am.nLastGoodTime = T0 - 900 + i;
    }
    EXPECT_EQ(am.GetAddr(0, 0, std::nullopt, true).size(), 9U);
    EXPECT_EQ(am.GetAddr(0, 0, std::nullopt, false).size(), 10U);
    EXPECT_EQ(am.CheckAddrman(), 0);
}

// Builds entries directly, without a manager, and asks for their quality at T0. Most rows come in
// pairs on either side of a limit.
TEST_F(AddrManTest, LowQualityTable)
{
    // An attempt within the last 60 seconds spares an entry whatever else is wrong with it, as
    // "future but just tried" shows. The failure rows therefore use T0 - 61, one second outside,
    // so that their other fields decide.
    const struct {
        const char* name;
        int64_t time, last_try, last_success;
        int attempts;
        bool low;
    } cases[]{
        {"fresh", T0, 0, 0, 0, false},
        {"from the future", T0 + 601, 0, 0, 0, true},
        {"just tolerated future", T0 + 600, 0, 0, 0, false},
        {"future but just tried", T0 + 601, T0 - 60, 0, 0, false},
        {"older than 30 days", T0 - ADDRMAN_HORIZON - 1, 0, 0, 0, true},
        {"exactly 30 days", T0 - ADDRMAN_HORIZON, 0, 0, 0, false},
        {"three failures, never a success", T0, T0 - 61, 0, 3, true},
        {"two failures, never a success", T0, T0 - 61, 0, 2, false},
        {"ten failures in the last week after success", T0, T0 - 61, T0 - ADDRMAN_MIN_FAIL - 1, 10, true},
        {"ten failures, success within the week", T0, T0 - 61, T0 - ADDRMAN_MIN_FAIL, 10, false},
        {"nine failures after an old success", T0, T0 - 61, T0 - ADDRMAN_MIN_FAIL - 1, 9, false},
    };
    for (const auto& c : cases) {
        AddrInfo info{Addr("1.2.3.4", c.time), Net("250.1.1.1")};
        info.nLastAttemptTime = c.last_try;
        info.nLastSuccessTime = c.last_success;
        info.nAttemptCount = c.attempts;
        EXPECT_EQ(info.IsLowQuality(T0), c.low) << c.name;
    }
}

// Follows one entry through attempts, connections and successes. The order matters, since each
// step relies on the times left by the one before.
TEST_F(AddrManTest, AttemptsConnectionsAndServices)
{
    AddrManImpl am{m_ngm, true, 0};
    const CService s{Svc("5.1.1.1")};
    ASSERT_TRUE(am.Add({CAddress{s, 1, T0 - 5000}}, Net("250.1.1.1"), 0));
    am.MarkAttempt(s, true, T0);
    // No success has been recorded since the failure counted at T0, so this attempt updates the
    // time but not the count. The Good call at T0 + 20 below changes that, and the attempt at T0 +
    // 30 counts.
    am.MarkAttempt(s, true, T0 + 10);
    EXPECT_EQ(am.FindEntry(s)->nAttemptCount, 1) << "one failure per success to any address";
    EXPECT_EQ(am.FindEntry(s)->nLastAttemptTime, T0 + 10);
    EXPECT_FALSE(am.Good(Svc("9.9.9.9"), T0 + 20)) << "unknown, yet the good time moves";
    am.MarkAttempt(s, true, T0 + 30);
    EXPECT_EQ(am.FindEntry(s)->nAttemptCount, 2);

    // Exactly 1200 seconds newer than the stored time is not enough to update it, while 1201 is. A
    // lasting connection thus does not rewrite the time at every call.
    am.MarkConnected(s, T0 - 5000 + 1200);
    EXPECT_EQ(am.FindEntry(s)->m_time, T0 - 5000);
    am.MarkConnected(s, T0 - 5000 + 1201);
    EXPECT_EQ(am.FindEntry(s)->m_time, T0 - 5000 + 1201);

    am.UpdateServices(s, 0x409);
    EXPECT_EQ(am.FindEntry(s)->m_services, 0x409U);

    EXPECT_TRUE(am.Good(s, T0 + 40));
    EXPECT_EQ(am.FindEntry(s)->nAttemptCount, 0);
    // False because nothing moved between tables, although the success time is still updated, as
    // the next line checks.
    EXPECT_FALSE(am.Good(s, T0 + 50)) << "already tried";
    EXPECT_EQ(am.FindEntry(s)->nLastSuccessTime, T0 + 50);
    EXPECT_EQ(am.Count(NET_IPV4, false), 1U);
    EXPECT_EQ(am.Count(NET_IPV4, true), 0U);
    EXPECT_EQ(am.Count(NET_IPV6, std::nullopt), 0U);
}

// Breaks one thing at a time in a manager with a as the new entry and b as the tried one, and
// expects the code for just that damage.
TEST_F(AddrManTest, ConsistencyCheckCodes)
{
    const CService a{Svc("5.1.1.1")}, b{Svc("6.1.1.1")};
    // The check returns the first mismatch it meets, so some rows repair an earlier one. Raising
    // nTried or nNew alone would already disagree with the length of vRandom and give -7, hence
    // the extra push_back of 99. A null secret changes the computed buckets, so the tried entry is
    // found misplaced and gives -17.
    const struct {
        const char* name;
        std::function<void(AddrManImpl&)> corrupt;
        int code;
    } cases[]{
        {"intact", [](AddrManImpl&) {}, 0},
        {"tried without success", [&](AddrManImpl& am) { am.FindEntry(b)->nLastSuccessTime = 0; }, -1},
        {"tried with references", [&](AddrManImpl& am) { am.FindEntry(b)->nRefCount = 1; }, -2},
        {"new with nine references", [&](AddrManImpl& am) { am.FindEntry(a)->nRefCount = 9; }, -3},
        {"new without references", [&](AddrManImpl& am) { am.FindEntry(a)->nRefCount = 0; }, -4},
        {"address lookup lost", [&](AddrManImpl& am) { am.mapIdByAddr.erase(a); }, -5},
        {"negative attempt time", [&](AddrManImpl& am) { am.FindEntry(a)->nLastAttemptTime = -1; }, -6},
        {"random list too long", [](AddrManImpl& am) { am.vRandom.push_back(99); }, -7},
        {"negative success time", [&](AddrManImpl& am) { am.FindEntry(a)->nLastSuccessTime = -1; }, -8},
        {"tried count off", [](AddrManImpl& am) { ++am.nTried; am.vRandom.push_back(99); }, -9},
        {"new count off", [](AddrManImpl& am) { ++am.nNew; am.vRandom.push_back(99); }, -10},
        {"random index wrong", [&](AddrManImpl& am) { am.FindEntry(a)->nRandomIndex = 7; }, -14},
        {"zero secret", [](AddrManImpl& am) { am.nBucketSecret.SetNull(); }, -17},
        {"network counts off", [](AddrManImpl& am) { ++am.mapNetworkCounts[NET_IPV4].nNewCount; }, -21},
        {"network counts missing", [](AddrManImpl& am) { am.mapNetworkCounts.clear(); }, -20},
        {"zero record kept", [](AddrManImpl& am) { am.mapNetworkCounts[NET_ONION]; }, 0},
    };
    for (const auto& c : cases) {
        // Built anew for each row so that damage cannot carry over. Ratio 0 leaves the check to
        // the explicit call below, where its code can be compared.
        AddrManImpl am{m_ngm, true, 0};
        ASSERT_TRUE(am.Add({CAddress{a, 1, T0}, CAddress{b, 1, T0}}, Net("250.1.1.1"), 0));
        ASSERT_TRUE(am.Good(b, T0));
        c.corrupt(am);
        EXPECT_EQ(am.CheckAddrman(), c.code) << c.name;
    }
}

// The damage is the overlong random list that gives -7 above. With ratio 1 the next ordinary call,
// here Count, has to notice it.
TEST_F(AddrManTest, SampledCheckStopsTheProcessOnCorruption)
{
    const auto corrupt_then_count = [this] {
        AddrManImpl am{m_ngm, true, 1};
        am.Add({Addr("5.1.1.1")}, Net("250.1.1.1"), 0);
        am.vRandom.push_back(42);
        am.Count(std::nullopt, std::nullopt);
    };
    // The lambda runs in a child process, so its end does not take the test program with it. The
    // text must appear in the child's error output.
    EXPECT_DEATH(corrupt_then_count(), "consistency check");
}

namespace {
// A peers.dat body of any format, assembled field by field.
struct Body {
    uint8_t format{4};
    // 32 plus the lowest format whose reader can cope with the body: 36 asks for format 4, and 37
    // would ask for 5.
    uint8_t compat{36};
    std::optional<int32_t> n_new, n_tried; // the counts written, when not the records'
    int32_t buckets{1024};                  // the bucket lists written
    std::optional<int32_t> n_buckets;       // the bucket count written, when not buckets
    std::map<int32_t, int32_t> list_sizes;  // bucket -> the count written, when not its indexes'
    size_t zeros{0};                        // zero bytes appended
    // Chosen apart from format, so that a test can write records in the wrong encoding on purpose.
    bool bip155_records{true};
    std::vector<AddrInfo> fresh, tried;
    std::map<int32_t, std::vector<int32_t>> lists; // bucket -> indexes

    // Writes the fields in the order in which the reader takes them. With the overrides unset the
    // counts match the contents. An override changes only the number written, never the data after
    // it, which is how the tests make a body that claims more than it holds.
    DataStream Build() const
    {
        DataStream s;
        uint256 secret;
        secret.data()[0] = 1;
        s << format << compat << secret << n_new.value_or(static_cast<int32_t>(fresh.size()))
          << n_tried.value_or(static_cast<int32_t>(tried.size()));
        const int32_t bucket_count{n_buckets.value_or(buckets)};
        // From format 1 on the bucket count has bit 30 flipped, so 1024 is written as 0x40000400.
        s << (format >= 1 ? bucket_count ^ (1 << 30) : bucket_count);
        const CAddress::SerParams params{bip155_records ? ADDR_DISK_V2 : ADDR_DISK_V1};
        // Wraps s and adds only the address encoding, so the records land in the same buffer
        // straight after the header.
        ParameterStream ps{s, params};
        for (const auto& i : fresh) ps << i;
        for (const auto& i : tried) ps << i;
        // Writes a list for every bucket below buckets, an empty one if none was given. Lists for
        // higher buckets are left out without notice.
        for (int32_t b = 0; b < buckets; ++b) {
            const auto it{lists.find(b)};
            const std::vector<int32_t> empty;
            const auto& l{it == lists.end() ? empty : it->second};
            const auto size{list_sizes.find(b)};
            s << (size == list_sizes.end() ? static_cast<int32_t>(l.size()) : size->second);
            for (int32_t idx : l) s << idx;
        }
        // The asmap digest, present from format 2 on. Zero says that the body was written without
        // an asmap.
        if (format >= 2) s << uint256{};
        s.write(std::vector<std::byte>(zeros));
        return s;
    }
};

// success must be non-zero for a record meant for the tried table, since a tried entry without a
// success breaks the consistency check.
AddrInfo Info(const std::string& text, int64_t success = 0)
{
    AddrInfo info{Addr(text), Net("250.1.1.1")};
    info.nLastSuccessTime = success;
    return info;
}

// Returns an empty string if the body was read, otherwise the message. Version errors get a
// prefix, so a test can tell the type of the exception from the text, and their handler has to
// come before the general one.
std::string ReadError(const Body& body, const NetGroupManager& ngm, AddrMan& am)
{
    DataStream s{body.Build()};
    try {
        s >> am;
    } catch (const InvalidAddrManVersionError& e) {
        return std::string{"version: "} + e.what();
    } catch (const std::exception& e) {
        return e.what();
    }
    (void)ngm;
    return "";
}
} // namespace

// Pins the exact bytes that are written, so a change to the layout cannot slip by unnoticed
// through matching changes in writer and reader.
TEST_F(AddrManTest, WrittenBodyLayout)
{
    AddrMan am{m_ngm, true, 0};
    ASSERT_TRUE(am.Add({Addr("1.2.3.4")}, Net("250.1.1.1")));
    DataStream s;
    s << am;
    const std::string hex{BytesToHex(std::span{reinterpret_cast<const uint8_t*>(s.data()), s.size()})};
    // format 4, compat 36, secret 1, one new, no tried, 1024 ^ 2^30
    EXPECT_EQ(hex.substr(0, 92), "0424" "01" + std::string(62, '0') + "01000000" "00000000" "00040040");
    // the record: BIP155 version word, time, services, IPv4 id, length, bytes, port
    EXPECT_EQ(hex.substr(92, 4 * 2 + 4 * 2 + 2 + 2 + 2 + 8 + 4),
              strprintf("605b0320%08x01010401020304208d", __builtin_bswap32(static_cast<uint32_t>(T0))));
    // 46 bytes of header, then a record of 35: 17 for the address, 6 for its source, and 8 and 4
    // for the other fields. After it come 1024 list lengths of 4 bytes, one index and the 32-byte
    // digest, 4213 bytes in all.
    EXPECT_EQ(s.size(), 46 + 17 + 6 + 8 + 4 + 1024 * 4 + 4 + 32U);
    EXPECT_EQ(hex.substr(hex.size() - 64), std::string(64, '0')) << "no asmap: zero digest";
}

TEST_F(AddrManTest, ReadsEveryFormatAndRefusesWhatItMust)
{
    const auto one_new = [](uint8_t format) {
        Body b;
        b.format = format;
        // 32 declares that even a reader of format 0 can cope, so the format number alone decides
        // how the body is read.
        b.compat = 32;
        b.bip155_records = format >= 3;
        b.fresh = {Info("1.2.3.4")};
        // Gives the record its one reference. Without a list naming index 0 it would be dropped,
        // as a later row shows with a second record.
        b.lists[7] = {0};
        return b;
    };
    struct Case {
        const char* name;
        Body body;
        std::string error; // empty: reads
        size_t count_new, count_tried;
    };
    // The count limits are the table sizes: 1024 * 64 = 65,536 new and 256 * 64 = 16,384 tried.
    // Format 9 is accepted with compat 36 because that asks for no more than format 4, while
    // compat 37 is refused even though the format itself is 4. Two tried records of one address
    // hash to the same slot, so one survives.
    std::vector<Case> cases{
        {"format 0", one_new(0), "", 1, 0},
        {"format 1", one_new(1), "", 1, 0},
        {"format 2", one_new(2), "", 1, 0},
        {"format 3", one_new(3), "", 1, 0},
        {"format 9 with compat 36 reads as 4", [&] { auto b{one_new(9)}; b.compat = 36; return b; }(), "", 1, 0},
        {"compat 31", [&] { auto b{one_new(4)}; b.compat = 31; return b; }(),
         "Corrupted addrman database: The compat value (31) is lower than the expected minimum value 32.", 0, 0},
        {"compat 37", [&] { auto b{one_new(4)}; b.compat = 37; return b; }(),
         "version: Unsupported format of addrman database: 4. It is compatible with formats >=5, but the maximum "
         "supported by this version of Zolta Core is 4.", 0, 0},
        {"nNew 65537", [&] { auto b{one_new(4)}; b.n_new = 65537; return b; }(),
         "Corrupt AddrMan serialization: nNew=65537, should be in [0, 65536]", 0, 0},
        {"nNew -1", [&] { auto b{one_new(4)}; b.n_new = -1; return b; }(),
         "Corrupt AddrMan serialization: nNew=-1, should be in [0, 65536]", 0, 0},
        {"nTried 16385", [&] { auto b{one_new(4)}; b.n_tried = 16385; return b; }(),
         "Corrupt AddrMan serialization: nTried=16385, should be in [0, 16384]", 0, 0},
        {"BIP155 records in a format 2 body", [&] { auto b{one_new(2)}; b.bip155_records = true; return b; }(),
         "Unsupported CAddress disk format version", 0, 0},
        {"indexes out of range are ignored", [&] { auto b{one_new(4)}; b.lists[7] = {-1, 0, 5}; return b; }(), "", 1, 0},
        {"a new entry without references is dropped",
         [&] { auto b{one_new(4)}; b.fresh.push_back(Info("5.6.7.8")); return b; }(), "", 1, 0},
        {"two tried records in one slot: the second is lost",
         [&] { auto b{one_new(4)}; b.tried = {Info("9.9.9.9", T0), Info("9.9.9.9", T0)}; return b; }(), "", 1, 1},
        {"another bucket count re-buckets", [&] { auto b{one_new(4)}; b.buckets = 512; return b; }(), "", 1, 0},
    };
    for (const auto& c : cases) {
        AddrMan am{m_ngm, true, 0};
        EXPECT_EQ(ReadError(c.body, m_ngm, am), c.error) << c.name;
        if (!c.error.empty()) continue;
        EXPECT_EQ(am.Count(std::nullopt, true), c.count_new) << c.name;
        EXPECT_EQ(am.Count(std::nullopt, false), c.count_tried) << c.name;
    }
    // The range test passes the limits themselves; reading then runs out of data.
    for (const auto& [n_new, n_tried] : {std::pair{65536, 0}, std::pair{0, 16384}}) {
        Body b{one_new(4)};
        b.n_new = n_new;
        b.n_tried = n_tried;
        AddrMan am{m_ngm, true, 0};
        const std::string err{ReadError(b, m_ngm, am)};
        EXPECT_FALSE(err.empty());
        // Some error is certain, as the body has one record and not thousands. The text shows that
        // it was not the range test that refused the count.
        EXPECT_EQ(err.find("should be in"), std::string::npos) << err;
    }
}

TEST_F(AddrManTest, RefusesCountsBeyondWhatIsWrittenOrTheDataHolds)
{
    // One new entry in bucket 7 of 1,024, then the given zero padding.
    const auto one_new = [](size_t zeros = 0) {
        // Keeps the defaults, format 4 and compat 36, so the damaged count is the only thing that
        // can be refused.
        Body b;
        b.fresh = {Info("1.2.3.4")};
        b.lists[7] = {0};
        b.zeros = zeros;
        return b;
    };
    // The padding of 2^20 zero bytes makes sure that a limit is what refuses the body: 65 indexes
    // need just 260 bytes. Rows about missing data go without it. With bucket 7 last and empty,
    // only the 32-byte digest follows, less than 64 * 4 = 256. For 65,536 records the need is
    // 65536 * 27 = 1,769,472 bytes, and 35 + 4096 + 4 + 32 = 4167 are left.
    const struct {
        const char* name;
        Body body;
        std::string error; // empty: reads
    } cases[]{
        // The padding stands for a huge file of index 0, which each claimed
        // entry would otherwise add to memory.
        {"2^30 buckets", [&] { auto b{one_new(1 << 20)}; b.n_buckets = 1 << 30; return b; }(),
         "Corrupt AddrMan serialization: bucket count=1073741824, should be in [0, 1024]"},
        {"1,025 buckets", [&] { auto b{one_new(1 << 20)}; b.n_buckets = 1025; return b; }(),
         "Corrupt AddrMan serialization: bucket count=1025, should be in [0, 1024]"},
        {"-1 buckets", [&] { auto b{one_new()}; b.n_buckets = -1; return b; }(),
         "Corrupt AddrMan serialization: bucket count=-1, should be in [0, 1024]"},
        {"0x7fffffff entries in a bucket", [&] { auto b{one_new(1 << 20)}; b.list_sizes[3] = 0x7fffffff; return b; }(),
         "Corrupt AddrMan serialization: bucket 3 lists 2147483647 entries, should be at most 64"},
        {"65 entries in a bucket", [&] { auto b{one_new(1 << 20)}; b.list_sizes[0] = 65; return b; }(),
         "Corrupt AddrMan serialization: bucket 0 lists 65 entries, should be at most 64"},
        {"64 entries the data cannot hold",
         [&] { auto b{one_new()}; b.buckets = 8; b.list_sizes[7] = 64; b.lists[7] = {}; return b; }(),
         "Corrupt AddrMan serialization: the 64 entries of bucket 7 need at least 256 bytes, but only 32 are left"},
        {"1,024 lists the data cannot hold", [&] { auto b{one_new()}; b.buckets = 0; b.n_buckets = 1024; return b; }(),
         "Corrupt AddrMan serialization: 1024 bucket lists need at least 4096 bytes, but only 32 are left"},
        {"65,536 records the data cannot hold", [&] { auto b{one_new()}; b.n_new = 65536; return b; }(),
         strprintf("Corrupt AddrMan serialization: 65536 address records need at least %u bytes, but only %u are left",
                   65536 * 27, 35 + 1024 * 4 + 4 + 32)},
        {"64 entries of one index", [&] { auto b{one_new()}; b.lists[7] = std::vector<int32_t>(64, 0); return b; }(), ""},
        {"fewer buckets, re-bucketed", [&] { auto b{one_new()}; b.buckets = 8; return b; }(), ""},
    };
    for (const auto& c : cases) {
        AddrMan am{m_ngm, true, 0};
        EXPECT_EQ(ReadError(c.body, m_ngm, am), c.error) << c.name;
        // Repeating one index 64 times or writing fewer buckets must still give a single entry,
        // not copies of it.
        if (c.error.empty()) {
            EXPECT_EQ(am.Count(), 1U) << c.name;
        }
    }
}

// Writes a manager without an asmap and reads it into one that has one. Groups then mean something
// else, so the stored bucket lists no longer fit and buckets must be worked out again.
TEST_F(AddrManTest, AnotherAsmapRebucketsFromTheSource)
{
    AddrMan plain{m_ngm, true, 0};
    FastRandomContext rng{true};
    for (int i = 0; i < 200; ++i) plain.Add({RandomAddress(rng, T0)}, RandomAddress(rng, T0));
    DataStream s;
    s << plain;
    const auto asmap{NetGroupManager::OwningAsmap(test::AsmapBuilder{}.Default(5).Match(0b10).Return(13335).Bytes())};
    AddrManImpl mapped{asmap, true, 0};
    AddrManStream in{s};
    mapped.Unserialize(in);
    EXPECT_EQ(mapped.CheckAddrman(), 0);
    // This asmap puts every IPv4 address in one AS, so every entry and every
    // source share one group: the re-bucketed entries crowd into one bucket.
    std::set<int> buckets;
    for (const auto& [info, pos] : mapped.ListEntries(false)) {
        // Called without a source, NewBucket falls back on the one stored in the entry, so this
        // checks that sources survive the stream and decide the new bucket.
        EXPECT_EQ(pos.nBucket, info.NewBucket(mapped.nBucketSecret, asmap));
        buckets.insert(pos.nBucket);
    }
    EXPECT_EQ(buckets.size(), 1U);
    EXPECT_GT(mapped.Count(std::nullopt, std::nullopt), 30U);
    // One bucket has 64 slots, so entries that hash to a taken slot are lost on reading. The last
    // check shows that more than 150 were there before, so the drop comes from crowding.
    EXPECT_LE(mapped.Count(std::nullopt, std::nullopt), 64U);
    EXPECT_GT(plain.Count(), 150U);
}
