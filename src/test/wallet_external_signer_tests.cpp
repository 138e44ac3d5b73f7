/*
 * Tests a wallet that leaves signing to an outside program, by pairing it with a second wallet
 * that holds the private keys behind the same addresses. A Python program named by -signer plays
 * the device: a JSON scenario file fixes its replies, and a log file records its runs, which tests
 * read back to see which exchanges took place. Signed answers are prepared in advance with the
 * key-holding wallet and looked up by the base64 text of the request, so they come back only if
 * the wallet sends precisely the expected PSBT. The -signer option and the chain selection are
 * process-wide, so the fixture clears the option before and after a test. The last test does
 * without the fixture and uses a database that can be told to refuse writes.
 */
#include <wallet/external_signer_scriptpubkeyman.h>

#include <chainparams.h>
#include <common/args.h>
#include <key_io.h>
#include <psbt.h>
#include <script/descriptor.h>
#include <script/sign.h>
#include <streams.h>
#include <test/util/args_test_util.h>
#include <test/util/key_context.h>
#include <test/util/wallet_test_util.h>
#include <univalue/univalue.h>
#include <util/strencodings.h>
#include <util/time.h>
#include <wallet/walletconstants.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cctype>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

using namespace wallet;

namespace {

// Quotes and escapes text as a JSON string, so that addresses, file paths and Python source can be
// pasted into a scenario.
std::string Json(const std::string& text) { return UniValue{text}.serialize(); }

// Gives the base64 form in which the signer program receives a PSBT. Tests also compare two PSBTs
// through it, since equal text means equal serialized content.
std::string Encode(const PartiallySignedTransaction& psbt)
{
    DataStream stream;
    psbt.WriteTo(stream);
    return Base64Encode(std::span{reinterpret_cast<const uint8_t*>(stream.data()), stream.size()});
}

/** An external-signer wallet over a real SQLite file whose descriptors are
 *  the public halves of a second, hidden wallet's: that wallet holds the
 *  keys, and the scripted signer program signs through it. */
class SignerWalletTest : public test::KeyContextTest
{
protected:
    // Declared before the wallets, so it is destroyed after them: their database files live inside
    // it.
    ScratchDirectory m_dir{"wallet_external_signer"};
    std::unique_ptr<CWallet> m_hidden;
    std::unique_ptr<CWallet> m_wallet;
    //! The device's master key fingerprint, as its descriptors give it.
    std::string m_fingerprint;

    // Builds a wallet without a chain (the null first argument), with its database at
    // dir/name/wallet.dat. Names must differ within one test, or two wallets would share a file.
    static std::unique_ptr<CWallet> MakeWallet(const fs::path& dir, const std::string& name, uint64_t flags)
    {
        auto wallet{std::make_unique<CWallet>(
            nullptr, name, std::make_unique<SQLiteDatabase>(dir / name, dir / name / "wallet.dat", DatabaseOptions{}))};
        wallet->InitWalletFlags(flags);
        // A small look-ahead: with no address used yet, a manager derives three scripts, at
        // indexes 0 to 2.
        wallet->m_lookahead_size = 3;
        return wallet;
    }

    // Gives the device wallet three active managers, made from the hidden wallet's descriptors of
    // the same type and direction: BECH32 receive, BECH32 change and BECH32M receive. There is no
    // BECH32M change manager. A fatal assertion in here makes gtest skip the test body.
    void SetUp() override
    {
        SelectChainParams(ChainKind::REGTEST);
        // An empty value counts as no signer at all; tests set it again for the cases where
        // -signer is unset.
        g_option_store.OverrideOption("-signer", "");
        m_hidden = MakeWallet(m_dir.path(), "hidden", WALLET_FLAG_DESCRIPTORS | WALLET_FLAG_BLANK);
        test::AddDefaultKeyManagers(*m_hidden, test::MasterKey(21), {OutputType::BECH32, OutputType::BECH32M});
        // With private keys disabled this wallet cannot sign by itself, so a signature it adds to
        // a PSBT must have come from the program.
        m_wallet = MakeWallet(m_dir.path(), "device",
                              WALLET_FLAG_DESCRIPTORS | WALLET_FLAG_EXTERNAL_SIGNER |
                                  WALLET_FLAG_DISABLE_PRIVATE_KEYS | WALLET_FLAG_BLANK);

        // Held for the whole loop. PublicDescriptor takes the hidden wallet's lock inside it, so
        // the order is device wallet first, hidden wallet second.
        MutexLockScope lock{m_wallet->cs_wallet};
        WalletBatch batch{m_wallet->Database()};
        for (const auto& [type, internal] : std::vector<std::pair<OutputType, bool>>{
                 {OutputType::BECH32, false}, {OutputType::BECH32, true}, {OutputType::BECH32M, false}}) {
            const std::string text{PublicDescriptor(internal, type)};
            // The key origin follows the bracket: from "wpkh([0123abcd/84h/1h/0h]..." the eight
            // characters after '[' give 0123abcd. The passes all yield the same value, as the
            // descriptors stem from one master key.
            m_fingerprint = text.substr(text.find('[') + 1, 8);
            FlatSigningProvider keys;
            std::string error;
            auto parsed{ParseDescriptorString(text, keys, error, /*require_checksum=*/true)};
            // A failed parse gives an empty list with the reason in error; a descriptor with
            // several paths could give more than one entry. Just one is expected, and it is moved
            // out below.
            ASSERT_EQ(parsed.size(), 1u) << error;
            auto spkm{std::make_unique<ExternalSignerScriptPubKeyMan>(*m_wallet, m_wallet->m_lookahead_size)};
            ASSERT_TRUE(spkm->SetupDescriptor(batch, std::move(parsed[0])));
            // Read before the move: spkm is null once the wallet has taken it over, and both calls
            // below need the id.
            const uint256 id{spkm->ManagerId()};
            m_wallet->StoreScriptPubKeyMan(id, std::move(spkm));
            m_wallet->AddActiveScriptPubKeyManWithDb(batch, id, type, internal);
        }
    }
    // Drops the wallets while the directory with their files still exists, and clears -signer so
    // that a later test in the same process does not start this program.
    void TearDown() override
    {
        m_wallet.reset();
        m_hidden.reset();
        g_option_store.OverrideOption("-signer", "");
    }

    // Returns the hidden wallet's active descriptor with public keys and a checksum, which SetUp
    // insists on when it parses the text.
    std::string PublicDescriptor(bool internal, OutputType type = OutputType::BECH32) const
    {
        // The wallet's lock first, as every path into a key manager takes it.
        MutexLockScope lock{m_hidden->cs_wallet};
        auto* spkm{dynamic_cast<DescriptorScriptPubKeyMan*>(m_hidden->ActiveScriptPubKeyManFor(type, internal))};
        std::string text;
        EXPECT_TRUE(spkm && spkm->GetDescriptorString(text, /*priv=*/false));
        return text;
    }
    // Returns the active BECH32 manager as its external-signer type, for tests that call FillPSBT
    // on one manager instead of going through the whole wallet. A missing manager or one of
    // another type trips the Assert.
    ExternalSignerScriptPubKeyMan& Manager(bool internal = false) const
    {
        return *Assert(dynamic_cast<ExternalSignerScriptPubKeyMan*>(
            m_wallet->ActiveScriptPubKeyManFor(OutputType::BECH32, internal)));
    }

    //! Points -signer at the scripted signer with this scenario.
    void UseSigner(const std::string& scenario) const
    {
        m_dir.Write("scenario.json", scenario);
        // The log path is the same for every scenario, so runs pile up over several calls; a test
        // that wants the runs of one case alone removes the log first.
        g_option_store.OverrideOption("-signer", std::string{"python3 "} + QUENDAL_TEST_SIGNER + " --scenario=" +
                                                     (m_dir.path() / "scenario.json").string() +
                                                     " --log=" + (m_dir.path() / "log").string());
    }
    //! The enumerate answer of one device, this wallet's.
    std::string OneDevice() const { return R"("enumerate": {"reply": [{"fingerprint": )" + Json(m_fingerprint) + "}]}"; }
    //! The exchanges the program was run for, in order.
    std::vector<std::string> Runs() const
    {
        // Before the first run there is no log file; the stream then yields no lines and the
        // result is empty, which is how tests show that nothing was started.
        std::ifstream in{m_dir.path() / "log"};
        std::vector<std::string> runs;
        for (std::string line; std::getline(in, line);) {
            UniValue run;
            EXPECT_TRUE(run.parse_json(line));
            const UniValue& stdin_text{run.at_key("stdin")};
            // The first word of stdin names the exchange: "signtx <psbt>" gives "signtx". Text
            // without a space is taken whole, and a run without stdin text starts out empty.
            std::string exchange{stdin_text.is_str() ? stdin_text.get_str().substr(0, stdin_text.get_str().find(' '))
                                                     : std::string{}};
            for (const UniValue& arg : run.at_key("args").element_values()) {
                // Commands passed as arguments are recognised here and override what was taken
                // from stdin.
                for (const char* name : {"enumerate", "displayaddress", "getdescriptors"}) {
                    if (arg.get_str() == name) exchange = name;
                }
            }
            runs.push_back(exchange);
        }
        return runs;
    }
    // The index counts from 0, so ArgsOfRun(1) is the run after the enumerate. The log must hold
    // more than index lines, so check the length of Runs() first.
    std::vector<std::string> ArgsOfRun(size_t index) const
    {
        std::ifstream in{m_dir.path() / "log"};
        std::string line;
        for (size_t i = 0; i <= index; ++i) std::getline(in, line);
        UniValue run;
        EXPECT_TRUE(run.parse_json(line));
        std::vector<std::string> args;
        for (const UniValue& arg : run.at_key("args").element_values()) args.push_back(arg.get_str());
        return args;
    }

    // Takes a new address on each call, starting at index 0. The hidden wallet does not follow
    // along and has derived only a few scripts, so a test that asks too often gets addresses the
    // device cannot sign for.
    AddressDestination Receive() const
    {
        auto dest{m_wallet->NewReceiveDestination(OutputType::BECH32, "")};
        EXPECT_TRUE(dest);
        return *dest;
    }
    //! Points -signer at a device that answers each request in answers
    //! (request to answer, both PSBTs) and any other with the request itself.
    void UseAnswers(const std::vector<std::pair<PartiallySignedTransaction, PartiallySignedTransaction>>& answers) const
    {
        // With no answers the map stays empty and the file holds {}, so the device hands back each
        // request unsigned.
        std::string map;
        for (const auto& [request, answer] : answers) {
            map += (map.empty() ? "" : ", ") + Json(Encode(request)) + ": " + Json(Encode(answer));
        }
        const fs::path file{m_dir.Write("answers.json", "{" + map + "}")};
        // Under python3 -c, sys.argv[1] is the answers file and sys.argv[2] the base64 request
        // that the signer program adds at the end. get() falls back to the request itself, so an
        // unexpected request shows up as missing signatures, not as a failed program.
        UseSigner("{" + OneDevice() + R"(, "signtx": {"sign_with": ["python3", "-c", )" +
                  Json("import json, sys; print(json.dumps({'psbt': json.load(open(sys.argv[1])).get(sys.argv[2], sys.argv[2])}))") +
                  ", " + Json(file.string()) + "]}}");
    }
    //! What the hidden wallet (the device's keys) signs of psbt with sighash, unfinalised.
    PartiallySignedTransaction DeviceSigned(PartiallySignedTransaction psbt, std::optional<int> sighash) const
    {
        // Needed by the call but not passed on. The PSBT came in by value, so the caller's request
        // stays unsigned and can still serve as the lookup key for this answer.
        bool complete{false};
        EXPECT_EQ(m_hidden->ProcessPsbtInputs(psbt, complete, sighash, true, true, nullptr, /*finalize=*/false),
                  std::nullopt);
        return psbt;
    }

    //! Spends two outputs paying this wallet's first receive and change addresses.
    PartiallySignedTransaction Spend() const
    {
        // The spent transactions do not exist; signing takes the amount and script from
        // witness_utxo. The inputs hold 100000 + 60000 and the output 150000, which leaves a fee
        // of 10000. Having two inputs but one output matters to the SIGHASH_SINGLE tests, where
        // input 1 has no output of its own.
        CMutableTransaction tx;
        tx.version = 2;
        tx.vin.emplace_back(COutPoint{Txid::FromUint256(uint256{5}), 0});
        tx.vin.emplace_back(COutPoint{Txid::FromUint256(uint256{6}), 1});
        tx.vout.emplace_back(150000, CScript() << OP_TRUE);
        PartiallySignedTransaction psbt{tx};
        psbt.inputs[0].witness_utxo = CTxOut{100000, ScriptForDestination(Receive())};
        // The change address belongs to another manager than the receive address of input 0, so
        // signing the whole PSBT involves two managers. A second Spend() in the same test gets the
        // next index of both.
        auto change{m_wallet->NewChangeDestination(OutputType::BECH32)};
        EXPECT_TRUE(change);
        psbt.inputs[1].witness_utxo = CTxOut{60000, ScriptForDestination(*change)};
        return psbt;
    }
};

// A missing or ambiguous device comes back as an error result, while an enumerate reply that is
// malformed or reports an error raises an exception.
TEST_F(SignerWalletTest, FindSignerNeedsExactlyOneDevice)
{
    struct Case {
        const char* name;
        std::optional<std::string> scenario; // none: -signer unset
        std::string error;                   // empty: the device is found
        bool throws{false};
    };
    // Entries with the same fingerprint count as one device, so the duplicate case finds 00000001
    // instead of reporting more than one. An error that is not text, such as 7, must still raise.
    const std::vector<Case> cases{
        {"no -signer", std::nullopt, "restart quendald with -signer=<cmd>"},
        {"empty array", R"({"enumerate": {"reply": []}})", "No external signers found"},
        {"two devices", R"({"enumerate": {"reply": [{"fingerprint": "00000001"}, {"fingerprint": "00000002"}]}})",
         "More than one external signer found. Please connect only one at a time."},
        {"one device listed twice", R"({"enumerate": {"reply": [{"fingerprint": "00000001"}, {"fingerprint": "00000001"}]}})", ""},
        {"error text", R"({"enumerate": {"reply": [{"error": "device locked"}]}})", "device locked", true},
        {"error of another type", R"({"enumerate": {"reply": [{"error": 7}]}})", "error", true},
        {"an object", R"({"enumerate": {"reply": {"fingerprint": "00000001"}}})", "expected array of signers", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.scenario) {
            UseSigner(*c.scenario);
        } else {
            g_option_store.OverrideOption("-signer", "");
        }
        if (c.throws) {
            try {
                (void)ExternalSignerScriptPubKeyMan::FindSigner();
                ADD_FAILURE() << "no exception";
            } catch (const std::runtime_error& e) {
                // For the throwing cases the expected text is a fragment, so the message may carry
                // more around it; the returned errors further down are compared whole.
                EXPECT_NE(std::string{e.what()}.find(c.error), std::string::npos) << e.what();
            }
            continue;
        }
        const util::Result<ExternalSigner> signer{ExternalSignerScriptPubKeyMan::FindSigner()};
        if (c.error.empty()) {
            ASSERT_TRUE(signer);
            EXPECT_EQ(signer->m_fingerprint, "00000001");
            // Follows from the chain selected in SetUp, not from the device's reply.
            EXPECT_EQ(signer->m_chain, "regtest");
        } else {
            ASSERT_FALSE(signer);
            EXPECT_EQ(util::ResultErrorText(signer).source_text, c.error);
            EXPECT_EQ(util::ResultErrorText(signer).localized_text, c.error);
        }
    }
}

// The echo is compared as text, not as a decoded address: bech32 in upper case encodes the same
// address and is refused all the same.
TEST_F(SignerWalletTest, ShowAddressComparesTheEchoExactly)
{
    const AddressDestination dest{Receive()};
    const std::string address{FormatAddress(dest)};
    std::string upper{address};
    // The lambda takes unsigned char because passing a negative char value to toupper is
    // undefined.
    std::transform(upper.begin(), upper.end(), upper.begin(), [](unsigned char c) { return std::toupper(c); });
    // The hidden wallet's first address is this one; its second is another of the device's.
    (void)m_hidden->NewReceiveDestination(OutputType::BECH32, "");
    const std::string other_address{FormatAddress(*m_hidden->NewReceiveDestination(OutputType::BECH32, ""))};

    struct Case {
        const char* name;
        std::string reply;
        std::string error; // empty: success
    };
    // In the error case the reply also holds the right address, which shows that the error field
    // takes precedence over a matching echo.
    const std::vector<Case> cases{
        {"exact echo", R"({"address": )" + Json(address) + "}", ""},
        {"upper-case bech32", R"({"address": )" + Json(upper) + "}", "Signer echoed unexpected address " + upper},
        {"another address", R"({"address": )" + Json(other_address) + "}",
         "Signer echoed unexpected address " + other_address},
        {"error reply", R"({"error": "user declined", "address": )" + Json(address) + "}",
         "Signer returned error: user declined"},
        {"no address", R"({"model": "x"})", "Signer did not echo address"},
        {"address not a text", R"({"address": 5})", "Signer did not echo address"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Without this Runs() would also return the runs of earlier cases. On the first pass there
        // is no file, and remove merely returns false.
        fs::remove(m_dir.path() / "log");
        UseSigner("{" + OneDevice() + R"(, "displayaddress": {"reply": )" + c.reply + "}}");
        const util::Result<void> shown{m_wallet->ShowAddressOnSigner(dest)};
        // A success has an empty error text, which matches the empty error of the exact echo.
        EXPECT_EQ(util::ResultErrorText(shown).source_text, c.error);
        // Fatal on mismatch, since ArgsOfRun(1) below relies on a second log line.
        ASSERT_EQ(Runs(), (std::vector<std::string>{"enumerate", "displayaddress"}));
        // The device is asked for the address's own descriptor, by its fingerprint.
        const std::vector<std::string> args{ArgsOfRun(1)};
        const auto desc{std::find(args.begin(), args.end(), "--desc")};
        ASSERT_NE(desc, args.end());
        // desc[1] below reads the argument after --desc, so that argument has to exist.
        ASSERT_NE(desc + 1, args.end());
        // rfind with position 0 tests for a prefix. The origin path ends in /0/0, receive branch
        // and index 0: the device gets the descriptor of this one address, not the ranged one.
        EXPECT_EQ(desc[1].rfind("wpkh([" + m_fingerprint + "/84h/1h/0h/0/0]", 0), 0u) << desc[1];
        // A '#' separates a descriptor from its checksum, so the checksum is sent along.
        EXPECT_NE(desc[1].find('#'), std::string::npos);
    }
}

// A wallet without an external-signer manager gets an error result before any program starts; a
// signer wallet that finds no device, or has no -signer, raises instead.
TEST_F(SignerWalletTest, ShowAddressNeedsASignerManagerAndADevice)
{
    // A device is available here, so the refusal below can only be due to the kind of manager.
    UseSigner("{" + OneDevice() + "}");
    const AddressDestination hidden_dest{*m_hidden->NewReceiveDestination(OutputType::BECH32, "")};
    EXPECT_EQ(util::ResultErrorText(m_hidden->ShowAddressOnSigner(hidden_dest)).source_text,
              "There is no ScriptPubKeyManager for this address");
    EXPECT_TRUE(Runs().empty());

    const AddressDestination dest{Receive()};
    // The empty string is a marker for an unset -signer, not a scenario to be written out.
    for (const std::string& scenario : {std::string{R"({"enumerate": {"reply": []}})"}, std::string{}}) {
        if (scenario.empty()) {
            g_option_store.OverrideOption("-signer", "");
        } else {
            UseSigner(scenario);
        }
        try {
            (void)m_wallet->ShowAddressOnSigner(dest);
            ADD_FAILURE() << "no exception";
        } catch (const std::runtime_error& e) {
            EXPECT_EQ(std::string{e.what()},
                      scenario.empty() ? "restart quendald with -signer=<cmd>" : "No external signers found");
        }
    }
}

// One thread shows an address while the device sleeps for three seconds; meanwhile the main thread
// asks for a new address, which needs the wallet lock.
TEST_F(SignerWalletTest, WalletAnswersWhileTheDeviceWaitsForItsUser)
{
    const AddressDestination dest{Receive()};
    UseSigner("{" + OneDevice() + R"(, "displayaddress": {"sleep": 3, "reply": {"address": )" +
              Json(FormatAddress(dest)) + "}}}");
    std::thread display{[&] { EXPECT_TRUE(m_wallet->ShowAddressOnSigner(dest)); }};
    const auto deadline{std::chrono::steady_clock::now() + std::chrono::seconds{10}};
    // The second log line tells that displayaddress has begun, so the wait follows the program
    // instead of guessing at a delay. The deadline keeps a program that never starts from hanging
    // the test.
    while (Runs().size() < 2 && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds{20});
    }
    ASSERT_EQ(Runs().size(), 2u);
    // The device is now showing the address: the wallet lock is free.
    const auto start{std::chrono::steady_clock::now()};
    EXPECT_TRUE(m_wallet->NewReceiveDestination(OutputType::BECH32, ""));
    // If the lock were held during the display, the call would wait out the rest of the
    // three-second sleep. One second is enough to tell the two apart.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds{1});
    display.join();
}

// Calls FillPSBT on the receive manager directly and reads the log to see how far it went: nothing
// started, enumerate alone, or enumerate followed by signtx.
TEST_F(SignerWalletTest, FillPsbtStartsTheProgramOnlyWhenSomethingIsLeftToSign)
{
    // sign false: derivation data is added and nothing runs, even with a device.
    UseSigner("{" + OneDevice() + R"(, "signtx": {"reply": {"error": "must not run"}}})");
    PartiallySignedTransaction psbt{Spend()};
    const PrecomputedTransactionData no_data{PrecomputeTxDataForPSBT(psbt)};
    EXPECT_EQ(Manager().FillPSBT(psbt, no_data, std::nullopt, /*sign=*/false, /*bip32derivs=*/true), std::nullopt);
    // Input 0 pays a receive address, so this manager can name its key; the record added here
    // stays in psbt for the failure cases below.
    EXPECT_EQ(psbt.inputs[0].bip32_derivs.size(), 1u);
    EXPECT_TRUE(Runs().empty());

    // Every input final, or no inputs at all: done without the device.
    PartiallySignedTransaction final_psbt{Spend()};
    // Input 0 is made final by a witness and input 1 by a scriptSig alone, so both forms have to
    // count as final. The contents are fillers that no one verifies here.
    for (auto& input : final_psbt.inputs) input.final_scriptwitness.stack = {{1}, {2}};
    final_psbt.inputs[1].final_scriptwitness.SetNull();
    final_psbt.inputs[1].final_scriptSig = CScript() << OP_TRUE;
    const std::string before{Encode(final_psbt)};
    EXPECT_EQ(Manager().FillPSBT(final_psbt, no_data), std::nullopt);
    EXPECT_EQ(Encode(final_psbt), before);
    CMutableTransaction empty_tx;
    PartiallySignedTransaction empty{empty_tx};
    EXPECT_EQ(Manager().FillPSBT(empty, no_data), std::nullopt);
    EXPECT_TRUE(Runs().empty());

    struct Case {
        const char* name;
        std::optional<std::string> scenario; // none: -signer unset
        common::PSBTError error;
        std::vector<std::string> runs;
    };
    // The expected runs show where each attempt ends. No -signer starts nothing, a missing or
    // ambiguous device ends after enumerate, and a device with a foreign fingerprint is turned
    // down before any signtx is sent.
    const std::vector<Case> cases{
        {"no -signer", std::nullopt, common::PSBTError::SIGNER_NOT_FOUND, {}},
        {"no device", R"({"enumerate": {"reply": []}})", common::PSBTError::SIGNER_NOT_FOUND, {"enumerate"}},
        {"two devices", R"({"enumerate": {"reply": [{"fingerprint": "00000001"}, {"fingerprint": "00000002"}]}})",
         common::PSBTError::SIGNER_NOT_FOUND, {"enumerate"}},
        {"device refuses", "{" + OneDevice() + R"(, "signtx": {"reply": {"error": "declined"}}})",
         common::PSBTError::SIGNER_FAILED, {"enumerate", "signtx"}},
        {"unreadable transaction", "{" + OneDevice() + R"(, "signtx": {"reply": {"psbt": "AAAA"}}})",
         common::PSBTError::SIGNER_FAILED, {"enumerate", "signtx"}},
        {"another device", R"({"enumerate": {"reply": [{"fingerprint": "00000001"}]}})",
         common::PSBTError::SIGNER_FAILED, {"enumerate"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove(m_dir.path() / "log");
        if (c.scenario) {
            UseSigner(*c.scenario);
        } else {
            g_option_store.OverrideOption("-signer", "");
        }
        // A fresh copy per case; after the failure it must still serialize to the same text as
        // psbt, so a failed call leaves no partial changes behind.
        PartiallySignedTransaction attempt{psbt};
        EXPECT_EQ(Manager().FillPSBT(attempt, no_data), c.error);
        EXPECT_EQ(Encode(attempt), Encode(psbt));
        EXPECT_EQ(Runs(), c.runs);
    }

    // An enumeration failure is not a signing result: it reaches the caller.
    UseSigner(R"({"enumerate": {"reply": [{"error": "device locked"}]}})");
    PartiallySignedTransaction attempt{psbt};
    EXPECT_THROW(Manager().FillPSBT(attempt, no_data), std::runtime_error);
}

// Follows the full path: the wallet adds derivation data, sends the PSBT, takes over partial
// signatures for both inputs and turns them into final witnesses.
TEST_F(SignerWalletTest, DeviceSignsAndTheWalletCompletesThePsbt)
{
    // The wallet's addresses are the hidden wallet's.
    PartiallySignedTransaction psbt{Spend()};
    EXPECT_TRUE(m_hidden->IsMineScript(psbt.inputs[0].witness_utxo.scriptPubKey));
    EXPECT_TRUE(m_hidden->IsMineScript(psbt.inputs[1].witness_utxo.scriptPubKey));

    // Starts as true, so the check after the call proves that the call itself sets it to false.
    bool complete{true};
    // This pass without signing adds the derivation data. Its result is the very request the
    // wallet sends later, and therefore the key under which the answer is filed.
    ASSERT_EQ(m_wallet->ProcessPsbtInputs(psbt, complete, std::nullopt, /*sign=*/false), std::nullopt);
    EXPECT_FALSE(complete);

    // The device: answers exactly the request the wallet is expected to send
    // with the hidden wallet's signatures, not finalized, so that the wallet
    // finalizes them itself.
    PartiallySignedTransaction device_signed{psbt};
    bool device_complete{false};
    ASSERT_EQ(m_hidden->ProcessPsbtInputs(device_signed, device_complete, std::nullopt, true, true, nullptr,
                                          /*finalize=*/false),
              std::nullopt);
    ASSERT_EQ(device_signed.inputs[0].partial_signatures.size(), 1u);
    ASSERT_EQ(device_signed.inputs[1].partial_signatures.size(), 1u);
    const fs::path answers{m_dir.Write("answers.json", "{" + Json(Encode(psbt)) + ": " + Json(Encode(device_signed)) + "}")};
    // Unlike in UseAnswers, the lookup has no fallback: a request that differs from the expected
    // one raises a KeyError in the script, so the device gives no answer.
    UseSigner("{" + OneDevice() + R"(, "signtx": {"sign_with": ["python3", "-c", )" +
              Json("import json, sys; print(json.dumps({'psbt': json.load(open(sys.argv[1]))[sys.argv[2]]}))") + ", " +
              Json(answers.string()) + "]}}");

    size_t n_signed{0};
    ASSERT_EQ(m_wallet->ProcessPsbtInputs(psbt, complete, std::nullopt, true, true, &n_signed), std::nullopt);
    EXPECT_TRUE(complete);
    // One device run; the second manager finds every input final.
    EXPECT_EQ(Runs(), (std::vector<std::string>{"enumerate", "signtx"}));
    CMutableTransaction final_tx;
    ASSERT_TRUE(FinalizeAndExtractPSBT(psbt, final_tx));
    EXPECT_FALSE(final_tx.vin[0].scriptWitness.IsNull());
    EXPECT_FALSE(final_tx.vin[1].scriptWitness.IsNull());
}

// Under BIP 143 a SINGLE signature at an input index not below the number of outputs, here 1
// against 1, hashes zeros in place of an output. It would stay valid whatever the outputs became,
// so the wallet must drop it while still finalising input 0.
TEST_F(SignerWalletTest, DeviceSingleSignatureOfAnInputWithoutAnOutputIsNotHandedOn)
{
    // Two inputs, one output: the device signs input 1 with SINGLE, a
    // signature that commits to no output.
    PartiallySignedTransaction request{Spend()};
    bool complete{true};
    ASSERT_EQ(m_wallet->ProcessPsbtInputs(request, complete, std::nullopt, /*sign=*/false), std::nullopt);
    PartiallySignedTransaction device_signed{request};
    ASSERT_EQ(m_hidden->ProcessPsbtInputs(device_signed, complete, std::nullopt, true, true, nullptr, /*finalize=*/false),
              std::nullopt);
    const CTxOut spent{request.inputs[1].witness_utxo};
    // Declared outside the block because the lock is needed only to fetch the provider, while the
    // keys are used after it is released.
    std::unique_ptr<FlatSigningProvider> keys;
    {
        MutexLockScope lock{m_hidden->cs_wallet};
        const auto* change{dynamic_cast<DescriptorScriptPubKeyMan*>(m_hidden->ActiveScriptPubKeyManFor(OutputType::BECH32, true))};
        ASSERT_TRUE(change);
        keys = change->SigningProviderForScript(spent.scriptPubKey, /*include_private=*/true);
    }
    ASSERT_TRUE(keys);
    const PrecomputedTransactionData txdata{PrecomputeTxDataForPSBT(request)};
    SignatureData single;
    // Signs below the wallet level, because the wallet's own signing leaves an input unsigned when
    // SINGLE finds no output for it.
    const MutableTransactionSignatureCreator creator(*request.tx, 1, spent.nValue, &txdata, SIGHASH_SINGLE);
    // Fills in both the partial signature and the finished witness; the two cases below use one
    // each.
    ASSERT_TRUE(ProduceInputSignature(*keys, creator, spent.scriptPubKey, single));
    ASSERT_EQ(single.partial_signatures.size(), 1u);

    struct Case {
        const char* name;
        std::function<void(PSBTInputRecord&)> answer;
    };
    // The same signature in two forms a device may return: a partial signature with its type in
    // the record, or a finished witness with the partial signatures cleared. Checking one form
    // alone would let the other through.
    const std::vector<Case> cases{
        {"partial signature", [&](PSBTInputRecord& in) {
             in.partial_signatures = single.partial_signatures;
             in.sighash = SIGHASH_SINGLE;
         }},
        {"final witness", [&](PSBTInputRecord& in) {
             in.partial_signatures.clear();
             in.final_scriptwitness = single.script_witness;
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Input 0 keeps its good signature and input 1 alone is replaced, so the outcome can
        // differ per input.
        PartiallySignedTransaction answer{device_signed};
        c.answer(answer.inputs[1]);
        // The second key manager asks again, and is answered its own request.
        const fs::path answers{m_dir.Write("answers.json", "{" + Json(Encode(request)) + ": " + Json(Encode(answer)) + "}")};
        // By the second request input 0 is already final, so the text no longer matches the key in
        // the file and get() returns the request unchanged.
        UseSigner("{" + OneDevice() + R"(, "signtx": {"sign_with": ["python3", "-c", )" +
                  Json("import json, sys; print(json.dumps({'psbt': json.load(open(sys.argv[1])).get(sys.argv[2], sys.argv[2])}))") +
                  ", " + Json(answers.string()) + "]}}");
        PartiallySignedTransaction psbt{request};
        ASSERT_EQ(m_wallet->ProcessPsbtInputs(psbt, complete, std::nullopt, true, true), std::nullopt);
        EXPECT_FALSE(complete);
        EXPECT_TRUE(PSBTInputHasFinalScripts(psbt.inputs[0]));
        EXPECT_FALSE(PSBTInputHasFinalScripts(psbt.inputs[1]));
        EXPECT_TRUE(psbt.inputs[1].partial_signatures.empty());
        // The type goes along with the signature: SINGLE left in the record would tell the next
        // signer to make the same kind of signature.
        EXPECT_FALSE(psbt.inputs[1].sighash);
    }
}

// The device signs the type each record names: the wallet writes the type the
// user asked into the records it sends, and finalises what comes back.
TEST_F(SignerWalletTest, DeviceIsToldTheAskedHashTypeAndItsSignaturesComplete)
{
    // One spend for all: the device knows only the first few addresses.
    PartiallySignedTransaction spend{Spend()};
    // An output for each input, so that SINGLE commits to one.
    spend.tx->vout.emplace_back(1000, CScript() << OP_TRUE);
    // A PSBT holds one output record per transaction output, so both lists grow together. The
    // outputs now total 151000, still below the 160000 coming in.
    spend.outputs.emplace_back();
    bool complete{true};
    ASSERT_EQ(m_wallet->ProcessPsbtInputs(spend, complete, std::nullopt, /*sign=*/false), std::nullopt);
    // The five standard combinations other than plain ALL.
    for (const int asked : std::vector<int>{SIGHASH_ALL | SIGHASH_ANYONECANPAY, SIGHASH_SINGLE, SIGHASH_NONE,
                                            SIGHASH_SINGLE | SIGHASH_ANYONECANPAY, SIGHASH_NONE | SIGHASH_ANYONECANPAY}) {
        SCOPED_TRACE(asked);
        const PartiallySignedTransaction request{spend};
        PartiallySignedTransaction told{request};
        for (PSBTInputRecord& input : told.inputs) input.sighash = asked;
        // Filed under the request with the type in both records. Were the wallet to send them
        // without it, the lookup would miss, the request would come back unsigned and complete
        // would be false.
        UseAnswers({{told, DeviceSigned(told, asked)}});

        PartiallySignedTransaction psbt{request};
        ASSERT_EQ(m_wallet->ProcessPsbtInputs(psbt, complete, asked, true, true), std::nullopt);
        EXPECT_TRUE(complete);
        CMutableTransaction final_tx;
        ASSERT_TRUE(FinalizeAndExtractPSBT(psbt, final_tx));
        // The witness holds the signature first and the public key second, and an ECDSA signature
        // ends in its hash type: ALL with ANYONECANPAY gives 0x81.
        EXPECT_EQ(final_tx.vin[0].scriptWitness.stack.at(0).back(), asked);
    }
}

// SINGLE asked where an input has no output: as the wallet's own signing, the
// other inputs are signed and that one stays unsigned, whatever the device
// (told no type for it) put there; the call is no error.
TEST_F(SignerWalletTest, SingleAskedSignsTheInputsWithAnOutputAndLeavesTheOther)
{
    PartiallySignedTransaction request{Spend()};
    bool complete{true};
    ASSERT_EQ(m_wallet->ProcessPsbtInputs(request, complete, std::nullopt, /*sign=*/false), std::nullopt);
    PartiallySignedTransaction told{request};
    // Marked on input 0 alone, since the wallet is expected to send input 1 without a type. A
    // request that marked both would miss the map, and input 0 would come back unsigned.
    told.inputs[0].sighash = SIGHASH_SINGLE;
    PartiallySignedTransaction answer{DeviceSigned(told, SIGHASH_SINGLE)};
    ASSERT_FALSE(answer.inputs[0].partial_signatures.empty());
    // A careless device signs the input without a type in its record with ALL.
    answer.inputs[1].partial_signatures = DeviceSigned(request, std::nullopt).inputs[1].partial_signatures;
    ASSERT_FALSE(answer.inputs[1].partial_signatures.empty());
    UseAnswers({{told, answer}});

    PartiallySignedTransaction psbt{request};
    // Not finalised, so that the signature of input 0 stays a partial one and can be compared with
    // the device's answer.
    ASSERT_EQ(m_wallet->ProcessPsbtInputs(psbt, complete, SIGHASH_SINGLE, true, /*bip32derivs=*/true, nullptr,
                                          /*finalize=*/false),
              std::nullopt);
    EXPECT_FALSE(complete);
    EXPECT_EQ(InputSignatures(psbt, 0), InputSignatures(answer, 0));
    EXPECT_TRUE(InputSignatures(psbt, 1).empty());
}

// An input already signed (a cosigner's ALL) with another type than asked: the
// call fails as the wallet's own signing does, and the record is left as it was,
// whether or not the device signs anything.
TEST_F(SignerWalletTest, InputSignedWithAnotherTypeThanAskedIsRefusedAndKeepsItsRecord)
{
    PartiallySignedTransaction request{Spend()};
    bool complete{true};
    ASSERT_EQ(m_wallet->ProcessPsbtInputs(request, complete, std::nullopt, /*sign=*/false), std::nullopt);
    // Copies the signature but not a type into the record, so the conflict with the asked type can
    // be found only in the signature itself.
    request.inputs[0].partial_signatures = DeviceSigned(request, std::nullopt).inputs[0].partial_signatures;
    ASSERT_FALSE(request.inputs[0].partial_signatures.empty());
    UseAnswers({});
    constexpr int asked{SIGHASH_ALL | SIGHASH_ANYONECANPAY};
    // One wallet signs with its own keys and the other through the device; both have to refuse
    // with the same error. The device echoes the request, so the refusal does not hinge on a new
    // signature.
    for (const CWallet* wallet : {m_hidden.get(), m_wallet.get()}) {
        SCOPED_TRACE(wallet->GetName());
        PartiallySignedTransaction psbt{request};
        EXPECT_EQ(wallet->ProcessPsbtInputs(psbt, complete, asked, true, true), common::PSBTError::SIGHASH_NOT_MATCHING);
        EXPECT_FALSE(psbt.inputs[0].sighash);
    }
}

// What a device signs with another type than asked is not handed on, and the
// call says so; a taproot signature with ALL where none was asked is kept.
TEST_F(SignerWalletTest, DeviceSignatureOfAnotherHashTypeIsAnErrorButTaprootAllIsKept)
{
    PartiallySignedTransaction request{Spend()};
    bool complete{true};
    ASSERT_EQ(m_wallet->ProcessPsbtInputs(request, complete, std::nullopt, /*sign=*/false), std::nullopt);
    PartiallySignedTransaction other{request};
    for (PSBTInputRecord& input : other.inputs) input.sighash = SIGHASH_ALL | SIGHASH_ANYONECANPAY;
    PartiallySignedTransaction answer{DeviceSigned(other, SIGHASH_ALL | SIGHASH_ANYONECANPAY)};
    // With the type removed from the records, only the last byte of each signature tells that it
    // is not the default ALL.
    for (PSBTInputRecord& input : answer.inputs) input.sighash.reset();
    UseAnswers({{request, answer}});
    PartiallySignedTransaction psbt{request};
    EXPECT_EQ(m_wallet->ProcessPsbtInputs(psbt, complete, std::nullopt, true, true),
              common::PSBTError::SIGHASH_NOT_MATCHING);

    // A taproot key-path spend, signed with an explicit ALL (65 bytes).
    const auto taproot{m_wallet->NewReceiveDestination(OutputType::BECH32M, "")};
    ASSERT_TRUE(taproot);
    CMutableTransaction tx;
    tx.version = 2;
    tx.vin.emplace_back(COutPoint{Txid::FromUint256(uint256{7}), 0});
    tx.vout.emplace_back(90000, CScript() << OP_TRUE);
    PartiallySignedTransaction tr_request{tx};
    tr_request.inputs[0].witness_utxo = CTxOut{100000, ScriptForDestination(*taproot)};
    ASSERT_EQ(m_wallet->ProcessPsbtInputs(tr_request, complete, std::nullopt, /*sign=*/false), std::nullopt);
    PartiallySignedTransaction tr_answer{DeviceSigned(tr_request, SIGHASH_ALL)};
    // A Schnorr signature takes 64 bytes with the default type; an explicit type such as ALL adds
    // one byte, which makes 65.
    ASSERT_EQ(tr_answer.inputs[0].taproot_key_path_sig.size(), 65u);
    // The request named no type, so the answer must not name one either; the extra signature byte
    // is the sole sign of ALL.
    tr_answer.inputs[0].sighash.reset();
    UseAnswers({{tr_request, tr_answer}});
    PartiallySignedTransaction tr_psbt{tr_request};
    ASSERT_EQ(m_wallet->ProcessPsbtInputs(tr_psbt, complete, std::nullopt, true, true), std::nullopt);
    EXPECT_TRUE(complete);
    CMutableTransaction final_tx;
    ASSERT_TRUE(FinalizeAndExtractPSBT(tr_psbt, final_tx));
    // Still 65 bytes, so finalising kept the type byte. Cutting it off would make the signature
    // invalid, as the type is part of what is signed.
    EXPECT_EQ(final_tx.vin[0].scriptWitness.stack.at(0).size(), 65u);
}

TEST_F(SignerWalletTest, SetupWritesTheDeviceDescriptorAndLoadsItBack)
{
    // Fixes the clock so that the creation time in the stored record can be checked exactly;
    // setting 0 later returns to the real time.
    SetMockTimeSeconds(1'700'000'000);
    const std::string text{PublicDescriptor(false)};
    auto fresh{MakeWallet(m_dir.path(), "fresh",
                          WALLET_FLAG_DESCRIPTORS | WALLET_FLAG_EXTERNAL_SIGNER | WALLET_FLAG_DISABLE_PRIVATE_KEYS |
                              WALLET_FLAG_BLANK)};
    ExternalSignerScriptPubKeyMan spkm{*fresh, fresh->m_lookahead_size};
    {
        FlatSigningProvider keys;
        std::string error;
        auto parsed{ParseDescriptorString(text, keys, error, true)};
        ASSERT_EQ(parsed.size(), 1u);
        // Lives in this block only, so the batch is closed before the record is read back through
        // a new one.
        WalletBatch batch{fresh->Database()};
        ASSERT_TRUE(spkm.SetupDescriptor(batch, std::move(parsed[0])));
    }
    SetMockTimeSeconds(0);
    // The wallet was made blank; a successful setup clears that flag.
    EXPECT_FALSE(fresh->IsWalletFlagSet(WALLET_FLAG_BLANK));
    // One script per index of the look-ahead: 0, 1 and 2.
    EXPECT_EQ(spkm.AllScriptPubKeys().size(), 3u);

    DataStream key;
    // The record's key is the record type followed by the manager's id, in this order.
    key << DBKeys::WALLETDESCRIPTOR << spkm.ManagerId();
    DataStream value;
    ASSERT_TRUE(fresh->Database().NewBatch()->ReadKey(std::move(key), value));
    WalletDescriptor stored;
    value >> stored;
    EXPECT_EQ(stored.created_at, 1'700'000'000u);
    EXPECT_EQ(stored.range_begin, 0);
    EXPECT_EQ(stored.next_index, 0);
    // Equal text, checksum included, shows that the descriptor survives the round trip through the
    // database.
    EXPECT_EQ(stored.descriptor->ToText(), text);

    // Loading makes an external-signer manager only in an external-signer wallet.
    for (bool signer_wallet : {true, false}) {
        SCOPED_TRACE(signer_wallet);
        auto loading{MakeWallet(m_dir.path(), signer_wallet ? "load1" : "load2",
                                WALLET_FLAG_DESCRIPTORS | (signer_wallet ? WALLET_FLAG_EXTERNAL_SIGNER : 0))};
        // Not the id of the descriptor's own manager; the lookup at the end still finds the loaded
        // manager under the id passed in.
        const uint256 id{uint256{77}};
        DescriptorScriptPubKeyMan& loaded{loading->LoadDescriptorScriptPubKeyManRecord(id, stored)};
        // A pointer cast gives null for the plain manager instead of throwing, so one comparison
        // checks the type for both kinds of wallet.
        EXPECT_EQ(dynamic_cast<ExternalSignerScriptPubKeyMan*>(&loaded) != nullptr, signer_wallet);
        EXPECT_EQ(loading->ScriptPubKeyManById(id), static_cast<ScriptPubKeyMan*>(&loaded));
    }
}

// A refused write during setup must raise, not return false, and must leave the wallet marked as
// blank.
TEST(ExternalSignerSetup, FailedDescriptorWriteRaises)
{
    // Without the fixture, the key context and the chain have to be set up by hand before keys are
    // formatted or parsed.
    test::EnsureKeyContext();
    SelectChainParams(ChainKind::REGTEST);
    ScratchDirectory dir{"wallet_external_signer_refuse"};
    auto db{std::make_unique<test::RefusingDatabase>(dir.path())};
    // Keeps a handle to the switch before the database moves into the wallet, so that it can still
    // be turned on later.
    auto refuse{db->refuse};
    CWallet wallet{nullptr, "w", std::move(db)};
    wallet.InitWalletFlags(WALLET_FLAG_DESCRIPTORS | WALLET_FLAG_EXTERNAL_SIGNER | WALLET_FLAG_DISABLE_PRIVATE_KEYS |
                           WALLET_FLAG_BLANK);
    FlatSigningProvider keys;
    std::string error;
    // This hand-written descriptor has no checksum, which the parser accepts unless told to
    // require one.
    auto parsed{ParseDescriptorString("wpkh(" + FormatExtPubKey(test::MasterKey(3).ToPublic()) + "/0/*)", keys, error)};
    ASSERT_EQ(parsed.size(), 1u) << error;
    // Writes are refused only from here on, after the flags are set and the manager exists, so the
    // failure falls into SetupDescriptor.
    ExternalSignerScriptPubKeyMan spkm{wallet, 3};
    *refuse = true;
    WalletBatch batch{wallet.Database()};
    try {
        spkm.SetupDescriptor(batch, std::move(parsed[0]));
        ADD_FAILURE() << "no exception";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "the wallet file could not be written: database or disk is full");
    }
    // Were the flag cleared despite the failure, the wallet would look set up although its
    // descriptor was not stored.
    EXPECT_TRUE(wallet.IsWalletFlagSet(WALLET_FLAG_BLANK));
}

} // namespace
