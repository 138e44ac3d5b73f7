/*
 * Checks HMACSHA512 against fixed answers, in one call and in pieces, and checks that its memory
 * is zero after destruction. Hmac512Hex does the one-call computation for the other tests. The
 * published vectors run once per SHA-512 implementation choice, which is set by a separate call
 * and not passed to the helper, so the selection has to come before the hashing.
 */
#include <crypto/hmac_sha512.h>
#include <test/util/hash_vectors.h>

#include <gtest/gtest.h>

#include <new>
#include <string>

using namespace test_hash;

namespace {

// The temporary HMACSHA512 lives until the end of its statement, so Finalize has filled out before
// the keyed state is destroyed. Empty vectors are valid input: the tests pass both an empty key
// and an empty message.
std::string Hmac512Hex(const std::vector<unsigned char>& key, const std::vector<unsigned char>& msg)
{
    unsigned char out[HMACSHA512::OUTPUT_SIZE];
    HMACSHA512(key.data(), key.size()).Write(msg.data(), msg.size()).Finalize(out);
    return BytesToHex(out);
}

} // namespace

TEST(HMACSHA512, MatchesRfc4231)
{
    struct Case {
        std::string key_hex, msg_hex, mac;
    };
    // 131 bytes are just three more than the 128-byte block of SHA-512, so this key still takes
    // the path that hashes it first.
    const std::string big_key = Repeat("aa", 131);
    const Case cases[] = {
        {Repeat("0b", 20), "4869205468657265", "87aa7cdea5ef619d4ff0b4241a1d6cb02379f4e2ce4ec2787ad0b30545e17cde"
         "daa833b7d6b8a702038b274eaea3f4e4be9d914eeb61f1702e696c203a126854"},
        {"4a656665", "7768617420646f2079612077616e7420666f72206e6f7468696e673f",
         "164b7a7bfcf819e2e395fbe73b56e0a387bd64222e831fd610270cd7ea250554"
         "9758bf75c05a994a6d034f65f8f0e6fdcaeab1a34d4a6b4b636e070a38bce737"},
        {Repeat("aa", 20), Repeat("dd", 50), "fa73b0089d56a284efb0f0756c890be9b1b5dbdd8ee81a3655f83e33b2279d39"
         "bf3e848279a722c806b485a47e67c807b946a337bee8942674278859e13292fb"},
        {"0102030405060708090a0b0c0d0e0f10111213141516171819", Repeat("cd", 50),
         "b0ba465637458c6990e5a8c5f61d4af7e576d97ff94b872de76f8050361ee3db"
         "a91ca5c11aa25eb4d679275cc5788063a5f19741120c4f2de2adebeb10a298dd"},
        {big_key, BytesToHex(FromText("Test Using Larger Than Block-Size Key - Hash Key First")),
         "80b24263c7c1a3ebb71493c1dd7be8b49b46d1f41b4aeec1121b013783f8f352"
         "6b56d037e05f2598bd0fd2215d6a1e5295e64f73f63f0aec8b915a985d786598"},
        {big_key,
         BytesToHex(FromText("This is a test using a larger than block-size key and a larger than block-size data. The key "
                             "needs to be hashed before being used by the HMAC algorithm.")),
         "e37b6a775dc87dbaa4dfa9f96e5e3ffddebd71f8867289865df5a32d20cdc944"
         "b6022cac3c4982b10d5eeb55c3e4de15134676fb6de0446065c97440fa8c6a58"},
    };
    // With the portable compression routine and with the one selected here.
    for (unsigned kinds : {SHA512_STANDARD_ONLY, SHA512_USE_ALL}) {
        // The returned name goes into the failure messages, since the same vectors run under each
        // choice. SHA512_USE_ALL comes last, so it is the final selection this test makes.
        const std::string form = SelectSHA512Implementation(kinds);
        for (const Case& c : cases) {
            EXPECT_EQ(Hmac512Hex(FromHex(c.key_hex), FromHex(c.msg_hex)), c.mac) << form << " " << c.key_hex;
        }

        // Test case 5 is published truncated to 128 bits.
        const std::string tc5 = Hmac512Hex(FromHex(Repeat("0c", 20)),
                                           FromText("Test With Truncation"));
        EXPECT_EQ(tc5.substr(0, 32), "415fad6271580a531d4179bc891d87a6") << form;
    }
}

TEST(HMACSHA512, KeyBlockEdgesAndPieces)
{
    // Empty key (all-zero key block), exactly 128 bytes (used as is) and
    // 129 bytes (hashed first).
    const std::pair<size_t, const char*> cases[] = {
        {0, "08fce52f6395d59c2a3fb8abb281d74ad6f112b9a9c787bcea290d94dadbc82b"
            "2ca3e5e12bf2277c7fedbb0154d5493e41bb7459f63c8e39554ea3651b812492"},
        {128, "f11e9476b3a4aac0cb1007ae8fd325c2e743f49b5a916bf8a37ab9054696ba72"
              "0278580187af6c03776d1626483b61c98857cb693e0041fa7ee51df9156d83d3"},
        {129, "75a758b2ff1efe721225ed368ee70e1c3d43b0e86d4a481bb66fe5300ac4f147"
              "bf00bc8e47cf2406bae9743fef8127df3506d62dbf5cfbac7e6249b6d1f9631b"},
    };
    // Pattern(128) and Pattern(129) lie on either side of the block size; a wrong comparison there
    // would change one of these MACs.
    for (const auto& [keylen, mac] : cases) EXPECT_EQ(Hmac512Hex(Pattern(keylen), FromText("message")), mac) << keylen;

    const auto key = Pattern(20);
    const auto msg = Pattern(300);
    unsigned char pieces[64];
    HMACSHA512 h(key.data(), key.size());
    // 0 + 127 + 1 + 172 = 300: the pieces leave a block one byte short, complete it, then cover
    // another full block and 44 bytes more. The empty first write must leave the result unchanged.
    h.Write(msg.data(), 0).Write(msg.data(), 127).Write(msg.data() + 127, 1).Write(msg.data() + 128, 172).Finalize(pieces);
    EXPECT_EQ(BytesToHex(pieces), Hmac512Hex(key, msg));
    // Empty message.
    EXPECT_EQ(Hmac512Hex(FromText("key"), {}), "84fa5aa0279bbc473267d05a53ea03310a987cecc4c1535ff29b6d76b8f1444a"
              "728df3aadb89d4a9a6709e1998f373566e8f824a8ca93b1821f0b69bc2a2f65e");
}

TEST(HMACSHA512, WipesKeyedStateOnDestruction)
{
    alignas(HMACSHA512) unsigned char storage[sizeof(HMACSHA512)];
    const auto key = Pattern(32);
    auto* mac = new (storage) HMACSHA512(key.data(), key.size());
    // Ten bytes are less than a block, so the object is destroyed in the middle of a message, with
    // no Finalize before it.
    mac->Write(key.data(), 10);
    // Called by hand because placement new has no matching delete; the storage itself stays valid
    // for the loop below, which requires every byte of the object to be zero, padding included.
    mac->~HMACSHA512();
    for (unsigned char b : storage) ASSERT_EQ(b, 0);
}
