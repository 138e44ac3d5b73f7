#ifndef QUENDAL_TEST_UTIL_WALLET_FUNDING_H
#define QUENDAL_TEST_UTIL_WALLET_FUNDING_H

#include <outputtype.h>
#include <policy/policy.h>
#include <primitives/transaction.h>
#include <script/interpreter.h>
#include <script/sign.h>
#include <script/verify.h>
#include <wallet/wallet.h>

#include <gtest/gtest.h>

#include <tuple>
#include <utility>
#include <vector>

namespace test {

//! Records in wallet a pool transaction paying value to a new receiving
//! destination of each output type, in OUTPUT_TYPES order, with its owned
//! outputs. Null (and a test failure) when a destination cannot be made.
inline CTransactionRef FundEveryOutputType(wallet::CWallet& wallet, CAmount value = 100000)
{
    CMutableTransaction funding;
    funding.vin.emplace_back(COutPoint{Txid::FromUint256(uint256::ONE), 0});
    for (OutputType type : OUTPUT_TYPES) {
        const auto dest{wallet.NewReceiveDestination(type, "")};
        if (!dest) {
            ADD_FAILURE() << "no destination of type " << static_cast<int>(type);
            return nullptr;
        }
        funding.vout.emplace_back(value, ScriptForDestination(*dest));
    }
    const CTransactionRef tx{MakeTransactionRef(std::move(funding))};
    MutexLockScope lock{wallet.cs_wallet};
    auto& wtx{wallet.mapWallet
                  .emplace(std::piecewise_construct, std::forward_as_tuple(tx->GetHash()),
                           std::forward_as_tuple(tx, wallet::TxStateInMempool{}))
                  .first->second};
    wallet.RefreshOwnOutputs(wtx);
    return tx;
}

//! Expects every input of mtx, each spending an output of funding, to
//! verify under the standard checks.
inline void ExpectInputsVerify(const CMutableTransaction& mtx, const CTransaction& funding)
{
    const CTransaction tx{mtx};
    std::vector<CTxOut> spent;
    for (const CTxIn& in : tx.vin) spent.push_back(funding.vout.at(in.prevout.n));
    PrecomputedTransactionData txdata;
    txdata.Prepare(tx, std::vector<CTxOut>{spent}, true);
    for (unsigned int i = 0; i < tx.vin.size(); ++i) {
        ScriptError_t err;
        EXPECT_TRUE(VerifyInputScript(tx.vin[i].scriptSig, spent[i].scriptPubKey, &tx.vin[i].scriptWitness,
                                      STANDARD_SCRIPT_CHECKS,
                                      TransactionSignatureChecker(&tx, i, spent[i].nValue, &txdata, MissingDataBehavior::ABORT),
                                      &err))
            << "input " << i << ": " << ScriptErrorText(err);
    }
}

} // namespace test

#endif // QUENDAL_TEST_UTIL_WALLET_FUNDING_H
