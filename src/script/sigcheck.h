#ifndef QUENDAL_SCRIPT_SIGCHECK_H
#define QUENDAL_SCRIPT_SIGCHECK_H

#include <consensus/amount.h>
#include <pubkey.h>
#include <script/script.h>
#include <script/script_error.h>
#include <script/sighash.h>
#include <script/verify_flags.h>

#include <cstdint>
#include <span>

/** Lock times below this are block heights, at or above it times. */
static constexpr uint32_t LOCKTIME_THRESHOLD{500000000};
/** Sequence bit 31: the relative lock time is disabled. */
static constexpr uint32_t SEQUENCE_LOCKTIME_DISABLE_FLAG{1U << 31};
/** Sequence bit 22: the relative lock time counts time, not blocks. */
static constexpr uint32_t SEQUENCE_LOCKTIME_TYPE_FLAG{1U << 22};
static constexpr uint32_t SEQUENCE_LOCKTIME_MASK{0x0000ffff};

/** What the script machine asks about signatures and lock times. The base
 *  answers false to everything. */
class BaseSignatureChecker
{
public:
    virtual bool CheckEcdsaSignature(std::span<const unsigned char> /*sig*/, std::span<const unsigned char> /*pubkey*/,
                                     const CScript& /*script_code*/, SigVersion /*sigversion*/) const
    {
        return false;
    }
    virtual bool CheckSchnorrSignature(std::span<const unsigned char> /*sig*/, std::span<const unsigned char> /*pubkey*/,
                                       SigVersion /*sigversion*/, ScriptExecutionContext& /*execdata*/,
                                       ScriptError_t* /*serror*/ = nullptr) const
    {
        return false;
    }
    virtual bool CheckLockTime(const ScriptNum& /*lock_time*/) const { return false; }
    virtual bool CheckSequence(const ScriptNum& /*sequence*/) const { return false; }
    virtual ~BaseSignatureChecker() = default;
};

/** Checks the signatures of one input of one transaction. The transaction
 *  and precomputed data are borrowed and must outlive the checker. One
 *  thread at a time (the midstate cache is not locked). */
template <class T>
class GenericTransactionSignatureChecker : public BaseSignatureChecker
{
public:
    /** amount below 0 means the spent amount is unknown. */
    GenericTransactionSignatureChecker(const T* tx, unsigned int input_index, const CAmount& amount,
                                       const PrecomputedTransactionData* txdata, MissingDataBehavior mdb)
        : m_tx{tx}, m_missing_data{mdb}, m_input_index{input_index}, m_amount{amount}, m_txdata{txdata}
    {
    }

    bool CheckEcdsaSignature(std::span<const unsigned char> sig, std::span<const unsigned char> pubkey,
                             const CScript& script_code, SigVersion sigversion) const override;
    bool CheckSchnorrSignature(std::span<const unsigned char> sig, std::span<const unsigned char> pubkey,
                               SigVersion sigversion, ScriptExecutionContext& execdata,
                               ScriptError_t* serror = nullptr) const override;
    bool CheckLockTime(const ScriptNum& lock_time) const override;
    bool CheckSequence(const ScriptNum& sequence) const override;

protected:
    virtual bool VerifyEcdsa(std::span<const unsigned char> sig, const CPubKey& pubkey, const uint256& sighash) const;
    virtual bool VerifySchnorr(std::span<const unsigned char> sig, const XOnlyPubKey& pubkey, const uint256& sighash) const;

private:
    const T* m_tx;
    const MissingDataBehavior m_missing_data;
    const unsigned int m_input_index;
    const CAmount m_amount;
    const PrecomputedTransactionData* m_txdata;
    mutable SighashMidstateCache m_sighash_cache;
};

using TransactionSignatureChecker = GenericTransactionSignatureChecker<CTransaction>;
using MutableTransactionSignatureChecker = GenericTransactionSignatureChecker<CMutableTransaction>;

/** Forwards the Schnorr, lock-time and sequence checks to an inner checker
 *  (borrowed, must outlive this one); subclasses supply the ECDSA check. */
class DeferringSignatureChecker : public BaseSignatureChecker
{
public:
    explicit DeferringSignatureChecker(const BaseSignatureChecker& checker) : m_checker{checker} {}

    bool CheckSchnorrSignature(std::span<const unsigned char> sig, std::span<const unsigned char> pubkey,
                               SigVersion sigversion, ScriptExecutionContext& execdata,
                               ScriptError_t* serror = nullptr) const override
    {
        return m_checker.CheckSchnorrSignature(sig, pubkey, sigversion, execdata, serror);
    }
    bool CheckLockTime(const ScriptNum& lock_time) const override { return m_checker.CheckLockTime(lock_time); }
    bool CheckSequence(const ScriptNum& sequence) const override { return m_checker.CheckSequence(sequence); }

protected:
    const BaseSignatureChecker& m_checker;
};

/** Strict BIP66 DER, applied to a signature with its hash-type byte. */
bool IsValidDerEncoding(std::span<const unsigned char> sig);

/** The encoding rules the flags ask of an ECDSA signature (with hash type). */
bool ValidateSignatureEncoding(std::span<const unsigned char> sig, script_verify_flags flags, ScriptError_t* serror);

/** The encoding rules the flags ask of a public key. */
bool ValidatePubKeyEncoding(std::span<const unsigned char> pubkey, script_verify_flags flags, SigVersion sigversion,
                            ScriptError_t* serror);

#endif // QUENDAL_SCRIPT_SIGCHECK_H
