/*
 * Checks TaprootBuilder against the BIP341 vectors and against small trees made by hand. Leaves go
 * in depth first with their depths, FinalizeWithKey then fixes the output key, and ToSpendInfo
 * gives the root and control blocks. InferTapTree goes the other way, from spend data and output
 * key to leaves, and the tests feed its result into a new builder to close the circle. Finalizing
 * needs a complete tree, which is why completeness is asserted first where the leaves come from
 * data.
 */
#include <key.h>
#include <script/taproot_builder.h>
#include <test/util/json_vectors.h>
#include <test/util/key_context.h>

#include <gtest/gtest.h>

using test::HexBytes;
using test::HexValue;

class TaprootBuilderTest : public test::KeyContextTest
{
};

namespace {

// Leaves of a BIP341 vector tree in depth-first order with their depths.
void CollectLeaves(const UniValue& node, int depth, std::vector<std::tuple<int, std::vector<unsigned char>, int>>& out)
{
    if (node.is_null()) return;
    if (node.is_array()) {
        // Each array is a branch, so its children lie one level deeper: [A, [B, C]] yields depths
        // 1, 2, 2. AddLeaf depends on this order.
        for (const UniValue& sub : node.element_values()) CollectLeaves(sub, depth + 1, out);
        return;
    }
    out.emplace_back(depth, HexValue(node.at_key("script")), node.at_key("leafVersion").AsInteger<int>());
}

uint256 U256(const std::vector<unsigned char>& v) { return uint256{std::span<const uint8_t>{v}}; }

} // namespace

TEST_F(TaprootBuilderTest, ReproducesBip341ScriptTrees)
{
    const UniValue v = test::ReadJsonVectors("bip341.json");
    for (const UniValue& c : v.at_key("scriptPubKey").element_values()) {
        std::vector<std::tuple<int, std::vector<unsigned char>, int>> leaves;
        const UniValue& tree = c.at_key("given").at_key("scriptTree");
        if (tree.is_array()) {
            CollectLeaves(tree, 0, leaves);
        } else if (!tree.is_null()) {
            // A lone script is the whole tree and sits at depth 0. With no tree at all the list
            // stays empty, which also counts as complete.
            leaves.emplace_back(0, HexValue(tree.at_key("script")), tree.at_key("leafVersion").AsInteger<int>());
        }
        std::vector<int> depths;
        TaprootBuilder builder;
        for (const auto& [depth, script, ver] : leaves) {
            depths.push_back(depth);
            builder.AddLeaf(depth, script, ver);
        }
        EXPECT_TRUE(TaprootBuilder::ValidDepths(depths));
        ASSERT_TRUE(builder.IsComplete());
        const XOnlyPubKey internal{HexValue(c.at_key("given").at_key("internalPubkey"))};
        builder.FinalizeWithKey(internal);
        const auto& inter = c.at_key("intermediary");
        EXPECT_EQ(builder.OutputKey(), XOnlyPubKey{HexValue(inter.at_key("tweakedPubkey"))});

        const TaprootSpendInfo spend = builder.ToSpendInfo();
        if (inter.at_key("merkleRoot").is_null()) {
            EXPECT_TRUE(spend.merkle_root.IsNull());
            EXPECT_TRUE(spend.scripts.empty());
        } else {
            EXPECT_EQ(spend.merkle_root, U256(HexValue(inter.at_key("merkleRoot"))));
            const UniValue& controls = c.at_key("expected").at_key("scriptPathControlBlocks");
            for (size_t i = 0; i < leaves.size(); ++i) {
                const auto& [depth, script, ver] = leaves[i];
                // The map is keyed by script and leaf version and holds a set, since one script
                // can occur at several places with different paths.
                const auto& set = spend.scripts.at({script, ver});
                // The vectors list control blocks in the same depth-first order as the leaves, so
                // one index serves both.
                EXPECT_TRUE(set.count(HexValue(controls.at_index(i))));
            }
        }
        // The tree comes back from the spend data alone.
        const auto inferred = InferTapTree(spend, builder.OutputKey());
        ASSERT_TRUE(inferred.has_value());
        TaprootBuilder rebuilt;
        for (const auto& [depth, script, ver] : *inferred) rebuilt.AddLeaf(depth, script, ver);
        rebuilt.FinalizeWithKey(internal);
        // A branch hash sorts its two children, so leaves may come back in another order and still
        // give the same key. Hence the key and the count are compared, not the lists.
        EXPECT_EQ(rebuilt.OutputKey(), builder.OutputKey());
        EXPECT_EQ(inferred->size(), leaves.size());
    }
}

TEST_F(TaprootBuilderTest, KeyPathSignaturesOfBip341)
{
    const UniValue v = test::ReadJsonVectors("bip341.json");
    for (const UniValue& tx : v.at_key("keyPathSpending").element_values()) {
        for (const UniValue& in : tx.at_key("inputSpending").element_values()) {
            CKey key;
            key.SetSecret(HexValue(in.at_key("given").at_key("internalPrivkey")), true);
            ASSERT_TRUE(key.IsValid());
            const UniValue& root_v = in.at_key("given").at_key("merkleRoot");
            const uint256 root = root_v.is_null() ? uint256() : U256(HexValue(root_v));
            const auto sighash = U256(HexValue(in.at_key("intermediary").at_key("sigHash")));
            std::vector<unsigned char> sig(64);
            // The fixed last argument makes the signature repeatable, so it can be compared with
            // the vector. The root is passed so that the key is tweaked before signing.
            ASSERT_TRUE(key.SignBip340(sighash, sig, &root, uint256()));
            const auto expected = HexValue(in.at_key("expected").at_key("witness").at_index(0));
            // A witness signature may carry a 65th byte for the hash type; the signer returns only
            // the first 64.
            EXPECT_EQ(sig, std::vector<unsigned char>(expected.begin(), expected.begin() + 64));
        }
    }
}

TEST_F(TaprootBuilderTest, DepthRules)
{
    const std::vector<unsigned char> s{0x51};
    // A bad order does not throw: the builder merely ends up incomplete, so callers have to ask
    // IsComplete.
    auto build = [&](std::vector<int> depths) {
        TaprootBuilder b;
        for (int d : depths) b.AddLeaf(d, s, 0xc0);
        return b.IsComplete();
    };
    EXPECT_TRUE(build({1, 1}));
    // The two leaves at depth 2 join into a node at depth 1, which pairs with the first leaf and
    // closes the tree.
    EXPECT_TRUE(build({1, 2, 2}));
    // The leaf at depth 2 still lacks its sibling when a shallower one arrives.
    EXPECT_FALSE(build({2, 1}));
    EXPECT_FALSE(build({0, 0}));
    EXPECT_TRUE(build({}));
    EXPECT_TRUE(TaprootBuilder::ValidDepths({}));
    EXPECT_TRUE(TaprootBuilder::ValidDepths({0}));
    EXPECT_FALSE(TaprootBuilder::ValidDepths({1}));
    // BIP341 allows at most 128 levels.
    EXPECT_FALSE(TaprootBuilder::ValidDepths({129}));
    EXPECT_FALSE(TaprootBuilder::ValidDepths({2, 1}));
}

TEST_F(TaprootBuilderTest, EmptyTreeAndControlBlockShape)
{
    CKey key;
    key.GenerateNew(true);
    const XOnlyPubKey internal{key.DerivePubKey()};
    TaprootBuilder empty;
    empty.FinalizeWithKey(internal);
    EXPECT_EQ(empty.OutputKey(), internal.ApplyTapTweak(nullptr)->first);
    EXPECT_TRUE(empty.ToSpendInfo().merkle_root.IsNull());

    TaprootBuilder two;
    const std::vector<unsigned char> a{0x51}, b{0x52};
    two.AddLeaf(1, a, 0xc0).AddLeaf(1, b, 0xc0).FinalizeWithKey(internal);
    const uint256 root = two.ToSpendInfo().merkle_root;
    const bool parity = internal.ApplyTapTweak(&root)->second;
    for (const auto& [leaf, controls] : two.ToSpendInfo().scripts) {
        ASSERT_EQ(controls.size(), 1u);
        // One control byte, the 32-byte internal key and one 32-byte sibling hash make 65 bytes.
        EXPECT_EQ(controls.begin()->size(), 65u);
        // The low bit of the first byte holds the parity of the output key, so it is 0xc0 or 0xc1.
        EXPECT_EQ((*controls.begin())[0], 0xc0 + (parity ? 1 : 0));
    }
    EXPECT_EQ(two.ListLeaves().size(), 2u);
}

TEST_F(TaprootBuilderTest, InferenceHandlesDuplicatesAndRejectsBadData)
{
    CKey key;
    key.GenerateNew(true);
    const XOnlyPubKey internal{key.DerivePubKey()};
    const std::vector<unsigned char> a{0x51}, b{0x52};
    // Two identical subtrees: ((a, b), (a, b)).
    TaprootBuilder dup;
    // Both copies of a have the same path, so their control blocks are equal and the set keeps
    // one. Inference must still find four leaves, not two.
    dup.AddLeaf(2, a, 0xc0).AddLeaf(2, b, 0xc0).AddLeaf(2, a, 0xc0).AddLeaf(2, b, 0xc0).FinalizeWithKey(internal);
    const TaprootSpendInfo spend = dup.ToSpendInfo();
    const auto inferred = InferTapTree(spend, dup.OutputKey());
    ASSERT_TRUE(inferred);
    EXPECT_EQ(inferred->size(), 4u);

    TaprootSpendInfo bad_key = spend;
    CKey other;
    other.GenerateNew(true);
    // The output key no longer follows from this internal key and the root, so nothing may be
    // inferred.
    bad_key.internal_key = XOnlyPubKey{other.DerivePubKey()};
    EXPECT_FALSE(InferTapTree(bad_key, dup.OutputKey()));

    // Short control blocks and odd leaf versions are skipped: the tree is then incomplete.
    TaprootSpendInfo junk;
    junk.internal_key = spend.internal_key;
    junk.merkle_root = spend.merkle_root;
    // A control block has 33 bytes plus a multiple of 32, so 34 can never be right.
    junk.scripts[{a, 0xc0}].insert(std::vector<unsigned char>(34, 0xc0));
    // The low bit is taken by the parity, so a leaf version is even and 0xc1 cannot be one. With
    // both entries skipped, no leaf is left to explain the root.
    junk.scripts[{b, 0xc1}] = spend.scripts.at({b, 0xc0});
    EXPECT_FALSE(InferTapTree(junk, dup.OutputKey()));
}
