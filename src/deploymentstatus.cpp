/*
 * Both public tests reduce to comparing a block height with the network's activation height for
 * the deployment, and the activation height itself already counts as active.
 */
#include <deploymentstatus.h>

#include <util/check.h>

namespace {
bool BuriedActiveAtHeight(int height, const Consensus::Params& params, BuriedDeploymentId dep)
{
    Assert(Consensus::ValidDeployment(dep));
    return height >= params.DeploymentHeight(dep);
}
} // namespace

bool BuriedDeploymentActiveAfter(const CBlockIndex* pindexPrev, const Consensus::Params& params, BuriedDeploymentId dep)
{
    // With pindexPrev at height 99 the test is made for height 100.
    return BuriedActiveAtHeight(pindexPrev == nullptr ? 0 : pindexPrev->nHeight + 1, params, dep);
}

bool BuriedDeploymentActiveAt(const CBlockIndex& index, const Consensus::Params& params, BuriedDeploymentId dep)
{
    return BuriedActiveAtHeight(index.nHeight, params, dep);
}
