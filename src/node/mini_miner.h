#ifndef QUENDAL_NODE_MINI_MINER_H
#define QUENDAL_NODE_MINI_MINER_H

#include <consensus/amount.h>
#include <policy/feerate.h>
#include <primitives/transaction.h>

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <vector>

class CTxMemPool;

namespace node {

/** One pool transaction in the miner's private copy. */
struct BumpFeeEntry {
    CTransactionRef tx;
    int64_t vsize{0};
    //! Of it and its remaining ancestors in the copy.
    int64_t ancestor_vsize{0};
    //! Prioritised fee.
    CAmount fee{0};
    CAmount ancestor_fee{0};
};

/** Tells how much extra fee a spender of unconfirmed outpoints must pay so
 *  that their unconfirmed ancestry reaches a target fee rate, by simulating
 *  ancestor-package block building over a copy of the outpoints' clusters.
 *  Built for one calculation on one thread; the pool's lock is held only
 *  while the constructor copies. */
class BumpFeeMiner
{
public:
    /** Copies what the outpoints' clusters hold; a spender of a requested
     *  outpoint is taken as replaced, with its descendants. */
    BumpFeeMiner(const CTxMemPool& pool, const std::vector<COutPoint>& outpoints);

    //! The bump fee of each requested outpoint; empty when the miner cannot
    //! calculate (clusters above 500 transactions) or already did.
    std::map<COutPoint, CAmount> BumpFeesByOutpoint(const FeeRate& target);
    //! The bump fee of spending all requested outpoints together, each
    //! ancestor counted once; none when the miner cannot calculate.
    std::optional<CAmount> CombinedBumpFee(const FeeRate& target);

private:
    using EntryMap = std::map<Txid, BumpFeeEntry>;

    void SimulateSelection(const std::optional<FeeRate>& target);
    //! The entry and its in-copy ancestors.
    std::set<Txid> PackageOf(EntryMap::iterator entry) const;
    void RetirePackage(const std::set<Txid>& package);

    bool m_calculable{true};
    std::set<Txid> m_replaced_txids;
    std::map<Txid, std::vector<COutPoint>> m_outpoints_by_txid;
    std::map<COutPoint, CAmount> m_bump_fees;
    std::set<Txid> m_selected_txids;
    EntryMap m_work_entries;
    std::vector<EntryMap::iterator> m_candidates;
    std::map<Txid, std::vector<EntryMap::iterator>> m_descendants;
};

} // namespace node

#endif // QUENDAL_NODE_MINI_MINER_H
