// Public keys and DER signatures as found in scripts: a length byte, the key
// bytes, then the signature bytes.
#include <test/fuzz/fuzz.h>

#include <pubkey.h>
#include <script/sigcheck.h>
#include <uint256.h>

#include <secp256k1.h>

#include <algorithm>
#include <span>

// Splits the input into key and signature bytes and tries them in each form that fits: full or
// compressed key, x-only key, compact signature, DER signature. Verification results are ignored,
// as only the parsers' agreement with each other is checked. The result is true when a usable key
// or a readable DER signature was found.
bool fuzz::PubKey(Input data)
{
    if (data.empty()) return false;
    // Capped by what is left: a first byte of 33 followed by 20 bytes gives a 20-byte key and an
    // empty signature.
    const size_t key_len{std::min<size_t>(data[0], data.size() - 1)};
    const std::span<const unsigned char> key_bytes{data.subspan(1, key_len)};
    const std::span<const unsigned char> sig{data.subspan(1 + key_len)};
    const uint256 hash{};
    bool decoded = false;

    const CPubKey key{key_bytes};
    if (key.IsValid()) {
        FUZZ_CHECK(key.size() == CPubKey::SIZE || key.size() == CPubKey::COMPRESSED_SIZE);
        FUZZ_CHECK(CPubKey::ValidSize(key_bytes));
        if (key.CheckOnCurve()) {
            decoded = true;
            CPubKey full{key};
            // ToUncompressed changes the key in place, hence the copy.
            FUZZ_CHECK(full.ToUncompressed() && full.CheckOnCurve() && full.size() == CPubKey::SIZE);
            FUZZ_CHECK(XOnlyPubKey{key}.IsFullyValid());
            (void)key.VerifyEcdsa(hash, sig);
        }
    }
    // Excludes the branch above, where a valid key has 33 or 65 bytes.
    if (key_bytes.size() == XOnlyPubKey::size()) {
        const XOnlyPubKey xonly{key_bytes};
        if (xonly.IsFullyValid()) {
            decoded = true;
            if (sig.size() == 64) (void)xonly.VerifyBip340(std::span<const unsigned char>{hash.data(), hash.size()}, sig);
        }
    }
    if (sig.size() == CPubKey::COMPACT_SIGNATURE_SIZE) {
        CPubKey recovered;
        if (recovered.RecoverFromCompact(hash, sig)) FUZZ_CHECK(recovered.CheckOnCurve());
    }

    secp256k1_ecdsa_signature parsed;
    const bool lax{ParseDerSignatureLax(parsed, sig)};
    // Strict DER (which carries a hash-type byte at the end) is a subset of the lax form.
    if (IsValidDerEncoding(sig)) {
        decoded = true;
        // The last byte is the hash type, which the lax parser does not expect. Strict encoding
        // implies a non-empty signature, so the subtraction cannot wrap.
        FUZZ_CHECK(ParseDerSignatureLax(parsed, sig.first(sig.size() - 1)));
        (void)CPubKey::HasLowS(sig.first(sig.size() - 1));
    }
    return decoded || lax;
}

QUENDAL_FUZZ_ENTRY(fuzz::PubKey)
