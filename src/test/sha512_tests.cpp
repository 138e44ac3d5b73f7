#include <crypto/sha512.h>
#include <test/util/hash_vectors.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <iterator>
#include <random>
#include <string>
#include <utility>
#include <vector>

using namespace test_hash;

namespace {

std::string Sha512Hex(const std::vector<unsigned char>& msg)
{
    unsigned char out[CSHA512::OUTPUT_SIZE];
    CSHA512().Append(msg.data(), msg.size()).Finalize(out);
    return BytesToHex(out);
}

// The selection masks of the routines this processor has, with their names;
// the portable one first.
std::vector<std::pair<unsigned, std::string>> AvailableForms()
{
    std::vector<std::pair<unsigned, std::string>> forms{{SHA512_STANDARD_ONLY, "standard"}};
    for (unsigned kind : {SHA512_USE_AVX2, SHA512_USE_AVX512}) {
        const std::string name = SelectSHA512Implementation(kind);
        EXPECT_EQ(name.find("failed"), std::string::npos) << name;
        if (name != "standard") forms.emplace_back(kind, name);
    }
    SelectSHA512Implementation();
    return forms;
}

} // namespace

TEST(SHA512, MatchesFips180Examples)
{
    for (const auto& [kinds, form] : AvailableForms()) {
    SelectSHA512Implementation(kinds);
    SCOPED_TRACE(form);
    const std::pair<std::string, const char*> cases[] = {
        {"", "cf83e1357eefb8bdf1542850d66d8007d620e4050b5715dc83f4a921d36ce9ce47d0d13c5d85f2b0ff8318d2877eec2f63b931bd47417a81a538327af927da3e"},
        {"abc", "ddaf35a193617abacc417349ae20413112e6fa4e89a97ea20a9eeee64b55d39a2192992a274fc1a836ba3c23a3feebbd454d4423643ce80e2a9ac94fa54ca49f"},
        {MSG_896, "8e959b75dae313da8cf4f72814fc143f8f7779c6eb9f7fa17299aeadb6889018501d289e4900f7e4331b99dec4b5433ac7d329eeb6dd26545e96e55b874be909"},
        {std::string(1000000, 'a'), "e718483d0ce769644e2e42c7bc15b4638e1f98b13b2044285632a803afa973ebde0ff244877ea60a4cb0432ce577c31beb009c5c2c49aa2e4eadb217ad8cc09b"},
    };
    for (const auto& [msg, digest] : cases) EXPECT_EQ(Sha512Hex(FromText(msg)), digest) << msg.size();
    }
    SelectSHA512Implementation();
}

TEST(SHA512, PadsAroundBlockBoundaries)
{
    // 111 bytes pad into one block, 112 need two, 128 is compressed straight
    // from the input and padded in a block of its own.
    const std::pair<size_t, const char*> cases[] = {
        {111, "68cffa6d0d76f309c9ce0d35280939f8e25990c43b7b086ccdf709be35b07d4ddba599541ff2b1c19d34ea49aeafb9659adb7ac3c0b078bb30a22d57fc6687ef"},
        {112, "d0865c524d1dddf7c23b799c413f5adcd7caefd3f66a9b49750ec81066012c25a8bcf94ddea6dc525691673097ca40e0101e897fc97218cfdb0704084e2bef4b"},
        {128, "99b16f17aa0b969a5b8f08f367719d516e330ccd2660b6f0688ec031dbc783de50a1cd185a2568dba75070a2403d17d4741d163578515dfd2ff756ddfe4d47b1"},
        {129, "a1556e29185778aa5991e34b8884c840d589f0fbb4b8ed590e51e9ac4eb03a008125000db2671f8fe7f485b59a77b518670078ecb41a54b4cd02a7f1d2ca4c6d"},
    };
    for (const auto& [kinds, form] : AvailableForms()) {
        SelectSHA512Implementation(kinds);
        for (const auto& [len, digest] : cases) EXPECT_EQ(Sha512Hex(Pattern(len)), digest) << form << " " << len;
    }
    SelectSHA512Implementation();
}

TEST(SHA512, PiecewiseAppendsMatchOneAppend)
{
    const auto msg = Pattern(1000);
    const std::string whole = Sha512Hex(msg);
    auto append = [](CSHA512& h, const unsigned char* p, size_t n) { h.Append(p, n); };
    for (const std::vector<size_t>& pieces : std::vector<std::vector<size_t>>{{1}, {127}, {128}, {129}, {0, 1, 127, 128, 129}}) {
        EXPECT_EQ(HashInPieces<CSHA512>(msg, pieces, append), whole) << pieces[0];
    }
}

TEST(SHA512, ResetGivesFreshDigestButRefinalizingDoesNot)
{
    CSHA512 h;
    unsigned char first[64], again[64], fresh[64];
    h.Append(reinterpret_cast<const unsigned char*>("xyz"), 3).Finalize(first);
    h.Finalize(again);
    EXPECT_NE(BytesToHex(first), BytesToHex(again));
    h.Reset().Append(reinterpret_cast<const unsigned char*>("abc"), 3).Finalize(fresh);
    EXPECT_EQ(BytesToHex(fresh), Sha512Hex(FromText("abc")));
}

TEST(SHA512, EveryFormMatchesThePortableOneOnRandomInputs)
{
    std::mt19937 rng(512);
    std::vector<std::vector<unsigned char>> msgs;
    std::vector<size_t> splits;
    for (size_t len = 0; len <= 1000; ++len) {
        std::vector<unsigned char> m(len);
        for (auto& b : m) b = static_cast<unsigned char>(rng());
        msgs.push_back(std::move(m));
        splits.push_back(rng() % (len + 1));
    }
    SelectSHA512Implementation(SHA512_STANDARD_ONLY);
    std::vector<std::string> want;
    for (const auto& m : msgs) want.push_back(Sha512Hex(m));
    for (const auto& [kinds, form] : AvailableForms()) {
        SelectSHA512Implementation(kinds);
        for (size_t len = 0; len < msgs.size(); ++len) {
            // Two appends at a random point, and one from an odd address.
            const auto& m = msgs[len];
            unsigned char out[CSHA512::OUTPUT_SIZE];
            CSHA512().Append(m.data(), splits[len]).Append(m.data() + splits[len], len - splits[len]).Finalize(out);
            ASSERT_EQ(BytesToHex(out), want[len]) << form << " length " << len << " split " << splits[len];
            std::vector<unsigned char> shifted(len + 1);
            std::copy(m.begin(), m.end(), shifted.begin() + 1);
            CSHA512().Append(shifted.data() + 1, len).Finalize(out);
            ASSERT_EQ(BytesToHex(out), want[len]) << form << " unaligned, length " << len;
        }
    }
    SelectSHA512Implementation();
}

TEST(SHA512, RoutineFailingItsSelfTestIsNotUsed)
{
    // Flips one state bit instead of compressing.
    const sha512::CompressFn broken = [](uint64_t* state, const unsigned char*, size_t blocks) {
        if (blocks) state[0] ^= 1;
    };
    EXPECT_FALSE(sha512::SelfTest(broken));
    EXPECT_EQ(sha512::InstallCompress(broken, "broken"), "standard; broken failed its self-test");
    EXPECT_EQ(Sha512Hex(FromText("abc")), "ddaf35a193617abacc417349ae20413112e6fa4e89a97ea20a9eeee64b55d39a"
                                          "2192992a274fc1a836ba3c23a3feebbd454d4423643ce80e2a9ac94fa54ca49f");
    SelectSHA512Implementation();
}

TEST(SHA512, RepeatedDigestOf64BytesMatchesTheHasher)
{
    std::mt19937 rng(64);
    for (const auto& [kinds, form] : AvailableForms()) {
        SelectSHA512Implementation(kinds);
        for (const uint64_t times : {0, 1, 2, 3, 1000}) {
            unsigned char start[CSHA512::OUTPUT_SIZE];
            for (auto& b : start) b = static_cast<unsigned char>(rng());
            unsigned char want[CSHA512::OUTPUT_SIZE], got[CSHA512::OUTPUT_SIZE];
            std::copy(std::begin(start), std::end(start), want);
            std::copy(std::begin(start), std::end(start), got);
            for (uint64_t i = 0; i < times; ++i) CSHA512().Append(want, sizeof(want)).Finalize(want);
            SHA512Repeat64(got, times);
            EXPECT_EQ(BytesToHex(got), BytesToHex(want)) << form << " " << times;
        }
    }
    SelectSHA512Implementation();
}
