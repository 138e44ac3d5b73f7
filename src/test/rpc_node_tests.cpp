/*
 * Runs the node control, message-signing and signer commands through a command table owned by the
 * fixture, passing arguments as JSON text and checking the result or the error's code and message.
 * Chain parameters, warmup state, log categories, the mock clock and the -signer option are
 * process-wide, so a call in one test could affect the next. The constructor therefore sets a
 * known start and the destructor undoes what the tests change. Within a test the order of calls
 * often matters, because later checks read the state left by earlier ones.
 */
#include <rpc/node.h>

#include <chainparams.h>
#include <chainparamsbase.h>
#include <common/args.h>
#include <logging/logging.h>
#include <node/context.h>
#include <rpc/external_signer.h>
#include <rpc/request.h>
#include <rpc/server.h>
#include <rpc/signmessage.h>
#include <test/util/args_test_util.h>
#include <test/util/key_context.h>
#include <test/util/rpc_call.h>
#include <key.h>
#include <key_io.h>
#include <util/time.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

namespace {

using test::Quoted;

/** A node context without components behind a table of the node control,
 *  message-signing and signer commands; restores the logger and the clock. */
class RpcNode : public testing::Test
{
protected:
    RpcNode()
    {
        test::EnsureKeyContext();
        SelectChainParams(ChainKind::REGTEST);
        // The warmup flag outlives the fixture, so only the first test to run in the process still
        // finds it set.
        if (InWarmup()) EndWarmup();
        AppendNodeCommands(table);
        AppendMessageSigningCommands(table);
        AppendSignerCommands(table);
        // Taken before the test body can touch the logger; the destructor restores exactly this
        // list.
        for (const QDLog::LogCategory& category : LoggerInstance().CategoryStates()) {
            if (category.active) active_before.push_back(category.category);
        }
    }
    ~RpcNode() override
    {
        // Everything goes off first: switching on only the recorded names would leave on whatever
        // categories a test had added.
        LoggerInstance().SwitchOffCategory("all");
        for (const std::string& name : active_before) LoggerInstance().SwitchOnCategory(name);
        SetMockTimeSeconds(0);
        SelectChainParams(ChainKind::REGTEST);
        g_option_store.OverrideOption("-signer", "");
    }

    // `params` is the text of a JSON array, one element per positional argument; the default
    // passes no arguments.
    UniValue Call(const std::string& method, const std::string& params = "[]")
    {
        return test::CallRpc(table, node, method, params);
    }
    UniValue ErrorOf(const std::string& method, const std::string& params)
    {
        return test::RpcErrorOf(table, node, method, params);
    }

    // Both code and whole message must match. The object check comes first because a call that
    // succeeds has no error to read `code` from. A failed ASSERT leaves only this helper, so the
    // calling test carries on with its next line.
    void ExpectError(const std::string& method, const std::string& params, int code, const std::string& message)
    {
        const UniValue error{ErrorOf(method, params)};
        ASSERT_TRUE(error.is_object()) << method << " " << params << " succeeded";
        EXPECT_EQ(error.at_key("code").AsInteger<int>(), code) << error.serialize();
        EXPECT_EQ(error.at_key("message").get_str(), message);
    }

    node::NodeContext node;
    CRPCTable table;
    test::RpcDocCheck doc_check;
    std::vector<std::string> active_before;
};

} // namespace

TEST_F(RpcNode, MemoryInfoModes)
{
    // Leaving the mode out, passing null and naming "stats" must all select the same report. The
    // sum is checked within one answer, since the figures may differ between calls.
    for (const std::string params : {"[]", "[null]", R"(["stats"])"}) {
        const UniValue locked{Call("getmemoryinfo", params).at_key("locked")};
        EXPECT_EQ(locked.at_key("total").AsInteger<uint64_t>(),
                  locked.at_key("used").AsInteger<uint64_t>() + locked.at_key("free").AsInteger<uint64_t>());
    }
    // `rfind` with position 0 can match only at the start, so this tests the prefix and ignores
    // the rest of the text.
    EXPECT_EQ(Call("getmemoryinfo", R"(["mallocinfo"])").get_str().rfind("<malloc version=\"1\">", 0), 0u);
    ExpectError("getmemoryinfo", R"(["Stats"])", -8, "unknown mode Stats");
}

// The first argument lists categories to switch on and the second those to switch off; the answer
// maps each category to its state. The steps build on each other, because the logger keeps its
// state between calls.
TEST_F(RpcNode, LoggingSwitchesCategoriesInOrder)
{
    const UniValue all_on{Call("logging", R"([["all"]])")};
    EXPECT_EQ(all_on.element_count(), LoggerInstance().CategoryStates().size());
    for (const UniValue& active : all_on.element_values()) EXPECT_TRUE(active.as_bool());
    // Includes one category and excludes all in the same call. The call after it has no arguments
    // and so only reports, which shows that the exclusion took effect.
    EXPECT_TRUE(Call("logging", R"([["libevent"], ["all"]])").at_key("libevent").is_bool());
    const UniValue all_off{Call("logging")};
    for (const UniValue& active : all_off.element_values()) EXPECT_FALSE(active.as_bool());

    // Excluding wins; an unknown name stops the list but keeps what came before.
    EXPECT_FALSE(Call("logging", R"([["net"], ["net"]])").at_key("net").as_bool());
    // "net" is off at this point. It is switched on before "none" raises the error, and "http" is
    // never reached, so a failed call is not rolled back.
    ExpectError("logging", R"([["net", "none", "http"]])", -8, "unknown logging category none");
    const UniValue after{Call("logging")};
    EXPECT_TRUE(after.at_key("net").as_bool());
    EXPECT_FALSE(after.at_key("http").as_bool());
    EXPECT_EQ(ErrorOf("logging", "[[5]]").at_key("code").AsInteger<int>(), -3);
}

TEST_F(RpcNode, MockTimeAndSchedulerOnlyOnRegtest)
{
    // The upper limit itself is accepted and the next second is refused, with the refused value
    // quoted in the message.
    EXPECT_TRUE(Call("setmocktime", "[9223372036]").is_null());
    EXPECT_EQ(CurrentMockTime().count(), 9223372036);
    EXPECT_TRUE(Call("setmocktime", "[0]").is_null());
    EXPECT_EQ(CurrentMockTime().count(), 0);
    ExpectError("setmocktime", "[9223372037]", -8, "Mocktime must be in the range [0, 9223372036], not 9223372037.");
    ExpectError("setmocktime", "[-1]", -8, "Mocktime must be in the range [0, 9223372036], not -1.");
    // Values just outside both ends of 1 to 3600, plus a negative one; they are pasted in as bare
    // JSON numbers.
    for (const std::string delta : {"0", "-5", "3601"}) {
        ExpectError("mockscheduler", "[" + delta + "]", -1, "delta_time must be between 1 and 3600 seconds (1 hr)");
    }

    // On the main network -1 gets the network message, not the range message seen above, so the
    // network is checked before the value. The destructor selects regtest again.
    SelectChainParams(ChainKind::MAIN);
    ExpectError("setmocktime", "[-1]", -1, "setmocktime is for regression testing (-regtest mode) only");
    ExpectError("mockscheduler", "[1]", -1, "mockscheduler is for regression testing (-regtest mode) only");
}

TEST_F(RpcNode, EchoCommandsReturnTheirArguments)
{
    EXPECT_EQ(Call("echo").serialize(), "[]");
    // The trigger text is the fourth argument here and is echoed like any other value. Only as the
    // tenth argument, as in the call below, does it set off the internal error.
    EXPECT_EQ(Call("echojson", R"([1, {"a":[true]}, null, "trigger_internal_bug"])").serialize(),
              R"([1,{"a":[true]},null,"trigger_internal_bug"])");
    const UniValue bug{ErrorOf("echo", R"([0,1,2,3,4,5,6,7,8,"trigger_internal_bug"])")};
    ASSERT_TRUE(bug.is_object());
    EXPECT_EQ(bug.at_key("code").AsInteger<int>(), -1);
    EXPECT_NE(bug.at_key("message").get_str().find("Internal bug detected"), std::string::npos)
        << bug.at_key("message").get_str();
    for (const std::string text : {"", "Hello world"}) EXPECT_EQ(Call("echoipc", "[" + Quoted(text) + "]").get_str(), text);
    EXPECT_EQ(Call("getindexinfo").serialize(), "{}");
}

TEST_F(RpcNode, SignedMessagesVerifyOnlyUnchanged)
{
    // The compressed and uncompressed forms of one key hash to different addresses, so
    // verification has to recover the form that the address was made from.
    for (const bool compressed : {true, false}) {
        CKey key;
        key.GenerateNew(compressed);
        const std::string address{FormatAddress(PKHash{key.DerivePubKey()})};
        for (const std::string message : {"", "my message"}) {
            const std::string signature{
                Call("signmessagewithprivkey", "[" + Quoted(FormatWifKey(key)) + ", " + Quoted(message) + "]").get_str()};
            // Address and signature stay fixed while the text varies, so a false answer can come
            // only from the changed message.
            const auto verify = [&](const std::string& text) {
                return Call("verifymessage", "[" + Quoted(address) + ", " + Quoted(signature) + ", " + Quoted(text) + "]")
                    .as_bool();
            };
            EXPECT_TRUE(verify(message));
            EXPECT_FALSE(verify(message + "!"));
        }
    }
    CKey key;
    key.GenerateNew(true);
    // Both addresses hash the same public key, yet only the PKHash form can be used to verify a
    // message.
    const std::string witness_address{FormatAddress(WitnessV0KeyHash{key.DerivePubKey()})};
    const std::string key_address{FormatAddress(PKHash{key.DerivePubKey()})};
    ExpectError("verifymessage", "[" + Quoted(witness_address) + ", \"AAAA\", \"m\"]", -3, "Address does not refer to key");
    ExpectError("verifymessage", "[\"nonsense\", \"AAAA\", \"m\"]", -5, "Invalid address");
    ExpectError("verifymessage", "[" + Quoted(key_address) + ", \"not*base64\", \"m\"]", -3, "Malformed base64 encoding");
    // 88 base64 characters decode to 88 * 6 / 8 = 66 bytes. The text is well-formed, so the answer
    // is false and not an error.
    EXPECT_FALSE(Call("verifymessage", "[" + Quoted(key_address) + ", " + Quoted(std::string(88, 'A')) + ", \"m\"]")
                     .as_bool());
    ExpectError("signmessagewithprivkey", "[\"notakey\", \"m\"]", -5, "Invalid private key");
}

TEST_F(RpcNode, EnumerateSignersRunsTheConfiguredProgram)
{
    // Has to run before the option is set below, as it relies on no signer being configured.
    ExpectError("enumeratesigners", "[]", -1, "Error: restart quendald with -signer=<cmd>");
    ScratchDirectory dir{"rpc_signer"};
    // Writes a shell script, makes it executable for its owner and returns its path for use as the
    // signer command.
    const auto script = [&](const std::string& name, const std::string& body) {
        const fs::path path{dir.Write(name, "#!/bin/sh\n" + body)};
        std::filesystem::permissions(path, std::filesystem::perms::owner_all);
        return path.string();
    };
    // The third device has a fingerprint of its own, so its absence from the result shows that the
    // repeat ends the list and is not merely skipped. The program's `model` comes back as `name`.
    g_option_store.OverrideOption(
        "-signer", script("ok.sh", "echo '[{\"fingerprint\":\"0000beef\",\"model\":\"trezor\"},{\"fingerprint\":\"0000beef\"},"
                                   "{\"fingerprint\":\"00000002\"}]'\n"));
    // The repeated device ends the list.
    EXPECT_EQ(Call("enumeratesigners").serialize(), R"({"signers":[{"fingerprint":"0000beef","name":"trezor"}]})");
    // The message carries the command line with its `enumerate` argument, the exit status and the
    // error output, including the newline that echo adds.
    const std::string failing{script("fails.sh", "echo 'no device' >&2; exit 1\n")};
    g_option_store.OverrideOption("-signer", failing);
    ExpectError("enumeratesigners", "[]", -1,
                "RunCommandParseJSON error: process(" + failing + " enumerate) returned 1: no device\n");
}
