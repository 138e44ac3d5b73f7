/*
 * Checks SHA3-256 against known digests, feeding messages whole and in pieces through
 * HashInPieces, and checks that a wrongly sized output aborts.
 */
#include <crypto/sha3.h>
#include <test/util/hash_vectors.h>

#include <gtest/gtest.h>

using namespace test_hash;

namespace {

// Adapts the hasher's span-taking Write to the pointer-and-length call that HashInPieces makes.
auto Write = [](SHA3_256Hasher& h, const unsigned char* p, size_t n) { h.Write({p, n}); };

} // namespace

TEST(SHA3_256, MatchesFips202Examples)
{
    const std::pair<std::string, const char*> cases[] = {
        {"", "a7ffc6f8bf1ed76651c14756a061d662f580ff4de43b49fa82d80a4b80f8434a"},
        {"abc", "3a985da74fe225b2045c172d6bd390bd855f086e3e9d525b46bfe24511431532"},
        {MSG_448, "41c0dba2a9d6240849100376a8235e2c82e1b9998a999e21db32dd97496d3376"},
        {MSG_896, "916f6061fe879741ca6469b43971dfdb28b1a32dc36cb3254e812be27aad1d18"},
        {std::string(1000000, 'a'), "5c8875ae474a3634ba4fd55ec85bffd661f32aca75c6d699d0cdcb6c115891c1"},
    };
    // A piece size of 1 << 30 exceeds the longest message here, a million bytes.
    for (const auto& [msg, digest] : cases) EXPECT_EQ(HashInPieces<SHA3_256Hasher>(FromText(msg), {1 << 30}, Write), digest);
}

TEST(SHA3_256, PadsAtTheEndOfTheRateAndAcceptsPieces)
{
    // 135 bytes: 0x06 and 0x80 share the last rate byte; 136: a whole
    // further block of padding.
    const std::pair<size_t, const char*> cases[] = {
        {135, "d9dcf1f98e49a79b0643a9e68fef48079ff8777c5e7e7f93469ded65f192ac71"},
        {136, "743bd32e775ac7387a57d4d574c89ddef5ebcb08bb5cc6b88c55a27b5035cc45"},
    };
    for (const auto& [len, digest] : cases) {
        // The state is made of 8-byte lanes, so 7, 8 and 9 fall short of, match and overrun a
        // lane; the 0 adds an empty write.
        for (const std::vector<size_t>& pieces : std::vector<std::vector<size_t>>{{1 << 30}, {1}, {7}, {8}, {9}, {3, 0, 13}}) {
            EXPECT_EQ(HashInPieces<SHA3_256Hasher>(Pattern(len), pieces, Write), digest) << len << " " << pieces[0];
        }
    }
}

TEST(SHA3_256DeathTest, RefusesAnOutputOfTheWrongSize)
{
    // The array converts to a span that carries its size, 20 instead of 32.
    unsigned char out[20];
    EXPECT_DEATH(SHA3_256Hasher().Finalize(out), "output.size\\(\\) == OUTPUT_SIZE");
}
