/*
 * Derives public keys and makes ECDSA, recoverable and Schnorr signatures from one fixed 32-byte
 * secret. The methods share a single library context and leave the secret unchanged, so they can
 * be called in any order. No randomness is supplied, so the same secret and hash give the same
 * signature on each run.
 */
#ifndef QUENDAL_TEST_UTIL_TEST_SIGNER_H
#define QUENDAL_TEST_UTIL_TEST_SIGNER_H

#include <pubkey.h>
#include <uint256.h>
#include <util/check.h>

#include <secp256k1.h>
#include <secp256k1_extrakeys.h>
#include <secp256k1_recovery.h>
#include <secp256k1_schnorrsig.h>

#include <array>
#include <cstring>
#include <vector>

namespace test {

/** A raw secret key that signs with libsecp256k1 directly, so that tests
 *  of verification need no key-management code. */
class TestSigner
{
public:
    explicit TestSigner(unsigned char seed)
    {
        m_secret.fill(0);
        m_secret[31] = seed;
        // The leading 0x11 keeps the secret nonzero, even for seed 0, and below the curve order.
        // TestKey uses the same layout, so equal numbers mean equal keys.
        m_secret[0] = 0x11;
    }
    explicit TestSigner(const std::array<unsigned char, 32>& secret) : m_secret{secret} {}

    CPubKey PubKey(bool compressed = true) const
    {
        secp256k1_pubkey pub;
        Assume(secp256k1_ec_pubkey_create(Ctx(), &pub, m_secret.data()));
        unsigned char out[65];
        // Holds the buffer size going in and the written length coming out: 33 bytes compressed,
        // 65 uncompressed.
        size_t len{sizeof(out)};
        secp256k1_ec_pubkey_serialize(Ctx(), out, &len, &pub, compressed ? SECP256K1_EC_COMPRESSED : SECP256K1_EC_UNCOMPRESSED);
        return CPubKey{std::span<const uint8_t>{out, len}};
    }

    XOnlyPubKey XOnly() const { return XOnlyPubKey{PubKey()}; }

    /** DER signature, low S. */
    std::vector<unsigned char> SignDer(const uint256& hash) const
    {
        secp256k1_ecdsa_signature sig;
        // The null nonce function selects the library's deterministic default. The call sits
        // inside Assume, which therefore has to evaluate its argument in every build.
        Assume(secp256k1_ecdsa_sign(Ctx(), &sig, hash.data(), m_secret.data(), nullptr, nullptr));
        // Enough for the longest DER form. No hash type byte is appended, so a caller building a
        // script signature adds its own.
        unsigned char der[72];
        size_t len{sizeof(der)};
        secp256k1_ecdsa_signature_serialize_der(Ctx(), der, &len, &sig);
        return {der, der + len};
    }

    /** Compact recoverable signature with its header byte. */
    std::vector<unsigned char> SignCompact(const uint256& hash, bool compressed) const
    {
        secp256k1_ecdsa_recoverable_signature sig;
        Assume(secp256k1_ecdsa_sign_recoverable(Ctx(), &sig, hash.data(), m_secret.data(), nullptr, nullptr));
        std::vector<unsigned char> out(65);
        int recid;
        secp256k1_ecdsa_recoverable_signature_serialize_compact(Ctx(), &out[1], &recid, &sig);
        // The 64 signature bytes start at index 1, leaving room for this header. Recovery id 1
        // gives 32 for a compressed key and 28 for an uncompressed one.
        out[0] = static_cast<unsigned char>(27 + recid + (compressed ? 4 : 0));
        return out;
    }

    /** BIP340 signature of hash, with the key tweaked first when tweak is given. */
    std::vector<unsigned char> SignSchnorr(const uint256& hash, const uint256* tweak = nullptr) const
    {
        secp256k1_keypair keypair;
        Assume(secp256k1_keypair_create(Ctx(), &keypair, m_secret.data()));
        // Changes only the local key pair. The signature then verifies against the tweaked key,
        // not against what XOnly() returns.
        if (tweak) Assume(secp256k1_keypair_xonly_tweak_add(Ctx(), &keypair, tweak->data()));
        std::vector<unsigned char> sig(64);
        unsigned char aux[32] = {0};
        Assume(secp256k1_schnorrsig_sign32(Ctx(), sig.data(), hash.data(), &keypair, aux));
        return sig;
    }

private:
    std::array<unsigned char, 32> m_secret;

    static secp256k1_context* Ctx()
    {
        // Created on first use and kept until the process ends, so signers need no cleanup.
        static secp256k1_context* ctx = secp256k1_context_create(SECP256K1_CONTEXT_NONE);
        return ctx;
    }
};

} // namespace test

#endif // QUENDAL_TEST_UTIL_TEST_SIGNER_H
