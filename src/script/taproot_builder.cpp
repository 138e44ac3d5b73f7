/*
 * Builds taproot script trees from leaves added in depth-first order, derives the output key and
 * control blocks from them, and can rebuild a tree from control blocks alone. While building,
 * m_branch holds at each depth at most one finished subtree that waits for its sibling; a complete
 * tree has shrunk to one entry at depth 0. The order of calls is AddLeaf for each leaf, then
 * FinalizeWithKey, then ToSpendInfo. InferTapTree goes the other way: it checks the spend data
 * against the output key, places the leaves in a temporary tree and walks that tree to list them.
 */
#include <script/taproot_builder.h>

#include <script/verify.h>
#include <util/check.h>

#include <memory>

// A key or root already set here wins, and only a null one is filled from other. Control blocks of
// the same script and leaf version are united, because one script may sit at several places in the
// tree.
void TaprootSpendInfo::MergeFrom(TaprootSpendInfo other)
{
    if (internal_key.IsNull() && !other.internal_key.IsNull()) internal_key = other.internal_key;
    if (merkle_root.IsNull() && !other.merkle_root.IsNull()) merkle_root = other.merkle_root;
    for (auto& [key, control_blocks] : other.scripts) {
        scripts[key].merge(std::move(control_blocks));
    }
}

// Each leaf gains the hash of the opposite subtree, so its merkle_branch grows from its own
// sibling upward to the level below the root. The tapbranch hash sorts its two inputs, so swapping
// a and b gives the same hash.
TaprootBuilder::NodeInfo TaprootBuilder::CombineNodes(NodeInfo a, NodeInfo b)
{
    NodeInfo ret;
    for (auto& leaf : a.leaves) {
        leaf.merkle_branch.push_back(b.hash);
        ret.leaves.emplace_back(std::move(leaf));
    }
    for (auto& leaf : b.leaves) {
        leaf.merkle_branch.push_back(a.hash);
        ret.leaves.emplace_back(std::move(leaf));
    }
    ret.hash = TapbranchHash(a.hash, b.hash);
    return ret;
}

void TaprootBuilder::InsertNode(NodeInfo node, int depth)
{
    Assert(depth >= 0 && (size_t)depth <= TAPROOT_CONTROL_MAX_NODE_COUNT);
    // A shallower leaf while a deeper branch is still open: not depth-first.
    if ((size_t)depth + 1 < m_branch.size()) {
        m_valid = false;
        return;
    }
    // An occupied slot at this depth is the sibling; the joined node belongs one level up, where
    // it may complete another pair. With depths 1, 2, 2 the first leaf waits in slot 1 and the
    // second in slot 2; the third joins slot 2, then slot 1, and the result lands in slot 0.
    while (m_valid && m_branch.size() > (size_t)depth && m_branch[depth].has_value()) {
        node = CombineNodes(std::move(node), std::move(*m_branch[depth]));
        m_branch.pop_back();
        if (depth == 0) m_valid = false; // the tree would grow above its root
        --depth;
    }
    if (m_valid) {
        if (m_branch.size() <= (size_t)depth) m_branch.resize((size_t)depth + 1);
        Assert(!m_branch[depth].has_value());
        m_branch[depth] = std::move(node);
    }
}

// Replays the steps of InsertNode with flags in place of nodes, so the two must be changed
// together. {1, 2, 2} passes and so does an empty list, while {1, 2} leaves slots waiting and
// fails. A depth out of range returns false here but trips an assertion in InsertNode.
bool TaprootBuilder::ValidDepths(const std::vector<int>& depths)
{
    std::vector<bool> branch;
    for (int depth : depths) {
        if (depth < 0 || (size_t)depth > TAPROOT_CONTROL_MAX_NODE_COUNT) return false;
        if ((size_t)depth + 1 < branch.size()) return false;
        while (branch.size() > (size_t)depth && branch[depth]) {
            branch.pop_back();
            if (depth == 0) return false;
            --depth;
        }
        if (branch.size() <= (size_t)depth) branch.resize((size_t)depth + 1);
        Assert(!branch[depth]);
        branch[depth] = true;
    }
    return branch.size() == 0 || (branch.size() == 1 && branch[0]);
}

TaprootBuilder& TaprootBuilder::AddLeaf(int depth, std::span<const unsigned char> script, int leaf_version, bool track)
{
    // The lowest bit of a control block's first byte carries the parity of the output key, so a
    // leaf version must leave it clear.
    Assert((leaf_version & ~TAPROOT_LEAF_MASK) == 0);
    if (!IsValid()) return *this;
    NodeInfo node;
    node.hash = TapleafHash(static_cast<uint8_t>(leaf_version), script);
    // An untracked leaf still counts towards the root hash, but it gets no control block and does
    // not show up in ListLeaves.
    if (track) node.leaves.emplace_back(LeafInfo{std::vector<unsigned char>(script.begin(), script.end()), leaf_version, {}});
    InsertNode(std::move(node), depth);
    return *this;
}

TaprootBuilder& TaprootBuilder::FinalizeWithKey(const XOnlyPubKey& internal_key)
{
    Assert(IsComplete());
    m_internal_key = internal_key;
    const uint256 root = m_branch.size() == 0 ? uint256() : m_branch[0]->hash;
    // Without leaves nullptr is passed, so the tweak commits to the internal key alone.
    auto ret = m_internal_key.ApplyTapTweak(m_branch.size() == 0 ? nullptr : &root);
    Assert(ret.has_value());
    std::tie(m_output_key, m_parity) = *ret;
    return *this;
}

TaprootSpendInfo TaprootBuilder::ToSpendInfo() const
{
    Assert(IsComplete());
    Assert(m_output_key.IsFullyValid());
    TaprootSpendInfo spd;
    spd.merkle_root = m_branch.size() == 0 ? uint256() : m_branch[0]->hash;
    spd.internal_key = m_internal_key;
    if (m_branch.size()) {
        for (const LeafInfo& leaf : m_branch[0]->leaves) {
            std::vector<unsigned char> control_block;
            // The layout is one byte for version and parity, the 32-byte internal key, then one
            // 32-byte hash per level, nearest sibling first. A leaf at depth 2 takes 33 + 2 * 32 =
            // 97 bytes.
            control_block.resize(TAPROOT_CONTROL_BASE_SIZE + TAPROOT_CONTROL_NODE_SIZE * leaf.merkle_branch.size());
            control_block[0] = static_cast<unsigned char>(leaf.leaf_version | (m_parity ? 1 : 0));
            std::copy(m_internal_key.begin(), m_internal_key.end(), control_block.begin() + 1);
            for (size_t i = 0; i < leaf.merkle_branch.size(); ++i) {
                std::copy(leaf.merkle_branch[i].begin(), leaf.merkle_branch[i].end(),
                          control_block.begin() + TAPROOT_CONTROL_BASE_SIZE + TAPROOT_CONTROL_NODE_SIZE * i);
            }
            spd.scripts[{leaf.script, leaf.leaf_version}].insert(std::move(control_block));
        }
    }
    return spd;
}

std::vector<std::tuple<uint8_t, uint8_t, std::vector<unsigned char>>> TaprootBuilder::ListLeaves() const
{
    Assert(IsComplete());
    std::vector<std::tuple<uint8_t, uint8_t, std::vector<unsigned char>>> tuples;
    if (m_branch.size()) {
        for (const LeafInfo& leaf : m_branch[0]->leaves) {
            Assert(leaf.merkle_branch.size() <= TAPROOT_CONTROL_MAX_NODE_COUNT);
            // CombineNodes adds one hash per level, so the length of the branch is the depth of
            // the leaf.
            tuples.emplace_back(static_cast<uint8_t>(leaf.merkle_branch.size()), static_cast<uint8_t>(leaf.leaf_version), leaf.script);
        }
    }
    return tuples;
}

namespace {

// A node of the tree being reconstructed from control blocks.
struct TreeNode {
    // Null while unknown; filled from the control block of a leaf on the sibling's side, or from
    // the leaf placed here.
    uint256 hash;
    std::unique_ptr<TreeNode> sub[2];
    // Points at a key inside spenddata.scripts, which must outlive the tree.
    const std::pair<std::vector<unsigned char>, int>* leaf{nullptr};
    bool explored{false};
    bool inner{false};
    // Used only by the final walk, and cleared again when the parent is finished so that a subtree
    // can be walked twice.
    bool done{false};
};

// Places one leaf by its control block; false when it contradicts the tree so far.
bool PlaceLeaf(TreeNode& root, const std::vector<unsigned char>& control, const std::pair<std::vector<unsigned char>, int>& key,
               const uint256& leaf_hash)
{
    const size_t levels = (control.size() - TAPROOT_CONTROL_BASE_SIZE) / TAPROOT_CONTROL_NODE_SIZE;
    TreeNode* node = &root;
    for (size_t depth = 0; depth < levels; ++depth) {
        if (node->explored && !node->inner) return false; // a leaf cannot be descended into
        uint256 hash;
        // Control blocks list hashes from the leaf upward while this loop descends from the root,
        // so they are read back to front: with three levels, depth 0 reads slot 2.
        const size_t slot = levels - 1 - depth;
        std::copy(control.begin() + TAPROOT_CONTROL_BASE_SIZE + TAPROOT_CONTROL_NODE_SIZE * slot,
                  control.begin() + TAPROOT_CONTROL_BASE_SIZE + TAPROOT_CONTROL_NODE_SIZE * (slot + 1), hash.begin());
        if (node->sub[0]) {
            bool desc = false;
            for (int i = 0; i < 2; ++i) {
                // hash names the sibling of the child to descend into. Child i is that sibling if
                // its hash matches, or if its hash is still unknown and the other child does not
                // match. With leaves A and B at depth 1, placing A stores B's hash in sub[1];
                // placing B then finds A's hash in sub[0] and goes to sub[1].
                if (node->sub[i]->hash == hash || (node->sub[i]->hash.IsNull() && node->sub[1 - i]->hash != hash)) {
                    node->sub[i]->hash = hash;
                    node = node->sub[1 - i].get();
                    desc = true;
                    break;
                }
            }
            if (!desc) return false;
        } else {
            node->explored = true;
            node->inner = true;
            node->sub[0] = std::make_unique<TreeNode>();
            node->sub[1] = std::make_unique<TreeNode>();
            node->sub[1]->hash = hash;
            node = node->sub[0].get();
        }
    }
    if (node->sub[0]) return false; // already an inner node
    node->explored = true;
    node->inner = false;
    node->leaf = &key;
    node->hash = leaf_hash;
    return true;
}

// Frees a deep tree without recursion.
void FreeTree(std::unique_ptr<TreeNode> root)
{
    std::vector<std::unique_ptr<TreeNode>> work;
    work.push_back(std::move(root));
    while (!work.empty()) {
        auto node = std::move(work.back());
        work.pop_back();
        for (auto& s : node->sub) {
            // Children are moved out before their parent is destroyed, so each destructor frees a
            // single node.
            if (s) work.push_back(std::move(s));
        }
    }
}

} // namespace

std::optional<std::vector<std::tuple<int, std::vector<unsigned char>, int>>> InferTapTree(const TaprootSpendInfo& spenddata,
                                                                                         const XOnlyPubKey& output)
{
    const auto tweak = spenddata.internal_key.ApplyTapTweak(spenddata.merkle_root.IsNull() ? nullptr : &spenddata.merkle_root);
    if (!tweak || tweak->first != output) return std::nullopt;
    // An empty list means an output without scripts, as opposed to nullopt, which means that no
    // tree could be established.
    if (spenddata.merkle_root.IsNull()) return std::vector<std::tuple<int, std::vector<unsigned char>, int>>{};

    auto root = std::make_unique<TreeNode>();
    root->hash = spenddata.merkle_root;
    std::optional<std::vector<std::tuple<int, std::vector<unsigned char>, int>>> result;
    bool ok = true;
    for (const auto& [key, control_set] : spenddata.scripts) {
        const auto& [script, leaf_ver] = key;
        for (const auto& control : control_set) {
            if (leaf_ver < 0 || leaf_ver >= 0x100 || leaf_ver & 1) continue;
            if (control.size() < TAPROOT_CONTROL_BASE_SIZE || control.size() > TAPROOT_CONTROL_MAX_SIZE ||
                (control.size() - TAPROOT_CONTROL_BASE_SIZE) % TAPROOT_CONTROL_NODE_SIZE != 0) {
                continue;
            }
            if ((control[0] & TAPROOT_LEAF_MASK) != leaf_ver) continue;
            const uint256 leaf_hash = TapleafHash(static_cast<uint8_t>(leaf_ver), script);
            // A record that does not lead to the root is skipped, not treated as an error. If its
            // leaf was needed, the walk below meets an unexplored node and fails.
            if (TaprootMerkleRootFromControl(control, leaf_hash) != spenddata.merkle_root) continue;
            if (!PlaceLeaf(*root, control, key, leaf_hash)) {
                ok = false;
                break;
            }
        }
        if (!ok) break;
    }

    if (ok) {
        std::vector<std::tuple<int, std::vector<unsigned char>, int>> ret;
        std::vector<TreeNode*> stack{root.get()};
        while (ok && !stack.empty()) {
            TreeNode& node = *stack.back();
            if (!node.explored) {
                ok = false; // incomplete tree
            } else if (!node.inner) {
                // The stack holds the path from the root, so a leaf that is itself the root gets
                // depth 0.
                ret.emplace_back(static_cast<int>(stack.size()) - 1, node.leaf->first, node.leaf->second);
                node.done = true;
                stack.pop_back();
            } else if (node.sub[0]->done && !node.sub[1]->done && !node.sub[1]->explored && !node.sub[1]->hash.IsNull() &&
                       TapbranchHash(node.sub[1]->hash, node.sub[1]->hash) == node.hash) {
                // Two identical subtrees: output the first one again in the second's place.
                node.sub[0]->done = false;
                // Identical subtrees have identical control blocks, so PlaceLeaf fills only one
                // side. Marking the other side done keeps this case from matching again and lets
                // the node finish after the repeat.
                node.sub[1]->done = true;
            } else if (node.sub[0]->done && node.sub[1]->done) {
                node.sub[0]->done = false;
                node.sub[1]->done = false;
                node.done = true;
                stack.pop_back();
            } else if (!node.sub[0]->done) {
                stack.push_back(node.sub[0].get());
            } else {
                stack.push_back(node.sub[1].get());
            }
        }
        if (ok) result = std::move(ret);
    }
    FreeTree(std::move(root));
    return result;
}
