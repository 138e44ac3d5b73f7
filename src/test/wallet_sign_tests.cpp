/*
 * Checks that a descriptor wallet can sign transactions, PSBTs and messages, that it recognises
 * its own coins, and that its logs give away no keys. SetUp gives every test a fresh regtest
 * wallet on its own SQLite file, holding four outputs of one funding transaction. The transaction
 * tests spend all four through SpendAll, let the wallet sign, and then run each input's scripts
 * against that funding transaction. The message tests need only a legacy address from the same
 * wallet.
 */
#include <wallet/wallet.h>

#include <chainparams.h>
#include <chainparamsbase.h>
#include <key_io.h>
#include <message.h>
#include <policy/policy.h>
#include <random/random.h>
#include <script/interpreter.h>
#include <script/verify.h>
#include <test/util/args_test_util.h>
#include <test/util/key_context.h>
#include <test/util/wallet_db_test_util.h>
#include <test/util/wallet_funding.h>
#include <test/util/wallet_test_util.h>
#include <util/strencodings.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

using namespace wallet;

namespace {

class WalletSignTest : public test::KeyContextTest
{
protected:
    // Declared before m_wallet, so it is destroyed after it and the directory outlives the
    // database opened inside it.
    ScratchDirectory m_dir{"wallet_sign"};
    std::unique_ptr<CWallet> m_wallet;
    //! One owned output of each type, all in one funding transaction.
    CTransactionRef m_funding;

    void SetUp() override
    {
        // The network comes first because the database file's application id depends on it. The
        // look-ahead is likewise set before the key managers are added. A fatal assertion in here
        // makes gtest skip the test body.
        SelectChainParams(ChainKind::REGTEST);
        m_wallet = std::make_unique<CWallet>(nullptr, "w1",
                                             std::make_unique<SQLiteDatabase>(m_dir.path() / "w1", m_dir.path() / "w1" / "wallet.dat",
                                                                              DatabaseOptions{}));
        m_wallet->InitWalletFlags(WALLET_FLAG_DESCRIPTORS | WALLET_FLAG_BLANK);
        m_wallet->m_lookahead_size = 3;
        test::AddDefaultKeyManagers(*m_wallet, test::MasterKey(11));

        m_funding = test::FundEveryOutputType(*m_wallet);
        ASSERT_TRUE(m_funding);
        MutexLockScope lock{m_wallet->cs_wallet};
        ASSERT_EQ(m_wallet->m_own_outputs.size(), 4u);
    }
    void TearDown() override { m_wallet.reset(); }

    // Builds an unsigned transaction with input i spending funding output i, so an input's index
    // also tells its output type. Each call returns a new object that a test may sign or alter.
    // The only output pays a bare OP_TRUE script, which the wallet does not own.
    CMutableTransaction SpendAll() const
    {
        CMutableTransaction mtx;
        mtx.version = 2;
        for (uint32_t i = 0; i < m_funding->vout.size(); ++i) mtx.vin.emplace_back(COutPoint{m_funding->GetHash(), i});
        mtx.vout.emplace_back(390000, CScript() << OP_TRUE);
        return mtx;
    }

    // Looks up the spent outputs in m_funding, so it suits only transactions whose inputs all
    // spend that one.
    void ExpectAllVerify(const CMutableTransaction& mtx) const { test::ExpectInputsVerify(mtx, *m_funding); }
};

} // namespace

// P2PKH, P2SH-P2WPKH, P2WPKH and P2TR key path, one input each.
TEST_F(WalletSignTest, WalletTransactionInputsSignAndVerify)
{
    MutexLockScope lock{m_wallet->cs_wallet};
    CMutableTransaction mtx{SpendAll()};
    ASSERT_TRUE(m_wallet->SignWalletTransaction(mtx));
    ExpectAllVerify(mtx);
    EXPECT_FALSE(mtx.vin[0].scriptSig.empty());                 // legacy
    EXPECT_FALSE(mtx.vin[1].scriptSig.empty());                 // nested segwit
    // Nested segwit fills both places: the scriptSig pushes the witness program, while the witness
    // holds the signature and the public key. A taproot key path needs just the signature, hence
    // one element for input 3.
    EXPECT_EQ(mtx.vin[1].scriptWitness.stack.size(), 2u);
    EXPECT_TRUE(mtx.vin[2].scriptSig.empty());                  // segwit v0
    EXPECT_EQ(mtx.vin[3].scriptWitness.stack.size(), 1u);       // key path

    // An input the wallet does not know: nothing is signed.
    CMutableTransaction foreign{SpendAll()};
    foreign.vin.emplace_back(COutPoint{Txid::FromUint256(uint256::ONE), 7});
    EXPECT_FALSE(m_wallet->SignWalletTransaction(foreign));
    // The four owned inputs come before the foreign one and are checked too: a failed call must
    // not leave some of them signed.
    for (const CTxIn& in : foreign.vin) EXPECT_TRUE(in.scriptSig.empty() && in.scriptWitness.IsNull());
    CMutableTransaction beyond{SpendAll()};
    // The funding transaction is known but has only outputs 0 to 3, so this index is one past the
    // end.
    beyond.vin[0].prevout.n = 4;
    EXPECT_FALSE(m_wallet->SignWalletTransaction(beyond));
}

TEST_F(WalletSignTest, PsbtIsFilledFinalisedAndComplete)
{
    PartiallySignedTransaction psbt{SpendAll()};
    bool complete{false};
    size_t n_signed{99};
    // Filling without signing adds the previous transaction and no signature.
    ASSERT_FALSE(m_wallet->ProcessPsbtInputs(psbt, complete, std::nullopt, /*sign=*/false, true, &n_signed, true));
    EXPECT_FALSE(complete);
    EXPECT_EQ(psbt.inputs[0].non_witness_utxo, m_funding);
    for (const PSBTInputRecord& input : psbt.inputs) EXPECT_FALSE(PSBTInputHasFinalScripts(input));

    // The returned optional holds an error, so an empty one means success. Whether every input is
    // finished comes back separately in complete.
    ASSERT_FALSE(m_wallet->ProcessPsbtInputs(psbt, complete, std::nullopt, true, true, &n_signed, true));
    EXPECT_TRUE(complete);
    EXPECT_GE(n_signed, 4u);
    CMutableTransaction extracted;
    ASSERT_TRUE(FinalizeAndExtractPSBT(psbt, extracted));
    ExpectAllVerify(extracted);

    // A finished PSBT stays complete; nothing more is attached.
    PartiallySignedTransaction again{psbt};
    // Swaps the full previous transaction for the bare spent output. If the wallet worked on this
    // finished input again, the full transaction would be back afterwards.
    again.inputs[0].non_witness_utxo.reset();
    again.inputs[0].witness_utxo = m_funding->vout[0];
    ASSERT_FALSE(m_wallet->ProcessPsbtInputs(again, complete, std::nullopt, true, true, nullptr, true));
    EXPECT_TRUE(complete);
    EXPECT_FALSE(again.inputs[0].non_witness_utxo);

    // A key manager without PSBT support stops the walk; complete is not written.
    m_wallet->StoreScriptPubKeyMan(uint256::ONE, std::make_unique<ScriptPubKeyMan>(*m_wallet));
    PartiallySignedTransaction fresh{SpendAll()};
    // Set to true on purpose, so that a call which wrote false before returning its error would be
    // noticed below.
    complete = true;
    const auto error{m_wallet->ProcessPsbtInputs(fresh, complete, std::nullopt, true, true, &n_signed, true)};
    ASSERT_TRUE(error);
    EXPECT_EQ(*error, common::PSBTError::SIGNER_NO_PSBT_SUPPORT);
    EXPECT_TRUE(complete);
}

TEST_F(WalletSignTest, MessageSignatureVerifies)
{
    const AddressDestination dest{*m_wallet->NewReceiveDestination(OutputType::LEGACY, "")};
    const PKHash pkhash{std::get<PKHash>(dest)};
    std::string signature;
    ASSERT_EQ(m_wallet->SignMessageForAddress("hello", pkhash, signature), MessageSignResult::OK);
    EXPECT_EQ(VerifySignedMessage(FormatAddress(dest), signature, "hello"), MessageCheckResult::OK);
    EXPECT_NE(VerifySignedMessage(FormatAddress(dest), signature, "hello!"), MessageCheckResult::OK);
    std::string none;
    // This key was never given to the wallet, so signing fails and the output string stays empty.
    EXPECT_EQ(m_wallet->SignMessageForAddress("hello", PKHash{test::KeyFromByte(3).DerivePubKey()}, none),
              MessageSignResult::PRIVATE_KEY_NOT_AVAILABLE);
    EXPECT_TRUE(none.empty());
}

// Signing walks the key-manager table while imports add to it (meaningful
// under the thread sanitizer).
TEST_F(WalletSignTest, MessageSigningBesideImports)
{
    const PKHash pkhash{std::get<PKHash>(*m_wallet->NewReceiveDestination(OutputType::LEGACY, ""))};
    std::atomic<bool> done{false};
    std::thread importer{[&] {
        FastRandomContext rng;
        for (int i = 0; i < 2000; ++i) {
            uint256 id;
            rng.FillBytes(std::span{id.data(), id.size()});
            // Taken anew in each round, so signing can run between two imports rather than after
            // all of them.
            MutexLockScope lock{m_wallet->cs_wallet};
            m_wallet->StoreScriptPubKeyMan(id, std::make_unique<ScriptPubKeyMan>(*m_wallet));
        }
        done = true;
    }};
    int signatures{0};
    // Asks for at least one signature even when the importer finishes before the first pass.
    while (!done || signatures == 0) {
        std::string signature;
        ASSERT_EQ(m_wallet->SignMessageForAddress("beside", pkhash, signature), MessageSignResult::OK);
        ++signatures;
        // The wallet's lock is not fair: a signer that takes it again at once
        // can keep the importer waiting for ever.
        std::this_thread::sleep_for(std::chrono::microseconds{50});
    }
    importer.join();
    MutexLockScope lock{m_wallet->cs_wallet};
    // The 2000 imported managers plus the eight that SetUp added. The random ids must all differ,
    // since the table is keyed by them.
    EXPECT_EQ(m_wallet->AllScriptPubKeyMans().size(), 2008u);
}

TEST_F(WalletSignTest, OwnershipOfOutputsAndTransactions)
{
    MutexLockScope lock{m_wallet->cs_wallet};
    const Txid funding{m_funding->GetHash()};
    EXPECT_TRUE(m_wallet->IsMineOutpoint(COutPoint{funding, 3}));
    EXPECT_FALSE(m_wallet->IsMineOutpoint(COutPoint{funding, 4}));
    EXPECT_FALSE(m_wallet->IsMineOutpoint(COutPoint{Txid::FromUint256(uint256::ONE), 0}));
    EXPECT_TRUE(m_wallet->TxPaysWallet(*m_funding));
    const auto owned{m_wallet->FindOwnedOutput(COutPoint{funding, 2})};
    ASSERT_TRUE(owned);
    // Compares addresses, not values: the result refers to the output inside the very transaction
    // object that m_funding points to, not to a copy.
    EXPECT_EQ(&owned->txout, &m_funding->vout[2]);
    EXPECT_EQ(owned->wtx.GetHash(), funding);
    EXPECT_FALSE(m_wallet->FindOwnedOutput(COutPoint{funding, 4}));

    const CTransaction spend{SpendAll()};
    EXPECT_TRUE(m_wallet->TxSpendsFromWallet(spend));
    // Paying is judged by outputs and spending by inputs. This transaction takes the wallet's
    // coins and pays only OP_TRUE, so it spends without paying. It is unsigned, which does not
    // matter for ownership.
    EXPECT_FALSE(m_wallet->TxPaysWallet(spend));
    CMutableTransaction other;
    other.vin.emplace_back(COutPoint{Txid::FromUint256(uint256::ONE), 0});
    other.vout.emplace_back(1, CScript() << OP_TRUE);
    EXPECT_FALSE(m_wallet->TxSpendsFromWallet(CTransaction{other}));
}

// Everything the wallet logs while it signs, at every category's most
// detailed level, holds none of the keys it signed with in any usual form.
TEST_F(WalletSignTest, SigningLogsNoSecret)
{
    std::vector<std::string> secrets;
    // Must use the same number as SetUp, or the search would look for a key the wallet never had.
    const CExtPrivKey master{test::MasterKey(11)};
    secrets.push_back(FormatExtPrivKey(master));
    secrets.push_back(BytesToHex(std::span{master.key.begin(), master.key.size()}));
    for (const CTxOut& out : m_funding->vout) {
        MutexLockScope lock{m_wallet->cs_wallet};
        for (ScriptPubKeyMan* spkm : m_wallet->ScriptPubKeyMansForScript(out.scriptPubKey)) {
            const auto* desc{dynamic_cast<const DescriptorScriptPubKeyMan*>(spkm)};
            ASSERT_NE(desc, nullptr);
            const auto provider{desc->SigningProviderForScript(out.scriptPubKey, /*include_private=*/true)};
            ASSERT_NE(provider, nullptr);
            for (const auto& [id, key] : provider->keys) {
                secrets.push_back(FormatWifKey(key));
                secrets.push_back(BytesToHex(std::span{key.begin(), key.size()}));
                secrets.push_back(Base64Encode(std::span<const uint8_t>{key.begin(), key.size()}));
            }
        }
    }
    // Two forms of the master key and three forms of at least one key for each of four outputs
    // make 2 + 4 * 3 = 14, so the count must exceed 13. With fewer, some signing key would go
    // unsearched.
    ASSERT_GT(secrets.size(), 2u + 4u * 3u - 1u);
    // Made before the child starts, which then writes nothing to the file.
    const AddressDestination dest{*m_wallet->NewReceiveDestination(OutputType::LEGACY, "")};

    const std::string log{test::LogOfChild(m_dir.path() / "sign.log", /*trace=*/true, [&] {
        QDLog::Logger& logger{LoggerInstance()};
        logger.SwitchOnCategory("all");
        // Inside the child, failures are reported through distinct exit codes instead of gtest
        // assertions.
        if (!logger.AssignGlobalLevel("trace")) std::_Exit(6);
        MutexLockScope lock{m_wallet->cs_wallet};
        CMutableTransaction mtx{SpendAll()};
        if (!m_wallet->SignWalletTransaction(mtx)) std::_Exit(4);
        std::string signature;
        if (m_wallet->SignMessageForAddress("hello", std::get<PKHash>(dest), signature) != MessageSignResult::OK) std::_Exit(5);
        m_wallet->WalletLogPrintf("signed %u inputs", unsigned(mtx.vin.size()));
    })};
    // Proves that the wallet's lines reached the log. Without this, an empty log would pass the
    // search for secrets.
    EXPECT_NE(log.find("[w1] signed 4 inputs"), std::string::npos) << log;
    // A failure prints only the first four characters, so the test's own output does not reveal
    // the key.
    for (const std::string& secret : secrets) EXPECT_EQ(log.find(secret), std::string::npos) << secret.substr(0, 4) << "…";
}
