/*
 * Checks the analysis of a partially signed transaction: which role must act next, what each input
 * lacks, and the fee and size estimates. The PsbtAnalysis tests add data step by step and evaluate
 * again, or break a PSBT and expect an error with an otherwise empty result. The PsbtRoads tests
 * walk whole spends: Create builds the previous output and the spend, Update adds scripts and
 * keys, SignSeparately signs copies and merges them, and FinishAndVerify finalizes and runs the
 * script interpreter. Each step reads what the one before it wrote, so the order matters.
 */
#include <addresstype.h>
#include <consensus/amount.h>
#include <crypto/sha256.h>
#include <key.h>
#include <node/psbt.h>
#include <policy/policy.h>
#include <psbt.h>
#include <script/signingprovider.h>
#include <test/util/key_context.h>
#include <test/util/sign_templates.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

using node::EvaluatePSBT;
using node::PSBTEvaluation;
using test::TestKey;

class PsbtAnalysis : public test::KeyContextTest
{
};

namespace {

// The value of a spent output in these tests; with a single 90'000 output the fee is 10'000.
constexpr CAmount IN_AMOUNT{100'000};

/** A transaction with n inputs (previous output i of a transaction id i + 1) and the given outputs. */
CMutableTransaction SpendingTx(size_t n_inputs, const std::vector<CAmount>& outputs)
{
    CMutableTransaction tx;
    tx.version = 2;
    for (size_t i = 0; i < n_inputs; ++i) {
        // A different id for each input keeps the outpoints unique. The id is one byte, so this
        // holds up to 255 inputs.
        tx.vin.emplace_back(COutPoint{Txid::FromUint256(uint256{static_cast<uint8_t>(i + 1)}), 0});
    }
    // Key 90 signs in none of the tests, so the payment output cannot be mistaken for one that a
    // signer here could spend.
    for (CAmount amount : outputs) tx.vout.emplace_back(amount, ScriptForDestination(WitnessV0KeyHash(TestKey(90).DerivePubKey())));
    return tx;
}

PSBTEvaluation Evaluate(const PartiallySignedTransaction& psbt)
{
    return EvaluatePSBT(psbt);
}

int64_t RealVirtualSize(const CMutableTransaction& tx)
{
    // The sigop cost of 0 leaves the size to the transaction's weight.
    return TransactionVirtualSize(CTransaction(tx), 0, g_sigop_bytes);
}

/** Signs every input with the provider; finalize as asked. */
void SignAll(PartiallySignedTransaction& psbt, const SigningProvider& provider, std::optional<int> sighash, bool finalize)
{
    // Computed from the UTXOs in the PSBT, so these must be set before this call; taproot
    // signatures commit to the outputs spent.
    const PrecomputedTransactionData txdata = PrecomputeTxDataForPSBT(psbt);
    // The result is not checked: a provider holding some of the keys, or none, cannot complete an
    // input but still adds what it has. Update relies on this to fill in scripts and key origins
    // without a private key.
    for (unsigned int i = 0; i < psbt.inputs.size(); ++i) SignOnePSBTInput(provider, psbt, i, &txdata, sighash, nullptr, finalize);
}

} // namespace

TEST_F(PsbtAnalysis, NextRoleFollowsWhatIsMissing)
{
    const CKey key = TestKey(1);
    const CPubKey pub = key.DerivePubKey();
    PartiallySignedTransaction psbt{SpendingTx(1, {90'000})};

    // With no UTXO the input's amount and script are unknown, so neither a fee nor a signer can be
    // named.
    PSBTEvaluation eval = Evaluate(psbt);
    EXPECT_EQ(eval.next, PSBTRole::UPDATER);
    ASSERT_EQ(eval.inputs.size(), 1u);
    EXPECT_FALSE(eval.inputs[0].has_utxo);
    EXPECT_FALSE(eval.fee);

    // The amount is now known, and with it the fee: 100'000 - 90'000. The script holds just the
    // hash of the key, so the key itself is still missing and no signature can be sized.
    psbt.inputs[0].witness_utxo = CTxOut(IN_AMOUNT, ScriptForDestination(WitnessV0KeyHash(pub)));
    eval = Evaluate(psbt);
    EXPECT_EQ(eval.next, PSBTRole::UPDATER);
    EXPECT_EQ(eval.inputs[0].missing_pubkeys, std::vector<CKeyID>{pub.GetID()});
    EXPECT_EQ(eval.fee, 10'000);
    EXPECT_FALSE(eval.estimated_vsize);

    // The map's key supplies the public key; an empty origin is enough. Now the input lacks a
    // signature alone, and its size can be estimated.
    psbt.inputs[0].bip32_derivs[pub] = KeyOrigin{};
    eval = Evaluate(psbt);
    EXPECT_EQ(eval.next, PSBTRole::SIGNER);
    EXPECT_TRUE(eval.inputs[0].missing_pubkeys.empty());
    EXPECT_EQ(eval.inputs[0].missing_signatures, std::vector<CKeyID>{pub.GetID()});
    ASSERT_TRUE(eval.estimated_vsize);

    FlatSigningProvider provider;
    provider.keys[pub.GetID()] = key;
    // Leaves a partial signature in the PSBT without final scripts, which is the state a finalizer
    // starts from.
    SignAll(psbt, provider, std::nullopt, /*finalize=*/false);
    eval = Evaluate(psbt);
    EXPECT_EQ(eval.next, PSBTRole::FINALIZER);
    EXPECT_FALSE(eval.inputs[0].is_final);
    // Only the analysis's copy was finalized.
    EXPECT_FALSE(PSBTInputHasFinalScripts(psbt.inputs[0]));

    CMutableTransaction extracted;
    // Writes the final scripts into psbt itself as well as filling extracted, which is why the
    // next evaluation sees a final input.
    ASSERT_TRUE(FinalizeAndExtractPSBT(psbt, extracted));
    eval = Evaluate(psbt);
    EXPECT_EQ(eval.next, PSBTRole::EXTRACTOR);
    EXPECT_TRUE(eval.inputs[0].is_final);
    EXPECT_TRUE(eval.inputs[0].has_utxo);
    EXPECT_EQ(eval.fee, 10'000);
    ASSERT_TRUE(eval.estimated_vsize);
    // The estimate may be one virtual byte off, as the length of an ECDSA signature can vary.
    EXPECT_LE(std::abs(static_cast<int64_t>(*eval.estimated_vsize) - RealVirtualSize(extracted)), 1);
    ASSERT_TRUE(eval.estimated_feerate);
    // The rate keeps the exact fee next to the size, so the fee comes back without rounding.
    EXPECT_EQ(eval.estimated_feerate->Fraction().fee, 10'000);
}

TEST_F(PsbtAnalysis, InvalidPsbtsAreReportedInTheResult)
{
    const CScript p2wpkh = ScriptForDestination(WitnessV0KeyHash(TestKey(1).DerivePubKey()));
    CMutableTransaction prev;
    prev.vout.emplace_back(IN_AMOUNT, p2wpkh);
    struct Case {
        const char* name;
        // Breaks a fresh PSBT with two inputs and one output; errors count inputs from 0.
        std::function<void(PartiallySignedTransaction&)> make;
        std::string error;
    };
    const std::vector<Case> cases{
        {"unspendable", [&](auto& p) { p.inputs[1].witness_utxo = CTxOut(IN_AMOUNT, CScript() << OP_RETURN); },
         "PSBT is not valid. Input 1 spends unspendable output"},
        {"amount out of range", [&](auto& p) { p.inputs[0].witness_utxo = CTxOut(MAX_MONEY + 1, p2wpkh); },
         "PSBT is not valid. Input 0 has invalid value"},
        {"negative amount", [&](auto& p) { p.inputs[0].witness_utxo = CTxOut(-2, p2wpkh); },
         "PSBT is not valid. Input 0 has invalid value"},
        {"input total out of range",
         [&](auto& p) {
             // Each amount is in range, but their sum is MAX_MONEY + 1. The error names input 1,
             // where the running total goes over.
             p.inputs[0].witness_utxo = CTxOut(MAX_MONEY, p2wpkh);
             p.inputs[1].witness_utxo = CTxOut(1, p2wpkh);
         },
         "PSBT is not valid. Input 1 has invalid value"},
        {"previous output beyond the previous transaction",
         [&](auto& p) {
             // prev has a single output, so index 1 does not exist. Its id differs from the
             // prevout's as well, yet the index error is the one reported, so a wrong index is an
             // error whatever the id.
             p.tx->vin[0].prevout.n = 1;
             p.inputs[0].non_witness_utxo = MakeTransactionRef(prev);
         },
         "PSBT is not valid. Input 0 specifies invalid prevout"},
        {"output amount out of range",
         [&](auto& p) {
             // The inputs get valid UTXOs, so that the output amount is the one thing wrong.
             p.tx->vout[0].nValue = MAX_MONEY + 1;
             for (auto& in : p.inputs) in.witness_utxo = CTxOut(IN_AMOUNT, p2wpkh);
         },
         "PSBT is not valid. Output amount invalid"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        PartiallySignedTransaction psbt{SpendingTx(2, {90'000})};
        c.make(psbt);
        const PSBTEvaluation eval = Evaluate(psbt);
        EXPECT_EQ(eval.error, c.error);
        // An invalid PSBT gets no per-input results and goes back to the creator, as no later role
        // could repair it by adding data.
        EXPECT_TRUE(eval.inputs.empty());
        EXPECT_EQ(eval.next, PSBTRole::CREATOR);
        EXPECT_FALSE(eval.fee || eval.estimated_vsize || eval.estimated_feerate);
    }
}

TEST_F(PsbtAnalysis, UnknownSpentOutputsAreMissingNotInvalid)
{
    const CScript p2wpkh = ScriptForDestination(WitnessV0KeyHash(TestKey(1).DerivePubKey()));
    CMutableTransaction other;
    other.vout.emplace_back(IN_AMOUNT, p2wpkh);
    PartiallySignedTransaction psbt{SpendingTx(2, {90'000})};
    // A previous transaction whose id does not match the prevout counts as no UTXO at all.
    psbt.inputs[0].non_witness_utxo = MakeTransactionRef(other); // enough outputs, another id
    psbt.inputs[1].witness_utxo = CTxOut(); // amount -1: the null output
    const PSBTEvaluation eval = Evaluate(psbt);
    EXPECT_EQ(eval.error, "");
    EXPECT_EQ(eval.next, PSBTRole::UPDATER);
    for (const auto& input : eval.inputs) {
        EXPECT_FALSE(input.has_utxo);
        EXPECT_EQ(input.next, PSBTRole::UPDATER);
    }
    // The fee needs the amount of every input, and here both are unknown.
    EXPECT_FALSE(eval.fee);
}

TEST_F(PsbtAnalysis, FeeMayBeNegativeAndAPsbtWithoutInputsIsForTheExtractor)
{
    const CKey key = TestKey(1);
    PartiallySignedTransaction psbt{SpendingTx(1, {IN_AMOUNT + 500})};
    psbt.inputs[0].witness_utxo = CTxOut(IN_AMOUNT, ScriptForDestination(WitnessV0KeyHash(key.DerivePubKey())));
    // Gives the public key, without which there would be no size estimate and so no rate. The fee
    // is 100'000 - 100'500 = -500, reported as it is and not as an error.
    psbt.inputs[0].bip32_derivs[key.DerivePubKey()] = KeyOrigin{};
    PSBTEvaluation eval = Evaluate(psbt);
    EXPECT_EQ(eval.fee, -500);
    ASSERT_TRUE(eval.estimated_feerate);
    EXPECT_LT(eval.estimated_feerate->FeePerThousand(), 0);

    // With no inputs there is nothing to update, sign or finalize. The fee is 0 - 3'000, and the
    // size is exact, as no signature has to be guessed.
    const CMutableTransaction bare = SpendingTx(0, {1'000, 2'000});
    eval = Evaluate(PartiallySignedTransaction{bare});
    EXPECT_EQ(eval.next, PSBTRole::EXTRACTOR);
    EXPECT_EQ(eval.fee, -3'000);
    EXPECT_EQ(eval.estimated_vsize, static_cast<size_t>(RealVirtualSize(bare)));
}

TEST_F(PsbtAnalysis, MissingWitnessScriptIsNamedByItsHash)
{
    std::vector<CPubKey> pubs;
    for (unsigned char i = 1; i <= 3; ++i) pubs.push_back(TestKey(i).DerivePubKey());
    const CScript multisig = BuildMultisigScript(2, pubs);
    CMutableTransaction prev;
    prev.vout.emplace_back(IN_AMOUNT, ScriptForDestination(WitnessV0ScriptHash(multisig)));
    CMutableTransaction spend = SpendingTx(1, {90'000});
    // The prevout has to name prev's real id, or the previous transaction set below would not
    // count as this input's UTXO.
    spend.vin[0].prevout = COutPoint{prev.ComputeTxid(), 0};
    PartiallySignedTransaction psbt{spend};
    // With the previous transaction: an input known by its witness UTXO alone
    // stops before the missing data is reported, as it yields no witness.
    psbt.inputs[0].non_witness_utxo = MakeTransactionRef(prev);
    PSBTEvaluation eval = Evaluate(psbt);
    EXPECT_EQ(eval.next, PSBTRole::UPDATER);
    // A P2WSH output commits to a single SHA256 of its script, and that hash is what the analysis
    // reports for the updater to look up.
    uint256 hash;
    SHA256Hasher().Write(multisig.data(), multisig.size()).Finalize(hash.data());
    EXPECT_EQ(eval.inputs[0].missing_witnessscript, hash);

    // With the script known, the keys in it are known too, so what is left to name is signatures.
    psbt.inputs[0].witness_script = multisig;
    eval = Evaluate(psbt);
    EXPECT_EQ(eval.next, PSBTRole::SIGNER);
    EXPECT_TRUE(eval.inputs[0].missing_witnessscript.IsNull());
    EXPECT_FALSE(eval.inputs[0].missing_signatures.empty());
}

// An input signed with a type other than the default is judged with the
// type its record stores: it is ready for the finalizer, and its size is known.
TEST_F(PsbtAnalysis, InputSignedWithAnotherSighashIsForTheFinalizer)
{
    const CKey key = TestKey(5);
    const CPubKey pub = key.DerivePubKey();
    TaprootBuilder keypath;
    // No leaves are added, so this output can be spent through the key path alone.
    keypath.FinalizeWithKey(XOnlyPubKey(pub));
    FlatSigningProvider provider;
    provider.keys[pub.GetID()] = key;
    provider.pubkeys[pub.GetID()] = pub;
    // The output key is tweaked and differs from pub. The entry under the output key leads the
    // signer back to the internal key, whose private key it holds.
    provider.tr_trees[keypath.OutputKey()] = keypath;

    struct Case {
        const char* name;
        CScript spent;
        int sighash;
    };
    const std::vector<Case> cases{
        {"P2WPKH, all and anyone-can-pay", ScriptForDestination(WitnessV0KeyHash(pub)), SIGHASH_ALL | SIGHASH_ANYONECANPAY},
        {"taproot key path, all", ScriptForDestination(WitnessV1Taproot(keypath.OutputKey())), SIGHASH_ALL},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        PartiallySignedTransaction psbt{SpendingTx(1, {90'000})};
        psbt.inputs[0].witness_utxo = CTxOut(IN_AMOUNT, c.spent);
        SignAll(psbt, provider, c.sighash, /*finalize=*/false);
        // Signing records the type in the input. Evaluate is not told the type, so this record is
        // its one source for it.
        ASSERT_EQ(psbt.inputs[0].sighash, c.sighash);
        ASSERT_FALSE(PSBTInputHasFinalScripts(psbt.inputs[0]));

        // Judged by the default type, the signature would not fit and the input would look
        // unsigned.
        PSBTEvaluation eval = Evaluate(psbt);
        EXPECT_EQ(eval.next, PSBTRole::FINALIZER);
        EXPECT_TRUE(eval.inputs[0].missing_signatures.empty());
        ASSERT_TRUE(eval.estimated_vsize);

        CMutableTransaction extracted;
        ASSERT_TRUE(FinalizeAndExtractPSBT(psbt, extracted));
        eval = Evaluate(psbt);
        EXPECT_EQ(eval.next, PSBTRole::EXTRACTOR);
        // A finished taproot input known by its witness UTXO alone keeps its estimate.
        ASSERT_TRUE(eval.estimated_vsize);
        EXPECT_LE(std::abs(static_cast<int64_t>(*eval.estimated_vsize) - RealVirtualSize(extracted)), 1);
    }
}

// Three roads from the creator to a transaction the interpreter accepts:
// every signer works on its own copy and the combiner merges the copies.
class PsbtRoads : public test::KeyContextTest
{
protected:
    // The transaction being spent. Create sets it, and FinishAndVerify takes its output 0 for
    // amount and script, so Create must have run first in each test.
    CMutableTransaction m_prev;

    /** A PSBT spending output 0 of a previous transaction paying to spent. */
    PartiallySignedTransaction Create(const CScript& spent)
    {
        m_prev = CMutableTransaction{};
        m_prev.vin.emplace_back(COutPoint{Txid::FromUint256(uint256{7}), 0});
        m_prev.vout.emplace_back(IN_AMOUNT, spent);
        // Leaves a fee of 2'000, which FinishAndVerify expects.
        CMutableTransaction spend = SpendingTx(1, {IN_AMOUNT - 2'000});
        // Taken once m_prev is complete, since a later change to it would change its id.
        spend.vin[0].prevout = COutPoint{m_prev.ComputeTxid(), 0};
        PartiallySignedTransaction psbt{spend};
        EXPECT_EQ(Evaluate(psbt).next, PSBTRole::UPDATER);
        return psbt;
    }

    /** The updater's part: the witness UTXO, then what the provider knows. */
    static void Update(PartiallySignedTransaction& psbt, const CTxOut& utxo, const SigningProvider& provider)
    {
        // Has to come first: without the UTXO there is no output script for the provider to match
        // its data against.
        psbt.inputs[0].witness_utxo = utxo;
        SignAll(psbt, provider, std::nullopt, /*finalize=*/false);
        // Outputs get their scripts and origins separately, as signing touches the inputs alone.
        for (unsigned int i = 0; i < psbt.outputs.size(); ++i) UpdatePSBTOutput(provider, psbt, i);
    }

    /** Each provider signs its own copy of psbt; the copies are merged. */
    static PartiallySignedTransaction SignSeparately(const PartiallySignedTransaction& psbt,
                                                     const std::vector<const SigningProvider*>& signers)
    {
        std::vector<PartiallySignedTransaction> copies;
        for (const SigningProvider* signer : signers) {
            // Each signer starts from the same PSBT and sees nothing of the others' work, so the
            // merge alone has to bring the signatures together.
            PartiallySignedTransaction copy = psbt;
            SignAll(copy, *signer, std::nullopt, /*finalize=*/false);
            // A signer must not finalize, since final scripts would take the place of the partial
            // data that the merge needs.
            EXPECT_FALSE(PSBTInputHasFinalScripts(copy.inputs[0]));
            copies.push_back(std::move(copy));
        }
        PartiallySignedTransaction merged;
        // Merging needs copies of the same unsigned transaction; the signers add data around it
        // and leave it unchanged.
        EXPECT_TRUE(MergeAllPSBTs(merged, copies));
        return merged;
    }

    /** Finalizes and extracts; the transaction must verify, the analysis name the extractor. */
    void FinishAndVerify(PartiallySignedTransaction psbt)
    {
        EXPECT_EQ(Evaluate(psbt).next, PSBTRole::FINALIZER);
        CMutableTransaction extracted;
        ASSERT_TRUE(FinalizeAndExtractPSBT(psbt, extracted));
        const CTransaction tx{extracted};
        const CTxOut& spent = m_prev.vout[0];
        PrecomputedTransactionData txdata;
        // Given the spent output because taproot signature hashes cover the amounts and scripts of
        // the outputs spent.
        txdata.Prepare(tx, {spent}, true);
        ScriptError_t error;
        // Runs the extracted transaction against the spent script under the standard rules, so a
        // result that merely looks complete does not pass.
        EXPECT_TRUE(VerifyInputScript(tx.vin[0].scriptSig, spent.scriptPubKey, &tx.vin[0].scriptWitness,
                                      STANDARD_SCRIPT_CHECKS,
                                      TransactionSignatureChecker(&tx, 0, spent.nValue, &txdata, MissingDataBehavior::ABORT),
                                      &error))
            << ScriptErrorText(error);

        const PSBTEvaluation eval = Evaluate(psbt);
        EXPECT_EQ(eval.next, PSBTRole::EXTRACTOR);
        EXPECT_TRUE(eval.inputs[0].is_final);
        EXPECT_EQ(eval.fee, 2'000);
        ASSERT_TRUE(eval.estimated_vsize);
        // Wider than the 1 allowed in the tests above, as an input here may carry several
        // signatures, each with its own variation in length.
        EXPECT_LE(std::abs(static_cast<int64_t>(*eval.estimated_vsize) - RealVirtualSize(extracted)), 3);
    }
};

TEST_F(PsbtRoads, TwoOfThreeWitnessScriptHash)
{
    std::vector<CKey> keys{TestKey(11), TestKey(12), TestKey(13)};
    std::vector<CPubKey> pubs;
    for (const CKey& k : keys) pubs.push_back(k.DerivePubKey());
    const CScript multisig = BuildMultisigScript(2, pubs);
    const CScript spent = ScriptForDestination(WitnessV0ScriptHash(multisig));
    PartiallySignedTransaction psbt = Create(spent);

    // Holds the script, public keys and origins but no private key, so Update adds data and no
    // signatures.
    FlatSigningProvider updater;
    updater.scripts[ScriptIdFromScript(multisig)] = multisig;
    for (const CPubKey& pub : pubs) {
        updater.pubkeys[pub.GetID()] = pub;
        // The origin is a four-byte fingerprint and a path; an index with the top bit set is
        // hardened, so this path is 0h/7.
        updater.origins[pub.GetID()] = {pub, KeyOrigin{{1, 2, 3, 4}, {0x80000000, 7}}};
    }
    Update(psbt, m_prev.vout[0], updater);
    EXPECT_EQ(psbt.inputs[0].witness_script, multisig);
    EXPECT_EQ(psbt.inputs[0].bip32_derivs.size(), 3u);
    EXPECT_EQ(Evaluate(psbt).next, PSBTRole::SIGNER);

    // Each signer has its private key and nothing more; the script and public keys reach it
    // through the PSBT.
    FlatSigningProvider first, third;
    first.keys[pubs[0].GetID()] = keys[0];
    third.keys[pubs[2].GetID()] = keys[2];
    PartiallySignedTransaction one = psbt;
    // One signature of the two needed: the input still waits for a signer, not for the finalizer.
    SignAll(one, first, std::nullopt, false);
    EXPECT_EQ(Evaluate(one).next, PSBTRole::SIGNER);
    // Keys 0 and 2 sign, which leaves a gap in the middle. The finalizer must still put the
    // signatures in the order of the keys in the script, as CHECKMULTISIG requires.
    FinishAndVerify(SignSeparately(psbt, {&first, &third}));
}

TEST_F(PsbtRoads, TaprootScriptPath)
{
    const CKey a = TestKey(21), b = TestKey(22);
    // Both keys must sign, as the threshold is 2 of 2.
    const CScript leaf = test::TapMultiA(2, {XOnlyPubKey(a.DerivePubKey()), XOnlyPubKey(b.DerivePubKey())});
    TaprootBuilder builder;
    // Two leaves at depth 1 make a complete tree. The second one, OP_FALSE, can never succeed, so
    // the finalizer has to choose the leaf that the signatures belong to.
    builder.AddLeaf(1, leaf, TAPROOT_LEAF_TAPSCRIPT).AddLeaf(1, CScript() << OP_FALSE, TAPROOT_LEAF_TAPSCRIPT);
    // An internal key that no signer holds: only the script path can spend.
    builder.FinalizeWithKey(XOnlyPubKey(TestKey(77).DerivePubKey()));
    PartiallySignedTransaction psbt = Create(ScriptForDestination(WitnessV1Taproot(builder.OutputKey())));

    FlatSigningProvider updater;
    updater.tr_trees[builder.OutputKey()] = builder;
    for (const CKey* k : {&a, &b}) {
        const CPubKey pub = k->DerivePubKey();
        updater.pubkeys[pub.GetID()] = pub;
        updater.origins[pub.GetID()] = {pub, KeyOrigin{{9, 9, 9, 9}, {0x80000056}}};
    }
    Update(psbt, m_prev.vout[0], updater);
    // The updater records both leaves of the tree, including the one that cannot be spent.
    EXPECT_EQ(psbt.inputs[0].taproot_scripts.size(), 2u);
    EXPECT_FALSE(psbt.inputs[0].taproot_merkle_root.IsNull());
    // One entry for each of the two leaf keys; the updater has no origin for the internal key.
    EXPECT_EQ(psbt.inputs[0].taproot_bip32_derivs.size(), 2u);

    FlatSigningProvider signer_a, signer_b;
    signer_a.keys[a.DerivePubKey().GetID()] = a;
    signer_b.keys[b.DerivePubKey().GetID()] = b;
    PartiallySignedTransaction one = psbt;
    SignAll(one, signer_a, std::nullopt, false);
    // The signature is stored for this key and leaf; the leaf needs the other key's as well before
    // it can be finalized.
    EXPECT_EQ(one.inputs[0].taproot_script_path_sigs.size(), 1u);
    // Taproot signing lists no missing signatures, so the analysis cannot
    // tell a missing signature from missing data and names the updater.
    EXPECT_EQ(Evaluate(one).next, PSBTRole::UPDATER);
    FinishAndVerify(SignSeparately(psbt, {&signer_a, &signer_b}));
}

TEST_F(PsbtRoads, ThreePartyMuSig2KeyPath)
{
    const std::vector<CKey> keys{TestKey(31), TestKey(32), TestKey(33)};
    std::vector<CPubKey> parts;
    for (const CKey& k : keys) parts.push_back(k.DerivePubKey());
    // The aggregate depends on the order of the keys, so parts must keep this order from here on.
    const auto aggregate = AggregateMuSig2PubKeys(parts);
    ASSERT_TRUE(aggregate);
    TaprootBuilder builder;
    // The aggregate is the internal key and the output key is its tweaked form, so the partial
    // signatures must account for the tweak.
    builder.FinalizeWithKey(XOnlyPubKey(*aggregate));
    PartiallySignedTransaction psbt = Create(ScriptForDestination(WitnessV1Taproot(builder.OutputKey())));

    FlatSigningProvider updater;
    updater.tr_trees[builder.OutputKey()] = builder;
    // Ties the aggregate to its participants, in order; the PSBT carries this list so that each
    // signer can find its own key in it.
    updater.aggregate_pubkeys[*aggregate] = parts;
    Update(psbt, m_prev.vout[0], updater);
    EXPECT_EQ(psbt.inputs[0].musig2_participant_pubkeys.at(*aggregate), parts);

    // One secret nonce store per signer, kept through both rounds, because the second round needs
    // the nonce made in the first. The vectors have their full size from the start, so the
    // pointers stored below stay valid.
    std::vector<MuSig2SessionNonces> nonces(keys.size());
    std::vector<FlatSigningProvider> signers(keys.size());
    std::vector<const SigningProvider*> signer_ptrs;
    for (size_t i = 0; i < keys.size(); ++i) {
        signers[i].keys[parts[i].GetID()] = keys[i];
        signers[i].musig2_secnonces = &nonces[i];
        signer_ptrs.push_back(&signers[i]);
    }
    // First round: nonces; second round: partial signatures.
    const PartiallySignedTransaction with_nonces = SignSeparately(psbt, signer_ptrs);
    // One signing session, for the key path, which holds the nonces of the three participants.
    ASSERT_EQ(with_nonces.inputs[0].musig2_pubnonces.size(), 1u);
    EXPECT_EQ(with_nonces.inputs[0].musig2_pubnonces.begin()->second.size(), 3u);
    EXPECT_EQ(Evaluate(with_nonces).next, PSBTRole::UPDATER); // as for any taproot input short of signatures
    // Starts from the merged PSBT, as a partial signature can be made only when the public nonces
    // of all participants are known. The same providers must be used again, since they point to
    // the secret nonces.
    const PartiallySignedTransaction with_sigs = SignSeparately(with_nonces, signer_ptrs);
    ASSERT_EQ(with_sigs.inputs[0].musig2_partial_sigs.size(), 1u);
    EXPECT_EQ(with_sigs.inputs[0].musig2_partial_sigs.begin()->second.size(), 3u);
    // The finalizer combines the three partial signatures into one ordinary Schnorr signature, so
    // the interpreter sees a plain key path spend.
    FinishAndVerify(with_sigs);
}
