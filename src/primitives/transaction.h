#ifndef QUENDAL_PRIMITIVES_TRANSACTION_H
#define QUENDAL_PRIMITIVES_TRANSACTION_H

#include <consensus/amount.h>
#include <primitives/outpoint.h>
#include <primitives/transaction_identifier.h>
#include <script/script.h>
#include <serialize.h>

#include <cstdint>
#include <ios>
#include <memory>
#include <string>
#include <vector>

/** An input: the output it spends, its script, sequence and witness stack. */
class CTxIn
{
public:
    static constexpr uint32_t SEQUENCE_FINAL = 0xffffffff;

    COutPoint prevout;
    CScript scriptSig;
    uint32_t nSequence{SEQUENCE_FINAL};
    CScriptWitness scriptWitness; //!< only serialized as part of the transaction

    CTxIn() = default;
    explicit CTxIn(COutPoint prevout_in, CScript script_sig = CScript(), uint32_t sequence = SEQUENCE_FINAL)
        : prevout{prevout_in}, scriptSig{std::move(script_sig)}, nSequence{sequence}
    {
    }
    CTxIn(Txid hash_prev, uint32_t n_out, CScript script_sig = CScript(), uint32_t sequence = SEQUENCE_FINAL)
        : CTxIn(COutPoint(hash_prev, n_out), std::move(script_sig), sequence)
    {
    }

    SERIALIZE_METHODS(CTxIn, obj) { READWRITE(obj.prevout, obj.scriptSig, obj.nSequence); }

    friend bool operator==(const CTxIn& a, const CTxIn& b)
    {
        return a.prevout == b.prevout && a.scriptSig == b.scriptSig && a.nSequence == b.nSequence;
    }

    std::string DebugString() const;
};

/** An output: an amount and the script that locks it. Default is the null output. */
class CTxOut
{
public:
    CAmount nValue{-1};
    CScript scriptPubKey;

    CTxOut() = default;
    CTxOut(CAmount value, CScript script) : nValue{value}, scriptPubKey{std::move(script)} {}

    SERIALIZE_METHODS(CTxOut, obj) { READWRITE(obj.nValue, obj.scriptPubKey); }

    void SetNull()
    {
        nValue = -1;
        scriptPubKey.clear();
    }
    bool IsNull() const { return nValue == -1; }

    friend bool operator==(const CTxOut& a, const CTxOut& b) = default;

    std::string DebugString() const;
};

/** The one serialization parameter of transactions: may the extended
 *  (witness) form be used. */
struct TransactionSerParams {
    const bool allow_witness;
    template <typename T>
    auto operator()(T&& obj) const
    {
        return WithParams(*this, std::forward<T>(obj));
    }
};
inline constexpr TransactionSerParams TX_WITH_WITNESS{.allow_witness = true};
inline constexpr TransactionSerParams TX_NO_WITNESS{.allow_witness = false};

struct CMutableTransaction;

namespace tx_detail {
template <typename Tx>
bool AnyWitness(const Tx& tx)
{
    for (const auto& in : tx.vin) {
        if (!in.scriptWitness.IsNull()) return true;
    }
    return false;
}
} // namespace tx_detail

/** Reads a transaction in the plain or extended form; format errors raise
 *  the stream failure "Superfluous witness record" or "Unknown transaction
 *  optional data". */
template <typename Stream, typename Tx>
void ReadTransaction(Stream& s, Tx& tx, const TransactionSerParams& params)
{
    uint8_t flags = 0;
    Unserialize(s, tx.version);
    tx.vin.clear();
    tx.vout.clear();
    Unserialize(s, tx.vin);
    if (tx.vin.empty() && params.allow_witness) {
        Unserialize(s, flags);
        if (flags != 0) {
            Unserialize(s, tx.vin);
            Unserialize(s, tx.vout);
        }
    } else {
        Unserialize(s, tx.vout);
    }
    if (flags & 1) {
        flags ^= 1;
        for (auto& in : tx.vin) Unserialize(s, in.scriptWitness.stack);
        if (!tx_detail::AnyWitness(tx)) throw std::ios_base::failure("Superfluous witness record");
    }
    if (flags) throw std::ios_base::failure("Unknown transaction optional data");
    Unserialize(s, tx.nLockTime);
}

/** Writes a transaction; the extended form when allowed and it has witness data. */
template <typename Stream, typename Tx>
void WriteTransaction(Stream& s, const Tx& tx, const TransactionSerParams& params)
{
    Serialize(s, tx.version);
    const bool extended = params.allow_witness && tx.HasWitnessData();
    if (extended) {
        const uint8_t marker_flag[2] = {0x00, 0x01};
        Serialize(s, marker_flag);
    }
    Serialize(s, tx.vin);
    Serialize(s, tx.vout);
    if (extended) {
        for (const auto& in : tx.vin) Serialize(s, in.scriptWitness.stack);
    }
    Serialize(s, tx.nLockTime);
}

/** Adds the serialized size of one witness stack to a size counter. */
void CountWitnessStackSize(SizeCounter& counter, const CScriptWitness& witness);

/** The immutable transaction, shared between holders through CTransactionRef,
 *  with its txid and wtxid computed once at construction. Safe to read from
 *  any number of threads. */
class CTransaction
{
public:
    const std::vector<CTxIn> vin;
    const std::vector<CTxOut> vout;
    const uint32_t version;
    const uint32_t nLockTime;

private:
    const bool m_has_witness;
    const Txid m_hash;
    const Wtxid m_witness_hash;

    bool ComputeHasWitness() const;
    Txid ComputeHash() const;
    Wtxid ComputeWitnessHash() const;

public:
    explicit CTransaction(const CMutableTransaction& tx);
    explicit CTransaction(CMutableTransaction&& tx);

    template <typename Stream>
    void Serialize(Stream& s) const
    {
        WriteTransaction(s, *this, s.template GetParams<TransactionSerParams>());
    }

    const Txid& GetHash() const { return m_hash; }
    const Wtxid& GetWitnessHash() const { return m_witness_hash; }
    bool HasWitnessData() const { return m_has_witness; }
    bool IsCoinBase() const { return vin.size() == 1 && vin[0].prevout.IsNull(); }

    /** Sum of the outputs; raises "GetValueOut: value out of range" when an
     *  output or the running sum leaves the money range. */
    CAmount GetValueOut() const;
    /** Serialized size, extended form when it has witness data. */
    uint32_t ComputeTotalSize() const;

    std::string DebugString() const;

    friend bool operator==(const CTransaction& a, const CTransaction& b) { return a.m_witness_hash == b.m_witness_hash; }
};

/** The editable transaction. One thread at a time. */
struct CMutableTransaction {
    std::vector<CTxIn> vin;
    std::vector<CTxOut> vout;
    uint32_t version{2};
    uint32_t nLockTime{0};

    CMutableTransaction() = default;
    explicit CMutableTransaction(const CTransaction& tx);

    template <typename Stream>
    void Serialize(Stream& s) const
    {
        WriteTransaction(s, *this, s.template GetParams<TransactionSerParams>());
    }
    template <typename Stream>
    void Unserialize(Stream& s)
    {
        ReadTransaction(s, *this, s.template GetParams<TransactionSerParams>());
    }

    /** Scans the inputs for a non-empty witness stack. */
    bool HasWitnessData() const { return tx_detail::AnyWitness(*this); }
    /** The txid, recomputed on every call. */
    Txid ComputeTxid() const;
};

using CTransactionRef = std::shared_ptr<const CTransaction>;

template <typename Tx>
CTransactionRef MakeTransactionRef(Tx&& tx)
{
    return std::make_shared<const CTransaction>(std::forward<Tx>(tx));
}

/** Shared transactions serialize as the transaction itself. */
template <typename Stream>
void Serialize(Stream& s, const CTransactionRef& tx)
{
    tx->Serialize(s);
}
template <typename Stream>
void Unserialize(Stream& s, CTransactionRef& tx)
{
    CMutableTransaction mtx;
    mtx.Unserialize(s);
    tx = std::make_shared<const CTransaction>(std::move(mtx));
}

/** Estimated heap bytes a transaction holds, for memory accounting. */
size_t TransactionDynamicUsage(const CTransaction& tx);

#endif // QUENDAL_PRIMITIVES_TRANSACTION_H
