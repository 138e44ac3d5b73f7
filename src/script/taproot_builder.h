#ifndef QUENDAL_SCRIPT_TAPROOT_BUILDER_H
#define QUENDAL_SCRIPT_TAPROOT_BUILDER_H

#include <pubkey.h>
#include <script/verify.h>
#include <uint256.h>

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <tuple>
#include <utility>
#include <vector>

/** Orders control blocks shorter first, equal lengths bytewise. */
struct ShortestVectorFirstComparator {
    bool operator()(const std::vector<unsigned char>& a, const std::vector<unsigned char>& b) const
    {
        if (a.size() != b.size()) return a.size() < b.size();
        return a < b;
    }
};

/** What a signer needs to spend a taproot output. */
struct TaprootSpendInfo {
    /** All zero when absent. */
    XOnlyPubKey internal_key;
    /** All zero when there is no script tree. */
    uint256 merkle_root;
    /** (script, leaf version) to its control blocks. */
    std::map<std::pair<std::vector<unsigned char>, int>, std::set<std::vector<unsigned char>, ShortestVectorFirstComparator>> scripts;

    /** Takes what this lacks from other: keys and root when zero here,
     *  and every control block. */
    void MergeFrom(TaprootSpendInfo other);
};

/** Builds a taproot tree from leaves given depth-first, then tweaks an
 *  internal key with it. A plain value; not thread-safe. */
class TaprootBuilder
{
public:
    struct LeafInfo {
        std::vector<unsigned char> script;
        int leaf_version;
        /** From the leaf's sibling upwards to the child of the root. */
        std::vector<uint256> merkle_branch;
    };
    struct NodeInfo {
        uint256 hash;
        std::vector<LeafInfo> leaves;
    };

    /** Adds a leaf at depth; misuse of depths makes the builder invalid.
     *  With track, the leaf's control block is kept for the spend data. */
    TaprootBuilder& AddLeaf(int depth, std::span<const unsigned char> script, int leaf_version, bool track = true);
    /** True when the added leaves form a whole tree (or there are none). */
    bool IsComplete() const { return m_valid && (m_branch.size() == 0 || (m_branch.size() == 1 && m_branch[0].has_value())); }
    /** Whether leaves at these depths, in order, form a whole tree. */
    static bool ValidDepths(const std::vector<int>& depths);
    /** Tweaks internal_key with the tree; requires a complete builder. */
    TaprootBuilder& FinalizeWithKey(const XOnlyPubKey& internal_key);
    XOnlyPubKey OutputKey() const { return m_output_key; }
    /** Spend data of a finalized builder. */
    TaprootSpendInfo ToSpendInfo() const;
    /** (depth, leaf version, script) of every tracked leaf, depth-first. */
    std::vector<std::tuple<uint8_t, uint8_t, std::vector<unsigned char>>> ListLeaves() const;
    bool IsValid() const { return m_valid; }

    friend bool operator==(const TaprootBuilder& a, const TaprootBuilder& b)
    {
        return a.m_valid == b.m_valid && a.m_internal_key == b.m_internal_key && a.m_output_key == b.m_output_key &&
               a.m_parity == b.m_parity && a.RootHash() == b.RootHash();
    }

private:
    static NodeInfo CombineNodes(NodeInfo a, NodeInfo b);
    void InsertNode(NodeInfo node, int depth);
    std::optional<uint256> RootHash() const
    {
        if (m_branch.size() == 1 && m_branch[0]) return m_branch[0]->hash;
        return std::nullopt;
    }

    bool m_valid{true};
    std::vector<std::optional<NodeInfo>> m_branch;
    XOnlyPubKey m_internal_key;
    XOnlyPubKey m_output_key;
    bool m_parity{false};
};

/** Rebuilds the tree of a taproot output from its spend data: (depth,
 *  script, leaf version) depth-first, or nothing when the data is
 *  inconsistent or incomplete. */
std::optional<std::vector<std::tuple<int, std::vector<unsigned char>, int>>> InferTapTree(const TaprootSpendInfo& spenddata,
                                                                                         const XOnlyPubKey& output);

#endif // QUENDAL_SCRIPT_TAPROOT_BUILDER_H
