/*
 * Checks the policy rules for transaction packages: well-formedness, the child-with-parents shape
 * and the package hash. Small builders make transactions with a chosen weight, witness or set of
 * inputs, and table-driven tests feed packages of them to the checks. The expected hash is worked
 * out separately in the test, so it does not depend on the function being tested.
 */
#include <policy/packages.h>

#include <core_io.h>
#include <crypto/sha256.h>
#include <test/util/pool_test_util.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

namespace {

// A negative item leaves the witness out altogether, while 0 adds one empty stack element, which
// still costs weight. The script argument is a length in bytes and must not be negative.
CTransactionRef WithScript(const COutPoint& in, int32_t script, int32_t item)
{
    CMutableTransaction tx;
    tx.vin.emplace_back(in);
    if (item >= 0) tx.vin[0].scriptWitness.stack.push_back(std::vector<uint8_t>(item, 1));
    const std::vector<uint8_t> bytes(script, 0x51);
    tx.vout.emplace_back(1000, CScript(bytes.begin(), bytes.end()));
    return MakeTransactionRef(std::move(tx));
}

//! A transaction spending in of exactly the given weight: an output script
//! sets it to a multiple of 4, a witness item of 0 to 7 bytes adds the rest.
CTransactionRef TxOfWeight(const COutPoint& in, int32_t weight)
{
    for (int32_t item = -1; item < 8; ++item) {
        const int32_t guess{weight / 4 - 100};
        // Measures a trial transaction, then corrects the script length by the difference, at 4
        // weight units a byte. The guess is kept close to the target so that the script's length
        // prefix keeps its size. For 202000 the guess of 50400 bytes weighs 201848, so 152 / 4 =
        // 38 bytes are added and the weight matches without a witness. For 202001 that leaves 1
        // unit over, and the loop goes on until a one-byte witness item fits.
        const int32_t script{guess + (weight - TransactionWeight(*WithScript(in, guess, item))) / 4};
        const auto tx{WithScript(in, script, item)};
        if (TransactionWeight(*tx) == weight) return tx;
    }
    ADD_FAILURE() << "no transaction of weight " << weight;
    return nullptr;
}

std::vector<CTransactionRef> Independent(uint32_t count)
{
    std::vector<CTransactionRef> txs;
    for (uint32_t i = 0; i < count; ++i) txs.push_back(MakePoolTx({TestOutPoint(i)}, {1000}));
    return txs;
}

// Returns an empty string for an accepted package and the reject reason otherwise. It also checks
// that the returned bool and the validation state agree.
std::string WellFormedReason(const TxPackage& package)
{
    PackageValidationState state;
    const bool ok{CheckPackageWellFormed(package, state)};
    EXPECT_EQ(ok, state.IsValid());
    if (!ok) {
        EXPECT_EQ(state.GetResult(), PackageValidationCode::PACKAGE_POLICY);
        EXPECT_EQ(state.GetDebugMessage(), "");
    }
    return ok ? "" : state.GetRejectReason();
}

CTransactionRef WithWitness(const CTransactionRef& tx, uint8_t byte)
{
    CMutableTransaction mtx{*tx};
    mtx.vin[0].scriptWitness.stack = {std::vector<uint8_t>(1, byte)};
    return MakeTransactionRef(std::move(mtx));
}

} // namespace

TEST(PackageWellFormed, RulesAtTheirEdges)
{
    const auto parent{MakePoolTx({TestOutPoint(1)}, {1000, 1000})};
    const auto child{MakePoolTx({OutOf(parent, 0)}, {500})};
    const auto spends_same{MakePoolTx({TestOutPoint(1)}, {900})};
    const auto no_inputs{MakePoolTx({}, {900})};
    // Heavier than the two-transaction total rejected below, yet accepted, because the total
    // weight limit is not applied to a package of one.
    const auto heavy{TxOfWeight(TestOutPoint(2), 500000)};
    const auto half{TxOfWeight(TestOutPoint(3), 202000)};
    const auto other_half{TxOfWeight(TestOutPoint(4), 202000)};
    // One unit more than half: 202000 + 202000 = 404000 passes, 202001 + 202000 = 404001 does not.
    const auto half_plus{TxOfWeight(TestOutPoint(5), 202001)};
    const auto witness_variant{WithWitness(parent, 9)};
    // The txid leaves out the witness, so this variant counts as a duplicate of parent although
    // its wtxid differs.
    ASSERT_EQ(witness_variant->GetHash(), parent->GetHash());

    auto twenty_six{Independent(26)};
    const struct {
        TxPackage package;
        std::string reason;
    } cases[]{
        {Independent(25), ""},
        {twenty_six, "package-too-many-transactions"},
        {{heavy}, ""},
        {{half, other_half}, ""},
        {{half_plus, other_half}, "package-too-large"},
        {{parent, parent}, "package-contains-duplicates"},
        {{child, parent, witness_variant}, "package-contains-duplicates"}, // before the order
        {{child, parent}, "package-not-sorted"},
        {{parent, child}, ""},
        {{twenty_six[3], twenty_six[1]}, ""},
        {{parent, spends_same}, "conflict-in-package"},
        {{no_inputs}, "conflict-in-package"},
    };
    for (size_t i = 0; i < std::size(cases); ++i) EXPECT_EQ(WellFormedReason(cases[i].package), cases[i].reason) << i;
}

TEST(PackageShape, ChildWithParents)
{
    const auto p1{MakePoolTx({TestOutPoint(1)}, {1000, 1000})};
    const auto p2{MakePoolTx({OutOf(p1, 1)}, {800})};
    const auto p3{MakePoolTx({TestOutPoint(3)}, {1000})};
    // The extra input comes from outside the package. Together with the case that omits p2, it
    // shows that a child may have parents the package does not contain.
    const auto child_of_all{MakePoolTx({OutOf(p1), OutOf(p2), OutOf(p3), TestOutPoint(9)}, {500})};
    const auto child_of_p1{MakePoolTx({OutOf(p1)}, {500})};
    const struct {
        TxPackage package;
        bool child_and_parents;
        bool independent;
    } cases[]{
        {{child_of_p1}, false, false},
        {{p1, child_of_p1}, true, true},
        {{p1, p3, child_of_p1}, false, false}, // p3 is no parent of the last
        {{p1, p3, child_of_all}, true, true},
        {{p1, p2, child_of_all}, true, false}, // p2 spends p1
    };
    for (size_t i = 0; i < std::size(cases); ++i) {
        EXPECT_EQ(IsChildAndParents(cases[i].package), cases[i].child_and_parents) << i;
        EXPECT_EQ(IsChildAndIndependentParents(cases[i].package), cases[i].independent) << i;
    }
}

TEST(PackageHash, HashesWtxidsInDisplayOrderWhateverThePackageOrder)
{
    TxPackage package{Independent(5)};
    // A witness makes the wtxid differ from the txid, so hashing txids by mistake would not give
    // the expected value.
    for (auto& tx : package) tx = WithWitness(tx, 3);
    std::vector<std::string> shown;
    for (const auto& tx : package) shown.push_back(tx->GetWitnessHash().ToHexString());
    // Hex text shows the stored bytes in reverse, so this order differs from sorting the raw
    // bytes.
    std::sort(shown.begin(), shown.end());
    SHA256Hasher hasher;
    for (const auto& hex : shown) {
        for (const auto& tx : package) {
            // The text only decides the order; what goes into the hasher is the 32 stored bytes.
            if (tx->GetWitnessHash().ToHexString() == hex) hasher.Write(tx->GetWitnessHash().ToUint256().data(), 32);
        }
    }
    uint256 expected;
    hasher.Finalize(expected.data());

    EXPECT_EQ(ComputePackageHash(package), expected);
    std::reverse(package.begin(), package.end());
    EXPECT_EQ(ComputePackageHash(package), expected);
    std::rotate(package.begin(), package.begin() + 2, package.end());
    EXPECT_EQ(ComputePackageHash(package), expected);
    package[0] = WithWitness(package[0], 4);
    // Changing one witness keeps the txids but must still change the package hash.
    EXPECT_NE(ComputePackageHash(package), expected);
}
