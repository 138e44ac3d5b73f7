#ifndef QUENDAL_WALLET_COINCONTROL_H
#define QUENDAL_WALLET_COINCONTROL_H

#include <addresstype.h>
#include <common/messages.h>
#include <outputtype.h>
#include <policy/feerate.h>
#include <primitives/transaction.h>
#include <script/script.h>
#include <script/signingprovider.h>
#include <wallet/walletconstants.h>

#include <cstdint>
#include <map>
#include <optional>
#include <utility>
#include <vector>

namespace wallet {

//! Highest depth an automatically spent output may have by default.
inline constexpr int32_t DEFAULT_MAX_DEPTH{9999999};
//! Version of the transactions the wallet builds by default.
inline constexpr uint32_t DEFAULT_WALLET_TX_VERSION{2};

//! What a caller knows or demands of one pre-selected input. Every field
//! starts unset.
class PresetInput
{
public:
    //! Marks the input as external: the wallet does not own what it spends.
    void SetPrevOutput(const CTxOut& txout) { m_prev_output = txout; }
    void SetInputSequence(uint32_t sequence) { m_input_sequence = sequence; }
    void SetUnlockingScript(const CScript& script) { m_unlocking_script = script; }
    void SetUnlockingWitness(const CScriptWitness& witness) { m_unlocking_witness = witness; }
    std::optional<uint32_t> Position() const { return m_position; }

    std::optional<CTxOut> m_prev_output;
    std::optional<int64_t> m_input_weight;
    std::optional<uint32_t> m_input_sequence;
    std::optional<CScript> m_unlocking_script;
    std::optional<CScriptWitness> m_unlocking_witness;
    std::optional<uint32_t> m_position;
};

//! The options of one transaction build: change, forced inputs, which
//! wallet outputs may be added, how the fee rate is chosen, and the shape of
//! the transaction. A plain value; copies carry the inputs and the position
//! counter. Not locked: one owner at a time.
class CCoinControl
{
public:
    //! Defaults throughout; m_no_partial_spends from -avoidpartialspends now.
    CCoinControl();

    bool HasPresetInputs() const { return !m_preset_inputs.empty(); }
    bool IsPreset(const COutPoint& outpoint) const { return m_preset_inputs.contains(outpoint); }
    //! Pre-selected and with its previous output given by the caller.
    bool IsPresetExternal(const COutPoint& outpoint) const;
    std::optional<CTxOut> FindExternalOutput(const COutPoint& outpoint) const;
    //! Every pre-selected outpoint, in outpoint order.
    std::vector<COutPoint> ListPresetOutpoints() const;
    std::optional<int64_t> FindInputWeight(const COutPoint& outpoint) const;
    std::optional<uint32_t> FindInputSequence(const COutPoint& outpoint) const;
    std::pair<std::optional<CScript>, std::optional<CScriptWitness>> FindInputScripts(const COutPoint& outpoint) const;
    std::optional<uint32_t> FindPresetPosition(const COutPoint& outpoint) const;

    //! Selects outpoint (keeping what is known of it) and stamps it with the
    //! next position, so a re-added input moves behind the others.
    PresetInput& AddPresetInput(const COutPoint& outpoint);
    void RemovePresetInput(const COutPoint& outpoint) { m_preset_inputs.erase(outpoint); }
    //! Positions keep counting up after a clear.
    void ClearPresetInputs() { m_preset_inputs.clear(); }
    //! Selects outpoint if needed (without a position) and records its weight.
    void SetInputWeightHint(const COutPoint& outpoint, int64_t weight);

    AddressDestination m_change_destination{CNoDestination{}};
    std::optional<OutputType> m_change_output_type;
    //! The caller commits the transaction next: the change index it reserves
    //! is stored with the transaction's records, not before.
    bool m_store_change_at_commit{false};
    bool m_allow_unsafe_inputs{false};
    bool m_allow_automatic_inputs{true};
    bool m_fee_rate_exact{false};
    std::optional<FeeRate> m_chosen_fee_rate;
    std::optional<uint32_t> m_target_blocks;
    std::optional<bool> m_replaceable;
    bool m_no_partial_spends{DEFAULT_AVOID_PARTIAL_SPENDS};
    bool m_skip_used_addresses{false};
    EstimateMode m_fee_estimate_mode{EstimateMode::UNSET};
    int32_t m_min_confirmations{0};
    int32_t m_max_confirmations{DEFAULT_MAX_DEPTH};
    FlatSigningProvider m_solving_data;
    uint32_t m_tx_version{DEFAULT_WALLET_TX_VERSION};
    std::optional<uint32_t> m_fixed_lock_time;
    std::optional<int32_t> m_weight_limit;
    std::map<COutPoint, PresetInput> m_preset_inputs;
    uint32_t m_next_position{0};
    //! The transaction a replacement is built for: its spends leave the
    //! pre-selected inputs available.
    std::optional<Txid> m_replaced_txid;

private:
    const PresetInput* Find(const COutPoint& outpoint) const;
};

} // namespace wallet

#endif // QUENDAL_WALLET_COINCONTROL_H
