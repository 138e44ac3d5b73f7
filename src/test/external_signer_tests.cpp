#include <external_signer.h>

#include <common/run_command.h>
#include <test/util/args_test_util.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

/** A scratch directory holding executable shell scripts. */
class SignerScripts : public testing::Test
{
protected:
    std::string Script(const std::string& name, const std::string& body)
    {
        const fs::path path{dir.Write(name, "#!/bin/sh\n" + body)};
        std::filesystem::permissions(path, std::filesystem::perms::owner_all);
        return path.string();
    }

    std::string ErrorOf(const std::vector<std::string>& args, const std::string& input = "",
                        std::chrono::milliseconds timeout = DEFAULT_COMMAND_TIMEOUT)
    {
        try {
            RunCommandParseJSON(args, input, timeout);
        } catch (const std::runtime_error& e) {
            return e.what();
        }
        return "";
    }

    ScratchDirectory dir{"external_signer"};
};

std::vector<std::string> Fingerprints(const std::vector<ExternalSigner>& signers)
{
    std::vector<std::string> out;
    for (const ExternalSigner& signer : signers) out.push_back(signer.m_fingerprint + "/" + signer.m_name);
    return out;
}

} // namespace

TEST_F(SignerScripts, RunCommandPassesArgumentsLiterallyWithoutAShell)
{
    // Each argument comes back as one JSON string: shell syntax stays text.
    const std::string echo_args{Script("args.sh", R"(printf '['
sep=''
for a in "$@"; do printf '%s"%s"' "$sep" "$a"; sep=','; done
printf ']\n'
)")};
    const std::vector<std::string> words{"plain", "", "two words", "$(touch pwned)", "a;b|c&&d", "*"};
    std::vector<std::string> args{echo_args};
    args.insert(args.end(), words.begin(), words.end());
    const UniValue result{RunCommandParseJSON(args)};
    ASSERT_EQ(result.element_count(), words.size()) << result.serialize();
    for (size_t i = 0; i < words.size(); ++i) EXPECT_EQ(result.at_index(i).get_str(), words[i]);
    EXPECT_FALSE(std::filesystem::exists(dir.path() / "pwned"));
    EXPECT_FALSE(std::filesystem::exists("pwned"));
    EXPECT_TRUE(RunCommandParseJSON({}).is_null());
}

TEST_F(SignerScripts, RunCommandReadsInputAndLargeOutputAndReportsFailures)
{
    const std::string cat{Script("cat.sh", "cat\n")};
    EXPECT_EQ(RunCommandParseJSON({cat}, "{\"a\":1}\nignored").serialize(), "{\"a\":1}");
    // More than a pipe holds, on both streams at once.
    const std::string big{Script("big.sh", "head -c 200000 /dev/zero | tr '\\0' 'x' >&2\n"
                                           "printf '\"'; head -c 200000 /dev/zero | tr '\\0' 'y'; printf '\"\\n'\n")};
    EXPECT_EQ(RunCommandParseJSON({big}).get_str().size(), 200000u);

    const std::string fails{Script("fails.sh", "echo '[]'; echo 'first problem' >&2; echo second >&2; exit 2\n")};
    EXPECT_EQ(ErrorOf({fails, "x"}), "RunCommandParseJSON error: process(" + fails + " x) returned 2: first problem\n");
    const std::string prose{Script("prose.sh", "echo not json\n")};
    EXPECT_EQ(ErrorOf({prose}), "Unable to parse JSON: not json");
    EXPECT_NE(ErrorOf({(dir.path() / "missing.sh").string()}), "");

    // A program that never ends is stopped; so is one that closes its output and lingers.
    const std::string hangs{Script("hangs.sh", "exec sleep 60\n")};
    EXPECT_EQ(ErrorOf({hangs}, "", std::chrono::milliseconds{300}),
              "RunCommandParseJSON error: process(" + hangs + ") timed out");
    const std::string lingers{Script("lingers.sh", "echo '[]'; exec >&- 2>&-; sleep 60\n")};
    EXPECT_EQ(ErrorOf({lingers}, "", std::chrono::milliseconds{300}),
              "RunCommandParseJSON error: process(" + lingers + ") timed out");
}

TEST_F(SignerScripts, EnumerateListsEachFingerprintOnce)
{
    const std::string signer{Script("signer.sh", R"(test "$1" = "--chain" || exit 3
test "$3" = "enumerate" || exit 4
echo '[{"fingerprint":"00000001","model":"one"},{"fingerprint":"00000002"},{"fingerprint":"00000001","model":"again"},{"fingerprint":"00000003","model":""}]'
)")};
    std::vector<ExternalSigner> signers;
    EXPECT_TRUE(ExternalSigner::Enumerate(signer + " --chain\tregtest", signers, "regtest"));
    EXPECT_EQ(Fingerprints(signers), (std::vector<std::string>{"00000001/one", "00000002/", "00000003/"}));
    EXPECT_EQ(signers[0].m_command, (std::vector<std::string>{signer, "--chain", "regtest"}));
    EXPECT_EQ(signers[0].m_chain, "regtest");
    EXPECT_EQ(SplitSignerCommand("a  b"), (std::vector<std::string>{"a", "", "b"}));
}

TEST_F(SignerScripts, EnumerateRefusesUnexpectedAnswers)
{
    struct Case {
        std::string reply;
        std::string message_tail; // after "'<command>' "
    };
    const Case cases[]{
        {R"({"fingerprint":"00000001"})", "received invalid response, expected array of signers"},
        {R"([{"error":"device locked"}])", "error: device locked"},
        {R"([{"error":7}])", "error"},
        {R"([{"model":"x"}])", "received invalid response, missing signer fingerprint"},
    };
    int n{0};
    for (const Case& c : cases) {
        const std::string command{Script("reply" + std::to_string(n++) + ".sh", "echo '" + c.reply + "'\n")};
        std::vector<ExternalSigner> signers;
        try {
            ExternalSigner::Enumerate(command, signers, "regtest");
            ADD_FAILURE() << c.reply;
        } catch (const std::runtime_error& e) {
            EXPECT_EQ(e.what(), "'" + command + "' " + c.message_tail);
        }
    }
}
