/*
 * Checks that the documented result of a decoded transaction agrees with what TxToUniv really
 * writes. It builds a small transaction with a witness, turns it into JSON and passes that through
 * CheckReturned, so a member added to only one side makes the test fail.
 */
#include <rpc/transaction_result_docs.h>

#include <chainparamsbase.h>
#include <core_io.h>
#include <primitives/transaction.h>
#include <test/util/key_context.h>
#include <uint256.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

class TransactionResultDocsTest : public test::KeyContextTest
{
protected:
    void SetUp() override { SelectChainParams(ChainKind::MAIN); }
};

TEST_F(TransactionResultDocsTest, DescribeWhatTxToUnivWrites)
{
    CMutableTransaction mtx;
    // The input spends a real-looking outpoint, because a null one would make this a coinbase
    // transaction, whose input is written differently.
    mtx.vin.emplace_back(COutPoint{Txid::FromUint256(uint256::ONE), 0}, CScript{}, 0);
    // A witness item makes the witness part of the output appear, so its documentation is checked
    // too.
    mtx.vin[0].scriptWitness.stack.push_back({0x01});
    mtx.vout.emplace_back(1, CScript{} << OP_TRUE);
    const CTransaction tx{mtx};

    const std::vector<RPCResult> docs{TransactionResultDocs("The transaction id", /*include_change=*/true)};
    std::vector<std::string> keys;
    for (const RPCResult& doc : docs) keys.push_back(doc.m_key);
    EXPECT_EQ(keys, (std::vector<std::string>{"txid", "hash", "size", "vsize", "weight", "version", "locktime", "vin",
                                              "vout"}));
    EXPECT_EQ(docs[0].m_description, "The transaction id");

    const RPCResult object{RPCResult::Type::OBJ, "", "", docs};
    // The same description must accept both outputs that are change and outputs that are not.
    for (const bool change : {false, true}) {
        UniValue entry{UniValue::VOBJ};
        TxToUniv(tx, uint256{}, entry, false, nullptr, TxVerbosity::SHOW_DETAILS,
                 [change](const CTxOut&) { return change; });
        EXPECT_TRUE(object.CheckReturned(entry).is_bool()) << object.CheckReturned(entry).serialize();
    }
    // Without include_change, "ischange" is not documented.
    UniValue entry{UniValue::VOBJ};
    TxToUniv(tx, uint256{}, entry, false, nullptr, TxVerbosity::SHOW_DETAILS, [](const CTxOut&) { return true; });
    const RPCResult plain{RPCResult::Type::OBJ, "", "", TransactionResultDocs("", false)};
    // A result that isn't a boolean describes a mismatch, here the undocumented "ischange".
    EXPECT_FALSE(plain.CheckReturned(entry).is_bool());
}
