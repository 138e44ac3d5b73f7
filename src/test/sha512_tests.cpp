/*
 * Checks SHA-512 and its repeated 64-byte digest in each form the processor offers, against
 * published digests and the portable code. AvailableForms finds the usable selection masks, and
 * the tests then select them one after another and hash through the ordinary interface. The
 * selection is shared by the whole process, so expected values from the portable form must be
 * computed while it is selected, and tests that change the selection end by restoring the default.
 * Other tests install deliberately wrong routines and expect them to be refused.
 */
#include <crypto/sha512.h>
#include <test/util/guarded_pages.h>
#include <test/util/hash_vectors.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <iterator>
#include <random>
#include <string>
#include <utility>
#include <vector>

using namespace test_hash;

namespace {

// Hashes with whatever routine is selected at the time of the call, so the same call gives the
// reference digest or the one under test.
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
    // The portable form is listed without asking, so the result is never empty and loops over it
    // run at least once.
    std::vector<std::pair<unsigned, std::string>> forms{{SHA512_STANDARD_ONLY, "standard"}};
    for (unsigned kind : {SHA512_USE_AVX2, SHA512_USE_AVX512}) {
        const std::string name = SelectSHA512Implementation(kind);
        // A routine that fails its self-test is named in the returned text; without this check it
        // would look like a form the processor lacks.
        EXPECT_EQ(name.find("failed"), std::string::npos) << name;
        // Falling back to the portable form means that the processor lacks this kind; listing it
        // would only test the portable form twice.
        if (name == "standard") continue;
        // Every accelerated kind brings its one-block routine.
        EXPECT_TRUE(name.ends_with(" with one-block")) << name;
        forms.emplace_back(kind, name);
    }
    // Probing changed the selection, so the default is put back; callers must select a form
    // themselves before hashing.
    SelectSHA512Implementation();
    return forms;
}

// One SHA-512 of the 64-byte message held as eight big-endian words.
void HashWordsOnce(uint64_t* words)
{
    // Message and digest are both 64 bytes, so one buffer serves as input and then as output.
    unsigned char msg[CSHA512::OUTPUT_SIZE];
    // Takes the highest byte of a word first: i = 9 is word 1 shifted by 48, its second byte from
    // the top.
    for (int i = 0; i < 64; ++i) msg[i] = static_cast<unsigned char>(words[i / 8] >> (56 - 8 * (i % 8)));
    CSHA512().Append(msg, sizeof(msg)).Finalize(msg);
    // Reverses the split above, shifting in eight digest bytes per word, so the words can go
    // straight into another round.
    for (int i = 0; i < 8; ++i) {
        words[i] = 0;
        for (int j = 0; j < 8; ++j) words[i] = (words[i] << 8) | msg[8 * i + j];
    }
}

} // namespace

TEST(SHA512, MatchesFips180Examples)
{
    // The range is evaluated once, before the first pass, so the probing in AvailableForms cannot
    // disturb the selections made in the body.
    for (const auto& [kinds, form] : AvailableForms()) {
    SelectSHA512Implementation(kinds);
    // Adds the form's name to a failure message, which by itself shows only the message size.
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

// The marker byte and the 16-byte length need 17 bytes: 111 + 17 = 128 fills the block exactly,
// while 112 + 17 = 129 is one too many.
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
    // The sizes lie on both sides of the 128-byte block, and the last list mixes them with an
    // empty append. This runs on the default selection only.
    for (const std::vector<size_t>& pieces : std::vector<std::vector<size_t>>{{1}, {127}, {128}, {129}, {0, 1, 127, 128, 129}}) {
        EXPECT_EQ(HashInPieces<CSHA512>(msg, pieces, append), whole) << pieces[0];
    }
}

TEST(SHA512, ResetGivesFreshDigestButRefinalizingDoesNot)
{
    CSHA512 h;
    unsigned char first[64], again[64], fresh[64];
    h.Append(reinterpret_cast<const unsigned char*>("xyz"), 3).Finalize(first);
    // The first Finalize leaves the hasher changed, so a second one without Reset gives another
    // value. Code that needs the digest twice has to keep the first result.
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
    // Every length to eight blocks, then some up to 32 blocks: whole pairs,
    // a lone block after them, and the padding block alone or in a pair.
    std::vector<size_t> lengths;
    for (size_t len = 0; len <= 1000; ++len) lengths.push_back(len);
    // Gives lengths from 1001 to 4096, the latter being 32 whole blocks.
    for (int i = 0; i < 40; ++i) lengths.push_back(1001 + rng() % 3096);
    for (const size_t len : lengths) {
        std::vector<unsigned char> m(len);
        for (auto& b : m) b = static_cast<unsigned char>(rng());
        msgs.push_back(std::move(m));
        // The split runs from 0 to len inclusive, so either part may be empty; the + 1 also avoids
        // a remainder by zero for the empty message.
        splits.push_back(rng() % (len + 1));
    }
    // The references must be made before the loop below starts selecting other forms.
    SelectSHA512Implementation(SHA512_STANDARD_ONLY);
    std::vector<std::string> want;
    for (const auto& m : msgs) want.push_back(Sha512Hex(m));
    for (const auto& [kinds, form] : AvailableForms()) {
        SelectSHA512Implementation(kinds);
        for (size_t n = 0; n < msgs.size(); ++n) {
            // Two appends at a random point, and one from an odd address.
            const auto& m = msgs[n];
            const size_t len = m.size();
            unsigned char out[CSHA512::OUTPUT_SIZE];
            CSHA512().Append(m.data(), splits[n]).Append(m.data() + splits[n], len - splits[n]).Finalize(out);
            ASSERT_EQ(BytesToHex(out), want[n]) << form << " length " << len << " split " << splits[n];
            // The extra byte moves the message one past the start of the allocation, to an odd
            // address, and keeps data() + 1 valid when the message is empty.
            std::vector<unsigned char> shifted(len + 1);
            std::copy(m.begin(), m.end(), shifted.begin() + 1);
            CSHA512().Append(shifted.data() + 1, len).Finalize(out);
            ASSERT_EQ(BytesToHex(out), want[n]) << form << " unaligned, length " << len;
        }
    }
    SelectSHA512Implementation();
}

TEST(SHA512, RoutineFailingItsSelfTestIsNotUsed)
{
    // Flips one state bit instead of compressing.
    const sha512::CompressFn broken = [](uint64_t* state, const unsigned char*, size_t blocks) {
        // Leaves the state alone for zero blocks, as a correct routine does, so only a run over
        // real blocks can expose it.
        if (blocks) state[0] ^= 1;
    };
    EXPECT_FALSE(sha512::SelfTest(broken));
    // Installing runs the self-test itself and reports both the fallback and the refused name; the
    // digest of "abc" then shows that the portable routine is really in use.
    EXPECT_EQ(sha512::InstallCompress(broken, "broken"), "standard; broken failed its self-test");
    EXPECT_EQ(Sha512Hex(FromText("abc")), "ddaf35a193617abacc417349ae20413112e6fa4e89a97ea20a9eeee64b55d39a"
                                          "2192992a274fc1a836ba3c23a3feebbd454d4423643ce80e2a9ac94fa54ca49f");
    SelectSHA512Implementation();
}

TEST(SHA512, RepeatedDigestOf64BytesMatchesThePortableHasher)
{
    std::mt19937 rng(64);
    // A count of 0 must leave the 64 bytes unchanged, and 1 must hash them once; the larger counts
    // show that each digest feeds the next.
    const uint64_t counts[] = {0, 1, 2, 3, 10, 1000};
    std::vector<std::vector<unsigned char>> starts, wants;
    SelectSHA512Implementation(SHA512_STANDARD_ONLY);
    for (const uint64_t times : counts) {
        std::vector<unsigned char> start(CSHA512::OUTPUT_SIZE);
        for (auto& b : start) b = static_cast<unsigned char>(rng());
        std::vector<unsigned char> want = start;
        // Writes the digest over its own input, which is the chaining that SHA512Repeat64 has to
        // reproduce.
        for (uint64_t i = 0; i < times; ++i) CSHA512().Append(want.data(), want.size()).Finalize(want.data());
        starts.push_back(start);
        wants.push_back(want);
    }
    for (const auto& [kinds, form] : AvailableForms()) {
        SelectSHA512Implementation(kinds);
        for (size_t i = 0; i < std::size(counts); ++i) {
            std::vector<unsigned char> got = starts[i];
            SHA512Repeat64(got.data(), counts[i]);
            EXPECT_EQ(BytesToHex(got), BytesToHex(wants[i])) << form << " " << counts[i];
        }
    }
    SelectSHA512Implementation();
}

TEST(SHA512, OneBlockRoutineFailingItsSelfTestIsNotUsed)
{
    // Each wrong in a way the self-test must see.
    const std::pair<const char*, sha512::Repeat64Fn> broken[] = {
        {"flips a bit", [](uint64_t* words, uint64_t times) {
             if (times) words[0] ^= 1;
         }},
        {"repeats once", [](uint64_t* words, uint64_t times) {
             if (times) HashWordsOnce(words);
         }},
        {"one repetition too many", [](uint64_t* words, uint64_t times) {
             for (uint64_t i = 0; i < times + 1; ++i) HashWordsOnce(words);
         }},
    };
    // Both arrays start as 1, 2, 3 followed by zeros; want is then hashed five times over, while
    // got stays as the starting value for every routine.
    unsigned char want[CSHA512::OUTPUT_SIZE] = {1, 2, 3};
    unsigned char got[CSHA512::OUTPUT_SIZE] = {1, 2, 3};
    for (int i = 0; i < 5; ++i) CSHA512().Append(want, sizeof(want)).Finalize(want);
    for (const auto& [name, fn] : broken) {
        EXPECT_FALSE(sha512::SelfTest(fn)) << name;
        EXPECT_EQ(sha512::InstallRepeat64(fn, "broken"), "standard; broken failed its self-test") << name;
        unsigned char out[CSHA512::OUTPUT_SIZE];
        // SHA512Repeat64 works in place, so each routine gets a fresh copy of the start.
        std::copy(std::begin(got), std::end(got), out);
        // With five repetitions all three broken routines would give a wrong result, so a match
        // shows that the refused one is not called.
        SHA512Repeat64(out, 5);
        EXPECT_EQ(BytesToHex(out), BytesToHex(want)) << name;
    }
    SelectSHA512Implementation();
}

#if defined(__unix__)
TEST(SHA512, EveryFormStaysInsideInputThatEndsAtAGuardPage)
{
    // Eight whole blocks of 128 bytes and 76 more, so long runs of blocks and many leftover
    // lengths both occur.
    constexpr size_t MAX_LEN{1100};
    test::GuardedPages pages(MAX_LEN);
    ASSERT_TRUE(pages.Ok());
    std::mt19937 rng(4096);
    std::vector<unsigned char> source(MAX_LEN);
    for (auto& b : source) b = static_cast<unsigned char>(rng());
    SelectSHA512Implementation(SHA512_STANDARD_ONLY);
    std::vector<std::string> want;
    // The digest of the first len bytes is stored at index len, the empty message at 0.
    for (size_t len = 0; len <= MAX_LEN; ++len) want.push_back(Sha512Hex({source.begin(), source.begin() + len}));
    for (const auto& [kinds, form] : AvailableForms()) {
        SelectSHA512Implementation(kinds);
        for (size_t len = 0; len <= MAX_LEN; ++len) {
            // The message ends where the guard page begins, so reading even one byte too many
            // faults instead of passing unnoticed. As the end is fixed, the start moves with len
            // and the alignment varies too.
            const auto at_end = pages.AtEnd(len);
            // The start differs for each length, so the bytes have to be copied again every time.
            std::memcpy(at_end.data(), source.data(), len);
            const auto* in = reinterpret_cast<const unsigned char*>(at_end.data());
            unsigned char out[CSHA512::OUTPUT_SIZE];
            CSHA512().Append(in, len).Finalize(out);
            ASSERT_EQ(BytesToHex(out), want[len]) << form << " length " << len;
        }
    }
    SelectSHA512Implementation();
}
#endif
