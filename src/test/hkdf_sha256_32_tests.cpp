/*
 * Checks the 32-byte HKDF-SHA256 against known outputs, then its reuse, its limit on info and the
 * wiping of its key. Key material and salt go in at construction and info only at Expand, so one
 * object can derive several outputs. The helpers take hex and turn it into raw bytes before
 * calling the class.
 */
#include <crypto/hkdf_sha256_32.h>

#include <crypto/hmac_sha256.h>

#include <test/util/hexbytes.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <vector>

using test::FromHex;
using test::ToHex;

namespace {

// The explicit length keeps zero bytes: the salt of the first case starts with 00 and would
// otherwise end up empty.
std::string Str(const std::string& hex)
{
    const auto b = FromHex(hex);
    return {reinterpret_cast<const char*>(b.data()), b.size()};
}

std::string Okm(const std::string& ikm_hex, const std::string& salt_hex, const std::string& info_hex)
{
    const std::string ikm = Str(ikm_hex);
    HkdfSha256Out32 hkdf(reinterpret_cast<const unsigned char*>(ikm.data()), ikm.size(), Str(salt_hex));
    unsigned char out[32];
    hkdf.Expand(Str(info_hex), out);
    return ToHex({reinterpret_cast<const std::byte*>(out), 32});
}

// Both ends are included, so 0x00 to 0x4f gives 80 bytes; the int counter lets a range end at 0xff
// without wrapping.
std::string Seq(int from, int to)
{
    std::string hex;
    for (int i = from; i <= to; ++i) hex += ToHex(std::vector<std::byte>{std::byte(i)});
    return hex;
}

} // namespace

TEST(HkdfSha256Out32, ReproducesRfc5869Sha256Cases)
{
    std::string ikm;
    for (int i = 0; i < 22; ++i) ikm += "0b";
    // Test case 1: the first 32 bytes of OKM.
    EXPECT_EQ(Okm(ikm, "000102030405060708090a0b0c", "f09d82478f0519d27ef4"),
              "3cb25f25faacd57a90434f64d0362f2a2d2d0a90cf1a5a4c5db02d56ecc4c5bf");
    // Test case 2: long inputs.
    EXPECT_EQ(Okm(Seq(0x00, 0x4f), Seq(0x60, 0xaf), Seq(0xb0, 0xff)),
              "b11e398dc80327a1c8e7f78c596a49344f012eda2d4efad8a050cc4c19afa97c");
    // Test case 3: empty salt and info (an empty salt acts as 32 zero bytes).
    EXPECT_EQ(Okm(ikm, "", ""), "8da4e775a563c18f715f802a063c5a31b8a11f5c5ee1879ec3454e5f3c738d2d");
    // HMAC pads a short key with zeros to its block size, so no salt and 32 zero bytes act as the
    // same key.
    EXPECT_EQ(Okm(ikm, std::string(64, '0'), ""), Okm(ikm, "", ""));
}

TEST(HkdfSha256Out32, ExpansionsDependOnlyOnInfo)
{
    const unsigned char ikm[3] = {1, 2, 3};
    HkdfSha256Out32 hkdf(ikm, 3, "salt");
    unsigned char a[32], b[32], c[32];
    hkdf.Expand("label", a);
    hkdf.Expand("other", b);
    // Repeating the first label after another one shows that Expand leaves the stored key
    // unchanged.
    hkdf.Expand("label", c);
    EXPECT_EQ(0, memcmp(a, c, 32));
    EXPECT_NE(0, memcmp(a, b, 32));
    hkdf.Expand(std::string(128, 'x'), a); // the longest info accepted
}

TEST(HkdfSha256Out32DeathTest, InfoOver128BytesEndsTheProgram)
{
    const unsigned char ikm[1] = {0};
    HkdfSha256Out32 hkdf(ikm, 1, "");
    unsigned char out[32];
    EXPECT_DEATH(hkdf.Expand(std::string(129, 'x'), out), "info.size\\(\\) <= 128");
}

TEST(HkdfSha256Out32, DestructionWipesThePseudorandomKey)
{
    const unsigned char ikm[4] = {9, 8, 7, 6};
    unsigned char prk[32];
    // This is HKDF's extract step, with the salt as HMAC key, giving the value to look for in the
    // object.
    HMACSHA256(reinterpret_cast<const unsigned char*>("s"), 1).Write(ikm, 4).Finalize(prk);

    // Storage owned by the test outlives the object, so its bytes can still be searched after
    // destruction.
    alignas(HkdfSha256Out32) unsigned char storage[sizeof(HkdfSha256Out32)];
    auto* hkdf = new (storage) HkdfSha256Out32(ikm, 4, "s");
    // The key must be found here first, or its absence after destruction would prove nothing.
    EXPECT_NE(std::search(storage, storage + sizeof(storage), prk, prk + 32), storage + sizeof(storage));
    std::destroy_at(hkdf);
    EXPECT_EQ(std::search(storage, storage + sizeof(storage), prk, prk + 32), storage + sizeof(storage));
}
