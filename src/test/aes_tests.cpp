/*
 * Checks AES-256 single-block and CBC code first against published vectors and then against its
 * own inverse. Small hex helpers turn vectors into bytes and results back into text, so a mismatch
 * prints as readable hex. The CBC tests share one key and IV and pair a padding object with an
 * unpadded one: the unpadded encrypter builds ciphertext whose decrypted tail is chosen exactly,
 * and the padding decrypter must then accept or refuse that tail.
 */
#include <crypto/aes.h>

#include <test/util/hexbytes.h>

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

using test::FromHex;
using test::ToHex;

namespace {

// The decoded bytes are held in a named local so that both pointers of the range belong to the
// same live buffer; two separate FromHex calls would give unrelated ranges.
std::vector<unsigned char> U(const std::string& hex)
{
    const auto b = FromHex(hex);
    return {reinterpret_cast<const unsigned char*>(b.data()), reinterpret_cast<const unsigned char*>(b.data()) + b.size()};
}

std::string H(const unsigned char* p, size_t n)
{
    return ToHex({reinterpret_cast<const std::byte*>(p), n});
}

const auto NIST_KEY = U("603deb1015ca71be2b73aef0857d77811f352c073b6108d72d9810a30914dff4");
const auto NIST_IV = U("000102030405060708090a0b0c0d0e0f");
// Four 16-byte blocks, the same ones the single-block cases use one at a time. It stays hex text,
// so each test converts it with U before use.
const std::string NIST_PLAIN =
    "6bc1bee22e409f96e93d7e117393172aae2d8a571e03ac9c9eb76fac45af8e51"
    "30c81c46a35ce411e5fbc1191a0a52eff69f2445df4f9b17ad2b417be66c3710";

} // namespace

TEST(AES256, ReproducesFips197AndSp80038aBlockVectors)
{
    struct Case {
        std::vector<unsigned char> key;
        std::string plain, cipher;
    };
    const std::vector<Case> cases{
        // FIPS 197, appendix C.3.
        {U("000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f"), "00112233445566778899aabbccddeeff",
         "8ea2b7ca516745bfeafc49904b496089"},
        // SP 800-38A F.1.5 (ECB-AES256), one block at a time.
        {NIST_KEY, "6bc1bee22e409f96e93d7e117393172a", "f3eed1bdb5d2a03c064b5a7e3db181f8"},
        {NIST_KEY, "ae2d8a571e03ac9c9eb76fac45af8e51", "591ccb10d410ed26dc5ba74a31362870"},
        {NIST_KEY, "30c81c46a35ce411e5fbc1191a0a52ef", "b6ed21b99ca6f4f9f153e7b1beafed1d"},
        {NIST_KEY, "f69f2445df4f9b17ad2b417be66c3710", "23304b7a39f9f3ff067d8d8f9e24ecc7"},
    };
    for (const auto& c : cases) {
        const auto plain = U(c.plain);
        unsigned char out[16], back[16];
        // The block calls take the destination first, whereas the CBC calls further down take
        // source, length and then destination.
        AES256BlockEncrypter(c.key.data()).Encrypt(out, plain.data());
        EXPECT_EQ(H(out, 16), c.cipher);
        // This decrypts the computed block, not the published text. Only together with the check
        // above does it tie the decrypter to the vector.
        AES256BlockDecrypter(c.key.data()).Decrypt(back, out);
        EXPECT_EQ(H(back, 16), c.plain);
    }
}

TEST(AES256CBC, ReproducesSp80038aVectorsWithoutPadding)
{
    const std::string expected =
        "f58c4c04d6e5f1ba779eabfb5f7bfbd69cfc4e967edb808d679f777bc6702c7d"
        "39f23369a9d9bacfa530e26304231461b2eb05e2c39be9fcda6c19078c6a9d1b";
    const auto plain = U(NIST_PLAIN);
    std::vector<unsigned char> out(64), back(64);
    AES256CBCEncrypter enc(NIST_KEY.data(), NIST_IV.data(), false);
    EXPECT_EQ(enc.Encrypt(plain.data(), 64, out.data()), 64);
    EXPECT_EQ(H(out.data(), 64), expected);
    // The initialisation vector is not consumed: a second call is identical.
    std::vector<unsigned char> again(64);
    EXPECT_EQ(enc.Encrypt(plain.data(), 64, again.data()), 64);
    EXPECT_EQ(again, out);

    AES256CBCDecrypter dec(NIST_KEY.data(), NIST_IV.data(), false);
    EXPECT_EQ(dec.Decrypt(out.data(), 64, back.data()), 64);
    EXPECT_EQ(back, plain);
    // In place.
    EXPECT_EQ(dec.Decrypt(out.data(), 64, out.data()), 64);
    // The call above overwrote the ciphertext in out, so this step has to stay after every other
    // use of it.
    EXPECT_EQ(out, plain);
}

TEST(AES256CBC, PaddingLengthsAndRefusals)
{
    AES256CBCEncrypter enc(NIST_KEY.data(), NIST_IV.data(), true);
    AES256CBCDecrypter dec(NIST_KEY.data(), NIST_IV.data(), true);
    const auto plain = U(NIST_PLAIN);
    // 80 is the largest input plus one block: 64 bytes already fill four blocks, and padding still
    // adds a fifth.
    std::vector<unsigned char> out(80), back(80);

    for (int n : {1, 15, 16, 17, 31, 32, 64}) {
        const int written = enc.Encrypt(plain.data(), n, out.data());
        // Padding adds 1 to 16 bytes, so a full block gains a whole extra one: 15 gives 16, 16
        // gives 32 and 17 gives 32.
        EXPECT_EQ(written, n / 16 * 16 + 16) << n;
        EXPECT_EQ(dec.Decrypt(out.data(), written, back.data()), n) << n;
        EXPECT_TRUE(std::equal(plain.begin(), plain.begin() + n, back.begin())) << n;
        // The padding bytes stay in the buffer beyond the returned length. For n = 17, written is
        // 32 and back[31] holds 15; for n = 16 it holds 16.
        EXPECT_EQ(back[written - 1], 16 - n % 16) << n;
    }
    EXPECT_EQ(enc.Encrypt(plain.data(), 0, out.data()), 0);
    EXPECT_EQ(enc.Encrypt(nullptr, 16, out.data()), 0);
    EXPECT_EQ(enc.Encrypt(plain.data(), 16, nullptr), 0);
    EXPECT_EQ(enc.Encrypt(plain.data(), -16, out.data()), 0);
    // Ciphertext must be whole blocks even with padding on, and 20 is not a multiple of 16.
    EXPECT_EQ(dec.Decrypt(out.data(), 20, back.data()), 0);
    EXPECT_EQ(dec.Decrypt(out.data(), 0, back.data()), 0);

    AES256CBCEncrypter raw_enc(NIST_KEY.data(), NIST_IV.data(), false);
    AES256CBCDecrypter raw_dec(NIST_KEY.data(), NIST_IV.data(), false);
    // With padding off the encrypter needs whole blocks as well, although the padding one above
    // took 17 bytes.
    EXPECT_EQ(raw_enc.Encrypt(plain.data(), 20, out.data()), 0);
    EXPECT_EQ(raw_dec.Decrypt(plain.data(), 20, out.data()), 0);
}

TEST(AES256CBC, BadPaddingReturnsZeroAndWipesOutput)
{
    AES256CBCEncrypter raw_enc(NIST_KEY.data(), NIST_IV.data(), false);
    AES256CBCDecrypter dec(NIST_KEY.data(), NIST_IV.data(), true);
    // Two blocks whose decryption ends as given; the first block is a secret.
    struct Case {
        std::string last_block;
        int expected;
    };
    // The last byte p must be 1 to 16 and the last p bytes must all equal p. The length returned
    // is 32 - p, so 3 gives 29 and 1 gives 31.
    const std::vector<Case> cases{
        {"000102030405060708090a0b0c0d0e00", 0},  // p = 0
        {"000102030405060708090a0b0c0d0e11", 0},  // p = 17
        {"000102030405060708090a0b0c030302", 0},  // p = 2 but ends 03 02
        {"000102030405060708090a0b0c020303", 0},  // claims 3, only two 03
        {"000102030405060708090a0b0c030303", 29}, // good
        {"000102030405060708090a0b0c0d0e01", 31}, // good, one byte
        {"ffffffffffffffffffffffffffffff80", 0},  // p = 128
    };
    for (const auto& c : cases) {
        auto plain = U("53454352455421212121212121212121" + c.last_block);
        std::vector<unsigned char> ct(32), out(32);
        // The unpadded encrypter appends nothing, so the decrypter meets exactly the tail written
        // in the case.
        ASSERT_EQ(raw_enc.Encrypt(plain.data(), 32, ct.data()), 32);
        const int got = dec.Decrypt(ct.data(), 32, out.data());
        EXPECT_EQ(got, c.expected) << c.last_block;
        if (got == 0) {
            EXPECT_EQ(out, std::vector<unsigned char>(32, 0)) << "secret left behind for " << c.last_block;
        } else {
            // On success the padding is left in place too, which is why all 32 bytes match and not
            // just the first got.
            EXPECT_EQ(out, plain);
        }
    }
}

TEST(AES256CBC, AllPaddingBlockReturnsZero)
{
    // An empty plaintext encrypts to one block of padding; decrypting it
    // gives length 0, indistinguishable from a failure by design.
    AES256CBCEncrypter enc(NIST_KEY.data(), NIST_IV.data(), true);
    AES256CBCDecrypter dec(NIST_KEY.data(), NIST_IV.data(), true);
    AES256CBCEncrypter raw_enc(NIST_KEY.data(), NIST_IV.data(), false);
    // Sixteen bytes of 0x10 are valid padding with p = 16, which leaves 16 - 16 = 0 bytes of text.
    const auto pad = U("10101010101010101010101010101010");
    unsigned char ct[16], out[16];
    ASSERT_EQ(raw_enc.Encrypt(pad.data(), 16, ct), 16);
    EXPECT_EQ(dec.Decrypt(ct, 16, out), 0);
}

TEST(AES256, DecryptInvertsEncryptOnManyBlocks)
{
    // A simple generator is enough to reach every byte value in every round.
    uint32_t x = 12345;
    // The unsigned state wraps modulo 2^32, which is well defined. Bits 16 to 23 are used because
    // the low bits of such a generator repeat quickly. Keys and blocks draw from one sequence, so
    // an extra draw changes all later data.
    auto next = [&x] { x = x * 1103515245 + 12345; return static_cast<unsigned char>(x >> 16); };
    for (int k = 0; k < 8; ++k) {
        unsigned char key[32];
        for (auto& b : key) b = next();
        AES256BlockEncrypter enc(key);
        AES256BlockDecrypter dec(key);
        for (int i = 0; i < 64; ++i) {
            unsigned char in[16], out[16], back[16];
            for (auto& b : in) b = next();
            enc.Encrypt(out, in);
            dec.Decrypt(back, out);
            ASSERT_EQ(0, memcmp(in, back, 16));
            ASSERT_NE(0, memcmp(in, out, 16));
        }
    }
}
