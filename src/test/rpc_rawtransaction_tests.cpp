/*
 * Calls the raw transaction commands through the RPC layer and checks both their JSON answers and
 * the transactions they produce. Parameters are assembled as JSON text, often from the result of
 * an earlier call: createrawtransaction supplies the hex that signing takes, and signed halves go
 * on to combining. Signed results are not compared with fixed bytes, since the keys are new in
 * each run; ExpectFullySigned runs the script interpreter over them instead. Tests that need real
 * coins mine blocks on the fixture's chain first, because a coinbase must mature before it can be
 * spent.
 */
#include <rpc/rawtransaction.h>

#include <addresstype.h>
#include <chain.h>
#include <chainparams.h>
#include <chainparamsbase.h>
#include <common/args.h>
#include <core_io.h>
#include <key.h>
#include <key_io.h>
#include <primitives/transaction.h>
#include <rpc/request.h>
#include <script/descriptor.h>
#include <script/sigcheck.h>
#include <script/sign.h>
#include <script/verify.h>
#include <test/util/rpc_rawtx_fixture.h>
#include <util/strencodings.h>
#include <validation.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace {

using test::NewKey;
using test::Quoted;

std::string Hex(const CScript& script) { return BytesToHex(std::span<const uint8_t>{script.data(), script.size()}); }

std::vector<uint8_t> Bytes(const CPubKey& pub) { return {pub.begin(), pub.end()}; }

class RpcRawTransaction : public test::RawTransactionRpcTest
{
protected:
    RpcRawTransaction() : RawTransactionRpcTest{"rpc_rawtransaction"} {}
};

// Checks code and full message of a failed call. The assertion leaves only this function, not the
// calling test, so after an unexpected success the caller goes on with its next check.
void ExpectError(const UniValue& error, int code, const std::string& message)
{
    ASSERT_TRUE(error.is_object()) << "the call succeeded";
    EXPECT_EQ(error.at_key("code").AsInteger<int>(), code) << error.serialize();
    EXPECT_EQ(error.at_key("message").get_str(), message);
}

CMutableTransaction Decode(const std::string& hex)
{
    CMutableTransaction tx;
    // An expectation, because gtest's fatal assertions need a function returning void. If parsing
    // fails the test is marked as failed, but the caller still receives a transaction and
    // continues with it.
    EXPECT_TRUE(ParseHexTransaction(tx, hex, false, true)) << hex;
    return tx;
}

/** Every input of tx verifies against its spent output under the standard checks. */
void ExpectFullySigned(const CMutableTransaction& tx, const std::vector<CTxOut>& spent)
{
    PrecomputedTransactionData txdata;
    // Taproot signatures commit to the amounts and scripts of all spent outputs, not just their
    // own, so the complete list has to be prepared before the first input is checked. Prepare gets
    // its own copy because the loop below still reads spent.
    txdata.Prepare(tx, std::vector<CTxOut>{spent});
    for (unsigned int i = 0; i < tx.vin.size(); ++i) {
        ScriptError_t error;
        const MutableTransactionSignatureChecker checker{&tx, i, spent[i].nValue, &txdata,
                                                         MissingDataBehavior::ABORT};
        EXPECT_TRUE(VerifyInputScript(tx.vin[i].scriptSig, spent[i].scriptPubKey, &tx.vin[i].scriptWitness,
                                      STANDARD_SCRIPT_CHECKS, checker, &error))
            << "input " << i;
    }
}

// The order of the arguments matters: OP_CHECKMULTISIG expects signatures in the order of the
// public keys, and swapping the keys gives another script with another address.
CScript TwoOfTwo(const CKey& a, const CKey& b)
{
    return CScript() << 2 << Bytes(a.DerivePubKey()) << Bytes(b.DerivePubKey()) << 2 << OP_CHECKMULTISIG;
}

} // namespace

TEST_F(RpcRawTransaction, DecodeScriptWrapsOnlyWhatMayBeWrapped)
{
    const CPubKey pub{NewKey().DerivePubKey()};
    CKey uncompressed_key;
    // Version 0 witness programs are restricted to compressed keys, so a multisig with this key
    // must come back without a witness form although it may still be wrapped in P2SH.
    uncompressed_key.GenerateNew(/*compressed=*/false);
    const CScript p2pkh{ScriptForDestination(PKHash{pub})};
    struct Case {
        std::string hex;
        std::string type;
        bool address;
        bool p2sh;
        std::string segwit_type; // empty: no "segwit"
    };
    // Scripts built on a single key map to a key-hash program, while other wrappable ones, even
    // the empty script, map to a script-hash program. A P2SH output cannot be wrapped again. A
    // version 0 key-hash program may go into P2SH but not into another witness program, and
    // Taproot, data outputs and the anchor get neither form.
    const Case cases[]{
        {"", "nonstandard", false, true, "witness_v0_scripthash"},
        {Hex(p2pkh), "pubkeyhash", true, true, "witness_v0_keyhash"},
        {Hex(CScript() << Bytes(pub) << OP_CHECKSIG), "pubkey", false, true, "witness_v0_keyhash"},
        {Hex(CScript() << 1 << Bytes(pub) << 1 << OP_CHECKMULTISIG), "multisig", false, true,
         "witness_v0_scripthash"},
        {Hex(CScript() << 1 << Bytes(uncompressed_key.DerivePubKey()) << 1 << OP_CHECKMULTISIG), "multisig", false,
         true, ""},
        {Hex(ScriptForDestination(ScriptHash{p2pkh})), "scripthash", true, false, ""},
        {Hex(ScriptForDestination(WitnessV0KeyHash{pub})), "witness_v0_keyhash", true, true, ""},
        {Hex(ScriptForDestination(WitnessV1Taproot{XOnlyPubKey{pub}})), "witness_v1_taproot", true, false, ""},
        {"6a0401020304", "nulldata", false, false, ""},
        {"51024e73", "anchor", true, false, ""},
        {"51ba", "nonstandard", false, false, ""},  // OP_CHECKSIGADD
        {"7e", "nonstandard", false, false, ""},    // an OP_SUCCESS opcode the known-opcode test allows
    };
    for (const Case& c : cases) {
        const UniValue result{Call("decodescript", "[" + Quoted(c.hex) + "]")};
        EXPECT_EQ(result.at_key("type").get_str(), c.type) << c.hex;
        EXPECT_EQ(!result.at_key("address").is_null(), c.address) << c.hex;
        EXPECT_EQ(!result.at_key("p2sh").is_null(), c.p2sh) << c.hex;
        // Refers into result, which lives until the end of this round. The reference must not be
        // kept any longer.
        const UniValue& segwit{result.at_key("segwit")};
        if (c.segwit_type.empty()) {
            EXPECT_TRUE(segwit.is_null()) << c.hex;
            // Nothing more to check without a witness form; the lines below would index into a
            // null value.
            continue;
        }
        ASSERT_TRUE(segwit.is_object()) << c.hex;
        EXPECT_EQ(segwit.at_key("type").get_str(), c.segwit_type) << c.hex;
        // The wrapped form is itself a P2SH-wrapped witness program.
        const std::vector<uint8_t> witness_bytes{*TryParseHexBytes(segwit.at_key("hex").get_str())};
        const CScript witness_script(witness_bytes.begin(), witness_bytes.end());
        // The P2SH address inside "segwit" has to be the hash of the witness output script, not of
        // the script that was passed in. The outer "p2sh" member, checked after the loop, is the
        // hash of the passed script itself.
        EXPECT_EQ(segwit.at_key("p2sh-segwit").get_str(), FormatAddress(ScriptHash{witness_script})) << c.hex;
    }
    EXPECT_EQ(Call("decodescript", "[" + Quoted(Hex(p2pkh)) + "]").at_key("p2sh").get_str(),
              FormatAddress(ScriptHash{p2pkh}));
    ExpectError(ErrorOf("decodescript", R"(["zz"])"), -8, "argument must be hexadecimal string (not 'zz')");
}

TEST_F(RpcRawTransaction, DecodeScriptInfersTheWrappedScriptInsideItsWitnessForm)
{
    const CPubKey pub{NewKey().DerivePubKey()};
    const CScript multisig{CScript() << 1 << Bytes(pub) << 1 << OP_CHECKMULTISIG};
    const UniValue result{Call("decodescript", "[" + Quoted(Hex(multisig)) + "]")};
    const std::string multi{"multi(1," + BytesToHex(Bytes(pub)) + ")"};
    EXPECT_EQ(result.at_key("desc").get_str(), AppendDescriptorChecksum(multi));
    // A P2WSH output holds just the hash of its script. The inner multi() can therefore appear
    // only if the decoder keeps the script it was given and uses it when describing the witness
    // form.
    EXPECT_EQ(result.at_key("segwit").at_key("desc").get_str(), AppendDescriptorChecksum("wsh(" + multi + ")"));
}

TEST_F(RpcRawTransaction, DecodeRawTransactionHonoursTheWitnessChoice)
{
    CMutableTransaction no_inputs;
    no_inputs.version = 2;
    // With no inputs the version is followed by input count 00 and output count 01. These are the
    // same bytes as the marker and flag that open a witness serialization, so a decoder has to try
    // both readings to get this transaction right.
    no_inputs.vout.emplace_back(5000, CScript() << OP_TRUE);
    const std::string legacy_hex{TransactionToHex(CTransaction{no_inputs})};

    CMutableTransaction with_witness{Decode(Call("createrawtransaction",
                                                 R"([[{"txid":")" + std::string(64, '1') +
                                                     R"(","vout":0}], {"data":"00"}])")
                                                .get_str())};
    // A non-empty stack is enough to make the serializer write the witness format. Its content is
    // never executed here, so it need not be a valid signature.
    with_witness.vin[0].scriptWitness.stack = {{1, 2, 3}};
    const std::string witness_hex{TransactionToHex(CTransaction{with_witness})};

    struct Case {
        std::string hex;
        std::string iswitness; // JSON, empty: left out
        size_t inputs;         // SIZE_MAX: decode fails
    };
    // Leaving the choice out must work for both formats. Declaring that the witness transaction
    // has none must fail, because its marker then reads as an input count of zero. The last three
    // fail as hex or as a whole: not hex digits, an odd number of digits, and a valid transaction
    // with one byte left over.
    const Case cases[]{
        {legacy_hex, "", 0},
        {legacy_hex, "false", 0},
        {witness_hex, "", 1},
        {witness_hex, "true", 1},
        {witness_hex, "false", SIZE_MAX},
        {"zz", "", SIZE_MAX},
        {"0", "", SIZE_MAX},
        {legacy_hex + "00", "", SIZE_MAX},
    };
    for (const Case& c : cases) {
        const std::string params{"[" + Quoted(c.hex) + (c.iswitness.empty() ? "" : ", " + c.iswitness) + "]"};
        if (c.inputs == SIZE_MAX) {
            ExpectError(ErrorOf("decoderawtransaction", params), -22, "TX decode failed");
            continue;
        }
        const UniValue result{Call("decoderawtransaction", params)};
        EXPECT_EQ(result.at_key("vin").element_count(), c.inputs) << params;
        EXPECT_TRUE(result.at_key("hex").is_null());
    }
    const UniValue decoded{Call("decoderawtransaction", "[" + Quoted(witness_hex) + "]")};
    // The txid leaves the witness out and the hash covers it, so with the witness added above the
    // two values differ, and mixing them up would be noticed.
    EXPECT_EQ(decoded.at_key("txid").get_str(), CTransaction{with_witness}.GetHash().ToHexString());
    EXPECT_EQ(decoded.at_key("hash").get_str(), CTransaction{with_witness}.GetWitnessHash().ToHexString());
}

TEST_F(RpcRawTransaction, SignsEveryStandardKindWithGivenKeys)
{
    const CKey pkh_key{NewKey()}, wpkh_key{NewKey()}, ms_a{NewKey()}, ms_b{NewKey()}, tr_key{NewKey()};
    const CScript multisig{TwoOfTwo(ms_a, ms_b)};
    // The P2WSH script serves as the redeem script for input 2, whose output is the P2SH form of
    // it. That input therefore needs a redeem script, a witness script and two signatures.
    const CScript p2wsh{ScriptForDestination(WitnessV0ScriptHash{multisig})};
    // The position in this list is also the input's position and its vout number, a link that the
    // loop below and ExpectFullySigned both rely on.
    const std::vector<CTxOut> spent{
        {100'000, ScriptForDestination(PKHash{pkh_key.DerivePubKey()})},
        {200'000, ScriptForDestination(WitnessV0KeyHash{wpkh_key.DerivePubKey()})},
        {300'000, ScriptForDestination(ScriptHash{p2wsh})},
        {400'000, ScriptForDestination(WitnessV1Taproot{XOnlyPubKey{tr_key.DerivePubKey()}})},
    };
    std::string inputs, prevtxs;
    for (size_t i = 0; i < spent.size(); ++i) {
        // The txids are made up: 63 zeros and a last digit from 'a' to 'd'. More than six outputs
        // would run past 'f' and no longer give hex digits.
        const std::string txid{std::string(63, '0') + char('a' + i)};
        inputs += std::string(i ? "," : "") + R"({"txid":")" + txid + R"(","vout":)" + std::to_string(i) + "}";
        // Because these coins exist nowhere on the chain, the caller must describe each one. Only
        // input 2 gets a witnessScript, and its redeem script is not passed, so the signer has to
        // derive it from the witness script. The amounts are needed since witness signatures
        // commit to them; 100,000 is written as 0.00100000.
        prevtxs += std::string(i ? "," : "") + R"({"txid":")" + txid + R"(","vout":)" + std::to_string(i) +
                   R"(,"scriptPubKey":")" + Hex(spent[i].scriptPubKey) + R"(","amount":)" +
                   AmountToJSON(spent[i].nValue).serialize() + (i == 2 ? R"(,"witnessScript":")" + Hex(multisig) + "\"" : "") +
                   "}";
    }
    const std::string unsigned_hex{
        Call("createrawtransaction", "[[" + inputs + R"(], [{"data":"cafe"}], 0, true, 2])").get_str()};

    std::string keys;
    for (const CKey* key : {&pkh_key, &wpkh_key, &ms_a, &ms_b, &tr_key}) {
        keys += std::string(keys.empty() ? "" : ",") + Quoted(FormatWifKey(*key));
    }
    const UniValue signed_result{
        Call("signrawtransactionwithkey", "[" + Quoted(unsigned_hex) + ", [" + keys + "], [" + prevtxs + "]]")};
    EXPECT_TRUE(signed_result.at_key("complete").as_bool()) << signed_result.serialize();
    EXPECT_TRUE(signed_result.at_key("errors").is_null());
    const CMutableTransaction tx{Decode(signed_result.at_key("hex").get_str())};
    // "complete" is the command's own statement, so the signatures are verified here independently
    // against the outputs they spend.
    ExpectFullySigned(tx, spent);
    EXPECT_EQ(tx.vin[3].scriptWitness.stack.size(), 1u) << "a key-path spend is one signature";

    // Without the taproot key the other inputs still sign; without any key
    // every input reports why.
    const UniValue partial{Call("signrawtransactionwithkey", "[" + Quoted(unsigned_hex) + ", [" +
                                                                 Quoted(FormatWifKey(pkh_key)) + "], [" + prevtxs + "]]")};
    EXPECT_FALSE(partial.at_key("complete").as_bool());
    EXPECT_EQ(partial.at_key("errors").element_count(), 3u);
    // Neither keys nor previous outputs are passed. The made-up coins cannot be looked up, so the
    // error is about the input not being found, not about a lacking key.
    const UniValue none{Call("signrawtransactionwithkey", "[" + Quoted(unsigned_hex) + ", []]")};
    ASSERT_EQ(none.at_key("errors").element_count(), 4u);
    EXPECT_EQ(none.at_key("errors").at_index(0).at_key("error").get_str(), "Input not found or already spent");
}

TEST_F(RpcRawTransaction, SignRefusesBadKeysAndMissingAmounts)
{
    const CKey key{NewKey()};
    const CScript wpkh{ScriptForDestination(WitnessV0KeyHash{key.DerivePubKey()})};
    const std::string txid(64, '2');
    const std::string tx_hex{
        Call("createrawtransaction", R"([[{"txid":")" + txid + R"(","vout":0}], {"data":"00"}])").get_str()};
    // A P2WPKH signature commits to the amount being spent. Leaving it out of the description must
    // stop the signing with an error, since a guessed amount would give an invalid signature.
    const std::string prevout_without_amount{R"([{"txid":")" + txid + R"(","vout":0,"scriptPubKey":")" + Hex(wpkh) +
                                             "\"}]"};
    ExpectError(ErrorOf("signrawtransactionwithkey", "[" + Quoted(tx_hex) + ", [\"notakey\"]]"), -5,
                "Invalid private key");
    ExpectError(ErrorOf("signrawtransactionwithkey", R"(["00", []])"), -22,
                "TX decode failed. Make sure the tx has at least one input.");
    ExpectError(ErrorOf("signrawtransactionwithkey", "[" + Quoted(tx_hex) + ", [], null, \"ALL|NONE\"]"), -8,
                "'ALL|NONE' is not a valid sighash parameter.");
    const UniValue missing_amount{ErrorOf("signrawtransactionwithkey", "[" + Quoted(tx_hex) + ", [" +
                                                                           Quoted(FormatWifKey(key)) + "], " +
                                                                           prevout_without_amount + "]")};
    ASSERT_TRUE(missing_amount.is_object());
    EXPECT_EQ(missing_amount.at_key("code").AsInteger<int>(), -3);
    // For a coin described without an amount the message shows 21000000.00000000, the largest
    // valid amount. Only the start is compared; the text that follows is left open.
    EXPECT_EQ(missing_amount.at_key("message").get_str().rfind("Missing amount for CTxOut(nValue=21000000.00000000", 0),
              0u)
        << missing_amount.serialize();
}

TEST_F(RpcRawTransaction, CombineMergesTwoPartialMultisigSignatures)
{
    const CKey a{NewKey()}, b{NewKey()};
    const CScript multisig{TwoOfTwo(a, b)};
    const CScript output_script{ScriptForDestination(ScriptHash{ScriptForDestination(WitnessV0ScriptHash{multisig})})};
    // Fund the multisig output on chain, so that combining finds its coin there.
    const auto funding{chain.Extend(101)};
    CMutableTransaction fund{test::TestChain::SpendCoinbase(*funding.front(), 1000)};
    // The output is redirected before the transaction is mined and before its txid is taken below,
    // because the txid covers the outputs.
    fund.vout[0].scriptPubKey = output_script;
    ASSERT_TRUE(chain.Process(chain.Mine(nullptr, {fund}, 1000)));
    const CTxOut funded{fund.vout[0]};
    const std::string fund_txid{CTransaction{fund}.GetHash().ToHexString()};

    const std::string spend_hex{Call("createrawtransaction", R"([[{"txid":")" + fund_txid +
                                                                 R"(","vout":0}], {"data":"01"}])")
                                    .get_str()};
    const std::string prevtxs{R"([{"txid":")" + fund_txid + R"(","vout":0,"scriptPubKey":")" + Hex(output_script) +
                              R"(","witnessScript":")" + Hex(multisig) + R"(","amount":)" +
                              AmountToJSON(funded.nValue).serialize() + "}]"};
    std::vector<std::string> halves;
    // Both keys sign the same unsigned transaction, not each other's result, so each half holds
    // one of the two signatures and remains incomplete. Combining must put them in key order, or
    // the verification below fails.
    for (const CKey* key : {&a, &b}) {
        const UniValue half{Call("signrawtransactionwithkey", "[" + Quoted(spend_hex) + ", [" +
                                                                  Quoted(FormatWifKey(*key)) + "], " + prevtxs + "]")};
        EXPECT_FALSE(half.at_key("complete").as_bool());
        halves.push_back(half.at_key("hex").get_str());
    }
    const std::string combined{
        Call("combinerawtransaction", "[[" + Quoted(halves[0]) + "," + Quoted(halves[1]) + "]]").get_str()};
    ExpectFullySigned(Decode(combined), {funded});
    // One half alone comes back still incomplete, as it went in.
    EXPECT_EQ(Call("combinerawtransaction", "[[" + Quoted(halves[0]) + "]]").get_str(), halves[0]);

    ExpectError(ErrorOf("combinerawtransaction", "[[]]"), -22, "Missing transactions");
    // The number in the message counts from zero: the good half is tx 0, and the faulty \"00\" is
    // tx 1.
    ExpectError(ErrorOf("combinerawtransaction", "[[" + Quoted(halves[0]) + ", \"00\"]]"), -22,
                "TX decode failed for tx 1. Make sure the tx has at least one input.");
    // Well-formed, but it spends a txid found neither on the chain nor in the pool. Combining
    // needs the coin to know which script the signatures have to satisfy.
    const std::string unknown{Call("createrawtransaction", R"([[{"txid":")" + std::string(64, '3') +
                                                               R"(","vout":0}], {"data":"01"}])")
                                  .get_str()};
    ExpectError(ErrorOf("combinerawtransaction", "[[" + Quoted(unknown) + "]]"), -25,
                "Input not found or already spent");
    // Kept to the end because the pool is gone for the rest of the test. The call after it
    // succeeded earlier with the same half, so the changed answer comes from the missing pool
    // alone.
    node.mempool.reset();
    ExpectError(ErrorOf("combinerawtransaction", "[[" + Quoted(halves[0]) + "]]"), -33,
                "Mempool disabled or instance not found");
}

TEST_F(RpcRawTransaction, GetRawTransactionFromAGivenBlock)
{
    const auto funding{chain.Extend(101)};
    const CMutableTransaction spend{test::TestChain::SpendCoinbase(*funding.front(), 1000)};
    const auto block{chain.Mine(nullptr, {spend}, 1000)};
    ASSERT_TRUE(chain.Process(block));
    const std::string txid{CTransaction{spend}.GetHash().ToHexString()};
    // Starts with a comma so that it can be appended after the verbosity as the third parameter.
    const std::string in_block{", " + Quoted(block->GetHash().ToHexString())};

    EXPECT_EQ(Call("getrawtransaction", "[" + Quoted(txid) + ", 0" + in_block + "]").get_str(),
              TransactionToHex(CTransaction{spend}));
    // A negative verbosity is answered like 0, with a plain hex string instead of an object.
    EXPECT_TRUE(Call("getrawtransaction", "[" + Quoted(txid) + ", -5" + in_block + "]").is_str());
    // The boolean true is accepted as another spelling of level 1. The block is the tip, so it
    // counts as one confirmation.
    for (const std::string verbosity : {"1", "true"}) {
        const UniValue one{Call("getrawtransaction", "[" + Quoted(txid) + ", " + verbosity + in_block + "]")};
        EXPECT_TRUE(one.at_key("in_active_chain").as_bool());
        EXPECT_EQ(one.at_key("confirmations").AsInteger<int>(), 1);
        EXPECT_EQ(one.at_key("blocktime").AsInteger<int64_t>(), int64_t{block->nTime});
        EXPECT_TRUE(one.at_key("fee").is_null()) << verbosity;
    }
    // Levels above 2 are treated as 2. The spent output is now known, which gives both the prevout
    // and the fee: the 1000 units that SpendCoinbase left over, shown as 0.00001000.
    for (const std::string verbosity : {"2", "3"}) {
        const UniValue two{Call("getrawtransaction", "[" + Quoted(txid) + ", " + verbosity + in_block + "]")};
        EXPECT_EQ(two.at_key("fee").serialize(), "0.00001000");
        EXPECT_TRUE(two.at_key("vin").at_index(0).at_key("prevout").at_key("generated").as_bool());
    }
    // A coinbase at level 2 is shown as at level 1.
    const std::string coinbase{block->vtx[0]->GetHash().ToHexString()};
    EXPECT_TRUE(Call("getrawtransaction", "[" + Quoted(coinbase) + ", 2" + in_block + "]").at_key("fee").is_null());

    const std::string wallet_hint{". Use gettransaction for wallet transactions."};
    // The transaction is confirmed and so no longer in the pool. Without a block hash there is
    // nowhere else to look, even though the chain contains it.
    ExpectError(ErrorOf("getrawtransaction", "[" + Quoted(txid) + "]"), -5,
                "No such mempool transaction. Use -txindex or provide a block hash to enable blockchain transaction "
                "queries" +
                    wallet_hint);
    // A known block that does not contain the transaction must be told apart from an unknown block
    // hash, which the next call tests.
    ExpectError(ErrorOf("getrawtransaction", "[" + Quoted(txid) + ", 1, " +
                                                 Quoted(funding[3]->GetHash().ToHexString()) + "]"),
                -5, "No such transaction found in the provided block" + wallet_hint);
    ExpectError(ErrorOf("getrawtransaction", "[" + Quoted(txid) + ", 1, " + Quoted(std::string(64, '7')) + "]"), -5,
                "Block hash not found");
    // A block with a single transaction has that transaction's txid as its Merkle root, so the
    // root of the genesis block is the txid of its coinbase.
    ExpectError(ErrorOf("getrawtransaction",
                        "[" + Quoted(chain.Params().GenesisBlock().hashMerkleRoot.ToHexString()) + "]"),
                -5, "The genesis block coinbase is not considered an ordinary transaction and cannot be retrieved");
    ExpectError(ErrorOf("getrawtransaction", R"(["abc"])"), -8,
                "parameter 1 must be of length 64 (not 3, for 'abc')");
}

TEST_F(RpcRawTransaction, SideBranchBlockWithoutUndoDataAnswersAtLevelOne)
{
    const auto funding{chain.Extend(101)};
    const CMutableTransaction spend{test::TestChain::SpendCoinbase(*funding.front(), 2000)};
    // Remembered before the next block is mined, as it is to be the parent of both competing
    // blocks.
    const CBlockIndex* tip{chain.Tip()};
    // Processed first on purpose: of two branches with equal work the one seen first stays active,
    // so the sibling below does not take over.
    ASSERT_TRUE(chain.Process(chain.Mine(nullptr, {}, 0, /*salt=*/1)));
    // A sibling of the new tip: stored, never connected, so it has no undo data.
    const auto side{chain.Mine(tip, {spend}, 2000, /*salt=*/2)};
    ASSERT_TRUE(chain.Process(side));
    // Makes sure that the sibling really stayed off the active chain; otherwise the checks below
    // would test an ordinary block.
    ASSERT_NE(chain.Tip()->GetBlockHash(), side->GetHash());

    // Level 2 needs undo data for the spent outputs. When a block has none, the answer falls back
    // to what level 1 shows, without fee and prevout, instead of failing. Outside the active chain
    // there are 0 confirmations and no block time.
    const UniValue result{Call("getrawtransaction", "[" + Quoted(CTransaction{spend}.GetHash().ToHexString()) +
                                                        ", 2, " + Quoted(side->GetHash().ToHexString()) + "]")};
    EXPECT_FALSE(result.at_key("in_active_chain").as_bool());
    EXPECT_EQ(result.at_key("confirmations").AsInteger<int>(), 0);
    EXPECT_TRUE(result.at_key("blocktime").is_null());
    EXPECT_TRUE(result.at_key("fee").is_null());
    EXPECT_TRUE(result.at_key("vin").at_index(0).at_key("prevout").is_null());
}

TEST_F(RpcRawTransaction, CreateRawTransactionReadsItsVersionAsUnsigned)
{
    // An unfinished parameter array: each call appends the version and the closing bracket. The
    // null leaves the replaceable setting unspecified.
    const std::string no_outputs{R"([[], {}, 0, null, )"};
    EXPECT_EQ(Decode(Call("createrawtransaction", no_outputs + "3]").get_str()).version, 3u);
    ExpectError(ErrorOf("createrawtransaction", no_outputs + "4]"), -8,
                "Invalid parameter, version out of range(1~3)");
    // A value of 4 is a valid unsigned integer and is refused by the range check, with a message
    // naming 1 to 3. A value of -1 already fails when the JSON number is converted to an unsigned
    // type, so it never reaches that check and has a different message.
    const UniValue negative{ErrorOf("createrawtransaction", no_outputs + "-1]")};
    ASSERT_TRUE(negative.is_object());
    EXPECT_EQ(negative.at_key("message").get_str(), "JSON integer out of range");
}
