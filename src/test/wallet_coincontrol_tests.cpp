/*
 * Checks the object that carries a caller's choices for coin selection: its defaults, the option
 * it reads when constructed, and its list of preset inputs. Inputs are keyed by outpoint and
 * numbered from a counter that each add moves forward, while listing follows outpoint order
 * instead. The option comes from a global store, so a test that sets it has to remove it again
 * before others rely on the defaults.
 */
#include <wallet/coincontrol.h>

#include <common/args.h>
#include <common/settings.h>

#include <gtest/gtest.h>

#include <vector>

using namespace wallet;

namespace {

// Builds distinct outpoints from small ids. Only the hash's first byte is set, so outpoints sort
// by id and then by n.
COutPoint Outpoint(unsigned char id, uint32_t n = 0)
{
    uint256 hash;
    hash.data()[0] = id;
    return COutPoint{Txid::FromUint256(hash), n};
}

// Forces the option to value, or removes it when value is null. The store is global and outlives
// the test.
void SetAvoidPartialSpends(const char* value)
{
    g_option_store.WithLayersLocked([&](common::SettingsLayers& layers) {
        if (value) {
            layers.forced["avoidpartialspends"] = common::SettingsValue{value};
        } else {
            layers.forced.erase("avoidpartialspends");
        }
    });
}

} // namespace

TEST(CoinControl, FreshObjectHasTheDefaults)
{
    const CCoinControl cc;
    EXPECT_TRUE(std::holds_alternative<CNoDestination>(cc.m_change_destination));
    EXPECT_FALSE(cc.m_change_output_type);
    EXPECT_FALSE(cc.m_allow_unsafe_inputs);
    EXPECT_TRUE(cc.m_allow_automatic_inputs);
    EXPECT_FALSE(cc.m_fee_rate_exact);
    EXPECT_FALSE(cc.m_chosen_fee_rate);
    EXPECT_FALSE(cc.m_target_blocks);
    EXPECT_FALSE(cc.m_replaceable);
    // Holds only while the option is unset, which is why the next test removes it after use.
    EXPECT_FALSE(cc.m_no_partial_spends);
    EXPECT_FALSE(cc.m_skip_used_addresses);
    EXPECT_EQ(cc.m_fee_estimate_mode, EstimateMode::UNSET);
    EXPECT_EQ(cc.m_min_confirmations, 0);
    EXPECT_EQ(cc.m_max_confirmations, 9999999);
    EXPECT_EQ(cc.m_tx_version, 2u);
    EXPECT_FALSE(cc.m_fixed_lock_time);
    EXPECT_FALSE(cc.m_weight_limit);
    EXPECT_FALSE(cc.HasPresetInputs());
    EXPECT_EQ(cc.m_next_position, 0u);
}

// The option is read when the object is made, not when it is used.
TEST(CoinControl, AvoidPartialSpendsIsReadAtConstruction)
{
    SetAvoidPartialSpends("1");
    CCoinControl on;
    SetAvoidPartialSpends("0");
    const CCoinControl off;
    // Removed before the checks, so they also show that both objects keep the value read at
    // construction.
    SetAvoidPartialSpends(nullptr);
    EXPECT_TRUE(on.m_no_partial_spends);
    EXPECT_FALSE(off.m_no_partial_spends);
    // A copy carries the value, the inputs and the counter.
    on.AddPresetInput(Outpoint(1));
    const CCoinControl copy{on};
    EXPECT_TRUE(copy.m_no_partial_spends);
    EXPECT_TRUE(copy.IsPreset(Outpoint(1)));
    EXPECT_EQ(copy.m_next_position, 1u);
}

TEST(CoinControl, PositionsFollowTheOrderOfAdding)
{
    const COutPoint a{Outpoint(1)}, b{Outpoint(2)}, c{Outpoint(3)};
    struct Case {
        // Adding {c, a, b, c, a} hands out 0 to 4 in turn. The later adds replace c's 0 with 3 and
        // a's 1 with 4, b keeps 2, and the counter ends at 5 with three inputs listed.
        std::vector<COutPoint> adds;
        std::vector<std::pair<COutPoint, uint32_t>> positions;
        uint32_t next;
    } cases[]{
        {{a, b}, {{a, 0}, {b, 1}}, 2},
        // Re-adding moves an input behind the others.
        {{a, b, a}, {{a, 2}, {b, 1}}, 3},
        {{c, a, b, c, a}, {{a, 4}, {b, 2}, {c, 3}}, 5},
    };
    for (const Case& t : cases) {
        CCoinControl cc;
        for (const COutPoint& o : t.adds) cc.AddPresetInput(o);
        for (const auto& [o, pos] : t.positions) EXPECT_EQ(cc.FindPresetPosition(o), pos);
        EXPECT_EQ(cc.m_next_position, t.next);
        EXPECT_EQ(cc.ListPresetOutpoints().size(), t.positions.size());
    }

    // Re-adding keeps what was known of the input.
    CCoinControl cc;
    cc.AddPresetInput(a).SetInputSequence(7);
    cc.AddPresetInput(a);
    EXPECT_EQ(cc.FindInputSequence(a), 7u);

    // Clearing does not restart the counter.
    cc.ClearPresetInputs();
    EXPECT_FALSE(cc.HasPresetInputs());
    // The two adds of a took 0 and 1, so b gets 2 even though the list was emptied in between.
    EXPECT_EQ(cc.AddPresetInput(b).Position(), 2u);
}

TEST(CoinControl, ListIsInOutpointOrder)
{
    CCoinControl cc;
    const COutPoint high{Outpoint(9, 0)}, low_n1{Outpoint(1, 1)}, low_n0{Outpoint(1, 0)};
    for (const COutPoint& o : {high, low_n1, low_n0}) cc.AddPresetInput(o);
    EXPECT_EQ(cc.ListPresetOutpoints(), (std::vector<COutPoint>{low_n0, low_n1, high}));
    cc.RemovePresetInput(low_n1);
    // This outpoint was not added; removing it must change nothing.
    cc.RemovePresetInput(Outpoint(7));
    EXPECT_EQ(cc.ListPresetOutpoints(), (std::vector<COutPoint>{low_n0, high}));
}

TEST(CoinControl, QueriesOfPresetData)
{
    CCoinControl cc;
    const COutPoint external{Outpoint(1)}, own{Outpoint(2)}, hinted{Outpoint(3)}, absent{Outpoint(4)};
    const CTxOut prev{5000, CScript() << OP_TRUE};
    // External here means that the caller supplied the previous output. An input added by outpoint
    // alone, like own, does not count.
    PresetInput& ext{cc.AddPresetInput(external)};
    ext.SetPrevOutput(prev);
    ext.SetUnlockingScript(CScript() << OP_1);
    // The second script replaces the first, as the check for OP_2 below shows.
    ext.SetUnlockingScript(CScript() << OP_2);
    CScriptWitness witness;
    witness.stack = {{1, 2}};
    ext.SetUnlockingWitness(witness);
    cc.AddPresetInput(own);
    cc.SetInputWeightHint(hinted, 272);
    // The hint is added to the existing input and must not move it: external has position 0 and
    // own keeps 1.
    cc.SetInputWeightHint(own, 300);

    EXPECT_TRUE(cc.IsPresetExternal(external));
    EXPECT_FALSE(cc.IsPresetExternal(own));
    EXPECT_FALSE(cc.IsPresetExternal(absent));
    EXPECT_EQ(cc.FindExternalOutput(external), prev);
    EXPECT_FALSE(cc.FindExternalOutput(own));

    const auto [script, wit]{cc.FindInputScripts(external)};
    EXPECT_EQ(script, CScript() << OP_2);
    ASSERT_TRUE(wit);
    EXPECT_EQ(wit->stack, witness.stack);
    // An input without scripts and an outpoint that was not selected give the same empty pair, so
    // this query cannot tell them apart.
    for (const COutPoint& o : {own, absent}) {
        const auto [s, w]{cc.FindInputScripts(o)};
        EXPECT_FALSE(s);
        EXPECT_FALSE(w);
    }

    // A weight hint alone selects the input, without a position.
    EXPECT_TRUE(cc.IsPreset(hinted));
    EXPECT_FALSE(cc.FindPresetPosition(hinted));
    EXPECT_EQ(cc.FindInputWeight(hinted), 272);
    EXPECT_EQ(cc.FindInputWeight(own), 300);
    EXPECT_EQ(cc.FindPresetPosition(own), 1u);
    EXPECT_FALSE(cc.FindInputWeight(external));
    EXPECT_FALSE(cc.FindInputWeight(absent));
    EXPECT_FALSE(cc.FindInputSequence(absent));
    EXPECT_FALSE(cc.IsPreset(absent));
}
