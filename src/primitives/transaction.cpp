/*
 * Computes transaction ids, output sums, sizes, memory estimates and debug text. Both ids come
 * from streaming the transaction into a hash writer, without witness data for the txid and with it
 * for the wtxid. The immutable form does this once while it is constructed, whereas the mutable
 * form hashes again on each request.
 */
#include <primitives/transaction.h>

#include <hash.h>
#include <memusage.h>
#include <tinyformat/tinyformat.h>

#include <stdexcept>

std::string CTxIn::DebugString() const
{
    std::string str = "CTxIn(" + prevout.DebugString();
    // A null prevout marks a coinbase input, whose script is printed in full; other scripts are
    // cut to 24 hex digits.
    if (prevout.IsNull()) {
        str += strprintf(", coinbase %s", ScriptToHex(scriptSig));
    } else {
        str += strprintf(", scriptSig=%s", ScriptToHex(scriptSig).substr(0, 24));
    }
    if (nSequence != SEQUENCE_FINAL) str += strprintf(", nSequence=%u", nSequence);
    return str + ")";
}

std::string CTxOut::DebugString() const
{
    return strprintf("CTxOut(nValue=%d.%08d, scriptPubKey=%s)", nValue / COIN, nValue % COIN,
                     ScriptToHex(scriptPubKey).substr(0, 30));
}

// Mirrors the serialized layout: an item count, then a length and the bytes of each item. Items of
// 71 and 33 bytes give 1 + 72 + 34 = 107.
void CountWitnessStackSize(SizeCounter& counter, const CScriptWitness& witness)
{
    counter.seek(GetSizeOfCompactSize(witness.stack.size()));
    for (const auto& item : witness.stack) counter.seek(GetSizeOfCompactSize(item.size()) + item.size());
}

CMutableTransaction::CMutableTransaction(const CTransaction& tx)
    : vin{tx.vin}, vout{tx.vout}, version{tx.version}, nLockTime{tx.nLockTime}
{
}

Txid CMutableTransaction::ComputeTxid() const
{
    HashWriter hw;
    hw << TX_NO_WITNESS(*this);
    return Txid::FromUint256(hw.GetHash());
}

// Members are initialized in declaration order, and this relies on it: the hashes read the inputs
// and outputs, and the witness hash also reads m_has_witness and m_hash. Reordering the
// declarations would make it read unset members.
CTransaction::CTransaction(const CMutableTransaction& tx)
    : vin{tx.vin}, vout{tx.vout}, version{tx.version}, nLockTime{tx.nLockTime}, m_has_witness{ComputeHasWitness()},
      m_hash{ComputeHash()}, m_witness_hash{ComputeWitnessHash()}
{
}

// The hashes are computed from the new object's members, after the vectors have been moved into
// them.
CTransaction::CTransaction(CMutableTransaction&& tx)
    : vin{std::move(tx.vin)}, vout{std::move(tx.vout)}, version{tx.version}, nLockTime{tx.nLockTime},
      m_has_witness{ComputeHasWitness()}, m_hash{ComputeHash()}, m_witness_hash{ComputeWitnessHash()}
{
}

bool CTransaction::ComputeHasWitness() const { return tx_detail::AnyWitness(*this); }

Txid CTransaction::ComputeHash() const
{
    HashWriter hw;
    hw << TX_NO_WITNESS(*this);
    return Txid::FromUint256(hw.GetHash());
}

Wtxid CTransaction::ComputeWitnessHash() const
{
    // Without witness data both serialized forms are identical, so the txid bytes are reused and a
    // second hash is saved.
    if (!m_has_witness) return Wtxid::FromUint256(m_hash.ToUint256());
    HashWriter hw;
    hw << TX_WITH_WITNESS(*this);
    return Wtxid::FromUint256(hw.GetHash());
}

CAmount CTransaction::GetValueOut() const
{
    CAmount total = 0;
    for (const auto& out : vout) {
        // Each output is checked alone before it is added, so a sum is formed only from two
        // amounts already in range. No outputs give 0.
        if (!MoneyRange(out.nValue) || !MoneyRange(total + out.nValue)) {
            throw std::runtime_error("GetValueOut: value out of range");
        }
        total += out.nValue;
    }
    return total;
}

uint32_t CTransaction::ComputeTotalSize() const
{
    return static_cast<uint32_t>(GetSerializeSize(TX_WITH_WITNESS(*this)));
}

std::string CTransaction::DebugString() const
{
    std::string str = strprintf("CTransaction(hash=%s, ver=%u, vin.size=%u, vout.size=%u, nLockTime=%u)\n",
                                GetHash().ToHexString().substr(0, 10), version, vin.size(), vout.size(), nLockTime);
    for (const auto& in : vin) str += "    " + in.DebugString() + "\n";
    // Witnesses follow in a second pass, one line per input in input order, including inputs with
    // an empty stack.
    for (const auto& in : vin) str += "    " + in.scriptWitness.DebugString() + "\n";
    for (const auto& out : vout) str += "    " + out.DebugString() + "\n";
    return str;
}

size_t TransactionDynamicUsage(const CTransaction& tx)
{
    // Capacity is counted rather than size, because unused reserved room also occupies the heap.
    size_t usage = AllocationUsage(tx.vin.capacity() * sizeof(CTxIn)) +
                   AllocationUsage(tx.vout.capacity() * sizeof(CTxOut));
    for (const auto& in : tx.vin) {
        usage += AllocationUsage(in.scriptSig.allocated_memory());
        // The stack's array of vector objects is one allocation, and each item's bytes are
        // another.
        usage += AllocationUsage(in.scriptWitness.stack.capacity() * sizeof(std::vector<uint8_t>));
        for (const auto& item : in.scriptWitness.stack) usage += AllocationUsage(item.capacity());
    }
    for (const auto& out : tx.vout) usage += AllocationUsage(out.scriptPubKey.allocated_memory());
    return usage;
}
