/*
 * Drives the PSBT commands through the RPC layer and compares their answers as text, with
 * published test vectors as the main source of input. A test writes the JSON parameter array as a
 * string, and the fixture's Call or ErrorOf runs the command on it. Vectors hold PSBTs as hex
 * while the commands take base64, so Base64Of sits between the two. Where no vector fits, a test
 * builds a PartiallySignedTransaction by hand and serializes it. The vectors are read once and
 * shared as constant data, so the tests do not depend on the order they run in.
 */
#include <rpc/rawtransaction_psbt.h>

#include <addresstype.h>
#include <chainparamsbase.h>
#include <core_io.h>
#include <key_io.h>
#include <primitives/transaction.h>
#include <psbt.h>
#include <rpc/rawtransaction.h>
#include <streams.h>
#include <test/util/psbt_vectors.h>
#include <test/util/rpc_rawtx_fixture.h>
#include <util/strencodings.h>

#include <gtest/gtest.h>

#include <memory>
#include <set>
#include <string>
#include <vector>

namespace {

using test::Quoted;

std::string Base64(const std::vector<unsigned char>& bytes) { return Base64Encode(std::span<const uint8_t>{bytes}); }

std::string Base64Of(const std::string& hex) { return Base64(test::HexBytes(hex)); }

const test::PsbtVectors& Vectors()
{
    // A function-local static is built on the first call, by whichever test gets here first, and
    // later calls return the same object. The reference stays valid until the program exits, so
    // tests may keep references into it.
    static const test::PsbtVectors vectors{test::ReadPsbtVectors()};
    return vectors;
}

/** The PSBT commands over a regression-test chain and an empty pool; the
 *  standards' vectors use test-network keys, whose prefixes it shares. */
class RpcPsbt : public test::RawTransactionRpcTest
{
protected:
    RpcPsbt() : RawTransactionRpcTest{"rpc_psbt"} {}

    // Folds an error into one string so that code and message are checked in a single comparison:
    // code -22 with message "TX decode failed" gives "-22 TX decode failed". A call that did not
    // fail yields "succeeded", which matches no expected error and so shows up in the test output.
    std::string Failure(const std::string& method, const std::string& params)
    {
        const UniValue error{ErrorOf(method, params)};
        if (!error.is_object()) return "succeeded";
        return std::to_string(error.at_key("code").AsInteger<int>()) + " " + error.at_key("message").get_str();
    }
};

} // namespace

TEST_F(RpcPsbt, StandardVectorsDecodeOrFailAsTheStandardSays)
{
    // Guards the loop below: with an empty or badly shortened vector list it would pass without
    // having checked much.
    ASSERT_GT(Vectors().parser.size(), 60u);
    for (const auto& c : Vectors().parser) {
        SCOPED_TRACE(c.bip + " " + c.name);
        const std::string params{"[" + Quoted(Base64(c.bytes)) + "]"};
        if (c.valid) {
            // Every member passes the result check against the documentation.
            const UniValue decoded{Call("decodepsbt", params)};
            // A PSBT carries one input record for each input of its transaction, so the two counts
            // must agree, also when both are zero.
            EXPECT_EQ(decoded.at_key("inputs").element_count(), decoded.at_key("tx").at_key("vin").element_count());
            EXPECT_EQ(decoded.at_key("psbt_version").AsInteger<int>(), 0);
        } else {
            // rfind with start position 0 can match only at the very beginning, so a result of 0
            // means "starts with". The parser's own reason follows the prefix and differs from
            // vector to vector, which is why it is left open.
            EXPECT_EQ(Failure("decodepsbt", params).rfind("-22 TX decode failed ", 0), 0u) << Failure("decodepsbt", params);
        }
    }
    EXPECT_EQ(Failure("decodepsbt", "[\"not base64!\"]"), "-22 TX decode failed invalid base64");
    // A complete, valid PSBT with one more zero byte behind it must be refused: the decoder has to
    // consume the whole input, not just a readable prefix.
    const std::string creator{Vectors().Value("creator", "psbt")};
    EXPECT_EQ(Failure("decodepsbt", "[" + Quoted(Base64Of(creator + "00")) + "]"),
              "-22 TX decode failed extra data after PSBT");
}

TEST_F(RpcPsbt, DecodeShowsAmountsAndTheFee)
{
    // The updater's PSBT knows both spent outputs: 2 + 1 coins in, 1.4999 + 1 out.
    const UniValue decoded{Call("decodepsbt", "[" + Quoted(Base64Of(Vectors().Value("updater", "psbt"))) + "]")};
    // raw_text returns the number as it was written in the JSON, so this also fixes the eight
    // decimals, which a comparison of floating-point values would not.
    EXPECT_EQ(decoded.at_key("fee").raw_text(), "0.00010000");
    const UniValue& inputs{decoded.at_key("inputs")};
    // The two inputs cover both ways of recording a spent output: input 0 holds the whole previous
    // transaction, input 1 just the output itself. The fee above needs the amounts from both.
    EXPECT_FALSE(inputs.at_index(0).at_key("non_witness_utxo").is_null());
    EXPECT_EQ(inputs.at_index(1).at_key("witness_utxo").at_key("amount").raw_text(), "2.00000000");
    EXPECT_EQ(inputs.at_index(1).at_key("witness_script").at_key("type").get_str(), "multisig");
    const UniValue& derivs{inputs.at_index(0).at_key("bip32_derivs")};
    // An assertion rather than an expectation, because the next line indexes into the array. Only
    // the start of the path is compared there; the last step is left open.
    ASSERT_EQ(derivs.element_count(), 2u);
    EXPECT_EQ(derivs.at_index(0).at_key("path").get_str().rfind("m/0h/0h/", 0), 0u);
    // The creator's PSBT knows no spent output: no fee.
    EXPECT_TRUE(Call("decodepsbt", "[" + Quoted(Base64Of(Vectors().Value("creator", "psbt"))) + "]")
                    .at_key("fee")
                    .is_null());
}

TEST_F(RpcPsbt, TheStandardRoleSequence)
{
    const auto& v{Vectors()};
    // Creator: the same transaction, with empty records.
    std::string outputs{"["};
    // createpsbt takes addresses and coin amounts, whereas the vectors give scripts and integer
    // amounts, so each output is converted back. For example, an amount of 149990000 is written as
    // 1.49990000. The outputs go into an array, one object each, because their order is part of
    // the transaction that is compared exactly below.
    for (int i = 0; i < 2; ++i) {
        const std::vector<unsigned char> script{test::HexBytes(v.Value("creator", "output" + std::to_string(i) + "_scriptPubKey"))};
        AddressDestination dest;
        // A script without an address form cannot be handed to createpsbt, so the test stops here
        // instead of sending a wrong address.
        ASSERT_TRUE(ScriptToDestination(CScript(script.begin(), script.end()), dest));
        const CAmount amount{std::stoll(v.Value("creator", "output" + std::to_string(i) + "_amount"))};
        outputs += (i ? ",{" : "{") + Quoted(FormatAddress(dest)) + ":" + AmountToJSON(amount).raw_text() + "}";
    }
    outputs += "]";
    const std::string inputs{"[{\"txid\":" + Quoted(v.Value("creator", "input0_txid (display order)")) +
                             ",\"vout\":0},{\"txid\":" + Quoted(v.Value("creator", "input1_txid (display order)")) +
                             ",\"vout\":1}]"};
    // The last two arguments are the lock time and the replaceable flag. Signalling replaceability
    // would change the sequence numbers of the inputs, and the result would no longer equal the
    // vector.
    EXPECT_EQ(Call("createpsbt", "[" + inputs + "," + outputs + ",0,false]").get_str(),
              Base64Of(v.Value("creator", "psbt")));

    // Combiner, finalizer and extractor take the standard's own inputs and are exact.
    EXPECT_EQ(Call("combinepsbt", "[[" + Quoted(Base64Of(v.Value("signer_1", "psbt"))) + "," +
                                      Quoted(Base64Of(v.Value("signer_2", "psbt"))) + "]]")
                  .get_str(),
              Base64Of(v.Value("combiner", "psbt")));
    const std::string combined{Quoted(Base64Of(v.Value("combiner", "psbt")))};
    // The second argument decides whether a finished transaction is extracted. With false the
    // finalized PSBT comes back under "psbt"; when it is left out, as in the call below, the
    // network transaction comes back under "hex" and "psbt" is null.
    const UniValue finalized{Call("finalizepsbt", "[" + combined + ", false]")};
    EXPECT_EQ(finalized.at_key("psbt").get_str(), Base64Of(v.Value("finalizer", "psbt")));
    EXPECT_TRUE(finalized.at_key("complete").as_bool());
    const UniValue extracted{Call("finalizepsbt", "[" + combined + "]")};
    EXPECT_EQ(extracted.at_key("hex").get_str(), v.Value("extractor", "tx"));
    EXPECT_TRUE(extracted.at_key("psbt").is_null());
    EXPECT_EQ(Call("combinepsbt", "[[" + Quoted(Base64Of(v.Value("combiner_unknown", "given_psbt_0"))) + "," +
                                      Quoted(Base64Of(v.Value("combiner_unknown", "given_psbt_1"))) + "]]")
                  .get_str(),
              Base64Of(v.Value("combiner_unknown", "psbt")));

    // Signer 1 with its two keys; its signatures have low R, so they are exact.
    std::string descriptors{"["};
    // Each entry is the key in WIF, a space and its path, so the text up to the first space is the
    // key. The string already holds "[" before the first round, hence a size above 1 means that a
    // descriptor precedes this one and a comma is needed.
    for (const std::string& key : v.Values("signer_1", "given_key (WIF, path)")) {
        descriptors += (descriptors.size() > 1 ? ",\"pk(" : "\"pk(") + key.substr(0, key.find(' ')) + ")\"";
    }
    descriptors += "]";
    // The null leaves the sighash type unspecified. The two false flags ask for no added
    // derivation paths and no finalizing, either of which could make the result differ from the
    // vector. One signer is not enough here, so "complete" must stay false.
    const UniValue signed_1{Call("descriptorprocesspsbt", "[" + Quoted(Base64Of(v.Value("updater_sighash_all", "psbt"))) +
                                                          "," + descriptors + ",null,false,false]")};
    EXPECT_EQ(signed_1.at_key("psbt").get_str(), Base64Of(v.Value("signer_1", "psbt")));
    EXPECT_FALSE(signed_1.at_key("complete").as_bool());
    // The PSBT already stores a sighash type for its inputs. An explicit "NONE" contradicts it,
    // and the command must refuse instead of overriding the stored value.
    EXPECT_EQ(Failure("descriptorprocesspsbt", "[" + Quoted(Base64Of(v.Value("updater_sighash_all", "psbt"))) + "," +
                                                   descriptors + ",\"NONE\"]"),
              "-22 Specified sighash value does not match value stored in PSBT");
}

TEST_F(RpcPsbt, CombineAndJoinRefusals)
{
    const std::string creator{Quoted(Base64Of(Vectors().Value("creator", "psbt")))};
    const std::string other{Quoted(Base64Of(Vectors().Value("combiner_unknown", "given_psbt_0")))};
    // Each case is a method name, a space and the parameters, paired with the text Failure
    // returns. The order of checks is tested too: where both the PSBT "x" and the scan object are
    // bad, the error about the scan object is expected, so descriptors are read before the PSBT is
    // decoded. Without descriptors the same "x" reaches the base64 error.
    const std::pair<std::string, std::string> cases[]{
        {"combinepsbt [[]]", "-8 Parameter 'txs' cannot be empty"},
        {"combinepsbt [[" + creator + "," + other + "]]", "-8 PSBTs not compatible (different transactions)"},
        {"combinepsbt [[\"x\"]]", "-22 TX decode failed invalid base64"},
        {"joinpsbts [[" + creator + "]]", "-8 At least two PSBTs are required to join PSBTs."},
        {"joinpsbts [[" + creator + "," + creator + "]]",
         "-8 Input 75ddabb27b8845f5247975c8a5ba7c6f336c4570708ebe230caf6db5217ae858:0 exists in multiple PSBTs"},
        {"finalizepsbt [\"x\"]", "-22 TX decode failed invalid base64"},
        {"converttopsbt [\"zz\"]", "-22 TX decode failed"},
        {"descriptorprocesspsbt [\"x\", [5]]", "-8 Scan object needs to be either a string or an object"},
        {"utxoupdatepsbt [\"x\", [{\"range\": 1}]]", "-8 Descriptor needs to be provided in scan object"},
        {"utxoupdatepsbt [\"x\"]", "-22 TX decode failed invalid base64"},
    };
    for (const auto& [call, failure] : cases) {
        // Only the first space separates method and parameters; later ones, as in [\"x\", [5]],
        // belong to the JSON and stay in it.
        const size_t space{call.find(' ')};
        EXPECT_EQ(Failure(call.substr(0, space), call.substr(space + 1)), failure) << call;
    }
}

TEST_F(RpcPsbt, JoinKeepsEveryInputAndOutputAndDropsSignatures)
{
    // The two PSBTs must not share an input, since joinpsbts refuses an outpoint that occurs
    // twice. The first one carries partial signatures, which gives the check on dropped signatures
    // something to find.
    const std::string a{Quoted(Base64Of(Vectors().Value("signer_1", "psbt")))};
    const std::string b{Quoted(Base64Of(Vectors().Value("combiner_unknown", "given_psbt_0")))};
    const UniValue joined{Call("decodepsbt", "[" + Quoted(Call("joinpsbts", "[[" + a + "," + b + "]]").get_str()) + "]")};
    const UniValue first{Call("decodepsbt", "[" + a + "]")};
    const UniValue second{Call("decodepsbt", "[" + b + "]")};
    // Collects the spent outpoints as "txid:vout" strings. A multiset ignores the order in which
    // joining places the inputs, yet still reveals one that was lost or doubled.
    const auto outpoints{[](const UniValue& decoded) {
        std::multiset<std::string> out;
        for (const UniValue& in : decoded.at_key("tx").at_key("vin").element_values()) {
            out.insert(in.at_key("txid").get_str() + ":" + in.at_key("vout").raw_text());
        }
        return out;
    }};
    auto expected{outpoints(first)};
    expected.merge(outpoints(second));
    EXPECT_EQ(outpoints(joined), expected);
    EXPECT_EQ(joined.at_key("tx").at_key("vout").element_count(),
              first.at_key("tx").at_key("vout").element_count() + second.at_key("tx").at_key("vout").element_count());
    // A signature made for one of the source transactions commits to that transaction, so it would
    // not be valid for the larger joined one.
    for (const UniValue& in : joined.at_key("inputs").element_values()) EXPECT_TRUE(in.at_key("partial_signatures").is_null());
    EXPECT_EQ(joined.at_key("tx").at_key("version").AsInteger<int>(), 2);
}

TEST_F(RpcPsbt, ConvertRefusesSignedInputsUnlessPermitted)
{
    // The extractor's transaction carries scriptSigs and witnesses.
    const std::string signed_tx{Quoted(Vectors().Value("extractor", "tx"))};
    EXPECT_EQ(Failure("converttopsbt", "[" + signed_tx + "]"), "-22 Inputs must not have scriptSigs and scriptWitnesses");
    // The extra true permits signature data in the input, which is then removed rather than
    // carried over: scripts come out empty and witnesses absent.
    const UniValue stripped{Call("decodepsbt", "[" + Quoted(Call("converttopsbt", "[" + signed_tx + ", true]").get_str()) + "]")};
    for (const UniValue& in : stripped.at_key("tx").at_key("vin").element_values()) {
        EXPECT_EQ(in.at_key("scriptSig").at_key("hex").get_str(), "");
        EXPECT_TRUE(in.at_key("txinwitness").is_null());
    }
    // The third argument states that the hex has no witness data. This transaction has some, so
    // decoding itself fails, before the permission given by the second argument can matter.
    EXPECT_EQ(Failure("converttopsbt", "[" + signed_tx + ", true, false]"), "-22 TX decode failed");
}

TEST_F(RpcPsbt, DecodeShowsOnlyWhatIsThereAndAFeeOnlyWhenEveryAmountIsKnown)
{
    // Serializes a hand-built PSBT into a quoted base64 string that can be placed directly in a
    // parameter array. The cast only views the stream's bytes as the type the encoder takes.
    const auto encode{[](const PartiallySignedTransaction& psbt) {
        DataStream s;
        psbt.WriteTo(s);
        return Quoted(Base64Encode(std::span{reinterpret_cast<const uint8_t*>(s.data()), s.size()}));
    }};
    CMutableTransaction tx;
    tx.vout.emplace_back(10'000, CScript() << OP_TRUE);
    PartiallySignedTransaction psbt;
    psbt.tx = tx;
    // The record lists run parallel to the transaction's own lists, so adding an output or an
    // input means resizing the matching list as well.
    psbt.outputs.resize(1);
    // No inputs: every amount is known.
    const UniValue bare{Call("decodepsbt", "[" + encode(psbt) + "]")};
    // Nothing comes in and 10,000 units go out, so the fee is 0 - 10,000, shown as -0.00010000. A
    // negative fee is displayed, not hidden, as long as the amounts are known and in range.
    EXPECT_EQ(bare.at_key("fee").raw_text(), "-0.00010000");
    EXPECT_EQ(bare.at_key("outputs").serialize(), "[{}]");
    EXPECT_EQ(bare.at_key("unknown").serialize(), "{}");
    EXPECT_EQ(bare.at_key("proprietary").serialize(), "[]");

    psbt.tx->vin.emplace_back(COutPoint{Txid::FromUint256(uint256{uint8_t{1}}), 0}, CScript{});
    psbt.inputs.resize(1);
    struct Case {
        CAmount witness_amount; // -1: no witness UTXO
        std::optional<int> sighash;
        std::string input;      // the decoded input without its witness UTXO
        bool fee;
    };
    // An amount of -5 is a real but invalid value: the output is shown while the fee is withheld.
    // 20,000 in and 10,000 out is the one case with a fee. One unit above MAX_MONEY is again shown
    // without a fee. For the sighash, 0 gives an empty name, and 0x181 is named like its low byte
    // 0x81, ALL|ANYONECANPAY.
    const Case cases[]{
        {-1, std::nullopt, "{}", false},
        {-5, 0, R"({"sighash":""})", false},
        {20'000, 0x181, R"({"sighash":"ALL|ANYONECANPAY"})", true},
        {MAX_MONEY + 1, 1, R"({"sighash":"ALL"})", false},
    };
    for (const Case& c : cases) {
        // A default-constructed CTxOut stands for "no witness UTXO", so each round replaces what
        // the previous one left in the shared psbt object.
        psbt.inputs[0].witness_utxo = c.witness_amount == -1 ? CTxOut{} : CTxOut{c.witness_amount, CScript() << OP_TRUE};
        psbt.inputs[0].sighash = c.sighash;
        const UniValue decoded{Call("decodepsbt", "[" + encode(psbt) + "]")};
        const UniValue& input{decoded.at_key("inputs").at_index(0)};
        EXPECT_EQ(input.at_key("witness_utxo").is_null(), c.witness_amount == -1);
        UniValue rest{UniValue::VOBJ};
        // Copies the decoded input without its witness UTXO, which is checked separately above.
        // What remains is compared as text, so an unexpected extra member fails the test as well.
        for (const std::string& key : input.member_names()) {
            if (key != "witness_utxo") rest.set_member(key, input.at_key(key));
        }
        EXPECT_EQ(rest.serialize(), c.input) << c.witness_amount;
        EXPECT_EQ(!decoded.at_key("fee").is_null(), c.fee) << c.witness_amount;
    }
}

TEST_F(RpcPsbt, DecodersShowOutputsWhoseSumOverflows)
{
    // Two outputs of 2^62 add up past the largest signed 64-bit value.
    CMutableTransaction tx;
    tx.vin.emplace_back(COutPoint{Txid::FromUint256(uint256{uint8_t{1}}), 0}, CScript{});
    // 2^62 is 4611686018427387904, which with eight decimals reads 46116860184.27387904. Two of
    // them make 2^63, one more than a signed 64-bit integer can hold, so a decoder that simply
    // added them up would overflow.
    tx.vout.assign(2, CTxOut{CAmount{1} << 62, CScript() << OP_TRUE});
    const std::string value{"46116860184.27387904"};

    const UniValue raw{Call("decoderawtransaction", "[" + Quoted(TransactionToHex(CTransaction{tx})) + "]")};
    ASSERT_EQ(raw.at_key("vout").element_count(), 2u);
    for (size_t i = 0; i < 2; ++i) EXPECT_EQ(raw.at_key("vout").at_index(i).at_key("value").raw_text(), value);
    EXPECT_TRUE(raw.at_key("fee").is_null());

    PartiallySignedTransaction psbt;
    psbt.tx = tx;
    psbt.inputs.resize(1);
    psbt.outputs.resize(2);
    // The input amount is known and valid, so that the output sum alone is the reason for the
    // missing fee checked at the end.
    psbt.inputs[0].witness_utxo = CTxOut{COIN, CScript() << OP_TRUE};
    DataStream s;
    psbt.WriteTo(s);
    const UniValue decoded{Call(
        "decodepsbt", "[" + Quoted(Base64Encode(std::span{reinterpret_cast<const uint8_t*>(s.data()), s.size()})) + "]")};
    EXPECT_EQ(decoded.at_key("tx").at_key("vout").at_index(1).at_key("value").raw_text(), value);
    EXPECT_TRUE(decoded.at_key("fee").is_null());
}

TEST_F(RpcPsbt, AnalyzeNamesTheNextRoleAtEachStage)
{
    const auto& v{Vectors()};
    const auto analyze{[&](const std::string& hex) {
        return Call("analyzepsbt", "[" + Quoted(Base64Of(hex)) + "]");
    }};
    const UniValue created{analyze(v.Value("creator", "psbt"))};
    EXPECT_EQ(created.at_key("next").get_str(), "updater");
    EXPECT_TRUE(created.at_key("fee").is_null());
    // With no spent output known, an input cannot be signed, so each one waits for the updater
    // just as the PSBT as a whole does.
    for (const UniValue& in : created.at_key("inputs").element_values()) {
        EXPECT_FALSE(in.at_key("has_utxo").as_bool());
        EXPECT_EQ(in.at_key("next").get_str(), "updater");
    }
    const UniValue updated{analyze(v.Value("updater", "psbt"))};
    EXPECT_EQ(updated.at_key("next").get_str(), "signer");
    EXPECT_EQ(updated.at_key("fee").raw_text(), "0.00010000");
    // Input 0 needs two signatures and has neither. After the first signer one is still lacking,
    // which is why the next stage again names the signer.
    EXPECT_EQ(updated.at_key("inputs").at_index(0).at_key("missing").at_key("signatures").element_count(), 2u);
    EXPECT_EQ(analyze(v.Value("signer_1", "psbt")).at_key("next").get_str(), "signer");
    const UniValue combined{analyze(v.Value("combiner", "psbt"))};
    EXPECT_EQ(combined.at_key("next").get_str(), "finalizer");
    // Once the signatures are present, the size of the final transaction can be estimated, and
    // with the known fee also its fee rate.
    EXPECT_FALSE(combined.at_key("estimated_vsize").is_null());
    EXPECT_FALSE(combined.at_key("estimated_feerate").is_null());
    const UniValue finalized{analyze(v.Value("finalizer", "psbt"))};
    EXPECT_EQ(finalized.at_key("next").get_str(), "extractor");
    for (const UniValue& in : finalized.at_key("inputs").element_values()) EXPECT_TRUE(in.at_key("is_final").as_bool());
    EXPECT_EQ(Failure("analyzepsbt", "[\"x\"]"), "-22 TX decode failed invalid base64");
}
