#ifndef QUENDAL_DEPLOYMENTSTATUS_H
#define QUENDAL_DEPLOYMENTSTATUS_H

// Tests of the buried deployments: consensus rules active from a fixed height
// of the selected network. They take no lock; the block index fields they read
// never change once an entry exists.

#include <chain.h>
#include <consensus/params.h>

#include <concepts>

/** The five buried deployments (bip34, bip65, bip66, csv, segwit). */
using BuriedDeploymentId = Consensus::BuriedDeployment;

/** Whether dep applies to the block after pindexPrev (height 0 when pindexPrev
 *  is null). dep must be a buried deployment; anything else ends the process. */
bool BuriedDeploymentActiveAfter(const CBlockIndex* pindexPrev, const Consensus::Params& params, BuriedDeploymentId dep);

/** Whether dep applies to the block of index. */
bool BuriedDeploymentActiveAt(const CBlockIndex& index, const Consensus::Params& params, BuriedDeploymentId dep);

/** Anything that holds the selected network's consensus parameters, such as
 *  the chain state manager or the network parameters. */
template <typename T>
concept ConsensusParamsHolder = requires(const T& holder) {
    { holder.GetConsensus() } -> std::convertible_to<const Consensus::Params&>;
};

template <ConsensusParamsHolder Holder>
bool BuriedDeploymentActiveAfter(const CBlockIndex* pindexPrev, const Holder& holder, BuriedDeploymentId dep)
{
    return BuriedDeploymentActiveAfter(pindexPrev, holder.GetConsensus(), dep);
}

template <ConsensusParamsHolder Holder>
bool BuriedDeploymentActiveAt(const CBlockIndex& index, const Holder& holder, BuriedDeploymentId dep)
{
    return BuriedDeploymentActiveAt(index, holder.GetConsensus(), dep);
}

#endif // QUENDAL_DEPLOYMENTSTATUS_H
