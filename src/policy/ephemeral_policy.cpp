/*
 * Decides whether dust may pass: one function looks at a single transaction and its fees, the
 * other at how a package spends its parents' dust. The latter gathers, for each transaction, the
 * dust outputs of the parents it spends from, strikes off those its own inputs spend, and fails on
 * any left over.
 */
#include <policy/ephemeral_policy.h>

#include <policy/policy.h>
#include <primitives/salted_hashers.h>
#include <tinyformat/tinyformat.h>
#include <txmempool.h>

#include <algorithm>
#include <map>
#include <unordered_set>

bool CheckEphemeralDustFee(const CTransaction& tx, const FeeRate& dust_rate, CAmount base_fee, CAmount modified_fee,
                           TxValidationState& state)
{
    // Both fees must be zero: a base fee of 0 raised to 500 by prioritisation still goes to the
    // dust check.
    if (base_fee == 0 && modified_fee == 0) return true;
    if (!ListDustOutputs(tx, dust_rate).empty()) {
        return state.MarkInvalid(TxValidationResult::TX_NONSTANDARD, "dust", "tx with dust output must be 0-fee");
    }
    return true;
}

bool CheckEphemeralDustSpent(const TxPackage& package, const FeeRate& dust_rate, const CTxMemPool& pool,
                             TxValidationState& child_state, Wtxid& child_wtxid)
{
    // The loops below dereference every entry.
    if (std::any_of(package.cbegin(), package.cend(), [](const CTransactionRef& tx) { return tx == nullptr; })) {
        return true;
    }
    std::map<Txid, CTransactionRef> by_txid;
    for (const CTransactionRef& tx : package) by_txid.insert_or_assign(tx->GetHash(), tx);

    for (const CTransactionRef& tx : package) {
        std::unordered_set<uint256, Uint256MapHasher> examined;
        std::unordered_set<COutPoint, OutPointMapHasher> unspent_dust;
        for (const CTxIn& in : tx->vin) {
            const Txid& parent_txid{in.prevout.hash};
            // Inputs sharing a parent need its outputs scanned only once.
            if (!examined.insert(parent_txid.ToUint256()).second) continue;
            const auto it{by_txid.find(parent_txid)};
            const CTransactionRef parent{it != by_txid.end() ? it->second : pool.get(parent_txid)};
            // A parent in neither package nor pool demands nothing here.
            if (!parent) continue;
            for (uint32_t n = 0; n < parent->vout.size(); ++n) {
                if (IsDustOutput(parent->vout[n], dust_rate)) unspent_dust.emplace(parent_txid, n);
            }
        }
        if (unspent_dust.empty()) continue;
        // With dust at a parent's output 1, a child spending only output 0 leaves that entry
        // behind and fails.
        for (const CTxIn& in : tx->vin) unspent_dust.erase(in.prevout);
        if (!unspent_dust.empty()) {
            child_wtxid = tx->GetWitnessHash();
            return child_state.MarkInvalid(TxValidationResult::TX_POOL_POLICY, "missing-ephemeral-spends",
                                           strprintf("tx %s (wtxid=%s) did not spend parent's ephemeral dust",
                                                     tx->GetHash().ToHexString(), tx->GetWitnessHash().ToHexString()));
        }
    }
    return true;
}
