/*
 * Judges a list of transactions by its own contents and derives an order-independent hash from it.
 * CheckPackageWellFormed stops at the first rule broken, so state carries a single reason, and it
 * builds the txid set that IsTopologicallySorted then uses up. The two family-shape tests stand
 * apart from it, the stricter one starting with the looser. No state is kept between calls.
 */
#include <policy/packages.h>

#include <core_io.h>
#include <crypto/sha256.h>
#include <util/check.h>

#include <algorithm>
#include <cassert>

namespace {

using TxidSet = std::unordered_set<uint256, Uint256MapHasher>;

void AssertNoNull(const TxPackage& package)
{
    assert(std::all_of(package.cbegin(), package.cend(), [](const auto& tx){return tx != nullptr;}));
}

//! The txids that tx's inputs spend.
TxidSet SpentTxids(const CTransaction& tx)
{
    // Several inputs spending outputs of one parent collapse into one entry.
    TxidSet spent;
    for (const CTxIn& in : tx.vin) spent.insert(in.prevout.hash.ToUint256());
    return spent;
}

} // namespace

bool CheckPackageWellFormed(const TxPackage& package, PackageValidationState& state)
{
    const uint32_t count{static_cast<uint32_t>(package.size())};
    if (count > MAX_PACKAGE_TRANSACTIONS) {
        return state.MarkInvalid(PackageValidationCode::PACKAGE_POLICY, "package-too-many-transactions");
    }
    // At most 25 transactions of at most 4 million weight each fit a 32-bit sum.
    int32_t total_weight{0};
    for (const CTransactionRef& tx : package) total_weight += TransactionWeight(*tx);
    // A lone transaction skips this limit: one of weight 404004 passes here, while two adding up
    // to that fail.
    if (count > 1 && total_weight > static_cast<int32_t>(MAX_PACKAGE_TOTAL_WEIGHT)) {
        return state.MarkInvalid(PackageValidationCode::PACKAGE_POLICY, "package-too-large");
    }
    TxidSet later_txids;
    for (const CTransactionRef& tx : package) later_txids.insert(tx->GetHash().ToUint256());
    // Inserting ignores repeats, so a smaller set means a shared txid. Two transactions that
    // differ only in their witnesses count as duplicates too.
    if (later_txids.size() < count) {
        return state.MarkInvalid(PackageValidationCode::PACKAGE_POLICY, "package-contains-duplicates");
    }
    if (!IsTopologicallySorted(package, later_txids)) {
        return state.MarkInvalid(PackageValidationCode::PACKAGE_POLICY, "package-not-sorted");
    }
    if (!HasDistinctInputs(package)) {
        return state.MarkInvalid(PackageValidationCode::PACKAGE_POLICY, "conflict-in-package");
    }
    return true;
}

bool IsTopologicallySorted(const TxPackage& package, std::unordered_set<uint256, Uint256MapHasher>& later_txids)
{
    for (const CTransactionRef& tx : package) {
        // For [A, B] with A spending B, B is still in the set at A's turn and the walk fails; for
        // [B, A] it has been erased by then.
        for (const CTxIn& in : tx->vin) {
            if (later_txids.contains(in.prevout.hash.ToUint256())) return false;
        }
        // Erasing only after the inputs were checked is what catches a transaction that names its
        // own txid.
        later_txids.erase(tx->GetHash().ToUint256());
    }
    return true;
}

bool HasDistinctInputs(const TxPackage& package)
{
    std::unordered_set<COutPoint, OutPointMapHasher> seen;
    for (const CTransactionRef& tx : package) {
        if (tx->vin.empty()) return false;
        for (const CTxIn& in : tx->vin) {
            if (seen.contains(in.prevout)) return false;
        }
        // Inserted in a second pass, so an outpoint repeated inside one transaction is not taken
        // for a conflict between two.
        for (const CTxIn& in : tx->vin) seen.insert(in.prevout);
    }
    return true;
}

bool IsChildAndParents(const TxPackage& package)
{
    AssertNoNull(package);
    // Also keeps back() below from being called on an empty package.
    if (package.size() < 2) return false;
    const TxidSet spent_by_child{SpentTxids(*package.back())};
    return std::all_of(package.cbegin(), package.cend() - 1,
                       [&](const CTransactionRef& tx) { return spent_by_child.contains(tx->GetHash().ToUint256()); });
}

bool IsChildAndIndependentParents(const TxPackage& package)
{
    if (!IsChildAndParents(package)) return false;
    TxidSet parents;
    for (auto it{package.cbegin()}; it != package.cend() - 1; ++it) parents.insert((*it)->GetHash().ToUint256());
    // The child is left out here and in the set, since it must spend the parents. With parents P
    // and Q, Q spending P, Q's input finds P and the answer is false.
    return std::none_of(package.cbegin(), package.cend() - 1, [&](const CTransactionRef& tx) {
        return std::any_of(tx->vin.cbegin(), tx->vin.cend(),
                           [&](const CTxIn& in) { return parents.contains(in.prevout.hash.ToUint256()); });
    });
}

uint256 ComputePackageHash(const TxPackage& package)
{
    std::vector<uint256> wtxids;
    wtxids.reserve(package.size());
    for (const CTransactionRef& tx : package) wtxids.push_back(tx->GetWitnessHash().ToUint256());
    // Displayed order: the last stored byte is the most significant.
    std::sort(wtxids.begin(), wtxids.end(), [](const uint256& a, const uint256& b) {
        for (int i = 31; i >= 0; --i) {
            if (a.data()[i] != b.data()[i]) return a.data()[i] < b.data()[i];
        }
        return false;
    });
    SHA256Hasher hasher;
    for (const uint256& wtxid : wtxids) hasher.Write(wtxid.data(), 32);
    uint256 digest;
    hasher.Finalize(digest.data());
    return digest;
}
