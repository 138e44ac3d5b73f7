#ifndef QUENDAL_WALLET_CRYPTER_H
#define QUENDAL_WALLET_CRYPTER_H

#include <serialize.h>

#include <cstdint>
#include <vector>

namespace wallet {

constexpr unsigned int CRYPTER_SALT_SIZE{8};
constexpr unsigned int MASTER_KEY_MIN_ITERATIONS{25000};

//! A master key encrypted under a passphrase, with what its key derivation
//! needs; stored in the "mkey" record.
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

} // namespace wallet

#endif // QUENDAL_WALLET_CRYPTER_H
