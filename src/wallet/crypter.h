#ifndef QUENDAL_WALLET_CRYPTER_H
#define QUENDAL_WALLET_CRYPTER_H

#include <serialize.h>
#include <support/allocators/secure.h>

#include <cstdint>
#include <span>
#include <vector>

class CKey;
class CPubKey;
class uint256;

//! Encryption of the wallet's private keys: each key is encrypted under one
//! random master key, which is itself encrypted under a key derived from the
//! passphrase. Every operation is a pure function of its arguments; none
//! logs or throws, and every failure is a false result.
namespace wallet {

constexpr unsigned int CRYPTER_KEY_SIZE{32};
constexpr unsigned int CRYPTER_IV_SIZE{16};
constexpr unsigned int CRYPTER_SALT_SIZE{8};
constexpr unsigned int MASTER_KEY_MIN_ITERATIONS{25000};

//! Bytes in locked memory, wiped before release: master keys, decrypted
//! secrets and the crypter's key and IV.
using SecureKeyBytes = std::vector<unsigned char, secure_allocator<unsigned char>>;

//! A master key encrypted under a passphrase, with what its key derivation
//! needs; stored in the "mkey" record (67 bytes in the usual case).
class CMasterKey
{
public:
    std::vector<unsigned char> encrypted_key;
    std::vector<unsigned char> salt;
    //! 0: iterated SHA-512, the only method.
    uint32_t derivation_method{0};
    uint32_t nDeriveIterations{MASTER_KEY_MIN_ITERATIONS};
    //! Stored and read back, never interpreted.
    std::vector<unsigned char> other_params;

    //! A new record with a fresh random salt.
    CMasterKey();

    SERIALIZE_METHODS(CMasterKey, obj)
    {
        READWRITE(obj.encrypted_key, obj.salt, obj.derivation_method, obj.nDeriveIterations, obj.other_params);
    }
};

//! AES-256-CBC with PKCS#7 padding under a key and IV held in locked memory.
//! A short-lived local object, used by one thread; not copyable. Key and IV
//! are wiped when it is destroyed.
class CKeyCrypter
{
public:
    CKeyCrypter();
    ~CKeyCrypter();
    CKeyCrypter(const CKeyCrypter&) = delete;
    CKeyCrypter& operator=(const CKeyCrypter&) = delete;

    //! Key and IV from `rounds` SHA-512 applications over the passphrase and
    //! the 8-byte salt. False, with nothing changed, for zero rounds or a
    //! salt of another length; false, with key and IV wiped and no key set,
    //! for a method other than 0.
    bool DeriveFromPassphrase(const SecureText& passphrase, std::span<const unsigned char> salt, uint32_t rounds,
                              uint32_t method);
    //! Copies a 32-byte key and a 16-byte IV; false, with nothing changed,
    //! for other sizes.
    bool LoadKey(const SecureKeyBytes& new_key, std::span<const unsigned char> new_iv);
    //! False without a key. The ciphertext is 1 to 16 bytes longer than
    //! the plaintext.
    bool Encrypt(const SecureKeyBytes& plaintext, std::vector<unsigned char>& ciphertext) const;
    //! False without a key, for an empty ciphertext, a length that is not a
    //! multiple of 16, or bad padding; the plaintext is then left empty.
    bool Decrypt(std::span<const unsigned char> ciphertext, SecureKeyBytes& plaintext) const;

private:
    friend struct CKeyCrypterInspector;

    SecureKeyBytes key;
    SecureKeyBytes iv;
    bool key_set{false};
};

//! Encrypts under the 32-byte master key with the first 16 stored bytes of
//! iv_source as IV. False for another key size or a failed encryption.
bool EncryptWithMasterKey(const SecureKeyBytes& master_key, const SecureKeyBytes& plaintext, const uint256& iv_source,
                          std::vector<unsigned char>& ciphertext);
//! The reverse of EncryptWithMasterKey.
bool DecryptWithMasterKey(const SecureKeyBytes& master_key, std::span<const unsigned char> ciphertext,
                          const uint256& iv_source, SecureKeyBytes& plaintext);

//! Decrypts a private key stored under the master key (IV from the double
//! SHA-256 of the public key) and proves it against that public key. True
//! only when the secret is 32 bytes, a valid key, and its public key is
//! `pubkey`; `key` is only meaningful after true.
bool DecryptAndVerifyKey(const SecureKeyBytes& master_key, std::span<const unsigned char> crypted_secret,
                         const CPubKey& pubkey, CKey& key);

} // namespace wallet

#endif // QUENDAL_WALLET_CRYPTER_H
