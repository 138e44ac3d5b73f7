/*
 * Computes the digests that transaction signatures commit to: legacy, witness version 0 and
 * taproot. Prepare hashes the whole-transaction parts once, and the digest functions read them
 * from there instead of hashing the transaction again for each input. ComputeSignatureHash can
 * rebuild missing parts itself and can resume from a midstate saved just before the hash type;
 * ComputeTaprootSignatureHash needs Prepare to have run with the spent outputs. The order of the
 * writes into each hasher is the digest format, so moving one changes which signatures are
 * accepted.
 */
#include <script/sighash.h>

#include <util/check.h>

namespace {

constexpr uint8_t EPOCH{0};

// Streams the reduced transaction a legacy signature covers without building a modified copy. It
// keeps references, so the transaction and script code must outlive it. The base type is read
// under 0x1f: 0x83 is SINGLE with anyone-can-pay, while 0x04 is neither SINGLE nor NONE and
// serializes like ALL.
template <class T>
class LegacySighashSerializer
{
public:
    LegacySighashSerializer(const T& tx, const CScript& script_code, unsigned int n_in, int32_t hash_type)
        : m_tx{tx}, m_script_code{script_code}, m_in{n_in}, m_anyone_can_pay{(hash_type & SIGHASH_ANYONECANPAY) != 0},
          m_hash_single{(hash_type & 0x1f) == SIGHASH_SINGLE}, m_hash_none{(hash_type & 0x1f) == SIGHASH_NONE}
    {
    }

    // The script code without its OP_CODESEPARATORs, cut where reading stops.
    template <typename S>
    void SerializeScriptCode(S& s) const
    {
        // The length goes out before the bytes, so a first pass counts the separators. Five
        // one-byte opcodes A SEP B SEP C give the length 5 - 2 = 3.
        CScript::const_iterator it{m_script_code.begin()};
        CScript::const_iterator begin{it};
        opcodetype opcode;
        unsigned int separators{0};
        while (m_script_code.NextOp(it, opcode)) {
            if (opcode == OP_CODESEPARATOR) ++separators;
        }
        EmitCompactSize(s, m_script_code.size() - separators);
        it = begin;
        // Writes the runs between separators. In the same example the first separator leaves it at
        // offset 2 with begin at 0, so 2 - 0 - 1 = 1 byte, A, is written and begin moves to 2.
        while (m_script_code.NextOp(it, opcode)) {
            if (opcode == OP_CODESEPARATOR) {
                s.write(std::as_bytes(std::span{&*begin, static_cast<size_t>(it - begin - 1)}));
                begin = it;
            }
        }
        if (begin != m_script_code.end()) s.write(std::as_bytes(std::span{&*begin, static_cast<size_t>(it - begin)}));
    }

    template <typename S>
    void Serialize(S& s) const
    {
        s << m_tx.version;
        const unsigned int inputs{m_anyone_can_pay ? 1U : static_cast<unsigned int>(m_tx.vin.size())};
        EmitCompactSize(s, inputs);
        for (unsigned int i = 0; i < inputs; ++i) SerializeInput(s, m_anyone_can_pay ? m_in : i);
        // SINGLE keeps the list up to the signed index: with m_in = 2 three outputs are written, 0
        // and 1 blank and 2 real. ComputeSignatureHash has already ruled out an index past the
        // last output.
        const unsigned int outputs{m_hash_none ? 0U : (m_hash_single ? m_in + 1 : static_cast<unsigned int>(m_tx.vout.size()))};
        EmitCompactSize(s, outputs);
        for (unsigned int i = 0; i < outputs; ++i) {
            if (m_hash_single && i != m_in) {
                s << CTxOut{}; // blank: amount -1, empty script
            } else {
                s << m_tx.vout[i];
            }
        }
        s << m_tx.nLockTime;
    }

private:
    const T& m_tx;
    const CScript& m_script_code;
    const unsigned int m_in;
    const bool m_anyone_can_pay;
    const bool m_hash_single;
    const bool m_hash_none;

    template <typename S>
    void SerializeInput(S& s, unsigned int input) const
    {
        s << m_tx.vin[input].prevout;
        if (input != m_in) {
            s << CScript{};
        } else {
            SerializeScriptCode(s);
        }
        // Under SINGLE and NONE the other inputs' sequence numbers are not committed to, so they
        // are written as zero.
        if (input != m_in && (m_hash_single || m_hash_none)) {
            s << uint32_t{0};
        } else {
            s << m_tx.vin[input].nSequence;
        }
    }
};

uint256 SingleOutputHash(const CTxOut& out)
{
    HashWriter ss;
    ss << out;
    return ss.GetSHA256();
}

} // namespace

template <class T>
uint256 HashAllPrevouts(const T& tx)
{
    HashWriter ss;
    for (const auto& txin : tx.vin) ss << txin.prevout;
    return ss.GetSHA256();
}

template <class T>
uint256 HashAllSequences(const T& tx)
{
    HashWriter ss;
    for (const auto& txin : tx.vin) ss << txin.nSequence;
    return ss.GetSHA256();
}

template <class T>
uint256 HashAllOutputs(const T& tx)
{
    HashWriter ss;
    for (const auto& txout : tx.vout) ss << txout;
    return ss.GetSHA256();
}

uint256 HashSpentAmounts(const std::vector<CTxOut>& outputs)
{
    HashWriter ss;
    for (const auto& txout : outputs) ss << txout.nValue;
    return ss.GetSHA256();
}

uint256 HashSpentScripts(const std::vector<CTxOut>& outputs)
{
    HashWriter ss;
    for (const auto& txout : outputs) ss << txout.scriptPubKey;
    return ss.GetSHA256();
}

// Chooses what to hash by looking at which inputs carry a witness. A transaction without any
// leaves both ready flags false unless force is set.
template <class T>
void PrecomputedTransactionData::Prepare(const T& tx, std::vector<CTxOut>&& spent_outputs, bool force)
{
    Assert(!m_spent_outputs_ready);
    m_spent_outputs = std::move(spent_outputs);
    if (!m_spent_outputs.empty()) {
        Assert(m_spent_outputs.size() == tx.vin.size());
        m_spent_outputs_ready = true;
    }

    bool uses_v0{force};
    bool uses_taproot{force};
    for (size_t i = 0; i < tx.vin.size() && !(uses_v0 && uses_taproot); ++i) {
        if (tx.vin[i].scriptWitness.IsNull()) continue;
        // Without the spent outputs a taproot input can't be recognized and counts as version 0.
        if (m_spent_outputs_ready && m_spent_outputs[i].scriptPubKey.size() == 34 && m_spent_outputs[i].scriptPubKey[0] == OP_1) {
            uses_taproot = true;
        } else {
            uses_v0 = true;
        }
    }
    if (!uses_v0 && !uses_taproot) return;

    m_prevouts_sha256 = HashAllPrevouts(tx);
    m_sequences_sha256 = HashAllSequences(tx);
    m_outputs_sha256 = HashAllOutputs(tx);
    if (uses_v0) {
        m_v0_prevouts_hash = SHA256Of256(m_prevouts_sha256);
        m_v0_sequences_hash = SHA256Of256(m_sequences_sha256);
        m_v0_outputs_hash = SHA256Of256(m_outputs_sha256);
        m_v0_ready = true;
    }
    // Amounts and scripts come from the spent outputs, so even force leaves the taproot part
    // unready without them.
    if (uses_taproot && m_spent_outputs_ready) {
        m_spent_amounts_sha256 = HashSpentAmounts(m_spent_outputs);
        m_spent_scripts_sha256 = HashSpentScripts(m_spent_outputs);
        m_taproot_ready = true;
    }
}

// Maps a hash type to 0..5: ALL 0, NONE 1, SINGLE 2, plus 3 with anyone-can-pay, so 0x83 gives 3 +
// 2 = 5. Undefined types such as 0x04 share the slot of ALL, which works because the type itself
// is hashed after the saved state.
int SighashMidstateCache::SlotOf(int32_t hash_type)
{
    return 3 * !!(hash_type & SIGHASH_ANYONECANPAY) + 2 * ((hash_type & 0x1f) == SIGHASH_SINGLE) +
           ((hash_type & 0x1f) == SIGHASH_NONE);
}

// The entry records neither transaction nor input, so a cache shared between inputs would return a
// state for the wrong one.
bool SighashMidstateCache::Load(int32_t hash_type, const CScript& script_code, HashWriter& writer) const
{
    const auto& entry = m_entries[SlotOf(hash_type)];
    if (!entry || entry->first != script_code) return false;
    writer = entry->second;
    return true;
}

void SighashMidstateCache::Store(int32_t hash_type, const CScript& script_code, const HashWriter& writer)
{
    // emplace on a filled slot destroys the old entry, so a slot remembers the latest script code
    // only.
    m_entries[SlotOf(hash_type)].emplace(script_code, writer);
}

template <class T>
uint256 ComputeSignatureHash(const CScript& script_code, const T& tx_to, unsigned int nIn, int32_t hash_type,
                             const CAmount& amount, SigVersion sigversion, const PrecomputedTransactionData* cache,
                             SighashMidstateCache* sighash_cache)
{
    Assert(nIn < tx_to.vin.size());

    if (sigversion != SigVersion::WITNESS_V0) {
        // The historic digest of SINGLE without a matching output: the value one.
        if ((hash_type & 0x1f) == SIGHASH_SINGLE && nIn >= tx_to.vout.size()) return uint256::ONE;
    }

    HashWriter ss;
    if (sighash_cache && sighash_cache->Load(hash_type, script_code, ss)) {
        ss << hash_type;
        return ss.GetHash();
    }

    if (sigversion == SigVersion::WITNESS_V0) {
        const bool anyone_can_pay{(hash_type & SIGHASH_ANYONECANPAY) != 0};
        const int base_type{hash_type & 0x1f};
        const bool cached{cache && cache->m_v0_ready};
        // Parts the hash type leaves out stay zero and are still written, which keeps the layout
        // fixed.
        uint256 prevouts, sequences, outputs;
        if (!anyone_can_pay) {
            prevouts = cached ? cache->m_v0_prevouts_hash : SHA256Of256(HashAllPrevouts(tx_to));
        }
        if (!anyone_can_pay && base_type != SIGHASH_SINGLE && base_type != SIGHASH_NONE) {
            sequences = cached ? cache->m_v0_sequences_hash : SHA256Of256(HashAllSequences(tx_to));
        }
        // Unlike the legacy form, SINGLE without a matching output does not end early here;
        // outputs simply stays zero.
        if (base_type != SIGHASH_SINGLE && base_type != SIGHASH_NONE) {
            outputs = cached ? cache->m_v0_outputs_hash : SHA256Of256(HashAllOutputs(tx_to));
        } else if (base_type == SIGHASH_SINGLE && nIn < tx_to.vout.size()) {
            HashWriter one;
            one << tx_to.vout[nIn];
            outputs = one.GetHash();
        }
        ss << tx_to.version;
        ss << prevouts;
        ss << sequences;
        ss << tx_to.vin[nIn].prevout;
        ss << script_code;
        ss << amount;
        ss << tx_to.vin[nIn].nSequence;
        ss << outputs;
        ss << tx_to.nLockTime;
    } else {
        LegacySighashSerializer<T>{tx_to, script_code, nIn, hash_type}.Serialize(ss);
    }

    // Saved before the hash type is written, because the lookup above adds the type itself after
    // restoring a state.
    if (sighash_cache) sighash_cache->Store(hash_type, script_code, ss);
    ss << hash_type;
    return ss.GetHash();
}

// Writes to hash_out only on success. execdata must have its annex fields set, and for tapscript
// the leaf hash and separator position too; otherwise an Assert fires.
template <class T>
bool ComputeTaprootSignatureHash(uint256& hash_out, ScriptExecutionContext& execdata, const T& tx_to, uint32_t in_pos,
                                 uint8_t hash_type, SigVersion sigversion, const PrecomputedTransactionData& cache,
                                 MissingDataBehavior mdb)
{
    uint8_t ext_flag, key_version;
    switch (sigversion) {
    case SigVersion::TAPROOT:
        ext_flag = 0;
        key_version = 0; // unused without the extension
        break;
    case SigVersion::TAPSCRIPT:
        ext_flag = 1;
        key_version = 0;
        break;
    default:
        Assert(false);
        return false;
    }
    Assert(in_pos < tx_to.vin.size());
    if (!(cache.m_taproot_ready && cache.m_spent_outputs_ready)) return ApplyMissingDataBehavior(mdb);

    HashWriter ss{HASHER_TAPSIGHASH};
    ss << EPOCH;

    // Accepts 0x00 to 0x03 and 0x81 to 0x83; 0x80 is refused, as anyone-can-pay has no default
    // form.
    if (!(hash_type <= 0x03 || (hash_type >= 0x81 && hash_type <= 0x83))) return false;
    // DEFAULT selects the same outputs as ALL, but the raw type is hashed below, so the two
    // digests differ.
    const uint8_t output_type{hash_type == SIGHASH_DEFAULT ? uint8_t{SIGHASH_ALL} : uint8_t(hash_type & SIGHASH_OUTPUT_MASK)};
    const uint8_t input_type{uint8_t(hash_type & SIGHASH_INPUT_MASK)};
    ss << hash_type;

    ss << tx_to.version;
    ss << tx_to.nLockTime;
    if (input_type != SIGHASH_ANYONECANPAY) {
        ss << cache.m_prevouts_sha256;
        ss << cache.m_spent_amounts_sha256;
        ss << cache.m_spent_scripts_sha256;
        ss << cache.m_sequences_sha256;
    }
    if (output_type == SIGHASH_ALL) ss << cache.m_outputs_sha256;

    Assert(execdata.m_annex_init);
    // The key path gives 0 without an annex and 1 with one; tapscript gives 2 and 3.
    const uint8_t spend_type{uint8_t((ext_flag << 1) + (execdata.m_has_annex ? 1 : 0))};
    ss << spend_type;
    if (input_type == SIGHASH_ANYONECANPAY) {
        ss << tx_to.vin[in_pos].prevout;
        ss << cache.m_spent_outputs[in_pos];
        ss << tx_to.vin[in_pos].nSequence;
    } else {
        ss << in_pos;
    }
    if (execdata.m_has_annex) ss << execdata.m_annex_sha256;

    if (output_type == SIGHASH_SINGLE) {
        if (in_pos >= tx_to.vout.size()) return false;
        // Kept in execdata so that further SINGLE signatures of this input reuse it; execdata must
        // therefore not be carried over to another input.
        if (!execdata.m_single_output_sha256) execdata.m_single_output_sha256 = SingleOutputHash(tx_to.vout[in_pos]);
        ss << *execdata.m_single_output_sha256;
    }

    // Ties the signature to one leaf and one separator position, so it does not hold for the same
    // key in another leaf.
    if (sigversion == SigVersion::TAPSCRIPT) {
        Assert(execdata.m_tapleaf_hash_init);
        ss << execdata.m_tapleaf_hash;
        ss << key_version;
        Assert(execdata.m_codeseparator_pos_init);
        ss << execdata.m_codeseparator_pos;
    }

    hash_out = ss.GetSHA256();
    return true;
}

// Both transaction forms are hashed.
#define INSTANTIATE_SIGHASH(T)                                                                                         \
    template uint256 HashAllPrevouts(const T&);                                                                        \
    template uint256 HashAllSequences(const T&);                                                                       \
    template uint256 HashAllOutputs(const T&);                                                                         \
    template void PrecomputedTransactionData::Prepare(const T&, std::vector<CTxOut>&&, bool);                          \
    template uint256 ComputeSignatureHash(const CScript&, const T&, unsigned int, int32_t, const CAmount&, SigVersion, \
                                          const PrecomputedTransactionData*, SighashMidstateCache*);                  \
    template bool ComputeTaprootSignatureHash(uint256&, ScriptExecutionContext&, const T&, uint32_t, uint8_t,         \
                                              SigVersion, const PrecomputedTransactionData&, MissingDataBehavior);

INSTANTIATE_SIGHASH(CTransaction)
INSTANTIATE_SIGHASH(CMutableTransaction)
