#include <wallet/spend.h>

#include <chainparams.h>
#include <core_io.h>
#include <key.h>
#include <policy/policy.h>
#include <script/interpreter.h>
#include <script/sign.h>
#include <script/verify.h>
#include <test/util/args_test_util.h>
#include <test/util/key_context.h>
#include <test/util/wallet_funding.h>
#include <test/util/wallet_test_util.h>
#include <wallet/coincontrol.h>
#include <wallet/wallet.h>

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

using namespace wallet;

namespace {

const CScript PAYEE{CScript() << OP_TRUE};

// A descriptor wallet (no node) owning one output of each default type,
// legacy, nested segwit, segwit v0 and taproot, in one funding transaction.
class WalletSpendTest : public test::KeyContextTest
{
protected:
    ScratchDirectory m_dir{"wallet_spend"};
    std::unique_ptr<CWallet> m_wallet;
    CTransactionRef m_funding;

    void SetUp() override
    {
        SelectChainParams(ChainKind::REGTEST);
        m_wallet = std::make_unique<CWallet>(
            nullptr, "w", std::make_unique<SQLiteDatabase>(m_dir.path() / "w", m_dir.path() / "w" / "wallet.dat", DatabaseOptions{}));
        m_wallet->InitWalletFlags(WALLET_FLAG_DESCRIPTORS | WALLET_FLAG_BLANK);
        m_wallet->m_lookahead_size = 3;
        test::AddDefaultKeyManagers(*m_wallet, test::MasterKey(23));
        m_funding = test::FundEveryOutputType(*m_wallet);
        ASSERT_TRUE(m_funding);
    }
    void TearDown() override { m_wallet.reset(); }

    COutPoint Funding(uint32_t n) const { return COutPoint{m_funding->GetHash(), n}; }

    CMutableTransaction Spending(const std::vector<uint32_t>& outputs) const
    {
        CMutableTransaction mtx;
        mtx.version = 2;
        for (uint32_t n : outputs) mtx.vin.emplace_back(Funding(n), CScript{}, 0xFFFFFFFD);
        mtx.vout.emplace_back(1000, PAYEE);
        return mtx;
    }

    std::vector<CTxOut> Spent(const CMutableTransaction& mtx) const
    {
        std::vector<CTxOut> spent;
        for (const CTxIn& in : mtx.vin) spent.push_back(m_funding->vout.at(in.prevout.n));
        return spent;
    }

    //! A coin control that hands every input in as external, as for a
    //! signer that may not grind its signatures.
    CCoinControl AllExternal(const CMutableTransaction& mtx) const
    {
        CCoinControl cc;
        for (const CTxIn& in : mtx.vin) cc.AddPresetInput(in.prevout).SetPrevOutput(m_funding->vout.at(in.prevout.n));
        return cc;
    }

    //! Replaces every ECDSA signature by a valid one with a high R value,
    //! the longest a signer that does not grind produces.
    void UseHighRSignatures(CMutableTransaction& mtx) const
    {
        for (unsigned int i = 0; i < mtx.vin.size(); ++i) {
            CTxIn& in{mtx.vin[i]};
            const CTxOut& spent{m_funding->vout.at(in.prevout.n)};
            AddressDestination dest;
            ASSERT_TRUE(ScriptToDestination(spent.scriptPubKey, dest));
            if (std::holds_alternative<WitnessV1Taproot>(dest)) continue;
            const bool legacy{std::holds_alternative<PKHash>(dest)};
            std::vector<uint8_t> pubkey_bytes;
            if (legacy) {
                CScript::const_iterator pc{in.scriptSig.begin()};
                opcodetype op;
                std::vector<uint8_t> sig;
                ASSERT_TRUE(in.scriptSig.NextOp(pc, op, &sig));
                ASSERT_TRUE(in.scriptSig.NextOp(pc, op, &pubkey_bytes));
            } else {
                ASSERT_EQ(in.scriptWitness.stack.size(), 2u);
                pubkey_bytes = in.scriptWitness.stack[1];
            }
            const CPubKey pubkey{pubkey_bytes};
            CKey key;
            for (ScriptPubKeyMan* spkm : m_wallet->ScriptPubKeyMansForScript(spent.scriptPubKey)) {
                const auto* desc_spkm{dynamic_cast<const DescriptorScriptPubKeyMan*>(spkm)};
                ASSERT_TRUE(desc_spkm);
                MutexLockScope lock{desc_spkm->cs_desc_man};
                desc_spkm->SigningProviderForScript(spent.scriptPubKey, true)->LookupKey(pubkey.GetID(), key);
            }
            ASSERT_TRUE(key.IsValid());
            const CScript script_code{legacy ? spent.scriptPubKey : ScriptForDestination(PKHash(pubkey))};
            const uint256 hash{ComputeSignatureHash(script_code, mtx, i, SIGHASH_ALL, spent.nValue,
                                                    legacy ? SigVersion::BASE : SigVersion::WITNESS_V0)};
            std::vector<uint8_t> sig;
            for (uint32_t test_case = 1; sig.size() != 71; ++test_case) ASSERT_TRUE(key.SignEcdsa(hash, sig, false, test_case));
            sig.push_back(SIGHASH_ALL);
            if (legacy) {
                in.scriptSig = CScript() << sig << pubkey_bytes;
            } else {
                in.scriptWitness.stack[0] = sig;
            }
        }
    }

    void ExpectAllVerify(const CMutableTransaction& mtx) const { test::ExpectInputsVerify(mtx, *m_funding); }
};

} // namespace

// For each default type alone and all together, with ground (low-R) and
// with high-R signatures, the estimate bounds the signed transaction from
// above by at most one non-witness byte per signature.
TEST_F(WalletSpendTest, EstimateBoundsTheSignedWeightOfEveryDefaultType)
{
    MutexLockScope lock{m_wallet->cs_wallet};
    const std::vector<std::vector<uint32_t>> spends{{0}, {1}, {2}, {3}, {0, 1, 2, 3}};
    for (const auto& outputs : spends) {
        for (const bool grind : {true, false}) {
            SCOPED_TRACE(testing::Message() << "inputs " << outputs.size() << " first " << outputs[0] << " grind " << grind);
            CMutableTransaction mtx{Spending(outputs)};
            const CCoinControl external{AllExternal(mtx)};
            const SignedTxSize estimate{grind ? MaxSignedTxSize(mtx, *m_wallet, nullptr)
                                              : MaxSignedTxSize(mtx, *m_wallet, &external)};
            // Both forms agree when the spent outputs are given.
            const SignedTxSize given{MaxSignedTxSize(CTransaction{mtx}, *m_wallet, Spent(mtx), grind ? nullptr : &external)};
            EXPECT_EQ(given.weight, estimate.weight);

            ASSERT_TRUE(m_wallet->SignWalletTransaction(mtx));
            if (!grind) UseHighRSignatures(mtx);
            ExpectAllVerify(mtx);
            const CTransaction signed_tx{mtx};
            const int64_t real{TransactionWeight(signed_tx)};
            EXPECT_GE(estimate.weight, real);
            EXPECT_LE(estimate.weight - real, 4 * static_cast<int64_t>(outputs.size()));
            EXPECT_GE(estimate.vsize, TransactionVirtualSize(signed_tx, 0, 0));
            EXPECT_EQ(estimate.vsize, (estimate.weight + 3) / 4);
        }
    }
}

TEST_F(WalletSpendTest, InputSizesOfTheDefaultTypes)
{
    MutexLockScope lock{m_wallet->cs_wallet};
    // Legacy, nested segwit, segwit v0, taproot key path; inputs of a
    // transaction with witness data.
    const int32_t expected[]{148, 91, 68, 58};
    for (uint32_t n = 0; n < 4; ++n) {
        EXPECT_EQ(MaxSignedInputSize(m_funding->vout[n], *m_wallet, nullptr), expected[n]) << n;
    }
    const CPubKey pubkey{test::KeyFromByte(5).DerivePubKey()};
    const CTxOut foreign{1000, ScriptForDestination(PKHash(pubkey))};
    EXPECT_EQ(MaxSignedInputSize(foreign, *m_wallet, nullptr), -1);
    EXPECT_EQ(MaxSignedInputSize(foreign, COutPoint{}, nullptr, true, nullptr), -1);
    // Given the key, the provider form solves it; without grinding the
    // signature is a byte longer.
    FlatSigningProvider provider;
    provider.pubkeys.emplace(pubkey.GetID(), pubkey);
    EXPECT_EQ(MaxSignedInputSize(foreign, COutPoint{}, &provider, true, nullptr), 148);
    EXPECT_EQ(MaxSignedInputSize(foreign, COutPoint{}, &provider, false, nullptr), 149);
}

TEST_F(WalletSpendTest, TransactionSizeCases)
{
    MutexLockScope lock{m_wallet->cs_wallet};
    const COutPoint unknown{Txid::FromUint256(uint256::ONE), 9};
    const CTxOut raw_out{5000, CScript() << OP_2 << OP_DROP};
    const CPubKey foreign_key{test::KeyFromByte(6).DerivePubKey()};
    const CTxOut foreign_wpkh{5000, ScriptForDestination(WitnessV0KeyHash(foreign_key))};

    // Legacy only: no marker and flag, no witness counts: exactly the
    // signed size of a 71-byte signature.
    {
        const CMutableTransaction mtx{Spending({0})};
        EXPECT_EQ(MaxSignedTxSize(mtx, *m_wallet, nullptr).weight, 668);
    }
    // One witness input makes the legacy one count a witness count, plus
    // marker and flag.
    {
        const SignedTxSize legacy{MaxSignedTxSize(Spending({0}), *m_wallet, nullptr)};
        const SignedTxSize wpkh{MaxSignedTxSize(Spending({2}), *m_wallet, nullptr)};
        const SignedTxSize both{MaxSignedTxSize(Spending({0, 2}), *m_wallet, nullptr)};
        const int64_t shared{(4 + 4 + 1 + 1 + 8 + 1 + 1) * 4};
        EXPECT_EQ(both.weight, (legacy.weight - shared) + 1 + (wpkh.weight - shared - 2) + 2 + shared);
    }
    // A caller's weight is taken as it is, even for a script no one can solve.
    {
        CMutableTransaction mtx;
        mtx.vin.emplace_back(unknown);
        mtx.vout.emplace_back(1000, PAYEE);
        EXPECT_EQ(MaxSignedTxSize(mtx, *m_wallet, {raw_out}, nullptr).weight, -1);
        CCoinControl cc;
        cc.SetInputWeightHint(unknown, 481);
        const SignedTxSize hinted{MaxSignedTxSize(mtx, *m_wallet, {raw_out}, &cc)};
        EXPECT_EQ(hinted.weight, 561);
        EXPECT_EQ(hinted.vsize, 141);
        // Looking the output up needs the wallet's transaction or an external output.
        EXPECT_EQ(MaxSignedTxSize(mtx, *m_wallet, &cc).vsize, -1);
        cc.AddPresetInput(unknown).SetPrevOutput(raw_out);
        EXPECT_EQ(MaxSignedTxSize(mtx, *m_wallet, &cc).weight, 561);
    }
    // An external input of a foreign key: solvable only with the caller's
    // solving data, and sized at the maximum signature.
    {
        CMutableTransaction mtx;
        mtx.vin.emplace_back(unknown);
        mtx.vout.emplace_back(1000, PAYEE);
        CCoinControl cc;
        cc.AddPresetInput(unknown).SetPrevOutput(foreign_wpkh);
        EXPECT_EQ(MaxSignedTxSize(mtx, *m_wallet, &cc).weight, -1);
        cc.m_solving_data.pubkeys.emplace(foreign_key.GetID(), foreign_key);
        const SignedTxSize external{MaxSignedTxSize(mtx, *m_wallet, &cc)};
        const SignedTxSize own{MaxSignedTxSize(Spending({2}), *m_wallet, nullptr)};
        EXPECT_EQ(external.weight, own.weight + 1);
    }
    // An input with no known output at all, or past the end of a wallet
    // transaction's outputs.
    for (const COutPoint& missing : {unknown, Funding(4)}) {
        CMutableTransaction mtx{Spending({2})};
        mtx.vin.emplace_back(missing);
        const SignedTxSize none{MaxSignedTxSize(mtx, *m_wallet, nullptr)};
        EXPECT_EQ(none.vsize, -1);
        EXPECT_EQ(none.weight, -1);
    }
}
