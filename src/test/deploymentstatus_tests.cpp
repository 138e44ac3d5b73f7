/*
 * Checks that a buried deployment switches on at one exact block height, using networks built by
 * Network(). A table of parent heights drives the first test, which asks about the block after a
 * parent and about that block itself, through the consensus parameters and through the whole chain
 * parameters, and expects one answer from them. The other tests move a height through the regtest
 * options, and pass identifiers that are no buried deployment, which must end the process on an
 * assertion.
 */
#include <deploymentstatus.h>

#include <chainparams.h>

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>

namespace {

// Fills in the height and leaves the rest of the entry as constructed, so the checks below have to
// get their answer from the height alone.
CBlockIndex EntryAt(int height)
{
    CBlockIndex entry;
    entry.nHeight = height;
    return entry;
}

struct BuriedCase {
    std::string network;
    BuriedDeploymentId dep;
    std::optional<int> parent_height; // nothing: no parent (the block after it is the genesis block)
    bool active_after;
};

// A name other than the three compared here gives regtest with default options.
std::unique_ptr<const CChainParams> Network(const std::string& name)
{
    if (name == "main") return CChainParams::ForMain();
    if (name == "test") return CChainParams::ForTestnet();
    if (name == "testnet4") return CChainParams::ForTestnet4();
    return CChainParams::ForRegtest({});
}

} // namespace

TEST(DeploymentStatus, BuriedDeploymentsStartAtTheirHeight)
{
    using namespace Consensus;
    // The block being judged is one above the parent: parent 21109 asks about block 21110, still
    // inactive, and parent 21110 about block 21111, the first active one.
    const BuriedCase cases[] = {
        // segwit at height 0 on main and regtest: already the genesis block obeys it.
        {"main", DEPLOYMENT_SEGWIT, std::nullopt, true},
        {"regtest", DEPLOYMENT_SEGWIT, std::nullopt, true},
        // Height 1 rules: not for the genesis block, from block 1 on.
        {"main", DEPLOYMENT_HEIGHTINCB, std::nullopt, false},
        {"main", DEPLOYMENT_HEIGHTINCB, 0, true},
        {"testnet4", DEPLOYMENT_SEGWIT, std::nullopt, false},
        {"testnet4", DEPLOYMENT_SEGWIT, 0, true},
        // The legacy test network's heights, just below and at the boundary.
        {"test", DEPLOYMENT_HEIGHTINCB, 21109, false},
        {"test", DEPLOYMENT_HEIGHTINCB, 21110, true},
        {"test", DEPLOYMENT_CLTV, 581883, false},
        {"test", DEPLOYMENT_CLTV, 581884, true},
        {"test", DEPLOYMENT_DERSIG, 330774, false},
        {"test", DEPLOYMENT_DERSIG, 330775, true},
        {"test", DEPLOYMENT_CSV, 770110, false},
        {"test", DEPLOYMENT_CSV, 770111, true},
        {"test", DEPLOYMENT_SEGWIT, 834622, false},
        {"test", DEPLOYMENT_SEGWIT, 834623, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.network + " " + BuriedDeploymentName(c.dep) + " parent " +
                     (c.parent_height ? std::to_string(*c.parent_height) : "none"));
        const auto params = Network(c.network);
        // The genesis block has no parent entry, so a null pointer stands for it and the
        // comparisons that need a child entry are skipped.
        if (!c.parent_height) {
            EXPECT_EQ(BuriedDeploymentActiveAfter(nullptr, params->GetConsensus(), c.dep), c.active_after);
            continue;
        }
        const CBlockIndex parent = EntryAt(*c.parent_height);
        const CBlockIndex child = EntryAt(*c.parent_height + 1);
        EXPECT_EQ(BuriedDeploymentActiveAfter(&parent, params->GetConsensus(), c.dep), c.active_after);
        // "At" the next block agrees with "after" its parent.
        EXPECT_EQ(BuriedDeploymentActiveAt(child, params->GetConsensus(), c.dep), c.active_after);
        // Any holder of the parameters answers the same.
        EXPECT_EQ(BuriedDeploymentActiveAfter(&parent, *params, c.dep), c.active_after);
        EXPECT_EQ(BuriedDeploymentActiveAt(child, *params, c.dep), c.active_after);
    }
}

TEST(DeploymentStatus, TestActivationHeightMovesABuriedDeployment)
{
    CChainParams::RegTestOptions options;
    // The override replaces the default height of this one deployment, so 431 is the last height
    // without the rule and 432 the first with it.
    options.buriedHeights[Consensus::DEPLOYMENT_CSV] = 432;
    const auto params = CChainParams::ForRegtest(options);
    EXPECT_FALSE(BuriedDeploymentActiveAt(EntryAt(431), *params, Consensus::DEPLOYMENT_CSV));
    EXPECT_TRUE(BuriedDeploymentActiveAt(EntryAt(432), *params, Consensus::DEPLOYMENT_CSV));
    // Other deployments keep their defaults.
    EXPECT_TRUE(BuriedDeploymentActiveAt(EntryAt(1), *params, Consensus::DEPLOYMENT_CLTV));
}

TEST(DeploymentStatusDeathTest, RejectsAnIdentifierThatIsNotBuried)
{
    const auto params = CChainParams::ForMain();
    // One bad value lies just past segwit, the other is 1. EXPECT_DEATH runs the call in a child
    // process and matches its error output as a regular expression, hence the escaped brackets.
    const auto not_buried = static_cast<BuriedDeploymentId>(Consensus::DEPLOYMENT_SEGWIT + 1);
    EXPECT_DEATH(BuriedDeploymentActiveAfter(nullptr, params->GetConsensus(), not_buried),
                 "Consensus::ValidDeployment\\(dep\\)");
    EXPECT_DEATH(BuriedDeploymentActiveAt(EntryAt(5), params->GetConsensus(), static_cast<BuriedDeploymentId>(1)),
                 "Consensus::ValidDeployment\\(dep\\)");
}
