/*
 * Answers the script machine's questions about signatures, public keys and lock times for one
 * transaction input. The encoding validators judge bytes against the verify flags and do no curve
 * verification. The checker's Check methods take the hash type from the signature, compute the
 * digest and pass it to the virtual VerifyEcdsa or VerifySchnorr, which a subclass can override,
 * for example to add a cache. CheckLockTime and CheckSequence compare a script's operand with the
 * transaction's own fields.
 */
#include <script/sigcheck.h>

#include <util/check.h>

namespace {

bool IsCompressedOrUncompressedPubKey(std::span<const unsigned char> pubkey)
{
    // Makes the reads of pubkey[0] below valid.
    if (pubkey.size() < CPubKey::COMPRESSED_SIZE) return false;
    if (pubkey[0] == 0x04) return pubkey.size() == CPubKey::SIZE;
    if (pubkey[0] == 0x02 || pubkey[0] == 0x03) return pubkey.size() == CPubKey::COMPRESSED_SIZE;
    return false;
}

bool IsCompressedPubKey(std::span<const unsigned char> pubkey)
{
    return pubkey.size() == CPubKey::COMPRESSED_SIZE && (pubkey[0] == 0x02 || pubkey[0] == 0x03);
}

bool IsDefinedHashtypeSignature(std::span<const unsigned char> sig)
{
    if (sig.empty()) return false;
    // Drops the ANYONECANPAY bit before the range test: 0x81 becomes 0x01 and passes, while 0x80
    // becomes 0 and fails.
    const unsigned char hash_type = sig.back() & ~SIGHASH_ANYONECANPAY;
    return hash_type >= SIGHASH_ALL && hash_type <= SIGHASH_SINGLE;
}

} // namespace

bool IsValidDerEncoding(std::span<const unsigned char> sig)
{
    // 0x30 [total] 0x02 [lenR] [R] 0x02 [lenS] [S] [hashtype]
    const size_t size{sig.size()};
    // The smallest form has one-byte R and S: 7 bytes of framing plus 2. The largest has 33 bytes
    // for each: 7 + 66 = 73.
    if (size < 9 || size > 73) return false;
    if (sig[0] != 0x30) return false;
    // The total leaves out the 0x30, itself and the hash type, hence 3 less than the size.
    if (sig[1] != size - 3) return false;
    const size_t len_r{sig[3]};
    // Must come before the read of len_s, which sits at index 5 + len_r.
    if (5 + len_r >= size) return false;
    const size_t len_s{sig[5 + len_r]};
    // With 32-byte R and S the size must be 32 + 32 + 7 = 71. Once this holds, the later indexing
    // into S is in range.
    if (len_r + len_s + 7 != size) return false;

    if (sig[2] != 0x02) return false;
    if (len_r == 0) return false;
    // A set top bit would make the number negative.
    if (sig[4] & 0x80) return false;
    // A leading zero is allowed only to keep the number positive: 00 80 passes, 00 7f is refused
    // as padded. S gets the same tests below.
    if (len_r > 1 && sig[4] == 0x00 && !(sig[5] & 0x80)) return false;

    if (sig[len_r + 4] != 0x02) return false;
    if (len_s == 0) return false;
    if (sig[len_r + 6] & 0x80) return false;
    if (len_s > 1 && sig[len_r + 6] == 0x00 && !(sig[len_r + 7] & 0x80)) return false;
    return true;
}

bool ValidateSignatureEncoding(std::span<const unsigned char> sig, script_verify_flags flags, ScriptError_t* serror)
{
    // An empty signature is a compact way to fail a check on purpose.
    if (sig.empty()) return true;
    // The low-S and strict flags imply the DER check too, so HasLowS below sees only well-formed
    // signatures, stripped of their hash type.
    if ((flags & (SCRIPT_VERIFY_DERSIG | SCRIPT_VERIFY_LOW_S | SCRIPT_VERIFY_STRICTENC)) && !IsValidDerEncoding(sig)) {
        return SetError(serror, SERR_SIG_DER);
    }
    if ((flags & SCRIPT_VERIFY_LOW_S) && !CPubKey::HasLowS(sig.first(sig.size() - 1))) {
        return SetError(serror, SERR_SIG_HIGH_S);
    }
    if ((flags & SCRIPT_VERIFY_STRICTENC) && !IsDefinedHashtypeSignature(sig)) {
        return SetError(serror, SERR_SIG_HASHTYPE);
    }
    return true;
}

bool ValidatePubKeyEncoding(std::span<const unsigned char> pubkey, script_verify_flags flags, SigVersion sigversion,
                            ScriptError_t* serror)
{
    if ((flags & SCRIPT_VERIFY_STRICTENC) && !IsCompressedOrUncompressedPubKey(pubkey)) {
        return SetError(serror, SERR_PUBKEYTYPE);
    }
    if ((flags & SCRIPT_VERIFY_WITNESS_PUBKEYTYPE) && sigversion == SigVersion::WITNESS_V0 && !IsCompressedPubKey(pubkey)) {
        return SetError(serror, SERR_WITNESS_PUBKEYTYPE);
    }
    return true;
}

template <class T>
bool GenericTransactionSignatureChecker<T>::VerifyEcdsa(std::span<const unsigned char> sig, const CPubKey& pubkey,
                                                        const uint256& sighash) const
{
    return pubkey.VerifyEcdsa(sighash, sig);
}

template <class T>
bool GenericTransactionSignatureChecker<T>::VerifySchnorr(std::span<const unsigned char> sig, const XOnlyPubKey& pubkey,
                                                          const uint256& sighash) const
{
    return pubkey.VerifyBip340(std::span{sighash.data(), uint256::WIDTH}, sig);
}

template <class T>
bool GenericTransactionSignatureChecker<T>::CheckEcdsaSignature(std::span<const unsigned char> sig,
                                                                std::span<const unsigned char> pubkey_bytes,
                                                                const CScript& script_code, SigVersion sigversion) const
{
    const CPubKey pubkey{pubkey_bytes};
    if (!pubkey.IsValid()) return false;
    if (sig.empty()) return false;
    const int hash_type{sig.back()};
    const auto der = sig.first(sig.size() - 1);
    // Witness version 0 digests commit to the amount.
    if (sigversion == SigVersion::WITNESS_V0 && m_amount < 0) return ApplyMissingDataBehavior(m_missing_data);
    // The midstate cache is a mutable member, so several signature checks on the same input can
    // share hashing work.
    const uint256 sighash{ComputeSignatureHash(script_code, *m_tx, m_input_index, hash_type, m_amount, sigversion, m_txdata, &m_sighash_cache)};
    return VerifyEcdsa(der, pubkey, sighash);
}

template <class T>
bool GenericTransactionSignatureChecker<T>::CheckSchnorrSignature(std::span<const unsigned char> sig,
                                                                  std::span<const unsigned char> pubkey_bytes,
                                                                  SigVersion sigversion, ScriptExecutionContext& execdata,
                                                                  ScriptError_t* serror) const
{
    // The caller must have settled the version and key size already; breaking either is a program
    // error, not a script failure.
    Assert(sigversion == SigVersion::TAPROOT || sigversion == SigVersion::TAPSCRIPT);
    Assert(pubkey_bytes.size() == 32);
    if (sig.size() != 64 && sig.size() != 65) return SetError(serror, SERR_SCHNORR_SIG_SIZE);
    const XOnlyPubKey pubkey{pubkey_bytes};
    // A 64-byte signature carries no hash type and keeps this default; a 65-byte one supplies it
    // in its last byte.
    uint8_t hash_type{SIGHASH_DEFAULT};
    if (sig.size() == 65) {
        hash_type = sig.back();
        sig = sig.first(64);
        // An explicit default would make two encodings of one signature.
        if (hash_type == SIGHASH_DEFAULT) return SetError(serror, SERR_SCHNORR_SIG_HASHTYPE);
    }
    if (!m_txdata) return ApplyMissingDataBehavior(m_missing_data);
    uint256 sighash;
    if (!ComputeTaprootSignatureHash(sighash, execdata, *m_tx, m_input_index, hash_type, sigversion, *m_txdata, m_missing_data)) {
        return SetError(serror, SERR_SCHNORR_SIG_HASHTYPE);
    }
    if (!VerifySchnorr(sig, pubkey, sighash)) return SetError(serror, SERR_SCHNORR_SIG);
    return true;
}

template <class T>
bool GenericTransactionSignatureChecker<T>::CheckLockTime(const ScriptNum& lock_time) const
{
    // Both sides are widened to 64 bits, so an operand above the 32-bit range is compared as it is
    // instead of wrapping.
    const int64_t tx_lock_time{static_cast<int64_t>(m_tx->nLockTime)};
    const int64_t n{lock_time.GetInt64()};
    // Heights and times are not comparable.
    if (!((tx_lock_time < LOCKTIME_THRESHOLD && n < LOCKTIME_THRESHOLD) ||
          (tx_lock_time >= LOCKTIME_THRESHOLD && n >= LOCKTIME_THRESHOLD))) {
        return false;
    }
    // The operand is a minimum: 100 passes against a transaction lock time of 120 and fails
    // against 90.
    if (n > tx_lock_time) return false;
    // A final input disables the transaction's lock time altogether.
    if (m_tx->vin[m_input_index].nSequence == CTxIn::SEQUENCE_FINAL) return false;
    return true;
}

template <class T>
bool GenericTransactionSignatureChecker<T>::CheckSequence(const ScriptNum& sequence) const
{
    const int64_t tx_sequence{static_cast<int64_t>(m_tx->vin[m_input_index].nSequence)};
    // The cast makes a negative version count as a large one, so it is not refused here.
    if (static_cast<uint32_t>(m_tx->version) < 2) return false;
    if (tx_sequence & SEQUENCE_LOCKTIME_DISABLE_FLAG) return false;
    // Keeps only the type bit and the 16-bit value; other bits of either number do not affect the
    // comparison.
    const uint32_t mask{SEQUENCE_LOCKTIME_TYPE_FLAG | SEQUENCE_LOCKTIME_MASK};
    const int64_t tx_masked{tx_sequence & mask};
    const int64_t n_masked{sequence.GetInt64() & mask};
    // Blocks and time must not be mixed. Operand 0x00400005 passes against input sequence
    // 0x0040000a, but fails against 0x0000000a, which lacks the type bit.
    if (!((tx_masked < SEQUENCE_LOCKTIME_TYPE_FLAG && n_masked < SEQUENCE_LOCKTIME_TYPE_FLAG) ||
          (tx_masked >= SEQUENCE_LOCKTIME_TYPE_FLAG && n_masked >= SEQUENCE_LOCKTIME_TYPE_FLAG))) {
        return false;
    }
    return n_masked <= tx_masked;
}

// The member templates are defined in this source file, so each transaction type used elsewhere
// needs an instantiation here or linking fails.
template class GenericTransactionSignatureChecker<CTransaction>;
template class GenericTransactionSignatureChecker<CMutableTransaction>;
