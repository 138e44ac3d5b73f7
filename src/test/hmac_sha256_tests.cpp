/*
 * Checks HMACSHA256 against fixed answers and against itself. Hmac256Hex computes a MAC in one go
 * and returns it as hex; the known-answer tests compare that with literals, and the split-write
 * test takes it as its reference. The last test works on the class directly, because it has to
 * read the object's raw bytes after destruction.
 */
#include <crypto/hmac_sha256.h>
#include <test/util/hash_vectors.h>

#include <gtest/gtest.h>

#include <new>

using namespace test_hash;

namespace {

std::string Hmac256Hex(const std::vector<unsigned char>& key, const std::vector<unsigned char>& msg)
{
    unsigned char out[HMACSHA256::OUTPUT_SIZE];
    HMACSHA256(key.data(), key.size()).Write(msg.data(), msg.size()).Finalize(out);
    return BytesToHex(out);
}

} // namespace

TEST(HMACSHA256, MatchesRfc4231)
{
    struct Case {
        std::string key_hex, msg_hex, mac;
    };
    // 131 bytes exceed the 64-byte block of SHA-256, so HMAC replaces this key by its 32-byte
    // hash.
    const std::string big_key = Repeat("aa", 131);
    const Case cases[] = {
        {Repeat("0b", 20), "4869205468657265", "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7"},
        {"4a656665", "7768617420646f2079612077616e7420666f72206e6f7468696e673f",
         "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843"},
        {Repeat("aa", 20), Repeat("dd", 50), "773ea91e36800e46854db8ebd09181a72959098b3ef8c122d9635514ced565fe"},
        {"0102030405060708090a0b0c0d0e0f10111213141516171819", Repeat("cd", 50),
         "82558a389a443c0ea4cc819899f2083a85f0faa3e578f8077a2e3ff46729665b"},
        {big_key, BytesToHex(FromText("Test Using Larger Than Block-Size Key - Hash Key First")),
         "60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54"},
        {big_key,
         BytesToHex(FromText("This is a test using a larger than block-size key and a larger than block-size data. The key "
                             "needs to be hashed before being used by the HMAC algorithm.")),
         "9b09ffa71b942fcb27635fbcd5b0e944bfdc63644f0713938a7f51535c3a35e2"},
    };
    // A failure prints the key; the last two rows share big_key, so there the expected MAC tells
    // which one failed.
    for (const Case& c : cases) EXPECT_EQ(Hmac256Hex(FromHex(c.key_hex), FromHex(c.msg_hex)), c.mac) << c.key_hex;

    // Test case 5 is published truncated to 128 bits.
    const std::string tc5 = Hmac256Hex(FromHex(Repeat("0c", 20)),
                                       FromText("Test With Truncation"));
    // 32 hex digits are 16 bytes, the 128 bits that are published.
    EXPECT_EQ(tc5.substr(0, 32), "a3b6167473100ee06e0c796c2955552b");
}

TEST(HMACSHA256, KeyBlockEdgesAndPieces)
{
    // Empty key (all-zero key block), exactly 64 bytes (used as is) and
    // 65 bytes (hashed first).
    const std::pair<size_t, const char*> cases[] = {
        {0, "eb08c1f56d5ddee07f7bdf80468083da06b64cf4fac64fe3a90883df5feacae4"},
        {64, "ff215193e73e2fd7435c728d69588ee4c9b4317564f1b35082ee9d7e3a6bbc2a"},
        {65, "c3d8ccbd04ee65e7bb7d4ba407bc1c23976e6db7cd5fe3339c2e77c53005b7d3"},
    };
    for (const auto& [keylen, mac] : cases) EXPECT_EQ(Hmac256Hex(Pattern(keylen), FromText("message")), mac) << keylen;

    const auto key = Pattern(20);
    const auto msg = Pattern(300);
    unsigned char pieces[32];
    HMACSHA256 h(key.data(), key.size());
    // 0 + 63 + 1 + 236 = 300, the whole message: 63 stops one byte short of a block, the next byte
    // completes it, and 236 spans three more blocks with 44 bytes left over for Finalize.
    h.Write(msg.data(), 0).Write(msg.data(), 63).Write(msg.data() + 63, 1).Write(msg.data() + 64, 236).Finalize(pieces);
    EXPECT_EQ(BytesToHex(pieces), Hmac256Hex(key, msg));
    // Empty message.
    EXPECT_EQ(Hmac256Hex(FromText("key"), {}), "5d5d139563c95b5967b9bd9a8c9b233a9dedb45072794cd232dc1b74832607d0");
}

TEST(HMACSHA256, WipesKeyedStateOnDestruction)
{
    // The buffer outlives the object placed in it, so its bytes can still be read once the
    // destructor has run.
    alignas(HMACSHA256) unsigned char storage[sizeof(HMACSHA256)];
    const auto key = Pattern(32);
    auto* mac = new (storage) HMACSHA256(key.data(), key.size());
    mac->Write(key.data(), 10);
    mac->~HMACSHA256();
    for (unsigned char b : storage) ASSERT_EQ(b, 0);
}
