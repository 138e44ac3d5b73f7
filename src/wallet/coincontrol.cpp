/*
 * Answers what a caller has fixed for each pre-selected input of a transaction. Lookups of single
 * fields go through Find and turn its null, for an outpoint that is not selected, into false or an
 * empty optional. An unset field gives the same answer, so these results do not tell the two cases
 * apart.
 */
#include <wallet/coincontrol.h>

#include <common/args.h>

namespace wallet {

CCoinControl::CCoinControl()
    : m_no_partial_spends{g_option_store.BoolOptionOr("-avoidpartialspends", DEFAULT_AVOID_PARTIAL_SPENDS)}
{
}

const PresetInput* CCoinControl::Find(const COutPoint& outpoint) const
{
    const auto it{m_preset_inputs.find(outpoint)};
    // The pointer reaches into the map: adding other inputs keeps it valid, removing this one ends
    // it.
    return it == m_preset_inputs.end() ? nullptr : &it->second;
}

bool CCoinControl::IsPresetExternal(const COutPoint& outpoint) const
{
    const PresetInput* input{Find(outpoint)};
    return input && input->m_prev_output.has_value();
}

std::optional<CTxOut> CCoinControl::FindExternalOutput(const COutPoint& outpoint) const
{
    const PresetInput* input{Find(outpoint)};
    return input ? input->m_prev_output : std::nullopt;
}

std::vector<COutPoint> CCoinControl::ListPresetOutpoints() const
{
    std::vector<COutPoint> outpoints;
    outpoints.reserve(m_preset_inputs.size());
    for (const auto& [outpoint, input] : m_preset_inputs) outpoints.push_back(outpoint);
    return outpoints;
}

std::optional<int64_t> CCoinControl::FindInputWeight(const COutPoint& outpoint) const
{
    const PresetInput* input{Find(outpoint)};
    return input ? input->m_input_weight : std::nullopt;
}

std::optional<uint32_t> CCoinControl::FindInputSequence(const COutPoint& outpoint) const
{
    const PresetInput* input{Find(outpoint)};
    return input ? input->m_input_sequence : std::nullopt;
}

std::pair<std::optional<CScript>, std::optional<CScriptWitness>>
CCoinControl::FindInputScripts(const COutPoint& outpoint) const
{
    const PresetInput* input{Find(outpoint)};
    if (!input) return {std::nullopt, std::nullopt};
    return {input->m_unlocking_script, input->m_unlocking_witness};
}

std::optional<uint32_t> CCoinControl::FindPresetPosition(const COutPoint& outpoint) const
{
    const PresetInput* input{Find(outpoint)};
    return input ? input->m_position : std::nullopt;
}

// On a new object, adding A, B and then A again leaves B at position 1 and A at 2. A's weight,
// sequence and scripts survive, since operator[] finds the old record.
PresetInput& CCoinControl::AddPresetInput(const COutPoint& outpoint)
{
    PresetInput& input{m_preset_inputs[outpoint]};
    input.m_position = m_next_position++;
    return input;
}

void CCoinControl::SetInputWeightHint(const COutPoint& outpoint, int64_t weight)
{
    m_preset_inputs[outpoint].m_input_weight = weight;
}

} // namespace wallet
