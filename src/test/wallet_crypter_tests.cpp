/*
 * Checks how wallet secrets are encrypted: a passphrase and salt are hashed into a key and IV, the
 * crypter encrypts with them, and a master key encrypts private keys under an IV taken from the
 * public key. Expected values are computed beside the crypter with plain SHA-512 and AES calls, so
 * a slip in derivation or padding shows as a byte mismatch. Refused inputs sit in one table of
 * named checks. The last two tests cover the stored layout of a master key record and the locked
 * memory behind key material, measured through the shared pool.
 */
#include <wallet/crypter.h>

#include <crypto/aes.h>
#include <crypto/sha512.h>
#include <hash.h>
#include <key.h>
#include <pubkey.h>
#include <random/random.h>
#include <streams.h>
#include <support/lockedpool.h>
#include <test/util/key_context.h>
#include <uint256.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace wallet {

//! Reads the crypter's key material, which nothing outside tests may see.
struct CKeyCrypterInspector {
    // These return references into the crypter, so they follow later derivations and dangle once
    // the crypter is destroyed.
    static const SecureKeyBytes& Key(const CKeyCrypter& c) { return c.key; }
    static const SecureKeyBytes& Iv(const CKeyCrypter& c) { return c.iv; }
    static bool KeySet(const CKeyCrypter& c) { return c.key_set; }
};

} // namespace wallet

using namespace wallet;
using Inspect = wallet::CKeyCrypterInspector;
using Bytes = std::vector<unsigned char>;

namespace {

const Bytes SALT{1, 2, 3, 4, 5, 6, 7, 8};

// Copies key bytes into an ordinary vector, because the secure type uses another allocator and
// cannot be compared with Bytes directly.
Bytes Plain(const SecureKeyBytes& b) { return Bytes(b.begin(), b.end()); }

SecureKeyBytes RandomMasterKey()
{
    SecureKeyBytes key(CRYPTER_KEY_SIZE);
    RandomBytes(key);
    return key;
}

// Hashes exactly size() bytes of the serialised key, so the 33-byte and 65-byte forms of one key
// give different IVs.
uint256 PubKeyIv(const CPubKey& pubkey)
{
    HashWriter h;
    h.write(std::as_bytes(std::span{pubkey.data(), pubkey.size()}));
    return h.GetHash();
}

//! The private key's secret stored as the key managers store it.
Bytes EncryptSecret(const SecureKeyBytes& master_key, const SecureKeyBytes& secret, const CPubKey& iv_pubkey)
{
    // ASSERT_TRUE needs a void function, hence EXPECT_TRUE. A failed encryption is still recorded,
    // so a refusal check cannot pass unnoticed on a broken ciphertext.
    Bytes crypted;
    EXPECT_TRUE(EncryptWithMasterKey(master_key, secret, PubKeyIv(iv_pubkey), crypted));
    return crypted;
}

SecureKeyBytes SecretOf(const CKey& key) { return SecureKeyBytes(key.begin(), key.end()); }

class CrypterTest : public test::KeyContextTest
{
};

TEST_F(CrypterTest, DerivationIsIteratedSha512OfPassphraseAndSalt)
{
    // A NUL inside the passphrase counts like any other byte.
    const SecureText passphrase{std::string_view{"pass\0phrase", 11}};
    // The passphrase and salt enter only the first round; the second hashes nothing but the 64
    // bytes of the first digest.
    unsigned char once[CSHA512::OUTPUT_SIZE], twice[CSHA512::OUTPUT_SIZE];
    CSHA512()
        .Append(reinterpret_cast<const unsigned char*>(passphrase.data()), passphrase.size())
        .Append(SALT.data(), SALT.size())
        .Finalize(once);
    CSHA512().Append(once, sizeof(once)).Finalize(twice);

    // The arrays decay to pointers inside the pairs, so digest points into once or twice and
    // sizeof(digest) would not give 64.
    for (const auto& [rounds, digest] : {std::pair{1u, once}, std::pair{2u, twice}}) {
        SCOPED_TRACE(rounds);
        CKeyCrypter crypter;
        ASSERT_TRUE(crypter.DeriveFromPassphrase(passphrase, SALT, rounds, 0));
        EXPECT_TRUE(Inspect::KeySet(crypter));
        // Of the 64 digest bytes, 0 to 31 become the key and 32 to 47 the IV; the last 16 are not
        // used.
        EXPECT_EQ(Plain(Inspect::Key(crypter)), Bytes(digest, digest + 32));
        EXPECT_EQ(Plain(Inspect::Iv(crypter)), Bytes(digest + 32, digest + 48));
    }
}

TEST_F(CrypterTest, EncryptsThirtyTwoBytesToFortyEightAndBack)
{
    CKeyCrypter crypter;
    ASSERT_TRUE(crypter.DeriveFromPassphrase(SecureText{"secret"}, SALT, 10, 0));
    const SecureKeyBytes plain{RandomMasterKey()};
    Bytes crypted;
    ASSERT_TRUE(crypter.Encrypt(plain, crypted));
    // PKCS#7 adds a whole block when the input already fills its blocks: 32 bytes plus 16 of
    // padding make 48.
    ASSERT_EQ(crypted.size(), 48u);

    // Standard AES-256-CBC with PKCS#7 under the derived key and IV.
    Bytes expected(48);
    // The final true turns padding on, so this call writes 48 bytes for 32 read and expected must
    // be that large.
    AES256CBCEncrypter(Inspect::Key(crypter).data(), Inspect::Iv(crypter).data(), true)
        .Encrypt(plain.data(), 32, expected.data());
    EXPECT_EQ(crypted, expected);

    SecureKeyBytes decrypted;
    ASSERT_TRUE(crypter.Decrypt(crypted, decrypted));
    EXPECT_EQ(decrypted, plain);
}

// Every case must hold; each one names the failure it guards against.
TEST_F(CrypterTest, RefusesBadInputs)
{
    const SecureKeyBytes master_key{RandomMasterKey()};
    const CKey key{test::NewKey()};
    const CPubKey pub{key.DerivePubKey()};
    const SecureText pass{"pass"};

    // A check returns true when the bad input was refused as it should be. The lambdas capture the
    // locals above by reference, so they must run before this test body ends.
    const std::vector<std::pair<std::string, std::function<bool()>>> cases{
        {"salt of 7 bytes", [&] {
             CKeyCrypter c;
             return !c.DeriveFromPassphrase(pass, std::span{SALT}.first(7), 1, 0) && !Inspect::KeySet(c);
         }},
        {"salt of 9 bytes", [&] {
             CKeyCrypter c;
             const Bytes salt9{1, 2, 3, 4, 5, 6, 7, 8, 9};
             return !c.DeriveFromPassphrase(pass, salt9, 1, 0) && !Inspect::KeySet(c);
         }},
        {"zero iterations", [&] {
             CKeyCrypter c;
             return !c.DeriveFromPassphrase(pass, SALT, 0, 0) && !Inspect::KeySet(c);
         }},
        {"method 1 zeroes key and IV and leaves no usable key", [&] {
             CKeyCrypter c;
             // The first derivation has to succeed so that the method 1 call has a live key to
             // wipe.
             if (!c.DeriveFromPassphrase(pass, SALT, 1, 0)) return false;
             Bytes out;
             const auto zero = [](unsigned char b) { return b == 0; };
             // All-zero bytes would still work as an AES-256 key, so the refused Encrypt is what
             // shows that the crypter no longer counts its key as set.
             return !c.DeriveFromPassphrase(pass, SALT, 1, 1) && std::ranges::all_of(Inspect::Key(c), zero) &&
                    std::ranges::all_of(Inspect::Iv(c), zero) && !c.Encrypt(master_key, out);
         }},
        {"passphrases differing only after a NUL", [&] {
             CKeyCrypter a, b;
             // The explicit length 4 keeps the bytes after the NUL. Built from plain C strings,
             // both passphrases would be "ab" and the keys would match.
             return a.DeriveFromPassphrase(SecureText{std::string_view{"ab\0c", 4}}, SALT, 3, 0) &&
                    b.DeriveFromPassphrase(SecureText{std::string_view{"ab\0d", 4}}, SALT, 3, 0) &&
                    Inspect::Key(a) != Inspect::Key(b);
         }},
        {"encrypt and decrypt without a key", [&] {
             CKeyCrypter c;
             Bytes out;
             SecureKeyBytes plain;
             // 48 zero bytes have the length of a real encrypted secret, so the missing key is the
             // reason for refusal, not the size.
             return !c.Encrypt(master_key, out) && !c.Decrypt(Bytes(48), plain);
         }},
        {"empty plaintext", [&] {
             Bytes out;
             return !EncryptWithMasterKey(master_key, {}, uint256::ONE, out) && out.empty();
         }},
        {"ciphertext of 47 bytes", [&] {
             Bytes crypted{EncryptSecret(master_key, master_key, pub)};
             // Dropping one byte of a good ciphertext leaves 47, which is not a multiple of the
             // 16-byte AES block.
             crypted.pop_back();
             SecureKeyBytes plain;
             return !DecryptWithMasterKey(master_key, crypted, PubKeyIv(pub), plain) && plain.empty();
         }},
        {"ciphertext of 0 bytes", [&] {
             SecureKeyBytes plain;
             // Zero is a multiple of the block size, so a divisibility test alone would let this
             // input through.
             return !DecryptWithMasterKey(master_key, {}, PubKeyIv(pub), plain);
         }},
        {"master key of 31 bytes", [&] {
             Bytes out;
             const SecureKeyBytes short_key(master_key.begin(), master_key.end() - 1);
             return !EncryptWithMasterKey(short_key, master_key, uint256::ONE, out);
         }},
        {"secret of 31 bytes", [&] {
             SecureKeyBytes secret{SecretOf(key)};
             // 31 bytes pad to 32, a whole number of blocks, so the ciphertext is well formed and
             // only the secret's length is wrong.
             secret.pop_back();
             CKey out;
             return !DecryptAndVerifyKey(master_key, EncryptSecret(master_key, secret, pub), pub, out);
         }},
        {"secret of 33 bytes", [&] {
             SecureKeyBytes secret{SecretOf(key)};
             // 33 bytes pad to 48, the same as a proper 32-byte secret, so the ciphertext length
             // cannot reveal the extra byte; the decrypted size has to be checked.
             secret.push_back(0);
             CKey out;
             return !DecryptAndVerifyKey(master_key, EncryptSecret(master_key, secret, pub), pub, out);
         }},
        {"all-zero secret", [&] {
             CKey out;
             // Zero lies outside the valid range of secp256k1 private keys. The ciphertext
             // decrypts cleanly, and out must still not end up holding a valid key.
             return !DecryptAndVerifyKey(master_key, EncryptSecret(master_key, SecureKeyBytes(32), pub), pub, out) &&
                    !out.IsValid();
         }},
        {"public key of the other compression", [&] {
             CKey uncompressed;
             uncompressed.SetSecret(SecretOf(key), false);
             const CPubKey other{uncompressed.DerivePubKey()};
             CKey out;
             // In CBC the IV affects only the first block, so decrypting with the other form's IV
             // garbles 16 bytes of the secret yet leaves the padding intact. Valid padding is
             // therefore no proof of the right key.
             return !DecryptAndVerifyKey(master_key, EncryptSecret(master_key, SecretOf(key), pub), other, out);
         }},
        {"another key's public key", [&] {
             const CPubKey other{test::NewKey().DerivePubKey()};
             CKey out;
             // The IV matches here, so decryption yields key's true secret. Only comparing its
             // derived public key with other exposes the swap.
             return !DecryptAndVerifyKey(master_key, EncryptSecret(master_key, SecretOf(key), other), other, out);
         }},
        {"wrong master key", [&] {
             CKey out;
             // A wrong key turns the last block into noise, which ends in valid padding about once
             // in 256 tries. The length and public key checks must catch those, or this case would
             // fail now and then.
             return !DecryptAndVerifyKey(RandomMasterKey(), EncryptSecret(master_key, SecretOf(key), pub), pub, out);
         }},
    };
    // EXPECT_TRUE lets the remaining cases run after a failure, and the name tells which one
    // broke.
    for (const auto& [name, holds] : cases) EXPECT_TRUE(holds()) << name;
}

TEST_F(CrypterTest, DecryptsAndVerifiesKeysOfBothCompressions)
{
    const SecureKeyBytes master_key{RandomMasterKey()};
    const CKey compressed{test::NewKey()};
    CKey uncompressed;
    // Both keys share one secret and differ only in the compression flag, so any difference in
    // their ciphertexts comes from the IV.
    uncompressed.SetSecret(SecretOf(compressed), false);

    std::vector<Bytes> ciphertexts;
    for (const CKey* key : std::initializer_list<const CKey*>{&compressed, &uncompressed}) {
        const CPubKey pub{key->DerivePubKey()};
        ciphertexts.push_back(EncryptSecret(master_key, SecretOf(*key), pub));
        EXPECT_EQ(ciphertexts.back().size(), 48u);
        CKey out;
        ASSERT_TRUE(DecryptAndVerifyKey(master_key, ciphertexts.back(), pub, out));
        // Comparing against the original key covers the compression flag as well as the secret, as
        // out must take its form from pub.
        EXPECT_EQ(out, *key);
    }
    // The IV comes from the serialised public key, so one secret gives two ciphertexts.
    EXPECT_NE(ciphertexts[0], ciphertexts[1]);
}

TEST(MasterKeyTest, SerialisesToSixtySevenBytesAndReadsBack)
{
    CMasterKey mkey;
    EXPECT_EQ(mkey.salt.size(), CRYPTER_SALT_SIZE);
    EXPECT_EQ(mkey.nDeriveIterations, MASTER_KEY_MIN_ITERATIONS);
    mkey.encrypted_key.assign(48, 0xab);
    // Four different bytes make the byte order visible when the field is read back below.
    mkey.nDeriveIterations = 0x01020304;

    DataStream stream;
    stream << mkey;
    // The layout adds up as 1 length byte + 48 key + 1 length byte + 8 salt + 4 method + 4
    // iterations + 1 length byte = 67. The integers are little-endian, so 0x01020304 is stored as
    // 4, 3, 2, 1.
    ASSERT_EQ(stream.size(), 67u);
    // This pointer looks into the stream's buffer, so the byte checks have to come before the read
    // that consumes it.
    const auto* b{reinterpret_cast<const unsigned char*>(stream.data())};
    EXPECT_EQ(b[0], 0x30);
    EXPECT_EQ(b[49], 0x08);
    EXPECT_EQ(Bytes(b + 50, b + 58), mkey.salt);
    EXPECT_EQ(Bytes(b + 58, b + 62), Bytes(4, 0));
    EXPECT_EQ(Bytes(b + 62, b + 66), (Bytes{4, 3, 2, 1}));
    EXPECT_EQ(b[66], 0x00);

    CMasterKey read;
    stream >> read;
    EXPECT_TRUE(stream.empty());
    EXPECT_EQ(read.encrypted_key, mkey.encrypted_key);
    EXPECT_EQ(read.salt, mkey.salt);
    EXPECT_EQ(read.derivation_method, 0u);
    EXPECT_EQ(read.nDeriveIterations, mkey.nDeriveIterations);
    EXPECT_TRUE(read.other_params.empty());
}

TEST_F(CrypterTest, KeyMaterialLivesInLockedMemoryAndIsReturned)
{
    // Other users may already hold pool memory, so the checks compare against this baseline and
    // not against zero.
    const uint64_t before{LockedPool::Instance().Statistics().used};
    {
        // The optional allows the crypter to be destroyed early, while the master key and the
        // decrypted copy still hold their pool memory.
        std::optional<CKeyCrypter> crypter{std::in_place};
        ASSERT_TRUE(crypter->DeriveFromPassphrase(SecureText{"pass"}, SALT, 1, 0));
        SecureKeyBytes master_key{RandomMasterKey()};
        Bytes crypted;
        ASSERT_TRUE(crypter->Encrypt(master_key, crypted));
        SecureKeyBytes decrypted;
        ASSERT_TRUE(crypter->Decrypt(crypted, decrypted));
        // Key, IV, master key and decrypted copy all come from the pool.
        EXPECT_GE(LockedPool::Instance().Statistics().used, before + 32 + 16 + 32 + 32);

        // A derived key is wiped when its crypter goes; the bytes stay in the
        // pool, so reading them afterwards stays inside mapped memory.
        const unsigned char* key_bytes{Inspect::Key(*crypter).data()};
        crypter.reset();
        EXPECT_TRUE(std::all_of(key_bytes, key_bytes + 32, [](unsigned char c) { return c == 0; }));
    }
    // The inner block has ended, so every secure buffer made in it is gone; a leaked one would
    // keep the count above the baseline.
    EXPECT_EQ(LockedPool::Instance().Statistics().used, before);
}

} // namespace
