// Spendable outputs, output groups and the coin selection driver, over real
// wallets on the in-process node.

#include <wallet/spend.h>

#include <common/args.h>
#include <consensus/amount.h>
#include <key_io.h>
#include <script/descriptor.h>
#include <test/util/wallet_spend_fixture.h>
#include <util/strencodings.h>
#include <wallet/coincontrol.h>
#include <wallet/receive.h>
#include <wallet/sqlite.h>
#include <wallet/wallet.h>
#include <wallet/walletconstants.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <set>

using namespace wallet;

namespace {

// Runs output collection, output grouping and coin selection against wallets attached to an
// in-process node, checking which outputs are offered, how they are grouped and which selection
// wins. Wallet tests fund scripts through the fixture, then query the wallet under cs_wallet.
// Solver tests skip the chain for their inputs: they build outputs with MadeOutput, wrap them in
// groups and hand those to the solvers. Results are compared as sets, sorted sizes or totals, so
// they seldom depend on the order of outputs. Tests that build whole payments go through
// CreateSpendTransaction, mostly without signing.
const CScript FOREIGN{CScript() << OP_0 << std::vector<unsigned char>(20, 0x42)};

CAmount Total(const OutputsByType& outputs) { return outputs.total_amount; }

// Gathers the outpoints into a set, so that tests can compare what was offered without regard to
// type or order. Duplicates would collapse here, which is why some tests also check Size().
std::set<COutPoint> Outpoints(const OutputsByType& outputs)
{
    std::set<COutPoint> set;
    for (const COutput& output : outputs.Flatten()) set.insert(output.outpoint);
    return set;
}

class WalletSelectTest : public test::WalletChainTest
{
protected:
    // PoolOptions has to be static: it runs to build the argument of the base constructor, before
    // any part of this object exists.
    WalletSelectTest() : test::WalletChainTest{PoolOptions()} {}

    // Short chains: five unconfirmed transactions in a row are the most.
    static kernel::MemPoolOptions PoolOptions()
    {
        kernel::MemPoolOptions opts;
        opts.pool_limits.ancestor_count_max = 5;
        opts.pool_limits.descendant_count_max = 5;
        return opts;
    }

    // Takes cs_wallet for the length of the scan and returns the result by value, so callers can
    // inspect it after the lock is gone. With no rate the outputs carry no fee, and with the
    // default filter no amount or count bound trims them.
    OutputsByType Available(const CCoinControl* cc, std::optional<FeeRate> rate = std::nullopt,
                            const OutputFilter& filter = {})
    {
        MutexLockScope lock{m_wallet->cs_wallet};
        return CollectAvailableOutputs(*m_wallet, cc, rate, filter);
    }
};

} // namespace

// Types, pricing and each filter over four confirmed outputs of the four types.
TEST_F(WalletSelectTest, AvailableOutputsByTypeAndFilter)
{
    // The outpoints come back in the order of the outputs given, so funded[1] is the legacy one
    // and funded[3] the P2SH one. The amounts all differ, and the amount filters below count on
    // that: 1 + 2 + 3 + 0.5 makes 6.5 coins.
    const std::vector<COutPoint> funded{Fund({CTxOut{1 * COIN, NewScript(*m_wallet, OutputType::BECH32)},
                                              CTxOut{2 * COIN, NewScript(*m_wallet, OutputType::LEGACY)},
                                              CTxOut{3 * COIN, NewScript(*m_wallet, OutputType::BECH32M)},
                                              CTxOut{COIN / 2, NewScript(*m_wallet, OutputType::P2SH_SEGWIT)}})};
    const CCoinControl cc;

    const OutputsByType plain{Available(&cc)};
    EXPECT_EQ(plain.Size(), 4u);
    EXPECT_EQ(Total(plain), 6 * COIN + COIN / 2);
    // Without a fee rate the effective total is absent rather than zero.
    EXPECT_FALSE(plain.GetEffectiveTotalAmount());
    // An assertion, not an expectation, because the lines below index element 0 of these vectors.
    for (OutputType type : OUTPUT_TYPES) ASSERT_EQ(plain.coins.at(type).size(), 1u) << static_cast<int>(type);
    EXPECT_EQ(plain.coins.at(OutputType::LEGACY)[0].outpoint, funded[1]);
    EXPECT_EQ(plain.coins.at(OutputType::P2SH_SEGWIT)[0].outpoint, funded[3]);
    for (const COutput& output : plain.Flatten()) {
        EXPECT_FALSE(output.fee);
        EXPECT_TRUE(output.solvable);
        // A solvable output must come with a usable size estimate, since fees are computed from
        // it.
        EXPECT_GT(output.input_bytes, 0);
        EXPECT_EQ(output.depth, 1);
        EXPECT_FALSE(output.from_me);
    }
    // Flattened by ascending type.
    EXPECT_EQ(plain.Flatten().front().outpoint, funded[1]);
    EXPECT_EQ(plain.Flatten().back().outpoint, funded[2]);

    // 10,000 units per 1,000 virtual bytes, that is 10 per byte: an input of 68 bytes would cost
    // 680.
    const FeeRate rate{10000, 1000};
    const OutputsByType priced{Available(&cc, rate)};
    CAmount effective{0};
    for (const COutput& output : priced.Flatten()) {
        EXPECT_EQ(output.Fee(), rate.FeeForSize(output.input_bytes));
        EXPECT_EQ(output.EffectiveValue(), output.Value() - output.Fee());
        // The outputs are confirmed, so there are no unconfirmed ancestors whose fees would need
        // raising.
        EXPECT_EQ(output.ancestor_bump_fees, 0);
        effective += output.EffectiveValue();
    }
    EXPECT_EQ(priced.GetEffectiveTotalAmount(), effective);

    struct Case {
        const char* name;
        OutputFilter filter;
        size_t expected;
    };
    std::vector<Case> cases;
    cases.push_back({"default", {}, 4});
    {
        // Of 0.5, 1, 2 and 3 coins, the 1 and the 2 sit exactly on the bounds and must both be
        // kept.
        OutputFilter f;
        f.min_amount = 1 * COIN;
        f.max_amount = 2 * COIN;
        cases.push_back({"amount range, both ends included", f, 2});
    }
    {
        OutputFilter f;
        f.max_count = 2;
        cases.push_back({"maximum count", f, 2});
    }
    {
        // Any single output exceeds a sum of 1 unit, so the scan stops after one output whichever
        // comes first.
        OutputFilter f;
        f.min_sum_amount = 1;
        cases.push_back({"minimum sum reached by the first", f, 1});
    }
    for (const Case& c : cases) EXPECT_EQ(Available(&cc, std::nullopt, c.filter).Size(), c.expected) << c.name;

    // Locked: dropped unless the filter keeps locked outputs; always listed by address.
    {
        // A scope of its own, so the lock is released before Available takes it again.
        MutexLockScope lock{m_wallet->cs_wallet};
        m_wallet->LockOutpoint(funded[0], false);
    }
    EXPECT_FALSE(Outpoints(Available(&cc)).contains(funded[0]));
    OutputFilter keep_locked;
    keep_locked.skip_locked = false;
    EXPECT_TRUE(Outpoints(Available(&cc, std::nullopt, keep_locked)).contains(funded[0]));
    {
        MutexLockScope lock{m_wallet->cs_wallet};
        size_t listed{0};
        for (const auto& [dest, outputs] : ListCoinsByAddress(*m_wallet)) listed += outputs.size();
        EXPECT_EQ(listed, 4u);
        // Unlocked again because the depth checks at the end expect all four outputs.
        m_wallet->UnlockOutpoint(funded[0]);
    }

    // Pre-selected outputs are priced elsewhere; depth bounds apply.
    CCoinControl preset;
    // The scan leaves out what the coin control already names. Offering it here too would let the
    // same coin count twice.
    preset.AddPresetInput(funded[2]);
    EXPECT_FALSE(Outpoints(Available(&preset)).contains(funded[2]));
    CCoinControl deeper;
    // The outputs have one confirmation, so a minimum of two drops them all.
    deeper.m_min_confirmations = 2;
    EXPECT_EQ(Available(&deeper).Size(), 0u);
    // Now the upper bound does the work: depth 1 passes the minimum of 0 but exceeds the maximum
    // of 0.
    deeper.m_min_confirmations = 0;
    deeper.m_max_confirmations = 0;
    EXPECT_EQ(Available(&deeper).Size(), 0u);
    // One more block brings the outputs to depth 2, exactly the minimum set below.
    Mine(1);
    deeper.m_min_confirmations = 2;
    deeper.m_max_confirmations = DEFAULT_MAX_DEPTH;
    EXPECT_EQ(Available(&deeper).Size(), 4u);
}

// Reused destinations under avoid-reuse, and unconfirmed replacements.
// Inputs are sized once per key manager and script form: every index of
// every descriptor kind, with keys and watch-only, is sized as its own
// script alone would be.
TEST_F(WalletSelectTest, SizesSharedAcrossIndexesMatchEachScript)
{
    // The private strings go to the fixture's wallet and the public ones to the watch-only wallet.
    // Both pairs come from the same two master keys, so the wallets derive the same scripts from
    // them.
    const std::string xprv{FormatExtPrivKey(test::MasterKey(41))};
    const std::string xprv2{FormatExtPrivKey(test::MasterKey(42))};
    const std::string xpub{FormatExtPubKey(test::MasterKey(41).ToPublic())};
    const std::string xpub2{FormatExtPubKey(test::MasterKey(42).ToPublic())};
    // An uncompressed fixed key beside a ranged one: key sizes differ within the script.
    const CPubKey long_key{test::KeyFromByte(43, /*compressed=*/false).DerivePubKey()};
    // An uncompressed key takes 65 bytes against 33 for a compressed one. It is used only inside
    // sh(multi(...)) below, because segwit scripts do not allow uncompressed keys.
    const std::string uncompressed{BytesToHex(std::span<const uint8_t>{long_key.data(), long_key.size()})};
    // One list of shapes for either kind of key string. Each use of a key has its own path step, 0
    // to 10, so no two descriptors share a derived key.
    const auto descriptors = [&](const std::string& a, const std::string& b) {
        return std::vector<std::string>{"pkh(" + a + "/0/*)",
                                        "sh(wpkh(" + a + "/1/*))",
                                        "wpkh(" + a + "/2/*)",
                                        "tr(" + a + "/3/*)",
                                        "sh(multi(2," + a + "/4/*," + b + "/4/*))",
                                        "wsh(sortedmulti(2," + a + "/5/*," + b + "/5/*," + a + "/6/*))",
                                        "combo(" + a + "/7/*)",
                                        "sh(multi(1," + uncompressed + "," + a + "/8/*))",
                                        "tr(" + a + "/9/*,{pk(" + b + "/9/*),pk(" + a + "/10/*)})"};
    };

    auto watch_only{std::make_unique<CWallet>(
        &m_node.Chain(), "watch",
        std::make_unique<SQLiteDatabase>(m_dir.path() / "watch", m_dir.path() / "watch" / "wallet.dat", DatabaseOptions{}))};
    // Blank and without private keys, so this wallet holds just the descriptors added below.
    watch_only->InitWalletFlags(WALLET_FLAG_DESCRIPTORS | WALLET_FLAG_BLANK | WALLET_FLAG_DISABLE_PRIVATE_KEYS);
    watch_only->m_lookahead_size = 3;
    {
        MutexLockScope lock{m_wallet->cs_wallet};
        // Depth is counted from the last block a wallet has processed, so the new wallet starts
        // from the same block as the fixture's.
        watch_only->m_last_block_processed_hash = m_wallet->m_last_block_processed_hash;
        watch_only->m_last_block_processed_height = m_wallet->m_last_block_processed_height;
    }
    m_wallets.push_back(std::move(watch_only));
    // The local pointer is empty after the move, so the reference is taken from the list that now
    // owns the wallet.
    CWallet& watch{*m_wallets.back()};

    std::vector<CTxOut> outputs;
    // Since the two wallets share scripts, an output made for one also belongs to the other. The
    // check at the end therefore counts with IsMineOutput instead of splitting the outputs by
    // wallet.
    for (auto [wallet, texts] : {std::pair{m_wallet, descriptors(xprv, xprv2)}, std::pair{&watch, descriptors(xpub, xpub2)}}) {
        for (const std::string& text : texts) {
            FlatSigningProvider keys;
            std::string error;
            auto parsed{ParseDescriptorString(text, keys, error)};
            ASSERT_EQ(parsed.size(), 1u) << text << ": " << error;
            const WalletDescriptor desc{std::move(parsed[0]), 1'700'000'000, 0, 3, 0};
            // Held for one descriptor at a time and released before Fund is called.
            MutexLockScope lock{wallet->cs_wallet};
            const auto spkm{wallet->AddWalletDescriptor(desc, keys, "", false)};
            ASSERT_TRUE(spkm) << text;
            // One output for each script, not for each index: combo gives several script forms for
            // the same key, and each form has its own input size.
            for (const CScript& script : (*spkm)->ScriptPubKeysFrom(0)) outputs.emplace_back(COIN / 100, script);
        }
    }
    Fund(outputs);

    for (CWallet* wallet : {m_wallet, &watch}) {
        const CCoinControl cc;
        MutexLockScope lock{wallet->cs_wallet};
        const OutputsByType available{CollectAvailableOutputs(*wallet, &cc, std::nullopt, {})};
        size_t solvable{0};
        for (const COutput& output : available.Flatten()) {
            // The scan may reuse a size worked out for another index, while MaxSignedInputSize
            // looks at this one output alone. A size shared between scripts that differ in key
            // length or form would show up here, and the message prints the script.
            EXPECT_EQ(output.input_bytes, MaxSignedInputSize(output.txout, *wallet, &cc))
                << BytesToHex(std::span<const uint8_t>{output.txout.scriptPubKey.data(), output.txout.scriptPubKey.size()});
            solvable += output.solvable;
        }
        // Every funded script of the wallet, the default managers' none.
        size_t funded{0};
        for (const CTxOut& out : outputs) funded += wallet->IsMineOutput(out);
        EXPECT_EQ(available.Size(), funded);
        // Keeps the size comparison meaningful: it would also hold if both sides failed to size
        // everything, so more than half of the outputs must be solvable.
        EXPECT_GT(solvable, funded / 2);
    }
}

// Two independent reasons to withhold an output: its address was spent from before, and its
// transaction is marked as a replacement. Each is lifted by its own coin control setting.
TEST_F(WalletSelectTest, ReusedAndUnsafeOutputs)
{
    const CScript reused{NewScript(*m_wallet)};
    const COutPoint reused_out{Fund({CTxOut{COIN, reused}})[0]};
    const COutPoint fresh_out{FundOne(*m_wallet, 2 * COIN)};
    m_wallet->SetWalletFlagAndStore(WALLET_FLAG_AVOID_REUSE);
    {
        MutexLockScope lock{m_wallet->cs_wallet};
        AddressDestination dest;
        ASSERT_TRUE(ScriptToDestination(reused, dest));
        // Marks the address as spent from directly, without making a real spend, so reused_out
        // itself stays unspent and can be offered.
        m_wallet->LoadPreviouslySpent(dest);
    }
    // With no coin control at all, the wallet flag alone is enough to hide the reused address.
    EXPECT_EQ(Outpoints(Available(nullptr)), std::set<COutPoint>{fresh_out});
    CCoinControl allow;
    // An explicit false overrules the wallet flag and brings the reused output back.
    allow.m_skip_used_addresses = false;
    EXPECT_EQ(Outpoints(Available(&allow)), (std::set<COutPoint>{fresh_out, reused_out}));
    CCoinControl skip;
    skip.m_skip_used_addresses = true;
    EXPECT_EQ(Outpoints(Available(&skip)), std::set<COutPoint>{fresh_out});
    // Cleared so that only the safety rule decides what is offered from here on.
    m_wallet->UnsetWalletFlagAndStore(WALLET_FLAG_AVOID_REUSE);

    // Our own pool transaction counts as safe until it is marked as a replacement.
    const CTransactionRef spend{SignedSpend(*m_wallet, {fresh_out}, {CTxOut{COIN, NewScript(*m_wallet)}})};
    ASSERT_TRUE(Submit(spend));
    const COutPoint child{spend->GetHash(), 0};
    CCoinControl cc;
    EXPECT_TRUE(Outpoints(Available(&cc)).contains(child));
    {
        MutexLockScope lock{m_wallet->cs_wallet};
        // Edits the wallet's record in place. The transaction stays in the pool with its outputs
        // unspent, so the change seen below comes from this entry alone.
        m_wallet->mapWallet.at(spend->GetHash()).mapValue["replaces_txid"] = fresh_out.hash.ToHexString();
    }
    EXPECT_FALSE(Outpoints(Available(&cc)).contains(child));
    cc.m_allow_unsafe_inputs = true;
    const OutputsByType unsafe{Available(&cc)};
    ASSERT_TRUE(Outpoints(unsafe).contains(child));
    // Allowing unsafe inputs widens what is offered but does not change the marking: the child is
    // still reported as unsafe, and everything else as safe.
    for (const COutput& output : unsafe.Flatten()) EXPECT_EQ(output.safe, output.outpoint != child);
}

// Outputs of unconfirmed version-3 parents only with a version-3 spend, and
// then those of one parent only: the one holding the most.
TEST_F(WalletSelectTest, VersionThreeParents)
{
    // Three separate confirmed coins, so the pool transactions built from them are unrelated and
    // each has only confirmed parents.
    const COutPoint a{FundOne(*m_wallet, 3 * COIN)};
    const COutPoint b{FundOne(*m_wallet, 3 * COIN)};
    const COutPoint c{FundOne(*m_wallet, 3 * COIN)};
    const COutPoint confirmed{FundOne(*m_wallet, COIN)};
    const CTransactionRef small_v3{SignedSpend(*m_wallet, {a}, {CTxOut{COIN, NewScript(*m_wallet)}}, 3)};
    // Two outputs of one coin each, 2 in total against 1 in small_v3, which makes this the parent
    // that wins.
    const CTransactionRef large_v3{
        SignedSpend(*m_wallet, {b}, {CTxOut{COIN, NewScript(*m_wallet)}, CTxOut{COIN, NewScript(*m_wallet)}}, 3)};
    const CTransactionRef plain_v2{SignedSpend(*m_wallet, {c}, {CTxOut{2 * COIN, NewScript(*m_wallet)}}, 2)};
    for (const auto& tx : {small_v3, large_v3, plain_v2}) ASSERT_TRUE(Submit(tx));

    CCoinControl v3;
    v3.m_tx_version = 3;
    // The outputs of small_v3 lose to the richer parent, and those of plain_v2 are left out
    // because a version-3 spend cannot take unconfirmed version-2 outputs. Confirmed outputs are
    // open to either version.
    EXPECT_EQ(Outpoints(Available(&v3)),
              (std::set<COutPoint>{confirmed, {large_v3->GetHash(), 0}, {large_v3->GetHash(), 1}}));
    CCoinControl v2;
    EXPECT_EQ(Outpoints(Available(&v2)), (std::set<COutPoint>{confirmed, {plain_v2->GetHash(), 0}}));
    OutputFilter unchecked;
    unchecked.check_version_trucs = false;
    // With the version check off everything is listed: one confirmed output, one from small_v3,
    // two from large_v3 and one from plain_v2.
    EXPECT_EQ(Available(&v2, std::nullopt, unchecked).Size(), 5u);

    // A version-3 parent with a child of its own in the pool is not spent again.
    const CTransactionRef grandchild{
        SignedSpend(*m_wallet, {{large_v3->GetHash(), 0}}, {CTxOut{COIN / 2, NewScript(*m_wallet)}}, 3)};
    ASSERT_TRUE(Submit(grandchild));
    {
        MutexLockScope lock{m_wallet->cs_wallet};
        // The record of the child is set by hand on the parent's wallet entry, and the scan below
        // goes by it.
        m_wallet->mapWallet.at(large_v3->GetHash()).truc_child = grandchild->GetHash();
    }
    // The second output of large_v3 is still unspent, yet it drops out with its parent, because a
    // version-3 transaction may have just one unconfirmed child. That leaves small_v3 as the best
    // parent, and the output of the grandchild is not offered either.
    EXPECT_EQ(Outpoints(Available(&v3)), (std::set<COutPoint>{confirmed, {small_v3->GetHash(), 0}}));
}

// Change is listed under the address of the payment it came from, unless
// that payment was not the wallet's.
TEST_F(WalletSelectTest, ListCoinsByAddressFollowsChange)
{
    const CScript paid{NewScript(*m_wallet)};
    const COutPoint received{Fund({CTxOut{COIN, paid}})[0]};
    // Asked for as change, so the wallet can tell this script from a receiving address it has
    // handed out.
    const CScript change{NewScript(*m_wallet, OutputType::BECH32, /*change=*/true)};
    ASSERT_TRUE(Submit(SignedSpend(*m_wallet, {received}, {CTxOut{COIN / 4, FOREIGN}, CTxOut{COIN / 2, change}})));
    const CScript foreign_change{NewScript(*m_wallet, OutputType::BECH32, /*change=*/true)};
    // A change script paid from outside: there is no wallet payment to trace back to, so it has to
    // be listed under its own address.
    Fund({CTxOut{COIN, foreign_change}});

    MutexLockScope lock{m_wallet->cs_wallet};
    const auto listed{ListCoinsByAddress(*m_wallet)};
    AddressDestination paid_dest, foreign_change_dest;
    ASSERT_TRUE(ScriptToDestination(paid, paid_dest));
    ASSERT_TRUE(ScriptToDestination(foreign_change, foreign_change_dest));
    // The received coin is spent, so two outputs remain: the change, under the address first paid,
    // and the one paid from outside.
    ASSERT_EQ(listed.size(), 2u);
    ASSERT_EQ(listed.at(paid_dest).size(), 1u);
    EXPECT_EQ(listed.at(paid_dest)[0].txout.scriptPubKey, change);
    EXPECT_EQ(listed.at(foreign_change_dest).size(), 1u);
    // An outpoint whose transaction the wallet does not hold raises an error instead of giving
    // back some default output.
    EXPECT_THROW(FindNonChangeParentOutput(*m_wallet, COutPoint{Txid::FromUint256(uint256::ONE), 0}), NonFatalCheckError);
}

namespace {

// Builds an output without any wallet or chain behind it. Callers vary txid_byte to keep sets of
// outputs apart; the default of 68 bytes gives a fee of 68 at one unit per byte.
COutput MadeOutput(uint8_t txid_byte, uint32_t n, CAmount value, const CScript& script, int depth, const FeeRate& rate,
                   int32_t input_bytes = 68)
{
    uint256 hash;
    hash.data()[0] = txid_byte;
    // Puts the second byte of n into the hash: indexes 0 to 255 share one transaction id and are
    // told apart by n, while 256 starts another.
    hash.data()[1] = static_cast<uint8_t>(n >> 8);
    return COutput{COutPoint{Txid::FromUint256(hash), n}, CTxOut{value, script}, depth, input_bytes, true, true, 0,
                   false, rate};
}

// Adds up group sizes, so an output that sits in two groups is counted twice.
size_t CountOutputs(const std::vector<OutputGroup>& groups)
{
    size_t n{0};
    for (const OutputGroup& g : groups) n += g.m_coins.size();
    return n;
}

std::vector<size_t> GroupSizes(const std::vector<OutputGroup>& groups)
{
    std::vector<size_t> sizes;
    for (const OutputGroup& g : groups) sizes.push_back(g.m_coins.size());
    // Sorting through reverse iterators puts the largest first, so the expected sizes hold however
    // the groups were ordered.
    std::sort(sizes.rbegin(), sizes.rend());
    return sizes;
}

} // namespace

// Grouping by script: groups of at most 100, the partial last one only for
// rungs that take partial groups; outputs worth nothing only in mixed groups.
TEST_F(WalletSelectTest, OutputGroupsByScript)
{
    const FeeRate rate{1000, 1000};
    const CScript script_a{CScript() << OP_0 << std::vector<unsigned char>(20, 0x0a)};
    const CScript script_b{CScript() << OP_0 << std::vector<unsigned char>(20, 0x0b)};
    OutputsByType outputs;
    // Each is worth 10,000 less a fee of 68, or 9,932, and all 250 share a script, which splits
    // them into groups of 100, 100 and 50.
    for (uint32_t i = 0; i < 250; ++i) outputs.Append(OutputType::BECH32, MadeOutput(1, i, 10000, script_a, 6, rate));
    // Worth exactly its fee of 68.
    outputs.Append(OutputType::BECH32, MadeOutput(2, 0, 68, script_b, 6, rate));
    // Too young for every rung.
    outputs.Append(OutputType::BECH32M, MadeOutput(3, 0, 5000, FOREIGN, 0, rate));

    // The outputs of depth 6 pass a minimum of 1 and the one of depth 0 fails it. The filter named
    // unused asks for 50, more than any output here has.
    const EligibilityFilter whole{1, 1, 0, 0, false};
    const EligibilityFilter partial{1, 1, 0, 0, true};
    const EligibilityFilter unused{50, 50, 0, 0, false};
    // The partial rung twice, as small chain limits can make two rungs alike.
    const std::vector<LadderStep> ladder{{whole, true}, {partial, true}, {unused, true}, {partial, true}};
    FastRandomContext rng{true};
    SelectionParams params{rng};
    params.m_long_term_rate = rate;

    // Groups outputs by script. The second half of the test turns this off and gets one group for
    // each output.
    params.m_no_partial_spends = true;
    std::vector<OutputGroup> discarded;
    GroupsByFilter groups;
    {
        MutexLockScope lock{m_wallet->cs_wallet};
        groups = BuildOutputGroups(*m_wallet, outputs, params, ladder, discarded);
    }
    // A rung that no group qualifies for has no entry at all, so a lookup with at() would throw.
    EXPECT_FALSE(groups.contains(unused));
    const GroupLists& whole_lists{groups.at(whole).by_type.at(OutputType::BECH32)};
    // The remainder of 50 is left out as a partial group, and the output on script_b is missing
    // because its effective value is 10 short of nothing: 68 less 68 is zero, not positive.
    EXPECT_EQ(GroupSizes(whole_lists.positive_groups), (std::vector<size_t>{100, 100}));
    // The single output on script_b is taken even here: it is the only group of its script, not
    // the remainder after full ones.
    EXPECT_EQ(GroupSizes(whole_lists.mixed_groups), (std::vector<size_t>{100, 100, 1}));
    const GroupLists& partial_lists{groups.at(partial).by_type.at(OutputType::BECH32)};
    EXPECT_EQ(GroupSizes(partial_lists.positive_groups), (std::vector<size_t>{100, 100, 50}));
    EXPECT_EQ(GroupSizes(partial_lists.mixed_groups), (std::vector<size_t>{100, 100, 50, 1}));
    // The lists over all types hold the same four groups, as the Bech32m output is too young to
    // add a fifth.
    EXPECT_EQ(groups.at(partial).all_types.mixed_groups.size(), 4u);
    // Grouped, a rejected group of positive outputs comes from both maps.
    EXPECT_EQ(discarded.size(), 2u);
    EXPECT_EQ(CountOutputs(discarded), 2u);
    // An output in two groups is one record.
    EXPECT_EQ(partial_lists.positive_groups[0].m_coins[0], partial_lists.mixed_groups[0].m_coins[0]);
    // The long-term rate is one unit per byte, so 68 bytes cost 68.
    EXPECT_EQ(partial_lists.positive_groups[0].m_coins[0]->long_term_fee, 68);

    params.m_no_partial_spends = false;
    // Emptied first, so that the count below covers the second call alone.
    discarded.clear();
    {
        MutexLockScope lock{m_wallet->cs_wallet};
        groups = BuildOutputGroups(*m_wallet, outputs, params, ladder, discarded);
    }
    // Alone in its group, no output is a remainder, so even the rung without partial groups gets
    // all 250. The mixed list has one more, the output worth nothing.
    EXPECT_EQ(groups.at(whole).by_type.at(OutputType::BECH32).positive_groups.size(), 250u);
    EXPECT_EQ(groups.at(whole).by_type.at(OutputType::BECH32).mixed_groups.size(), 251u);
    // Ungrouped, the young output is reported once instead of once for each map.
    EXPECT_EQ(discarded.size(), 1u);
}

// The ladder for the node's limits (five here) and the wallet's settings.
TEST_F(WalletSelectTest, LadderRungs)
{
    FastRandomContext rng{true};
    SelectionParams params{rng};
    // Cuts the ladder down to its ancestor and descendant limits, so that all rungs can be
    // compared in one line.
    const auto limits = [](const std::vector<LadderStep>& ladder) {
        std::vector<std::pair<uint64_t, uint64_t>> out;
        for (const LadderStep& step : ladder) out.emplace_back(step.filter.ancestor_limit, step.filter.descendant_limit);
        return out;
    };
    std::vector<LadderStep> ladder{SelectionLadder(*m_wallet, params)};
    ASSERT_EQ(ladder.size(), 6u);
    // The two leading zeros admit only outputs without unconfirmed ancestors. For a node limit of
    // 5 the last three rungs match whole-number division: 5 / 3 is 1, 5 / 2 is 2, and 5 - 1 is 4.
    EXPECT_EQ(limits(ladder), (std::vector<std::pair<uint64_t, uint64_t>>{{0, 0}, {0, 0}, {2, 2}, {1, 1}, {2, 2}, {4, 4}}));
    EXPECT_EQ(ladder[0].filter.min_depth_foreign, 6);
    EXPECT_FALSE(ladder[0].mix_output_types);
    EXPECT_TRUE(ladder[5].filter.allow_partial_groups);
    EXPECT_FALSE(ladder[4].filter.allow_partial_groups);

    // Two settings, two extra rungs: unsafe inputs add the seventh, which accepts foreign outputs
    // of depth 0, and switching off the refusal of long chains adds the eighth, which has no
    // ancestor limit.
    params.m_allow_unsafe_inputs = true;
    g_option_store.OverrideOption("-walletrejectlongchains", "0");
    ladder = SelectionLadder(*m_wallet, params);
    // The option store is global, so the override is removed before the first assertion that could
    // leave the test early. The key is stored without its dash.
    g_option_store.WithLayersLocked([](common::SettingsLayers& layers) { layers.forced.erase("walletrejectlongchains"); });
    ASSERT_EQ(ladder.size(), 8u);
    EXPECT_EQ(ladder[6].filter.min_depth_foreign, 0);
    EXPECT_EQ(ladder[7].filter.ancestor_limit, std::numeric_limits<uint64_t>::max());

    m_wallet->m_spend_unconfirmed_change = false;
    // Without unconfirmed change only the first two rungs remain, although unsafe inputs are still
    // allowed in params.
    EXPECT_EQ(SelectionLadder(*m_wallet, params).size(), 2u);
}

// With the default limits of 25 the middle rungs allow 4, 12 and 24.
TEST(WalletSelectLadder, DefaultLimits)
{
    // This test has no fixture, so it sets up the key context itself. The node is declared before
    // the wallet because the wallet points to its chain and must be destroyed first.
    test::EnsureKeyContext();
    test::TestNode node{"wallet_select_ladder"};
    ScratchDirectory dir{"wallet_select_ladder_files"};
    CWallet wallet{&node.Chain(), "w", std::make_unique<SQLiteDatabase>(dir.path(), dir.path() / "wallet.dat", DatabaseOptions{})};
    FastRandomContext rng{true};
    SelectionParams params{rng};
    const std::vector<LadderStep> ladder{SelectionLadder(wallet, params)};
    ASSERT_EQ(ladder.size(), 6u);
    // 25 / 3 would be 8, yet this rung stays at 4; the next two are 25 / 2 = 12 and 25 - 1 = 24.
    EXPECT_EQ(ladder[3].filter.ancestor_limit, 4u);
    EXPECT_EQ(ladder[4].filter.ancestor_limit, 12u);
    EXPECT_EQ(ladder[5].filter.descendant_limit, 24u);
}

// 7 confirmed plus 3 at the end of a chain too long for any rung pays 5,
// grouped or not; 8 gets the long-chain message.
TEST_F(WalletSelectTest, DiscardedOutputsCountOnce)
{
    for (int i = 0; i < 7; ++i) FundOne(*m_wallet, COIN);
    COutPoint tip{FundOne(*m_wallet, 3 * COIN + 50000)};
    for (int i = 0; i < 5; ++i) {
        // Each link pays a fee of 10,000: the outputs run from 3 coins plus 40,000 down to exactly
        // 3 coins at the fifth link. That fills the pool's limit of five, and the last output is
        // beyond the widest rung, which allows 4.
        const CTransactionRef link{SignedSpend(*m_wallet, {tip}, {CTxOut{3 * COIN + 40000 - 10000 * i, NewScript(*m_wallet)}})};
        ASSERT_TRUE(Submit(link));
        tip = COutPoint{link->GetHash(), 0};
    }
    // Grouping matters because a rejected group can be reported from both the positive and the
    // mixed map. Subtracting the 3 coins twice from 10 would leave 4, and the payment of 5 would
    // be refused although 7 confirmed coins can pay it.
    for (bool grouped : {false, true}) {
        CCoinControl cc;
        cc.m_no_partial_spends = grouped;
        const auto paid{CreateSpendTransaction(*m_wallet, {CRecipient{CNoDestination{FOREIGN}, 5 * COIN, false}},
                                               std::nullopt, cc, /*sign=*/false)};
        ASSERT_TRUE(paid) << "grouped " << grouped << ": " << util::ResultErrorText(paid).source_text;
        for (const CTxIn& in : paid->transaction->vin) EXPECT_NE(in.prevout, tip);
        // 8 coins are covered by the total of 10 but not by the 7 left without the chain, so the
        // error has to name the chain and not a lack of funds.
        const auto too_much{CreateSpendTransaction(*m_wallet, {CRecipient{CNoDestination{FOREIGN}, 8 * COIN, false}},
                                                   std::nullopt, cc, /*sign=*/false)};
        ASSERT_FALSE(too_much);
        EXPECT_EQ(util::ResultErrorText(too_much).source_text,
                  "Unconfirmed UTXOs are available, but spending them creates a chain of transactions that will be "
                  "rejected by the mempool")
            << "grouped " << grouped;
    }
}

// Rung one takes a well-confirmed foreign output before a young one; a
// wallet that does not spend unconfirmed change never takes its change.
TEST_F(WalletSelectTest, RungsPreferDeepOutputs)
{
    const COutPoint deep{FundOne(*m_wallet, 2 * COIN)};
    // Brings the first coin to six confirmations, the depth the first rung asks of foreign
    // outputs. The coin funded next stays below it.
    Mine(5);
    FundOne(*m_wallet, 2 * COIN);
    // Selection has a random part, so the choice is repeated: either coin could pay, and picking
    // the young one even once is a failure.
    for (int i = 0; i < 10; ++i) {
        CCoinControl cc;
        cc.m_no_partial_spends = false;
        const auto built{CreateSpendTransaction(*m_wallet, {CRecipient{CNoDestination{FOREIGN}, COIN, false}},
                                                std::nullopt, cc, false)};
        ASSERT_TRUE(built);
        ASSERT_EQ(built->transaction->vin.size(), 1u);
        EXPECT_EQ(built->transaction->vin[0].prevout, deep);
    }

    // Turns the deep coin into one coin of unconfirmed change, leaving 2 confirmed coins and 1 of
    // change. A payment of 2.5 therefore cannot do without the change.
    const CTransactionRef change_tx{SignedSpend(*m_wallet, {deep}, {CTxOut{COIN, NewScript(*m_wallet, OutputType::BECH32, true)}})};
    ASSERT_TRUE(Submit(change_tx));
    m_wallet->m_spend_unconfirmed_change = false;
    const auto refused{CreateSpendTransaction(*m_wallet, {CRecipient{CNoDestination{FOREIGN}, 2 * COIN + COIN / 2, false}},
                                              std::nullopt, CCoinControl{}, false)};
    EXPECT_FALSE(refused);
    m_wallet->m_spend_unconfirmed_change = true;
    EXPECT_TRUE(CreateSpendTransaction(*m_wallet, {CRecipient{CNoDestination{FOREIGN}, 2 * COIN + COIN / 2, false}},
                                       std::nullopt, CCoinControl{}, false));
}

namespace {

// Makes one group for each value, numbered by position so that the outpoints differ. Each group is
// built from params, so a test that changes the settings has to build its groups again.
std::vector<OutputGroup> Groups(const SelectionParams& params, const std::vector<CAmount>& values, const FeeRate& rate)
{
    std::vector<OutputGroup> groups;
    for (size_t i = 0; i < values.size(); ++i) {
        OutputGroup group{params};
        group.AddCoin(std::make_shared<COutput>(MadeOutput(9, static_cast<uint32_t>(i), values[i], FOREIGN, 6, rate)), 0, 0);
        groups.push_back(group);
    }
    return groups;
}

} // namespace

// Branch and bound wins an exact match unless the recipients pay the fee;
// the minimum-weight solver runs only above three times the long-term rate.
TEST_F(WalletSelectTest, SolversRunByRule)
{
    FastRandomContext rng{true};
    SelectionParams params{rng};
    params.m_target_fee_rate = FeeRate{3000, 1000};
    // Exactly a third of the target rate, which puts the base case right on the threshold of the
    // minimum-weight solver.
    params.m_long_term_rate = FeeRate{1000, 1000};
    params.m_change_bytes = 31;
    params.m_change_output_fee = 93;
    params.m_change_cost = 200;
    params.m_change_target_min = 50000;
    params.m_smallest_change = 100;
    params.m_base_size = 50;
    params.m_weight_limit = 400000;

    // 68 bytes at 3 units each make 204. A coin of COIN + 204 is thus worth exactly COIN after its
    // own fee and meets the target without change.
    const CAmount fee{params.m_target_fee_rate.FeeForSize(68)};
    GroupLists exact;
    exact.positive_groups = Groups(params, {COIN + fee, 3 * COIN, 5 * COIN}, params.m_target_fee_rate);
    exact.mixed_groups = exact.positive_groups;
    auto result{RunSelectionAlgorithms(m_node.Chain(), COIN, exact, params)};
    ASSERT_TRUE(result);
    EXPECT_EQ(result->GetSolver(), SolverKind::BranchAndBound);

    SelectionParams subtract{params};
    // When recipients pay the fee, a coin counts at its full amount, so the same three coins are
    // used here without an exact match being claimed.
    subtract.m_subtract_fee_outputs = true;
    GroupLists exact_plain;
    exact_plain.positive_groups = Groups(subtract, {COIN + fee, 3 * COIN, 5 * COIN}, params.m_target_fee_rate);
    exact_plain.mixed_groups = exact_plain.positive_groups;
    result = RunSelectionAlgorithms(m_node.Chain(), COIN, exact_plain, subtract);
    ASSERT_TRUE(result);
    EXPECT_NE(result->GetSolver(), SolverKind::BranchAndBound);

    // One large group against many small ones: spending few inputs pays at a high rate.
    std::vector<CAmount> values(20, COIN / 5);
    values.push_back(10 * COIN);
    // Three times the long-term rate of 1,000 is 3,000, which must not yet start the solver; 3,001
    // is the first rate that does.
    for (const auto& [target_rate, grinds] : std::vector<std::pair<CAmount, bool>>{{3000, false}, {3001, true}}) {
        SelectionParams p{params};
        p.m_target_fee_rate = FeeRate{target_rate, 1000};
        // Other solvers choose at random, so a single run could hit the expected result by luck.
        for (int run = 0; run < 5; ++run) {
            GroupLists lists;
            lists.positive_groups = Groups(p, values, p.m_target_fee_rate);
            lists.mixed_groups = lists.positive_groups;
            const auto chosen{RunSelectionAlgorithms(m_node.Chain(), COIN, lists, p)};
            ASSERT_TRUE(chosen);
            EXPECT_EQ(chosen->GetSolver() == SolverKind::MinimumWeight, grinds) << "rate " << target_rate;
        }
    }

    SelectionParams tiny{params};
    // A base size of 50 bytes weighs 200 units at four units a byte, so this limit leaves nothing
    // for inputs.
    tiny.m_weight_limit = 200;
    EXPECT_EQ(util::ResultErrorText(RunSelectionAlgorithms(m_node.Chain(), COIN, exact, tiny)).source_text,
              "Maximum transaction weight is less than transaction weight without inputs");
}

// Pre-selected inputs that cover the target are the whole, manual, selection.
TEST_F(WalletSelectTest, PresetInputsCoverTarget)
{
    const COutPoint preset_out{FundOne(*m_wallet, 2 * COIN)};
    FundOne(*m_wallet, 5 * COIN);
    CCoinControl cc;
    cc.AddPresetInput(preset_out);
    FastRandomContext rng{true};
    SelectionParams params{rng};
    params.m_target_fee_rate = FeeRate{1000, 1000};
    MutexLockScope lock{m_wallet->cs_wallet};
    const auto preset{CollectPresetInputs(*m_wallet, cc, params)};
    ASSERT_TRUE(preset);
    ASSERT_EQ(preset->Size(), 1u);
    // Preset inputs are filed under the unknown type and show depth 0 even though this coin is
    // confirmed.
    EXPECT_EQ(preset->coins.at(OutputType::UNKNOWN)[0].depth, 0);
    // The same coin control is passed here, so the preset coin is not among the available ones and
    // cannot be selected twice.
    OutputsByType available{CollectAvailableOutputs(*m_wallet, &cc, params.m_target_fee_rate)};
    const auto result{SelectInputs(*m_wallet, available, *preset, COIN, cc, params)};
    ASSERT_TRUE(result);
    EXPECT_EQ(result->GetSolver(), SolverKind::Manual);
    ASSERT_EQ(result->GetInputSet().size(), 1u);
    EXPECT_EQ((*result->GetInputSet().begin())->outpoint, preset_out);

    cc.m_allow_automatic_inputs = false;
    // The preset holds 2 coins and the target is 3. The 5-coin output would cover it, but with
    // automatic inputs off it must not be touched.
    EXPECT_FALSE(SelectInputs(*m_wallet, available, *preset, 3 * COIN, cc, params));
    CCoinControl unknown;
    unknown.AddPresetInput(COutPoint{Txid::FromUint256(uint256::ONE), 7});
    // Searching backwards from position 0 tests for a prefix, which leaves the rest of the message
    // open.
    EXPECT_EQ(util::ResultErrorText(CollectPresetInputs(*m_wallet, unknown, params)).source_text.rfind("Not found pre-selected input ", 0), 0u);
}

// A preset whose transaction cannot confirm (conflicted by a block,
// abandoned) is refused, whichever other presets come with it: no coin
// control, the graphical program's included, can name it into a spend.
TEST_F(WalletSelectTest, PresetOfATransactionThatCannotConfirmIsRefused)
{
    const COutPoint live{FundOne(*m_wallet, 3 * COIN)};
    FastRandomContext rng{true};
    SelectionParams params{rng};
    params.m_target_fee_rate = FeeRate{1000, 1000};
    // The two ways a transaction can be out of reach: conflicted by a block at the current height,
    // and abandoned by the user.
    const TxState states[]{TxStateBlockConflicted{uint256::ONE, m_node.chain->Tip()->nHeight},
                           TxStateInactive{.abandoned = true}};
    for (const TxState& state : states) {
        const COutPoint funding{FundOne(*m_wallet, 2 * COIN)};
        // Signed but not submitted, so the wallet learns of it only through AddToWallet, with the
        // state under test.
        const CTransactionRef dead_tx{SignedSpend(*m_wallet, {funding}, {CTxOut{COIN, NewScript(*m_wallet)}})};
        MutexLockScope lock{m_wallet->cs_wallet};
        ASSERT_NE(m_wallet->AddToWallet(dead_tx, state), nullptr);
        const COutPoint dead{dead_tx->GetHash(), 0};
        CCoinControl cc;
        // The good coin goes in first and could be spent by itself, so the refusal can only come
        // from the dead one.
        cc.AddPresetInput(live);
        cc.AddPresetInput(dead);
        EXPECT_EQ(util::ResultErrorText(CollectPresetInputs(*m_wallet, cc, params)).source_text,
                  UnconfirmableInputError(dead));
    }
}

// A version-3 spend of unconfirmed outputs is held to 4,000 weight units:
// twenty inputs from a version-3 parent are too heavy, though version 2
// could spend as many of a version-2 parent.
TEST_F(WalletSelectTest, VersionThreeWeightCap)
{
    const auto parent_of = [&](int32_t version) {
        const COutPoint coin{FundOne(*m_wallet, 3 * COIN)};
        std::vector<CTxOut> outs;
        for (int i = 0; i < 20; ++i) outs.emplace_back(COIN / 10, NewScript(*m_wallet));
        const CTransactionRef parent{SignedSpend(*m_wallet, {coin}, outs, version)};
        // An expectation rather than an assertion, because the assertion macros return without a
        // value and this lambda returns one.
        EXPECT_TRUE(Submit(parent));
        return parent;
    };
    parent_of(3);
    CCoinControl v3;
    v3.m_tx_version = 3;
    // Nineteen outputs of 0.1 make exactly 1.9 coins and leave nothing for the fee, so all twenty
    // are needed. At 68 virtual bytes, or 272 weight units, each, they come to 5,440, over the
    // cap.
    const auto heavy{CreateSpendTransaction(*m_wallet, {CRecipient{CNoDestination{FOREIGN}, 19 * COIN / 10, false}},
                                            std::nullopt, v3, false)};
    ASSERT_FALSE(heavy);
    EXPECT_EQ(util::ResultErrorText(heavy).source_text,
              "The inputs size exceeds the maximum weight. Please try sending a smaller amount or manually consolidating "
              "your wallet's UTXOs");
    // Half a coin needs about six inputs, which fit well within 4,000, so the refusal above is due
    // to weight and not to the version.
    EXPECT_TRUE(CreateSpendTransaction(*m_wallet, {CRecipient{CNoDestination{FOREIGN}, COIN / 2, false}}, std::nullopt, v3,
                                       false));
    // A version-2 spend may not use the unconfirmed version-3 outputs, so it gets a parent of its
    // own with the same twenty outputs.
    parent_of(2);
    EXPECT_TRUE(CreateSpendTransaction(*m_wallet, {CRecipient{CNoDestination{FOREIGN}, 19 * COIN / 10, false}},
                                       std::nullopt, CCoinControl{}, false));
}

// A type whose solvers fail with a message ends the search, though a later
// type could pay.
TEST_F(WalletSelectTest, TypeFailureWithMessageEndsSearch)
{
    FastRandomContext rng{true};
    SelectionParams params{rng};
    params.m_target_fee_rate = FeeRate{1000, 1000};
    // The base of 10 bytes takes 40 units and leaves 2,960. An input of 1,000 bytes weighs 4,000
    // and cannot fit, while one of 68 bytes weighs 272.
    params.m_weight_limit = 3000;
    params.m_base_size = 10;
    TypedGroups typed;
    for (uint32_t i = 0; i < 3; ++i) {
        OutputGroup heavy{params};
        heavy.AddCoin(std::make_shared<COutput>(MadeOutput(5, i, COIN, FOREIGN, 6, params.m_target_fee_rate, 1000)), 0, 0);
        // Legacy sorts before Bech32, so the type that is bound to fail is tried first.
        typed.Add(heavy, OutputType::LEGACY, true, true);
        OutputGroup light{params};
        light.AddCoin(std::make_shared<COutput>(MadeOutput(6, i, COIN, FOREIGN, 6, params.m_target_fee_rate)), 0, 0);
        typed.Add(light, OutputType::BECH32, true, true);
    }
    const auto result{SelectPerOutputType(m_node.Chain(), COIN / 2, typed, params, true)};
    ASSERT_FALSE(result);
    EXPECT_EQ(util::ResultErrorText(result).source_text,
              "The inputs size exceeds the maximum weight. Please try sending a smaller amount or manually consolidating "
              "your wallet's UTXOs");
    // With the failing type gone the same light groups pay, which shows that they were sufficient
    // all along.
    typed.by_type.erase(OutputType::LEGACY);
    EXPECT_TRUE(SelectPerOutputType(m_node.Chain(), COIN / 2, typed, params, true));
}

// More unconfirmed parents than the node evaluates at once: the scan prices
// them without bump fees instead of raising, and confirmed money still pays.
// Whatever payment needs the parents is refused: one needing all of them
// cannot be evaluated, and one needing a few would otherwise leave their bump
// fee unpaid. At a rate the parents already pay, a few of them may be spent.
TEST_F(WalletSelectTest, TooManyUnconfirmedParents)
{
    const std::string bump_failure{"Failed to calculate bump fees, because unconfirmed UTXOs depend on an enormous "
                                   "cluster of unconfirmed transactions."};
    std::vector<CTxOut> outs;
    // Each output is spent by its own transaction below, giving 501 unrelated unconfirmed parents
    // rather than one long chain, so the pool's limit of five is not in the way.
    for (int i = 0; i < 501; ++i) outs.emplace_back(COIN / 100, NewScript(*m_wallet));
    const std::vector<COutPoint> funded{Fund(outs)};
    const COutPoint confirmed_coin{FundOne(*m_wallet, COIN)};
    // About 9 units per virtual byte each.
    for (const COutPoint& coin : funded) {
        ASSERT_TRUE(Submit(SignedSpend(*m_wallet, {coin}, {CTxOut{COIN / 100 - 1000, NewScript(*m_wallet)}})));
    }
    // 50 units per virtual byte, well above what the parents pay, so spending any of them would
    // call for a bump fee.
    const FeeRate high{50000, 1000};
    {
        MutexLockScope lock{m_wallet->cs_wallet};
        const OutputsByType priced{CollectAvailableOutputs(*m_wallet, nullptr, high)};
        // All 501 pool outputs and the confirmed coin are still listed, even though the bump fees
        // could not be worked out.
        EXPECT_EQ(priced.Size(), 502u);
    }
    CCoinControl cc;
    cc.m_no_partial_spends = false;
    cc.m_chosen_fee_rate = high;
    // Holds cc by reference, so the lower rate set further down applies to later calls.
    const auto pay = [&](CAmount amount, bool subtract_fee) {
        return CreateSpendTransaction(*m_wallet, {CRecipient{CNoDestination{FOREIGN}, amount, subtract_fee}},
                                      std::nullopt, cc, false);
    };
    const auto confirmed{pay(COIN / 2, false)};
    EXPECT_TRUE(confirmed) << util::ResultErrorText(confirmed).source_text;

    // Everything, fee from the amount: every selection holds all 501 parents.
    const auto all{pay(COIN + 501 * (COIN / 100 - 1000), true)};
    ASSERT_FALSE(all);
    EXPECT_EQ(util::ResultErrorText(all).source_text, bump_failure);

    // A few parents are within reach, but the scan knew none of their bumps.
    const auto few{pay(COIN + COIN / 50, false)};
    // The text after the assertion is evaluated only when it fails, that is when a payment exists,
    // so reading the fee there is valid.
    ASSERT_FALSE(few) << "fee " << few->fee_paid;
    EXPECT_EQ(util::ResultErrorText(few).source_text, bump_failure);

    // Without the confirmed coin, so that a few parents must pay.
    {
        MutexLockScope lock{m_wallet->cs_wallet};
        m_wallet->LockOutpoint(confirmed_coin, false);
    }
    // 2 units per virtual byte is below the 9 or so that the parents pay, so they need no bump fee
    // and the missing figures do no harm.
    cc.m_chosen_fee_rate = FeeRate{2000, 1000};
    const auto cheap{pay(COIN / 50, false)};
    EXPECT_TRUE(cheap) << util::ResultErrorText(cheap).source_text;
}
