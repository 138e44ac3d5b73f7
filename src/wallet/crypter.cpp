/*
 * Turns a passphrase into an AES key and IV, and encrypts or decrypts short secrets with them. A
 * CKeyCrypter needs a successful DeriveFromPassphrase or LoadKey before Encrypt or Decrypt will
 * run, and key_set records that. The free functions build one crypter per call: they load the
 * master key with an IV cut from a hash, run a single operation and let the destructor wipe the
 * copies. DecryptAndVerifyKey adds a check of the result against the public key.
 */
#include <wallet/crypter.h>

#include <crypto/aes.h>
#include <crypto/sha512.h>
#include <hash.h>
#include <key.h>
#include <pubkey.h>
#include <random/random.h>
#include <support/cleanse.h>
#include <uint256.h>

#include <algorithm>
#include <climits>

namespace wallet {

static_assert(CRYPTER_KEY_SIZE == AES256_KEYSIZE && CRYPTER_IV_SIZE == AES_BLOCKSIZE);
// One digest must cover both parts: 32 key bytes and 16 IV bytes are 48 of its 64.
static_assert(CSHA512::OUTPUT_SIZE >= CRYPTER_KEY_SIZE + CRYPTER_IV_SIZE);

CMasterKey::CMasterKey() : salt(CRYPTER_SALT_SIZE)
{
    RandomBytes(salt);
}

// Both buffers get their full size here and keep it, so the later copies write in place and never
// reallocate.
CKeyCrypter::CKeyCrypter() : key(CRYPTER_KEY_SIZE), iv(CRYPTER_IV_SIZE) {}

CKeyCrypter::~CKeyCrypter()
{
    SecureZero(key.data(), key.size());
    SecureZero(iv.data(), iv.size());
    key_set = false;
}

bool CKeyCrypter::DeriveFromPassphrase(const SecureText& passphrase, std::span<const unsigned char> salt,
                                       uint32_t rounds, uint32_t method)
{
    // Besides refusing a useless count, this keeps rounds - 1 below from wrapping round to
    // 4294967295 when rounds is 0.
    if (rounds < 1 || salt.size() != CRYPTER_SALT_SIZE) return false;
    if (method != 0) {
        SecureZero(key.data(), key.size());
        SecureZero(iv.data(), iv.size());
        // A zeroed key must not stay usable for Encrypt and Decrypt.
        key_set = false;
        return false;
    }

    unsigned char digest[CSHA512::OUTPUT_SIZE];
    CSHA512 hasher;
    hasher.Append(reinterpret_cast<const unsigned char*>(passphrase.data()), passphrase.size())
        .Append(salt.data(), salt.size())
        .Finalize(digest);
    // The hash above was the first round, so 25000 rounds means 24999 repeats here.
    SHA512Repeat64(digest, rounds - 1);
    // Digest bytes 0 to 31 become the key and bytes 32 to 47 the IV; the last 16 are not used.
    std::copy_n(digest, CRYPTER_KEY_SIZE, key.begin());
    std::copy_n(digest + CRYPTER_KEY_SIZE, CRYPTER_IV_SIZE, iv.begin());
    // The hasher's buffer still holds passphrase or digest bytes.
    SecureZero(digest, sizeof(digest));
    SecureZero(&hasher, sizeof(hasher));
    key_set = true;
    return true;
}

bool CKeyCrypter::LoadKey(const SecureKeyBytes& new_key, std::span<const unsigned char> new_iv)
{
    if (new_key.size() != CRYPTER_KEY_SIZE || new_iv.size() != CRYPTER_IV_SIZE) return false;
    std::copy(new_key.begin(), new_key.end(), key.begin());
    std::copy(new_iv.begin(), new_iv.end(), iv.begin());
    key_set = true;
    return true;
}

bool CKeyCrypter::Encrypt(const SecureKeyBytes& plaintext, std::vector<unsigned char>& ciphertext) const
{
    // The cipher takes its length as an int; the margin of one block keeps the padded length
    // within that range too.
    if (!key_set || plaintext.size() > INT_MAX - AES_BLOCKSIZE) return false;
    const int size{static_cast<int>(plaintext.size())};
    // Room for the largest padding, trimmed afterwards: 32 bytes in give 48 out, while 5 bytes in
    // reserve 21 and give 16.
    ciphertext.resize(plaintext.size() + AES_BLOCKSIZE);
    const int written{AES256CBCEncrypter(key.data(), iv.data(), true).Encrypt(plaintext.data(), size, ciphertext.data())};
    // Padding always adds bytes: a result no longer than the input (an
    // empty plaintext gives 0) could never be decrypted.
    if (written <= size) {
        ciphertext.clear();
        return false;
    }
    ciphertext.resize(written);
    return true;
}

bool CKeyCrypter::Decrypt(std::span<const unsigned char> ciphertext, SecureKeyBytes& plaintext) const
{
    if (!key_set || ciphertext.size() > INT_MAX) return false;
    plaintext.resize(ciphertext.size());
    const int len{AES256CBCDecrypter(key.data(), iv.data(), true)
                      .Decrypt(ciphertext.data(), static_cast<int>(ciphertext.size()), plaintext.data())};
    // A length of 0 is the cipher's only sign of failure, and the buffer may already hold
    // decrypted bytes by then.
    if (len == 0) {
        SecureZero(plaintext.data(), plaintext.size());
        plaintext.clear();
        return false;
    }
    plaintext.resize(len);
    return true;
}

namespace {

// The span points into iv_source, so it must not outlive it.
std::span<const unsigned char> IvOf(const uint256& iv_source)
{
    return std::span{iv_source.data(), CRYPTER_IV_SIZE};
}

} // namespace

bool EncryptWithMasterKey(const SecureKeyBytes& master_key, const SecureKeyBytes& plaintext, const uint256& iv_source,
                          std::vector<unsigned char>& ciphertext)
{
    CKeyCrypter crypter;
    if (!crypter.LoadKey(master_key, IvOf(iv_source))) return false;
    return crypter.Encrypt(plaintext, ciphertext);
}

bool DecryptWithMasterKey(const SecureKeyBytes& master_key, std::span<const unsigned char> ciphertext,
                          const uint256& iv_source, SecureKeyBytes& plaintext)
{
    CKeyCrypter crypter;
    if (!crypter.LoadKey(master_key, IvOf(iv_source))) return false;
    return crypter.Decrypt(ciphertext, plaintext);
}

bool DecryptAndVerifyKey(const SecureKeyBytes& master_key, std::span<const unsigned char> crypted_secret,
                         const CPubKey& pubkey, CKey& key)
{
    HashWriter hasher;
    hasher.write(std::as_bytes(std::span{pubkey.data(), pubkey.size()}));
    SecureKeyBytes secret;
    if (!DecryptWithMasterKey(master_key, crypted_secret, hasher.GetHash(), secret)) return false;
    // Padding can come out right by chance under a wrong master key, so the length and the public
    // key are checked as well.
    if (secret.size() != CRYPTER_KEY_SIZE) return false;
    // The compression flag comes from the public key, because the secret does not carry it and the
    // comparison below depends on it.
    key.SetSecret(secret, pubkey.IsCompressed());
    return key.IsValid() && key.VerifyPubKey(pubkey);
}

} // namespace wallet
