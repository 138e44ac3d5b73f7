// Spendable outputs and their groups: what coin selection may choose from.

#include <wallet/spend.h>

#include <addresstype.h>
#include <interfaces/chain.h>
#include <script/script_template.h>
#include <util/check.h>
#include <wallet/coincontrol.h>
#include <wallet/receive.h>
#include <wallet/scriptpubkeyman.h>
#include <wallet/wallet.h>
#include <wallet/walletconstants.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

namespace wallet {

void OutputsByType::Append(OutputType type, const COutput& output)
{
    coins[type].push_back(output);
    total_amount += output.Value();
    if (output.effective_value) total_effective_amount = total_effective_amount.value_or(0) + *output.effective_value;
}

size_t OutputsByType::Size() const
{
    size_t size{0};
    for (const auto& [type, outputs] : coins) size += outputs.size();
    return size;
}

std::vector<COutput> OutputsByType::Flatten() const
{
    std::vector<COutput> all;
    all.reserve(Size());
    for (const auto& [type, outputs] : coins) all.insert(all.end(), outputs.begin(), outputs.end());
    return all;
}

void ShuffleGroupedOutputs(OutputsByType& outputs, FastRandomContext& rng)
{
    for (auto& [type, list] : outputs.coins) Shuffle(list.begin(), list.end(), rng);
}

namespace {

// The type coin selection files an output under; a solvable script-hash
// output is classified by its redeem script. Empty when that script is
// not known after all.
std::optional<OutputType> SelectionOutputType(const CScript& script, bool solvable, const SigningProvider* provider)
{
    std::vector<std::vector<uint8_t>> solutions;
    ScriptTemplate kind{MatchScriptTemplate(script, solutions)};
    bool wrapped{false};
    if (kind == ScriptTemplate::SCRIPTHASH && solvable) {
        CScript redeem;
        if (!provider || !provider->LookupScript(ScriptId{Blob160{solutions[0]}}, redeem)) return std::nullopt;
        kind = MatchScriptTemplate(redeem, solutions);
        wrapped = true;
    }
    switch (kind) {
    case ScriptTemplate::PUBKEYHASH:
    case ScriptTemplate::SCRIPTHASH:
        return OutputType::LEGACY;
    case ScriptTemplate::WITNESS_V0_KEYHASH:
    case ScriptTemplate::WITNESS_V0_SCRIPTHASH:
        return wrapped ? OutputType::P2SH_SEGWIT : OutputType::BECH32;
    case ScriptTemplate::WITNESS_V1_TAPROOT:
        return OutputType::BECH32M;
    default:
        return OutputType::UNKNOWN;
    }
}

struct ParentVerdict {
    bool passes;
    bool safe;
};

struct ScriptSizing {
    int32_t input_bytes;
    std::optional<OutputType> type;
};

// The standard script forms whose spends a descriptor key manager bounds
// alike at every index: the bound follows from the descriptor's shape and
// key sizes, and derived keys are all compressed. The form tells apart the
// several scripts one index of a combo descriptor gives.
enum class ScriptForm : uint8_t { OTHER, KEY_HASH, SCRIPT_HASH, WITNESS_KEY_HASH, WITNESS_SCRIPT_HASH, TAPROOT };

ScriptForm FormOf(const CScript& script)
{
    const size_t size{script.size()};
    if (size == 25 && script[0] == OP_DUP && script[1] == OP_HASH160 && script[2] == 20 && script[23] == OP_EQUALVERIFY &&
        script[24] == OP_CHECKSIG) {
        return ScriptForm::KEY_HASH;
    }
    if (size == 23 && script[0] == OP_HASH160 && script[1] == 20 && script[22] == OP_EQUAL) return ScriptForm::SCRIPT_HASH;
    if (size == 22 && script[0] == OP_0 && script[1] == 20) return ScriptForm::WITNESS_KEY_HASH;
    if (size == 34 && script[1] == 32) {
        if (script[0] == OP_0) return ScriptForm::WITNESS_SCRIPT_HASH;
        if (script[0] == OP_1) return ScriptForm::TAPROOT;
    }
    return ScriptForm::OTHER;
}

// Sizing shared by the scripts of one form of one descriptor key manager;
// only solvable answers are shared, anything else is worked out per script.
class SharedSizing
{
public:
    const ScriptSizing* Find(const ScriptPubKeyMan* spkm, ScriptForm form) const
    {
        for (const Entry& entry : m_entries) {
            if (entry.spkm == spkm && entry.form == form) return &entry.sizing;
        }
        return nullptr;
    }
    void Add(const ScriptPubKeyMan* spkm, ScriptForm form, const ScriptSizing& sizing)
    {
        m_entries.push_back({spkm, form, sizing});
    }

private:
    struct Entry {
        const ScriptPubKeyMan* spkm;
        ScriptForm form;
        ScriptSizing sizing;
    };
    std::vector<Entry> m_entries;
};

//! The unconfirmed wallet transactions that spend a preset input, and their
//! descendants in the wallet: a transaction that spends that input again
//! replaces them all, so none of their outputs can be among its inputs.
std::unordered_set<Txid, WalletTxidHasher> ReplacedByPresets(const CWallet& wallet, const CCoinControl& coin_control)
{
    std::unordered_set<Txid, WalletTxidHasher> replaced;
    std::vector<Txid> pending;
    const auto take_spenders = [&](const COutPoint& outpoint) {
        const auto [first, last]{wallet.m_outpoint_spenders.equal_range(outpoint)};
        for (auto it{first}; it != last; ++it) {
            const CWalletTx* spender{wallet.FindWalletTx(it->second)};
            if (spender && !spender->isConfirmed() && replaced.insert(it->second).second) pending.push_back(it->second);
        }
    };
    for (const COutPoint& outpoint : coin_control.ListPresetOutpoints()) take_spenders(outpoint);
    while (!pending.empty()) {
        const Txid txid{pending.back()};
        pending.pop_back();
        const CWalletTx& wtx{*Assert(wallet.FindWalletTx(txid))};
        for (uint32_t i = 0; i < wtx.tx->vout.size(); ++i) take_spenders(COutPoint{txid, i});
    }
    return replaced;
}

} // namespace

OutputsByType CollectAvailableOutputs(const CWallet& wallet, const CCoinControl* coin_control,
                                      std::optional<FeeRate> feerate, const OutputFilter& filter)
{
    OutputsByType result;
    const bool allow_used{!wallet.IsWalletFlagSet(WALLET_FLAG_AVOID_REUSE) ||
                          (coin_control && !coin_control->m_skip_used_addresses)};
    const int min_depth{coin_control ? coin_control->m_min_confirmations : 0};
    const int max_depth{coin_control ? coin_control->m_max_confirmations : DEFAULT_MAX_DEPTH};
    const bool only_safe{coin_control ? !coin_control->m_allow_unsafe_inputs : true};
    const uint32_t tx_version{coin_control ? coin_control->m_tx_version : DEFAULT_WALLET_TX_VERSION};
    const bool can_grind{wallet.PrivateKeysEnabled()};
    const bool has_presets{coin_control && coin_control->HasPresetInputs()};
    const std::unordered_set<Txid, WalletTxidHasher> replaced{
        has_presets ? ReplacedByPresets(wallet, *coin_control) : std::unordered_set<Txid, WalletTxidHasher>{}};

    std::unordered_map<Txid, ParentVerdict, WalletTxidHasher> verdicts;
    std::unordered_map<CScript, ScriptSizing, SaltedScriptHasher> script_sizes;
    SharedSizing shared_sizes;
    std::set<Txid> trusted;
    // Outpoints of unconfirmed parents: a confirmed parent has no ancestors
    // in the pool, so its outputs need no bump.
    std::vector<COutPoint> outpoints;
    // Outputs of unconfirmed version-3 parents, held back so that only one
    // parent's outputs are returned.
    std::vector<std::pair<OutputType, COutput>> held_back;
    std::map<Txid, CAmount> held_back_totals;

    const auto judge_parent = [&](const CWalletTx& wtx, int depth) -> ParentVerdict {
        if (wallet.BlocksUntilMature(wtx) > 0 && !filter.include_immature_coinbase) return {false, false};
        if (depth < 0) return {false, false};
        if (depth == 0 && !wtx.InMempool()) return {false, false};
        bool safe{IsTxTrusted(wallet, wtx, trusted)};
        // A replacement or a replaced transaction may yet be dropped for the other.
        if (depth == 0 && (wtx.mapValue.contains("replaces_txid") || wtx.mapValue.contains("replaced_by_txid"))) {
            safe = false;
        }
        if (depth == 0 && filter.check_version_trucs) {
            if (tx_version == 3) {
                if (wtx.tx->version != 3 || wtx.truc_child) return {false, false};
                size_t ancestors{0}, cluster{0};
                wallet.chain().mempoolAncestryCounts(wtx.GetHash(), ancestors, cluster);
                if (ancestors >= 2) return {false, false};
            } else if (wtx.tx->version == 3) {
                return {false, false};
            }
        }
        if (only_safe && !safe) return {false, false};
        if (depth < min_depth || depth > max_depth) return {false, false};
        return {true, safe};
    };

    for (const auto& [outpoint, owned] : wallet.m_own_outputs) {
        const CWalletTx& wtx{owned.wtx};
        const CTxOut& txout{owned.txout};
        if (!replaced.empty() && replaced.contains(wtx.GetHash())) continue;
        const int depth{wallet.TxDepthInMainChain(wtx)};
        auto verdict_it{verdicts.find(wtx.GetHash())};
        if (verdict_it == verdicts.end()) verdict_it = verdicts.emplace(wtx.GetHash(), judge_parent(wtx, depth)).first;
        const ParentVerdict verdict{verdict_it->second};
        if (!verdict.passes) continue;

        if (txout.nValue < filter.min_amount || txout.nValue > filter.max_amount) continue;
        // Pre-selected inputs are priced on their own.
        if (has_presets && coin_control->IsPreset(outpoint)) continue;
        if (filter.skip_locked && wallet.IsOutpointLocked(outpoint)) continue;
        if (wallet.IsOutputSpent(outpoint)) continue;
        if (!allow_used && wallet.IsDestinationReused(txout.scriptPubKey)) continue;

        // Sized at a null outpoint, so the answer depends on the script alone,
        // and for a descriptor key manager's standard forms on the form alone.
        const ScriptSizing* sizing{nullptr};
        const ScriptPubKeyMan* owner{nullptr};
        const ScriptForm form{FormOf(txout.scriptPubKey)};
        if (form != ScriptForm::OTHER) {
            const auto owners{wallet.m_script_owner_cache.find(txout.scriptPubKey)};
            if (owners != wallet.m_script_owner_cache.end() && !owners->second.empty() &&
                dynamic_cast<const DescriptorScriptPubKeyMan*>(owners->second.front())) {
                owner = owners->second.front();
                sizing = shared_sizes.Find(owner, form);
            }
        }
        if (!sizing) {
            auto sized{script_sizes.find(txout.scriptPubKey)};
            if (sized == script_sizes.end()) {
                const std::unique_ptr<SigningProvider> provider{wallet.SigningProviderForScript(txout.scriptPubKey)};
                const int32_t bytes{MaxSignedInputSize(txout, COutPoint{}, provider.get(), can_grind, coin_control)};
                const ScriptSizing fresh{bytes, SelectionOutputType(txout.scriptPubKey, bytes > -1, provider.get())};
                if (owner && fresh.input_bytes > -1 && fresh.type) shared_sizes.Add(owner, form, fresh);
                sized = script_sizes.emplace(txout.scriptPubKey, fresh).first;
            }
            sizing = &sized->second;
        }
        const int32_t input_bytes{sizing->input_bytes};
        const bool solvable{input_bytes > -1};
        const std::optional<OutputType> type{sizing->type};
        if (!type) continue;

        COutput output{outpoint, txout, depth, input_bytes, solvable, verdict.safe, wtx.TxTime(),
                       CachedTxFromMe(wallet, wtx), feerate};
        if (filter.check_version_trucs && wtx.tx->version == 3 && depth == 0) {
            held_back_totals[wtx.GetHash()] += txout.nValue;
            held_back.emplace_back(*type, std::move(output));
        } else {
            // Sized once for the most any type can hold; grown one by one
            // the copies cost more than the outputs.
            std::vector<COutput>& list{result.coins[*type]};
            if (list.capacity() == 0) list.reserve(wallet.m_own_outputs.size());
            result.Append(*type, output);
        }
        if (depth == 0) outpoints.push_back(outpoint);

        if ((filter.min_sum_amount != MAX_MONEY && result.total_amount >= filter.min_sum_amount) ||
            (filter.max_count > 0 && result.Size() >= filter.max_count)) {
            return result;
        }
    }

    if (!held_back.empty()) {
        // The parent with the most value held back; the first of equals.
        auto best{held_back_totals.begin()};
        for (auto it{held_back_totals.begin()}; it != held_back_totals.end(); ++it) {
            if (it->second > best->second) best = it;
        }
        for (const auto& [type, output] : held_back) {
            if (output.outpoint.hash == best->first) result.Append(type, output);
        }
    }

    if (feerate) {
        // The node answers nothing for ancestries too large to evaluate; such
        // outputs are priced without a bump here, and selection refuses any
        // set of them whose combined bump fee fails or exceeds that price.
        const std::map<COutPoint, CAmount> bump_fees{
            outpoints.empty() ? std::map<COutPoint, CAmount>{} : wallet.chain().perOutpointBumpFees(outpoints, *feerate)};
        for (auto& [type, list] : result.coins) {
            for (COutput& output : list) {
                const auto found{bump_fees.find(output.outpoint)};
                const CAmount bump{found == bump_fees.end() ? 0 : found->second};
                const CAmount old_effective{output.EffectiveValue()};
                output.ApplyBumpFee(bump);
                *result.total_effective_amount += output.EffectiveValue() - old_effective;
            }
        }
    }
    return result;
}

const CTxOut& FindNonChangeParentOutput(const CWallet& wallet, const COutPoint& outpoint)
{
    const CWalletTx* wtx{CHECK_NONFATAL(wallet.FindWalletTx(outpoint.hash))};
    CHECK_NONFATAL(outpoint.n < wtx->tx->vout.size());
    const CTransaction* tx{wtx->tx.get()};
    const CTxOut* output{&tx->vout[outpoint.n]};
    while (IsChangeOutput(wallet, *output) && !tx->vin.empty()) {
        const COutPoint& prevout{tx->vin[0].prevout};
        const CWalletTx* parent{wallet.FindWalletTx(prevout.hash)};
        if (!parent || prevout.n >= parent->tx->vout.size()) break;
        if (!wallet.IsMineOutput(parent->tx->vout[prevout.n])) break;
        tx = parent->tx.get();
        output = &tx->vout[prevout.n];
    }
    return *output;
}

std::map<AddressDestination, std::vector<COutput>> ListCoinsByAddress(const CWallet& wallet)
{
    std::map<AddressDestination, std::vector<COutput>> result;
    OutputFilter filter;
    filter.skip_locked = false;
    const CCoinControl coin_control;
    for (const COutput& output : CollectAvailableOutputs(wallet, &coin_control, std::nullopt, filter).Flatten()) {
        const CTxOut& paid{FindNonChangeParentOutput(wallet, output.outpoint)};
        AddressDestination dest;
        if (!ScriptToDestination(paid.scriptPubKey, dest)) {
            const auto* bare_key{std::get_if<PubKeyDestination>(&dest)};
            if (!bare_key) continue;
            dest = PKHash{bare_key->GetPubKey()};
        }
        result[dest].push_back(output);
    }
    return result;
}

namespace {

// An output filed by its script and type; scripts shorter first, then by
// bytes, then the output type.
struct KeyedOutput {
    const CScript* script;
    OutputType type;
    std::shared_ptr<COutput> output;
    uint64_t ancestors;
    uint64_t descendants;
};

int CompareKeys(const KeyedOutput& a, const KeyedOutput& b)
{
    if (a.script->size() != b.script->size()) return a.script->size() < b.script->size() ? -1 : 1;
    const int bytes{std::memcmp(a.script->data(), b.script->data(), a.script->size())};
    if (bytes != 0) return bytes;
    if (a.type != b.type) return a.type < b.type ? -1 : 1;
    return 0;
}

// Pool ancestry of each parent, asked once per parent.
class AncestryCache
{
public:
    explicit AncestryCache(interfaces::Chain& chain) : m_chain{chain} {}

    std::pair<uint64_t, uint64_t> Of(const Txid& txid)
    {
        auto it{m_counts.find(txid)};
        if (it == m_counts.end()) {
            size_t ancestors{0}, descendants{0};
            m_chain.mempoolAncestryCounts(txid, ancestors, descendants);
            it = m_counts.emplace(txid, std::pair<uint64_t, uint64_t>{ancestors, descendants}).first;
        }
        return it->second;
    }

private:
    interfaces::Chain& m_chain;
    std::unordered_map<Txid, std::pair<uint64_t, uint64_t>, WalletTxidHasher> m_counts;
};

} // namespace

PreparedGroups::PreparedGroups(const CWallet& wallet, const OutputsByType& outputs, const SelectionParams& params,
                               const std::vector<LadderStep>& ladder)
{
    AncestryCache ancestry{wallet.chain()};
    // Rungs may share a filter when the node's chain limits are small; a
    // group filed twice under one filter would be offered to the solvers twice.
    for (const LadderStep& step : ladder) {
        if (std::find(m_filters.begin(), m_filters.end(), step.filter) == m_filters.end()) m_filters.push_back(step.filter);
    }

    if (!params.m_no_partial_spends) {
        m_packed.reserve(outputs.Size());
        for (const auto& [type, list] : outputs.coins) {
            for (const COutput& output : list) {
                const auto [ancestors, descendants]{ancestry.Of(output.outpoint.hash)};
                Packed& packed{m_packed.emplace_back(Packed{OutputGroup{params}, type, true, true, false})};
                packed.group.m_coins.reserve(1);
                packed.group.AddCoin(std::make_shared<COutput>(output), ancestors, descendants);
            }
        }
        return;
    }

    // Each script's outputs in walk order, scripts in key order; one output
    // record shared by the groups of all outputs and those of the outputs
    // worth more than they cost to spend.
    std::vector<KeyedOutput> keyed;
    keyed.reserve(outputs.Size());
    for (const auto& [type, list] : outputs.coins) {
        for (const COutput& output : list) {
            const auto [ancestors, descendants]{ancestry.Of(output.outpoint.hash)};
            keyed.push_back({&output.txout.scriptPubKey, type, std::make_shared<COutput>(output), ancestors, descendants});
        }
    }
    std::stable_sort(keyed.begin(), keyed.end(),
                     [](const KeyedOutput& a, const KeyedOutput& b) { return CompareKeys(a, b) < 0; });

    const auto pack = [&](bool positive_only) {
        std::vector<OutputGroup> list;
        for (size_t begin{0}; begin < keyed.size();) {
            size_t end{begin + 1};
            while (end < keyed.size() && CompareKeys(keyed[begin], keyed[end]) == 0) ++end;
            list.clear();
            for (size_t i{begin}; i < end; ++i) {
                const KeyedOutput& entry{keyed[i]};
                if (positive_only && entry.output->EffectiveValue() <= 0) continue;
                if (list.empty() || list.back().m_coins.size() >= OUTPUT_GROUP_MAX_ENTRIES) list.emplace_back(params);
                list.back().AddCoin(entry.output, entry.ancestors, entry.descendants);
            }
            for (auto it{list.rbegin()}; it != list.rend(); ++it) {
                // The last group of a script that fills several is partial.
                const bool partial{it == list.rbegin() && list.size() > 1};
                m_packed.push_back(Packed{std::move(*it), keyed[begin].type, positive_only, !positive_only, partial});
            }
            begin = end;
        }
    };
    m_packed.reserve(2 * keyed.size());
    pack(false);
    pack(true);
}

bool PreparedGroups::Takes(const Packed& packed, const EligibilityFilter& filter) const
{
    return (!packed.partial || filter.allow_partial_groups) && packed.group.PassesFilter(filter);
}

void PreparedGroups::AppendDiscarded(std::vector<OutputGroup>& discarded) const
{
    for (const Packed& packed : m_packed) {
        if (std::none_of(m_filters.begin(), m_filters.end(),
                         [&](const EligibilityFilter& filter) { return Takes(packed, filter); })) {
            discarded.push_back(packed.group);
        }
    }
}

bool PreparedGroups::File(const EligibilityFilter& filter, TypedGroups& filed, bool for_selection) const
{
    // Counted first so that every list is allocated once.
    std::map<OutputType, std::pair<size_t, size_t>> counts;
    size_t positive{0}, mixed{0};
    bool any{false};
    for (const Packed& packed : m_packed) {
        if (!Takes(packed, filter)) continue;
        any = true;
        if (packed.group.m_coins.empty()) continue;
        auto& [type_positive, type_mixed]{counts[packed.type]};
        if (packed.insert_positive && packed.group.GetSelectionAmount() > 0) {
            ++type_positive;
            ++positive;
        }
        if (packed.insert_mixed) {
            ++type_mixed;
            ++mixed;
        }
    }
    if (!any) return false;
    TypedGroups result;
    size_t types_with_groups{0};
    for (const auto& [type, count] : counts) {
        GroupLists& lists{result.by_type[type]};
        lists.positive_groups.reserve(count.first);
        lists.mixed_groups.reserve(count.second);
        if (count.first + count.second > 0) ++types_with_groups;
    }
    // The solvers read the lists over all types only when several types have groups.
    const bool all_types{!for_selection || types_with_groups > 1};
    if (all_types) {
        result.all_types.positive_groups.reserve(positive);
        result.all_types.mixed_groups.reserve(mixed);
    }
    for (const Packed& packed : m_packed) {
        if (!Takes(packed, filter)) continue;
        if (all_types) {
            result.Add(packed.group, packed.type, packed.insert_positive, packed.insert_mixed);
            continue;
        }
        if (packed.group.m_coins.empty()) continue;
        GroupLists& lists{result.by_type[packed.type]};
        if (packed.insert_positive && packed.group.GetSelectionAmount() > 0) lists.positive_groups.push_back(packed.group);
        if (packed.insert_mixed) lists.mixed_groups.push_back(packed.group);
    }
    filed = std::move(result);
    return true;
}

GroupsByFilter BuildOutputGroups(const CWallet& wallet, const OutputsByType& outputs, const SelectionParams& params,
                                 const std::vector<LadderStep>& ladder, std::vector<OutputGroup>& discarded)
{
    const PreparedGroups prepared{wallet, outputs, params, ladder};
    GroupsByFilter filed;
    for (const EligibilityFilter& filter : prepared.Filters()) {
        TypedGroups groups;
        if (prepared.File(filter, groups)) filed.emplace(filter, std::move(groups));
    }
    prepared.AppendDiscarded(discarded);
    return filed;
}

} // namespace wallet
