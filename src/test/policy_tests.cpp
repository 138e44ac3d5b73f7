/*
 * Checks the relay policy functions against small hand-built transactions that sit on a limit or
 * just past it. Script builders supply the output and input scripts, BaseTx gives a transaction
 * that passes as it stands, and a case changes some part of it and states the expected verdict.
 * Checks that look at spent outputs get them from SpentCoins, which fills an in-memory coin view
 * and returns a transaction with matching inputs. Hashes, keys and signatures are filler bytes, so
 * the cases exercise form, size and counts, not whether a spend would be valid.
 */
#include <coins.h>
#include <core_io.h>
#include <policy/policy.h>
#include <primitives/transaction.h>
#include <script/script.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;

// Takes the bytes as the script itself; streaming a byte vector with << would put a push opcode in
// front of them.
CScript Script(const Bytes& bytes) { return CScript{std::span<const uint8_t>{bytes}}; }

CScript P2PKH() { return CScript{} << OP_DUP << OP_HASH160 << Bytes(20, 1) << OP_EQUALVERIFY << OP_CHECKSIG; }
CScript P2SH() { return CScript{} << OP_HASH160 << Bytes(20, 2) << OP_EQUAL; }
CScript P2WPKH() { return CScript{} << OP_0 << Bytes(20, 3); }
CScript P2WSH() { return CScript{} << OP_0 << Bytes(32, 4); }
CScript P2TR() { return CScript{} << OP_1 << Bytes(32, 5); }
// 0x51 is OP_1 and 0x02 pushes the two bytes after it, so this is a version 1 witness program like
// P2TR, but two bytes long instead of 32.
CScript P2A() { return Script({0x51, 0x02, 0x4e, 0x73}); }

// m and n are not checked against each other, so callers can also build scripts that policy must
// refuse, such as 2-of-1. Values from 1 to 16 are encoded as a single number opcode.
CScript BareMultisig(int m, int n)
{
    CScript script{};
    script << int64_t{m};
    for (int i = 0; i < n; ++i) {
        // A 33-byte string with prefix 0x02 has the form of a compressed public key. The fill i +
        // 1 keeps the keys distinct: key 0 is 0x02 followed by 32 bytes of 0x01.
        Bytes key(33, static_cast<uint8_t>(i + 1));
        key[0] = 0x02;
        script << key;
    }
    return script << int64_t{n} << OP_CHECKMULTISIG;
}

//! A null-data output script of exactly size bytes (size in 3..77).
CScript NullData(size_t size) { return CScript{} << OP_RETURN << Bytes(size - 2, 0xee); }

//! A push-only input script of exactly size bytes (size above 258).
CScript PushOnlyScript(size_t size) { return CScript{} << Bytes(size - 3, 0x11); }

// Passes the standardness check unchanged, so a refusal in a test stems from what the test
// altered. The previous txid is nonzero, which keeps the input from looking like a coinbase, and
// 10000 is well above the 294 at which a P2WPKH output stops being dust.
CMutableTransaction BaseTx()
{
    CMutableTransaction tx;
    tx.version = 2;
    tx.vin.emplace_back();
    tx.vin[0].prevout = COutPoint{Txid::FromUint256(uint256::ONE), 0};
    tx.vout.emplace_back(10000, P2WPKH());
    return tx;
}

// A fee per 1000 virtual bytes; the thresholds expected in the dust test work out to 3 per byte.
const FeeRate DUST_RATE{DEFAULT_DUST_RELAY_FEE, 1000};

// Returns the refusal reason, or an empty string when the transaction is standard. A datacarrier
// of nullopt turns data outputs off, which is different from a budget of some number of bytes.
std::string Reason(const CMutableTransaction& mtx, std::optional<uint32_t> datacarrier = 100000, bool bare_multisig = true)
{
    // The marker shows whether the check wrote a reason: it must still be there after success and
    // must be gone after a refusal.
    std::string reason{"(none)"};
    const bool ok{CheckTransactionStandard(CTransaction{mtx}, datacarrier, bare_multisig, DUST_RATE, reason)};
    EXPECT_EQ(ok, reason == "(none)");
    return ok ? "" : reason;
}

//! mtx with the witness of input 0 padded so that the weight is exactly weight.
CMutableTransaction WithWeight(CMutableTransaction mtx, int32_t weight)
{
    // A witness byte weighs one unit, so changing the item's length by the missing difference hits
    // the target in one step. Starting at 300000 matters, because lengths above 65535 share a
    // five-byte size prefix that then stays the same. For BaseTx the first weight is 4 * 82 + 8 +
    // 300000 = 300336, so a target of 400000 resizes the item to 399664.
    mtx.vin[0].scriptWitness.stack = {Bytes(300000, 0)};
    const int32_t now{TransactionWeight(CTransaction{mtx})};
    mtx.vin[0].scriptWitness.stack[0].resize(300000 + weight - now);
    return mtx;
}

} // namespace

// When a transaction breaks two rules, the reason must name the one checked first: version comes
// before weight, and the input script's size before its push-only form. Changing the order of the
// checks changes these results.
TEST(PolicyStandardTx, NamesTheFirstBrokenRule)
{
    struct Case {
        const char* name;
        CMutableTransaction tx;
        std::optional<uint32_t> datacarrier;
        bool bare_multisig;
        std::string reason;
    };
    std::vector<Case> cases;
    // Applies the change to a fresh BaseTx, so that cases cannot influence each other. An empty
    // reason means the transaction must pass.
    const auto add{[&](const char* name, auto change, std::string reason, std::optional<uint32_t> dc = 100000,
                       bool multisig = true) {
        CMutableTransaction tx{BaseTx()};
        change(tx);
        cases.push_back({name, tx, dc, multisig, std::move(reason)});
    }};
    add("version 1", [](auto& tx) { tx.version = 1; }, "");
    add("version 3", [](auto& tx) { tx.version = 3; }, "");
    add("version 0", [](auto& tx) { tx.version = 0; }, "version");
    // The version is compared as an unsigned number, so what would be -1 is far above the highest
    // accepted version, 3.
    add("version -1", [](auto& tx) { tx.version = 0xffffffff; }, "version");
    add("version 4 and too heavy", [](auto& tx) { tx = WithWeight(tx, 500000); tx.version = 4; }, "version");
    add("weight at limit", [](auto& tx) { tx = WithWeight(tx, 400000); }, "");
    add("weight over limit", [](auto& tx) { tx = WithWeight(tx, 400001); }, "tx-size");
    add("scriptsig at limit", [](auto& tx) { tx.vin[0].scriptSig = PushOnlyScript(1650); }, "");
    // The added OP_NOP makes the script 1651 bytes long and also not push-only; the size is what
    // gets reported.
    add("scriptsig over limit, not push-only",
        [](auto& tx) { tx.vin[0].scriptSig = PushOnlyScript(1650) << OP_NOP; }, "scriptsig-size");
    add("scriptsig with an operation",
        [](auto& tx) { tx.vin[0].scriptSig = CScript{} << Bytes(8, 1) << OP_DUP; }, "scriptsig-not-pushonly");
    add("multisig 1-of-3", [](auto& tx) { tx.vout.emplace_back(10000, BareMultisig(1, 3)); }, "");
    add("multisig 3-of-3", [](auto& tx) { tx.vout.emplace_back(10000, BareMultisig(3, 3)); }, "");
    add("multisig 1-of-4", [](auto& tx) { tx.vout.emplace_back(10000, BareMultisig(1, 4)); }, "scriptpubkey");
    // Two signatures from one key can never be given, so m above n is not a recognised multisig
    // form even though n is within the limit of 3.
    add("multisig 2-of-1", [](auto& tx) { tx.vout.emplace_back(10000, BareMultisig(2, 1)); }, "scriptpubkey");
    add("bare multisig refused", [](auto& tx) { tx.vout.emplace_back(10000, BareMultisig(1, 1)); }, "bare-multisig",
        100000, false);
    add("unknown output script", [](auto& tx) { tx.vout.emplace_back(10000, CScript{} << OP_NOP); }, "scriptpubkey");
    // The budget covers the data output scripts of the whole transaction and may be used up fully:
    // 50 + 50 = 100 passes, and in the next case a lone OP_RETURN brings the sum to 101.
    add("two data outputs within the budget", [](auto& tx) {
        tx.vout.emplace_back(0, NullData(50));
        tx.vout.emplace_back(0, NullData(50));
    }, "", 100);
    add("third data output over the budget", [](auto& tx) {
        tx.vout.emplace_back(0, NullData(50));
        tx.vout.emplace_back(0, NullData(50));
        tx.vout.emplace_back(0, Script({OP_RETURN}));
    }, "datacarrier", 100);
    add("data carrying off", [](auto& tx) { tx.vout.emplace_back(0, Script({OP_RETURN})); }, "datacarrier",
        std::nullopt);
    // 293 is one below the P2WPKH threshold. A single dust output is tolerated; the next case adds
    // a second, one below the P2PKH threshold of 546.
    add("one dust output", [](auto& tx) { tx.vout.emplace_back(293, P2WPKH()); }, "");
    add("two dust outputs", [](auto& tx) {
        tx.vout.emplace_back(293, P2WPKH());
        tx.vout.emplace_back(545, P2PKH());
    }, "dust");
    // 240 is exactly the anchor's threshold, so it is not dust. A witness version without known
    // rules is accepted as an output, although spending one is refused further down.
    add("anchor and unknown witness outputs", [](auto& tx) {
        tx.vout.emplace_back(240, P2A());
        tx.vout.emplace_back(10000, CScript{} << OP_2 << Bytes(32, 9));
    }, "");

    for (const Case& c : cases) {
        EXPECT_EQ(Reason(c.tx, c.datacarrier, c.bare_multisig), c.reason) << c.name;
    }
}

// The threshold is the fee for the output plus the input that would later spend it. For P2PKH that
// is (34 + 148) * 3 = 546 and for P2WPKH (31 + 67) * 3 = 294.
TEST(PolicyDust, ThresholdsAtTheDefaultRate)
{
    EXPECT_EQ(OutputDustThreshold(CTxOut{0, P2PKH()}, DUST_RATE), 546);
    EXPECT_EQ(OutputDustThreshold(CTxOut{0, P2SH()}, DUST_RATE), 540);
    EXPECT_EQ(OutputDustThreshold(CTxOut{0, P2WPKH()}, DUST_RATE), 294);
    EXPECT_EQ(OutputDustThreshold(CTxOut{0, P2WSH()}, DUST_RATE), 330);
    EXPECT_EQ(OutputDustThreshold(CTxOut{0, P2TR()}, DUST_RATE), 330);
    EXPECT_EQ(OutputDustThreshold(CTxOut{0, P2A()}, DUST_RATE), 240);
    // A null-data output can never be spent, so its threshold is 0 and even an amount of 0 is not
    // dust.
    EXPECT_EQ(OutputDustThreshold(CTxOut{0, NullData(10)}, DUST_RATE), 0);
    EXPECT_FALSE(IsDustOutput(CTxOut{0, NullData(10)}, DUST_RATE));
    EXPECT_FALSE(IsDustOutput(CTxOut{294, P2WPKH()}, DUST_RATE));
    EXPECT_TRUE(IsDustOutput(CTxOut{293, P2WPKH()}, DUST_RATE));

    CMutableTransaction tx{BaseTx()};
    // With thresholds of 546 and 330, the outputs of 1 are dust and the 5000 between them is not;
    // the result holds output indexes in ascending order.
    tx.vout = {CTxOut{1, P2PKH()}, CTxOut{5000, P2PKH()}, CTxOut{1, P2TR()}};
    EXPECT_EQ(ListDustOutputs(CTransaction{tx}, DUST_RATE), (std::vector<uint32_t>{0, 2}));
}

TEST(PolicySizes, VirtualSizeRoundsUpAndCountsSigops)
{
    // Weight is rounded up to whole virtual bytes, (401 + 3) / 4 = 101. Signature operations count
    // only when they outweigh the transaction: 30 * 20 = 600 replaces 400 and gives 150, but
    // leaves 700 alone.
    EXPECT_EQ(VirtualSizeFromWeight(401, 0, 20), 101);
    EXPECT_EQ(VirtualSizeFromWeight(400, 30, 20), 150);
    EXPECT_EQ(SigOpAdjustedWeight(400, 30, 20), 600);
    EXPECT_EQ(SigOpAdjustedWeight(700, 30, 20), 700);
    const CTransaction tx{BaseTx()};
    EXPECT_EQ(TransactionVirtualSize(tx, 0, 20), (TransactionWeight(tx) + 3) / 4);
}

namespace {

//! Coins for the inputs of a transaction, one spent output script per input.
class SpentCoins
{
public:
    // Input i spends output i of one fixed txid, and that output carries spent[i]. Numbering
    // restarts at 0 on a further call, so the tests use a separate object for each transaction.
    CMutableTransaction Spend(const std::vector<CScript>& spent)
    {
        CMutableTransaction tx{BaseTx()};
        tx.vin.clear();
        for (uint32_t i = 0; i < spent.size(); ++i) {
            const COutPoint outpoint{Txid::FromUint256(uint256::ONE), i};
            m_cache.AddCoin(outpoint, Coin{CTxOut{100000, spent[i]}, 1, false}, true);
            tx.vin.emplace_back();
            tx.vin.back().prevout = outpoint;
        }
        return tx;
    }
    const CCoinsViewCache& view() const { return m_cache; }

private:
    // Must be declared before m_cache, which is built with a pointer to it and is destroyed first.
    CCoinsView m_base;
    CCoinsViewCache m_cache{&m_base};
};

// A script of n bare opcodes; with OP_CHECKSIG it therefore holds n signature operations.
CScript Repeat(opcodetype op, size_t n) { return Script(Bytes(n, static_cast<uint8_t>(op))); }

// Wraps the whole script in a single push, the way an input script hands over a P2SH redeem
// script.
CScript PushOf(const CScript& script) { return CScript{} << Bytes(script.begin(), script.end()); }

} // namespace

// The input scripts are empty, so the operations come from the spent outputs. Neither input is
// over the limit alone; the sum decides, with 2500 passing and 2501 failing.
TEST(PolicyInputs, LegacySigopsAreCountedOverAllInputs)
{
    SpentCoins coins;
    const CTransaction at_limit{coins.Spend({Repeat(OP_CHECKSIG, 1250), Repeat(OP_CHECKSIG, 1250)})};
    EXPECT_TRUE(CheckSigopsBIP54(at_limit, coins.view()));
    SpentCoins more;
    const CTransaction over{more.Spend({Repeat(OP_CHECKSIG, 1250), Repeat(OP_CHECKSIG, 1251)})};
    EXPECT_FALSE(CheckSigopsBIP54(over, more.view()));
}

TEST(PolicyInputs, RedeemScriptSigopsAndSpentKinds)
{
    struct Case {
        const char* name;
        CScript spent;
        CScript script_sig;
        bool standard;
    };
    // A P2SH spend needs an input script that runs and leaves a redeem script on the stack, hence
    // the empty and the failing one are refused. For P2PKH the empty input script does not matter,
    // since only the kind of the spent output is looked at.
    const std::vector<Case> cases{
        {"p2sh redeem with 15 sigops", P2SH(), PushOf(Repeat(OP_CHECKSIG, 15)), true},
        {"p2sh redeem with 16 sigops", P2SH(), PushOf(Repeat(OP_CHECKSIG, 16)), false},
        {"p2sh with empty input script", P2SH(), CScript{}, false},
        {"p2sh with failing input script", P2SH(), Script({OP_RETURN}), false},
        {"p2pkh", P2PKH(), CScript{}, true},
        {"nonstandard spent output", CScript{} << OP_NOP, CScript{}, false},
        {"unknown witness version", CScript{} << OP_2 << Bytes(32, 9), CScript{}, false},
        {"missing coin", CScript{}, CScript{}, false},
    };
    for (const Case& c : cases) {
        SpentCoins coins;
        CMutableTransaction tx{coins.Spend({c.spent})};
        // An empty spent script marks the missing-coin case: the input is pointed at index 99,
        // which was never added to the view.
        if (c.spent.empty()) tx.vin[0].prevout.n = 99;
        tx.vin[0].scriptSig = c.script_sig;
        EXPECT_EQ(CheckInputsStandard(CTransaction{tx}, coins.view()), c.standard) << c.name;
    }
}

TEST(PolicyWitness, WitnessLimitsBySpentProgram)
{
    // The lowest bit of the first control byte is a parity flag and not part of the leaf version,
    // so 0xc0 and 0xc1 both mean tapscript while 0xc2 is another version.
    const Bytes control_c0(33, 0xc0);
    Bytes control_c1(33, 0);
    control_c1[0] = 0xc1;
    Bytes control_c2(33, 0);
    control_c2[0] = 0xc2;
    const CScript wrapped_taproot{PushOf(P2TR())};
    // The last P2WSH witness item is the script and is not counted among the 100 allowed stack
    // items. This one sits on all three limits at once: 100 items, 80 bytes each, and a script of
    // 3600 bytes.
    std::vector<Bytes> hundred_items(100, Bytes(80, 1));
    hundred_items.push_back(Bytes(3600, 1));
    std::vector<Bytes> too_many_items(101, Bytes(1, 1));
    too_many_items.push_back(Bytes(10, 1));

    struct Case {
        const char* name;
        CScript spent;
        CScript script_sig;
        std::vector<Bytes> witness;
        bool standard;
    };
    // The 80-byte item limit holds for P2WSH and for tapscript leaves only, so the same 81 bytes
    // pass under another leaf version or behind P2SH. An annex is recognised by a last item
    // starting with 0x50 when there are at least two items.
    const std::vector<Case> cases{
        {"witness on p2pkh", P2PKH(), CScript{}, {Bytes(1, 1)}, false},
        {"witness on anchor", P2A(), CScript{}, {Bytes(1, 1)}, false},
        {"taproot key path", P2TR(), CScript{}, {Bytes(64, 1)}, true},
        {"taproot annex", P2TR(), CScript{}, {Bytes(64, 1), Bytes(1, 0x50)}, false},
        {"taproot empty control", P2TR(), CScript{}, {Bytes(64, 1), Bytes{}}, false},
        {"tapscript item of 81 bytes", P2TR(), CScript{}, {Bytes(81, 1), Bytes(1, 0x51), control_c1}, false},
        {"tapscript item of 80 bytes", P2TR(), CScript{}, {Bytes(80, 1), Bytes(1, 0x51), control_c0}, true},
        {"other leaf version", P2TR(), CScript{}, {Bytes(81, 1), Bytes(1, 0x51), control_c2}, true},
        {"wrapped taproot not examined", P2SH(), wrapped_taproot, {Bytes(81, 1), Bytes(1, 0x51), control_c0}, true},
        {"p2wsh 100 items of 80 bytes", P2WSH(), CScript{}, hundred_items, true},
        {"p2wsh script of 3601 bytes", P2WSH(), CScript{}, {Bytes(3601, 1)}, false},
        {"p2wsh 101 items", P2WSH(), CScript{}, too_many_items, false},
        {"p2wsh item of 81 bytes", P2WSH(), CScript{}, {Bytes(81, 1), Bytes(10, 1)}, false},
        {"p2wpkh", P2WPKH(), CScript{}, {Bytes(72, 1), Bytes(33, 2)}, true},
        {"empty witness is skipped", P2PKH(), CScript{}, {}, true},
    };
    for (const Case& c : cases) {
        SpentCoins coins;
        CMutableTransaction tx{coins.Spend({c.spent})};
        tx.vin[0].scriptSig = c.script_sig;
        tx.vin[0].scriptWitness.stack = c.witness;
        EXPECT_EQ(CheckWitnessStandard(CTransaction{tx}, coins.view()), c.standard) << c.name;
    }
}

// The inputs carry no witness at all. A native anchor needs none and is not suspected, but the
// same program wrapped in P2SH gets no such exemption.
TEST(PolicyWitness, StrippedWitnessIsSuspectedForWitnessSpends)
{
    struct Case {
        CScript spent;
        CScript script_sig;
        bool suspected;
    };
    const std::vector<Case> cases{
        {P2WPKH(), CScript{}, true},
        {P2TR(), CScript{}, true},
        {P2A(), CScript{}, false},
        {P2PKH(), CScript{}, false},
        {P2SH(), PushOf(P2WPKH()), true},
        {P2SH(), PushOf(P2A()), true},
        {P2SH(), PushOf(P2PKH()), false},
    };
    for (size_t i = 0; i < cases.size(); ++i) {
        SpentCoins coins;
        CMutableTransaction tx{coins.Spend({cases[i].spent})};
        tx.vin[0].scriptSig = cases[i].script_sig;
        EXPECT_EQ(MayHaveStrippedWitness(CTransaction{tx}, coins.view()), cases[i].suspected) << i;
    }
}
