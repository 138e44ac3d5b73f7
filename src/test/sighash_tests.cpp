/*
 * Compares signature hashes for legacy, witness v0 and taproot inputs with the published BIP143
 * and BIP341 vectors and with a preimage assembled by hand. Helpers at the top turn text or JSON
 * vectors into transactions, scripts and hex, and the tests then run the same digest along several
 * routes: directly, with precomputed transaction data and with a midstate cache. Precomputed data
 * must be prepared once, with one spent output per input where outputs are given, before a taproot
 * digest can use it. Loops over vector files count their checks where an empty file would
 * otherwise pass unnoticed.
 */
#include <script/sighash.h>
#include <script/verify.h>

#include <streams.h>
#include <test/util/script_test_util.h>
#include <univalue/univalue.h>

#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

using test::ParseHexBytes;

namespace {

using Section = std::map<std::string, std::string>;

// A line such as "[name]" opens a section and later "key: value" lines fill it. A file that cannot
// be opened yields an empty list rather than an error, which the caller notices through its
// minimum count.
std::vector<Section> LoadBip143()
{
    std::ifstream file{std::string{QUENDAL_TEST_DATA_DIR} + "/bip143.txt"};
    std::vector<Section> sections;
    std::string line;
    while (std::getline(file, line)) {
        if (line.empty() || line[0] == '#') continue;
        if (line[0] == '[') {
            sections.emplace_back();
            sections.back()["name"] = line.substr(1, line.size() - 2);
            continue;
        }
        const size_t colon = line.find(": ");
        // Splits at the first ": " only, so a value may contain that text itself. Lines ahead of
        // the first section header are dropped, because there is no map to hold them.
        if (colon != std::string::npos && !sections.empty()) sections.back()[line.substr(0, colon)] = line.substr(colon + 2);
    }
    return sections;
}

CMutableTransaction TxFromHex(const std::string& hex)
{
    const auto bytes = ParseHexBytes(hex);
    DataStream ds{std::span<const unsigned char>{bytes}};
    CMutableTransaction tx;
    ds >> TX_WITH_WITNESS(tx);
    return tx;
}

// Writes the bytes in memory order, as the vectors do, not in the reversed order commonly used to
// display transaction ids. A first byte of 0xa3 gives "a3" at the front.
std::string Hex(const uint256& h)
{
    static constexpr char DIGITS[] = "0123456789abcdef";
    std::string s;
    for (const uint8_t b : h) s += DIGITS[b >> 4], s += DIGITS[b & 15];
    return s;
}

// The hex carries the script's compact size in front, and reading a CScript from the stream
// consumes it. For example, "0151" gives the one-byte script 0x51.
CScript ScriptCodeFromPrefixed(const std::string& hex)
{
    const auto bytes = ParseHexBytes(hex);
    DataStream ds{std::span<const unsigned char>{bytes}};
    CScript script;
    ds >> script;
    return script;
}

UniValue LoadJson(const std::string& name)
{
    std::ifstream file{std::string{QUENDAL_TEST_DATA_DIR} + "/" + name};
    std::stringstream buffer;
    buffer << file.rdbuf();
    UniValue root;
    // EXPECT is used because ASSERT needs a function returning void. A missing file leaves the
    // buffer empty, so it shows up here as a parse failure.
    EXPECT_TRUE(root.parse_json(buffer.str()));
    return root;
}

} // namespace

TEST(SighashTest, ReproducesBip143Examples)
{
    int checked{0};
    for (const Section& s : LoadBip143()) {
        if (!s.contains("unsigned_tx")) continue;
        const CMutableTransaction tx{TxFromHex(s.at("unsigned_tx"))};
        for (const auto& [key, value] : s) {
            if (!key.ends_with("sighash")) continue;
            // The suffix "sighash" has seven letters, so a key "in1_sighash" leaves the prefix
            // "in1_". This lets one section describe several signatures.
            const std::string prefix{key.substr(0, key.size() - 7)};
            // A value with the prefix wins over the one shared by the section; if neither exists,
            // at() throws and the test fails.
            const auto get = [&](const std::string& name) {
                return s.contains(prefix + name) ? s.at(prefix + name) : s.at(name);
            };
            // stoi stops at the first character that is not a digit, so "1_" gives input 1.
            // Without such a prefix the section's sign_input decides.
            const unsigned int input = prefix.starts_with("in") ? std::stoi(prefix.substr(2)) : std::stoi(s.at("sign_input"));
            const int hash_type = std::stoi(get("hashtype"), nullptr, 16);
            const CAmount amount = std::stoll(s.at("in" + std::to_string(input) + "_amount"));
            const CScript script_code{ScriptCodeFromPrefixed(get("scriptCode"))};

            EXPECT_EQ(Hex(ComputeSignatureHash(script_code, tx, input, hash_type, amount, SigVersion::WITNESS_V0)), value)
                << s.at("name") << " " << key;
            PrecomputedTransactionData txdata;
            txdata.Prepare(tx, {}, true);
            SighashMidstateCache cache;
            // The first round fills the cache and the second can reuse it; both must equal the
            // digest computed without any help.
            for (int round = 0; round < 2; ++round) {
                EXPECT_EQ(Hex(ComputeSignatureHash(script_code, tx, input, hash_type, amount, SigVersion::WITNESS_V0, &txdata, &cache)), value);
            }
            if (s.contains(prefix + "signature") && s.contains(prefix + "pubkey")) {
                const auto sig = ParseHexBytes(s.at(prefix + "signature"));
                const CPubKey pub{ParseHexBytes(s.at(prefix + "pubkey"))};
                uint256 digest;
                const auto digest_bytes = ParseHexBytes(value);
                std::copy(digest_bytes.begin(), digest_bytes.end(), digest.begin());
                // The last signature byte is the hash type, which is not part of the DER data that
                // the curve check reads.
                EXPECT_TRUE(pub.VerifyEcdsa(digest, std::span{sig}.first(sig.size() - 1))) << s.at("name") << " " << key;
            }
            ++checked;
        }
        if (s.contains("hashPrevouts")) {
            PrecomputedTransactionData txdata;
            txdata.Prepare(tx, {}, true);
            // The precomputed hashes cover all inputs and outputs, which matches the vector only
            // for SIGHASH_ALL; other hash types can put zeros or a narrower hash in these places.
            if (s.contains("hashtype") && s.at("hashtype") == "01") {
                EXPECT_EQ(Hex(txdata.m_v0_prevouts_hash), s.at("hashPrevouts"));
                EXPECT_EQ(Hex(txdata.m_v0_sequences_hash), s.at("hashSequence"));
                EXPECT_EQ(Hex(txdata.m_v0_outputs_hash), s.at("hashOutputs"));
            }
        }
    }
    // Without this floor, an unreadable file or changed key names would make the loop do nothing
    // and still pass.
    EXPECT_GE(checked, 12);
}

TEST(SighashTest, ReproducesBip341KeyPathExamples)
{
    const UniValue root{LoadJson("bip341.json")};
    int checked{0};
    for (const UniValue& test : root.at_key("keyPathSpending").element_values()) {
        const CMutableTransaction tx{TxFromHex(test.at_key("given").at_key("rawUnsignedTx").get_str())};
        std::vector<CTxOut> spent;
        for (const UniValue& utxo : test.at_key("given").at_key("utxosSpent").element_values()) {
            const auto spk = ParseHexBytes(utxo.at_key("scriptPubKey").get_str());
            // Unlike the BIP143 script codes, this hex is the bare script with no length in front.
            spent.emplace_back(utxo.at_key("amountSats").AsInteger<int64_t>(), CScript(spk.begin(), spk.end()));
        }
        PrecomputedTransactionData txdata;
        // A copy is handed over because spent is still needed below for amounts and scripts.
        txdata.Prepare(tx, std::vector<CTxOut>{spent}, true);
        const UniValue& inter{test.at_key("intermediary")};
        EXPECT_EQ(Hex(txdata.m_spent_amounts_sha256), inter.at_key("hashAmounts").get_str());
        EXPECT_EQ(Hex(txdata.m_outputs_sha256), inter.at_key("hashOutputs").get_str());
        EXPECT_EQ(Hex(txdata.m_prevouts_sha256), inter.at_key("hashPrevouts").get_str());
        EXPECT_EQ(Hex(txdata.m_spent_scripts_sha256), inter.at_key("hashScriptPubkeys").get_str());
        EXPECT_EQ(Hex(txdata.m_sequences_sha256), inter.at_key("hashSequences").get_str());

        // The signed transaction's witnesses must verify end to end.
        CMutableTransaction signed_tx{tx};
        for (const UniValue& input : test.at_key("inputSpending").element_values()) {
            const int index = input.at_key("given").at_key("txinIndex").AsInteger<int>();
            const uint8_t hash_type = input.at_key("given").at_key("hashType").AsInteger<int>();
            ScriptExecutionContext ctx;
            // Tells the digest code that the annex question is settled; with no annex set, the
            // digest records its absence.
            ctx.m_annex_init = true;
            uint256 sighash;
            ASSERT_TRUE(ComputeTaprootSignatureHash(sighash, ctx, tx, index, hash_type, SigVersion::TAPROOT, txdata, MissingDataBehavior::ABORT));
            EXPECT_EQ(Hex(sighash), input.at_key("intermediary").at_key("sigHash").get_str());
            for (const UniValue& item : input.at_key("expected").at_key("witness").element_values()) {
                // Adding witnesses input by input is fine, because signature hashes do not cover
                // witness stacks. For the same reason txdata, prepared from the unsigned
                // transaction, still fits signed_tx.
                signed_tx.vin[index].scriptWitness.stack.push_back(ParseHexBytes(item.get_str()));
            }
            const MutableTransactionSignatureChecker checker{&signed_tx, static_cast<unsigned int>(index), spent[index].nValue, &txdata, MissingDataBehavior::ABORT};
            ScriptError_t err;
            EXPECT_TRUE(VerifyInputScript(signed_tx.vin[index].scriptSig, spent[index].scriptPubKey, &signed_tx.vin[index].scriptWitness,
                                          SCRIPT_VERIFY_P2SH | SCRIPT_VERIFY_WITNESS | SCRIPT_VERIFY_TAPROOT, checker, &err))
                << ScriptErrorText(err);
            ++checked;
        }
    }
    EXPECT_GE(checked, 7);
}

namespace {

// Walks the script tree recursively: an array is a branch, an object is a leaf and null means
// there is no tree. The leaf's id, not the visiting order, selects the expected hash.
void CheckTree(const UniValue& node, const UniValue& leaf_hashes)
{
    if (node.is_null()) return;
    if (node.is_array()) {
        for (const UniValue& child : node.element_values()) CheckTree(child, leaf_hashes);
        return;
    }
    const auto script = ParseHexBytes(node.at_key("script").get_str());
    const uint256 leaf{TapleafHash(node.at_key("leafVersion").AsInteger<int>(), script)};
    EXPECT_EQ(Hex(leaf), leaf_hashes.at_index(node.at_key("id").AsInteger<int>()).get_str());
}

} // namespace

TEST(SighashTest, TaprootCommitmentsOfBip341Trees)
{
    const UniValue root{LoadJson("bip341.json")};
    for (const UniValue& test : root.at_key("scriptPubKey").element_values()) {
        const UniValue& inter{test.at_key("intermediary")};
        // Outputs without scripts have no leaf hashes and no control blocks to test.
        if (inter.at_key("leafHashes").is_null()) continue;
        CheckTree(test.at_key("given").at_key("scriptTree"), inter.at_key("leafHashes"));
        const auto program = ParseHexBytes(inter.at_key("tweakedPubkey").get_str());
        const auto& controls = test.at_key("expected").at_key("scriptPathControlBlocks").element_values();
        // Control block i belongs to leaf hash i, so both lists are walked with one index.
        for (size_t i = 0; i < controls.size(); ++i) {
            const auto control = ParseHexBytes(controls[i].get_str());
            const auto leaf_bytes = ParseHexBytes(inter.at_key("leafHashes").at_index(i).get_str());
            uint256 leaf;
            std::copy(leaf_bytes.begin(), leaf_bytes.end(), leaf.begin());
            EXPECT_EQ(Hex(TaprootMerkleRootFromControl(control, leaf)), inter.at_key("merkleRoot").get_str());
            EXPECT_TRUE(CheckTaprootCommitment(control, program, leaf));
            auto flipped = control;
            // The lowest bit of the first control byte holds the parity of the output key, and the
            // upper seven bits the leaf version. The leaf is already hashed, so this flip changes
            // the parity alone.
            flipped[0] ^= 1;
            EXPECT_FALSE(CheckTaprootCommitment(flipped, program, leaf)) << "parity is committed";
        }
    }
    // One operand is a prefix of the other, so the sorting inside the branch hash must also settle
    // unequal lengths.
    const std::vector<unsigned char> a{1, 2}, b{1, 2, 3};
    EXPECT_EQ(TapbranchHash(a, b), TapbranchHash(b, a));
}

TEST(SighashTest, LegacyDigestRules)
{
    CMutableTransaction tx;
    tx.version = 1;
    tx.vin.resize(3);
    // Distinct hashes, indexes and sequences make any mix-up between inputs change the digest.
    for (uint32_t i = 0; i < 3; ++i) tx.vin[i].prevout = COutPoint(Txid::FromUint256(uint256{uint8_t(i + 1)}), i), tx.vin[i].nSequence = 100 + i;
    tx.vout.emplace_back(5, CScript() << OP_1);

    // SINGLE without a matching output signs the value one.
    EXPECT_EQ(ComputeSignatureHash(CScript() << OP_2, tx, 1, SIGHASH_SINGLE, 0, SigVersion::BASE), uint256::ONE);
    // Input 2 has no output 2 either, and adding ANYONECANPAY does not alter the result. Witness
    // v0 has no such special value and hashes as usual.
    EXPECT_EQ(ComputeSignatureHash(CScript() << OP_3, tx, 2, SIGHASH_SINGLE | SIGHASH_ANYONECANPAY, 0, SigVersion::BASE), uint256::ONE);
    EXPECT_NE(ComputeSignatureHash(CScript() << OP_3, tx, 2, SIGHASH_SINGLE, 0, SigVersion::WITNESS_V0), uint256::ONE);

    // SINGLE at index 2 of three outputs: two blank outputs come first.
    tx.vout.emplace_back(6, CScript() << OP_2);
    tx.vout.emplace_back(7, CScript() << OP_3);
    const CScript code{CScript() << OP_1};
    // Spells out the legacy preimage by hand. Other inputs appear with an empty script and, under
    // SINGLE, with sequence 0, so their owners may still change it.
    HashWriter expected;
    expected << tx.version;
    EmitCompactSize(expected, 3);
    for (uint32_t i = 0; i < 3; ++i) {
        expected << tx.vin[i].prevout << (i == 2 ? code : CScript()) << (i == 2 ? tx.vin[i].nSequence : uint32_t{0});
    }
    EmitCompactSize(expected, 3);
    // A default CTxOut is the blank form, value -1 with an empty script. The hash type goes in as
    // four bytes, not the single byte that ends a signature.
    expected << CTxOut{} << CTxOut{} << tx.vout[2] << tx.nLockTime << int32_t{SIGHASH_SINGLE};
    EXPECT_EQ(ComputeSignatureHash(code, tx, 2, SIGHASH_SINGLE, 0, SigVersion::BASE), expected.GetHash());

    // Code separators leave the legacy script code, not the witness one.
    const CScript with_seps{CScript() << OP_1 << OP_CODESEPARATOR << OP_2 << OP_CODESEPARATOR};
    const CScript without{CScript() << OP_1 << OP_2};
    EXPECT_EQ(ComputeSignatureHash(with_seps, tx, 0, SIGHASH_ALL, 0, SigVersion::BASE),
              ComputeSignatureHash(without, tx, 0, SIGHASH_ALL, 0, SigVersion::BASE));
    EXPECT_NE(ComputeSignatureHash(with_seps, tx, 0, SIGHASH_ALL, 0, SigVersion::WITNESS_V0),
              ComputeSignatureHash(without, tx, 0, SIGHASH_ALL, 0, SigVersion::WITNESS_V0));

    // A cached midstate gives the same digest; a different script code misses.
    SighashMidstateCache cache;
    const uint256 first{ComputeSignatureHash(code, tx, 0, SIGHASH_ALL, 0, SigVersion::BASE, nullptr, &cache)};
    EXPECT_EQ(ComputeSignatureHash(code, tx, 0, SIGHASH_ALL, 0, SigVersion::BASE, nullptr, &cache), first);
    HashWriter probe;
    EXPECT_TRUE(cache.Load(SIGHASH_ALL, code, probe));
    // A hit needs both the same hash type and the same script code; the two failing lookups change
    // one of them each.
    EXPECT_FALSE(cache.Load(SIGHASH_ALL, without, probe));
    EXPECT_FALSE(cache.Load(SIGHASH_NONE, code, probe));
}

TEST(SighashTest, TaprootHashTypesAndPreparation)
{
    CMutableTransaction tx;
    tx.vin.resize(2);
    // Preparation looks for witnesses: the copy without this one ends up with nothing ready.
    tx.vin[0].scriptWitness.stack.push_back({1});
    tx.vout.emplace_back(1, CScript() << OP_1);
    const CScript p2tr{CScript() << OP_1 << std::vector<uint8_t>(32, 2)};

    PrecomputedTransactionData none;
    CMutableTransaction plain{tx};
    plain.vin[0].scriptWitness.SetNull();
    none.Prepare(plain, {});
    EXPECT_FALSE(none.m_v0_ready || none.m_taproot_ready || none.m_spent_outputs_ready);

    PrecomputedTransactionData txdata;
    txdata.Prepare(tx, {CTxOut(1, p2tr), CTxOut(2, p2tr)});
    // Both spent outputs are taproot, so the witness v0 hashes are not computed.
    EXPECT_TRUE(txdata.m_taproot_ready);
    EXPECT_FALSE(txdata.m_v0_ready);

    ScriptExecutionContext ctx;
    ctx.m_annex_init = true;
    uint256 h0, h1;
    EXPECT_TRUE(ComputeTaprootSignatureHash(h0, ctx, tx, 0, 0x00, SigVersion::TAPROOT, txdata, MissingDataBehavior::ABORT));
    EXPECT_TRUE(ComputeTaprootSignatureHash(h1, ctx, tx, 0, 0x01, SigVersion::TAPROOT, txdata, MissingDataBehavior::ABORT));
    EXPECT_NE(h0, h1) << "the hash type byte itself is committed";
    uint256 h;
    // Taproot takes 0 to 3 and 0x81 to 0x83 only; 0x80 fails because it has no base type under the
    // high bit.
    for (uint8_t bad : {0x04, 0x80, 0x84, 0xff}) {
        EXPECT_FALSE(ComputeTaprootSignatureHash(h, ctx, tx, 0, bad, SigVersion::TAPROOT, txdata, MissingDataBehavior::ABORT)) << int{bad};
    }
    EXPECT_TRUE(ComputeTaprootSignatureHash(h, ctx, tx, 0, SIGHASH_SINGLE, SigVersion::TAPROOT, txdata, MissingDataBehavior::ABORT));
    // Input 1 has no matching output. Taproot reports failure here, where the legacy rule signs
    // the value one.
    EXPECT_FALSE(ComputeTaprootSignatureHash(h, ctx, tx, 1, SIGHASH_SINGLE, SigVersion::TAPROOT, txdata, MissingDataBehavior::ABORT));
    PrecomputedTransactionData missing;
    // Unprepared data with RETURN_FALSE gives a plain false; the calls above passed ABORT because
    // their data was ready.
    EXPECT_FALSE(ComputeTaprootSignatureHash(h, ctx, tx, 0, 0, SigVersion::TAPROOT, missing, MissingDataBehavior::RETURN_FALSE));
}

TEST(SighashDeathTest, PreparingTwiceOrWithTheWrongCountAborts)
{
    CMutableTransaction tx;
    tx.vin.resize(2);
    PrecomputedTransactionData txdata;
    // The death check runs in a child process, so txdata in this process stays unprepared and the
    // valid call below can still succeed.
    EXPECT_DEATH(txdata.Prepare(tx, {CTxOut{}}), "m_spent_outputs.size\\(\\) == tx.vin.size\\(\\)");
    txdata.Prepare(tx, {CTxOut{}, CTxOut{}});
    EXPECT_DEATH(txdata.Prepare(tx, {CTxOut{}, CTxOut{}}), "!m_spent_outputs_ready");
}
