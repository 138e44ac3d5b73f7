/*
 * Drives the command runner and ExternalSigner against real child processes. SignerScripts writes
 * shell scripts that print fixed replies or misbehave, and uses them for the runner itself and for
 * Enumerate. ScriptedSigner points a Python program at a scenario file and a log: Answer sets the
 * replies, an exchange starts the program, and Runs reads back the arguments and input it saw. The
 * log grows with each run, so tests call ForgetRuns before an exchange that ArgsOfOnlyRun is to
 * examine. The stop test changes process-wide state and must reset it.
 */
#include <external_signer.h>

#include <common/run_command.h>
#include <psbt.h>
#include <streams.h>
#include <test/util/args_test_util.h>
#include <test/util/key_context.h>
#include <test/util/sign_templates.h>
#include <util/strencodings.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

using namespace std::chrono_literals;

namespace {

/** A scratch directory holding executable shell scripts. */
class SignerScripts : public testing::Test
{
protected:
    // Returns the path of a file ready to be run directly: the first line names the interpreter
    // and the owner gets execute permission. Using a name again replaces the earlier script.
    std::string Script(const std::string& name, const std::string& body)
    {
        const fs::path path{dir.Write(name, "#!/bin/sh\n" + body)};
        std::filesystem::permissions(path, std::filesystem::perms::owner_all);
        return path.string();
    }

    // Returns the message of the runtime_error, or "" when the run succeeds, so comparing with a
    // non-empty message also catches a run that should have failed. Other exception types are not
    // caught and fail the test.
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

// Joins both fields in list order, so one comparison checks fingerprints, names, order and length.
// A signer without a name ends in the slash, as in "00000002/".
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
    // A shell would change most of these: drop the empty word, run the touch, split at the
    // semicolon or expand the star. The script prints words without JSON escaping, so quotes and
    // backslashes cannot be tried here; WordsReachTheProgramLiterally does that.
    const std::vector<std::string> words{"plain", "", "two words", "$(touch pwned)", "a;b|c&&d", "*"};
    std::vector<std::string> args{echo_args};
    args.insert(args.end(), words.begin(), words.end());
    const UniValue result{RunCommandParseJSON(args)};
    ASSERT_EQ(result.element_count(), words.size()) << result.serialize();
    for (size_t i = 0; i < words.size(); ++i) EXPECT_EQ(result.at_index(i).get_str(), words[i]);
    // An executed touch would create the file in the working directory of the child, so both the
    // scratch directory and the current one are checked.
    EXPECT_FALSE(std::filesystem::exists(dir.path() / "pwned"));
    EXPECT_FALSE(std::filesystem::exists("pwned"));
    // An empty argument list names no program; the result is a null value, not an error.
    EXPECT_TRUE(RunCommandParseJSON({}).is_null());
}

TEST_F(SignerScripts, RunCommandReadsInputAndLargeOutputAndReportsFailures)
{
    const std::string cat{Script("cat.sh", "cat\n")};
    // Only the first line of output is parsed; the second is not JSON and would spoil the result
    // if it were included.
    EXPECT_EQ(RunCommandParseJSON({cat}, "{\"a\":1}\nignored").serialize(), "{\"a\":1}");
    // More than a pipe holds, on both streams at once.
    const std::string big{Script("big.sh", "head -c 200000 /dev/zero | tr '\\0' 'x' >&2\n"
                                           "printf '\"'; head -c 200000 /dev/zero | tr '\\0' 'y'; printf '\"\\n'\n")};
    // The script writes all of stderr before it starts on stdout. A runner that read stdout to its
    // end first would wait forever, because the script would be stuck on a full stderr pipe.
    EXPECT_EQ(RunCommandParseJSON({big}).get_str().size(), 200000u);

    const std::string fails{Script("fails.sh", "echo '[]'; echo 'first problem' >&2; echo second >&2; exit 2\n")};
    // The exit code outweighs the valid JSON on stdout, and only the first line of stderr is
    // quoted, with its newline.
    EXPECT_EQ(ErrorOf({fails, "x"}), "RunCommandParseJSON error: process(" + fails + " x) returned 2: first problem\n");
    const std::string prose{Script("prose.sh", "echo not json\n")};
    EXPECT_EQ(ErrorOf({prose}), "Unable to parse JSON: not json");
    EXPECT_NE(ErrorOf({(dir.path() / "missing.sh").string()}), "");

    // A program that never ends is stopped; so is one that closes its output and lingers.
    const std::string hangs{Script("hangs.sh", "exec sleep 60\n")};
    // The exec replaces the shell, so the process that must be stopped is the sleep itself.
    EXPECT_EQ(ErrorOf({hangs}, "", std::chrono::milliseconds{300}),
              "RunCommandParseJSON error: process(" + hangs + ") timed out");
    // Closing both streams gives the reader end of file at once, yet the shell stays for a minute.
    // The time limit therefore has to cover the wait for the exit, not just the reading.
    const std::string lingers{Script("lingers.sh", "echo '[]'; exec >&- 2>&-; sleep 60\n")};
    EXPECT_EQ(ErrorOf({lingers}, "", std::chrono::milliseconds{300}),
              "RunCommandParseJSON error: process(" + lingers + ") timed out");
}

TEST_F(SignerScripts, EnumerateEndsAtARepeatedFingerprint)
{
    const std::string signer{Script("signer.sh", R"(test "$1" = "--chain" || exit 3
test "$3" = "enumerate" || exit 4
echo '[{"fingerprint":"00000001","model":"one"},{"fingerprint":"00000002"},{"fingerprint":"00000001","model":"again"},{"fingerprint":"00000003","model":""}]'
)")};
    std::vector<ExternalSigner> signers;
    // Tab and space both separate words, so the script receives --chain, regtest, enumerate. Its
    // exit codes 3 and 4 would tell which of the two checked words was wrong.
    EXPECT_TRUE(ExternalSigner::Enumerate(signer + " --chain\tregtest", signers, "regtest"));
    // The third entry repeats 00000001 and ends the list, so 00000003 is not reached. The second
    // entry has no model and gets an empty name.
    EXPECT_EQ(Fingerprints(signers), (std::vector<std::string>{"00000001/one", "00000002/"}));
    EXPECT_EQ(signers[0].m_command, (std::vector<std::string>{signer, "--chain", "regtest"}));
    EXPECT_EQ(signers[0].m_chain, "regtest");
    EXPECT_EQ(SplitSignerCommand("a  b"), (std::vector<std::string>{"a", "", "b"}));

    struct Case {
        std::string reply;
        std::vector<std::string> listed; // after a signer 0000000a passed in
    };
    const Case cases[]{
        {R"([{"fingerprint":"00000001"},{"fingerprint":"00000001"},{"fingerprint":"00000002"}])", {"00000001/"}},
        {R"([{"fingerprint":"00000001"},{"fingerprint":"0000000a"},{"fingerprint":"00000002"}])", {"00000001/"}},
        {R"([{"fingerprint":"0000000a"},{"fingerprint":"00000001"}])", {}},
        // Entries after the repeat are not read: not even a malformed one fails the list.
        {R"([{"fingerprint":"00000001"},{"fingerprint":"00000001"},{"error":"late"},{}])", {"00000001/"}},
    };
    for (const Case& c : cases) {
        const std::string program{Script("list.sh", "echo '" + c.reply + "'\n")};
        // The list starts with a signer the caller already holds. New signers are appended after
        // it, and its fingerprint counts as a repeat: the third reply opens with 0000000a and so
        // adds nothing.
        std::vector<ExternalSigner> listed{{{program}, "regtest", "0000000a", "passed in"}};
        EXPECT_TRUE(ExternalSigner::Enumerate(program, listed, "regtest")) << c.reply;
        std::vector<std::string> expected{"0000000a/passed in"};
        expected.insert(expected.end(), c.listed.begin(), c.listed.end());
        EXPECT_EQ(Fingerprints(listed), expected) << c.reply;
    }
}

TEST_F(SignerScripts, EnumerateRefusesUnexpectedAnswers)
{
    struct Case {
        std::string reply;
        std::string message_tail; // after "'<command>' "
    };
    // An error that is a string is quoted after "error: ", even when empty; any other value except
    // null gives the bare word "error". A good first entry does not save the list when the second
    // one fails, and an entry that is not an object counts as lacking a fingerprint.
    const Case cases[]{
        {R"({"fingerprint":"00000001"})", "received invalid response, expected array of signers"},
        {R"("text")", "received invalid response, expected array of signers"},
        {R"([{"error":"device locked"}])", "error: device locked"},
        {R"([{"error":""}])", "error: "},
        {R"([{"error":7}])", "error"},
        {R"([{"error":false}])", "error"},
        {R"([{"error":{"code":1}}])", "error"},
        {R"([{"error":[]}])", "error"},
        {R"([{"fingerprint":"00000001"},{"fingerprint":"00000002","error":"second fails"}])", "error: second fails"},
        {R"([{"model":"x"}])", "received invalid response, missing signer fingerprint"},
        {R"([{"fingerprint":null}])", "received invalid response, missing signer fingerprint"},
        {R"([7])", "received invalid response, missing signer fingerprint"},
    };
    int n{0};
    for (const Case& c : cases) {
        // The counter gives each reply its own script name, which also appears in the expected
        // message.
        const std::string command{Script("reply" + std::to_string(n++) + ".sh", "echo '" + c.reply + "'\n")};
        std::vector<ExternalSigner> signers;
        try {
            ExternalSigner::Enumerate(command, signers, "regtest");
            // Reached only if Enumerate did not throw; the reply identifies the row.
            ADD_FAILURE() << c.reply;
        } catch (const std::runtime_error& e) {
            EXPECT_EQ(e.what(), "'" + command + "' " + c.message_tail);
        }
    }
}

TEST_F(SignerScripts, EnumerateAcceptsEveryWellFormedList)
{
    struct Case {
        std::string reply;
        std::vector<std::string> listed;
    };
    // A null error counts as no error, and a model that is not a string gives an empty name
    // instead of a failure.
    const Case cases[]{
        {R"([])", {}},
        {R"([{"fingerprint":"00000001","error":null}])", {"00000001/"}},
        // Not checked here: a fingerprint that is no key's never matches at signing.
        {R"([{"fingerprint":"not hex!","model":"m"}])", {"not hex!/m"}},
        {R"([{"fingerprint":"00000001","model":"a"},{"fingerprint":"00000002","model":"b"}])",
         {"00000001/a", "00000002/b"}},
        {R"([{"fingerprint":"00000001","model":7}])", {"00000001/"}},
    };
    int n{0};
    for (const Case& c : cases) {
        const std::string command{Script("list" + std::to_string(n++) + ".sh", "echo '" + c.reply + "'\n")};
        std::vector<ExternalSigner> signers;
        EXPECT_TRUE(ExternalSigner::Enumerate(command, signers, "regtest")) << c.reply;
        EXPECT_EQ(Fingerprints(signers), c.listed) << c.reply;
    }

    // A device the caller already holds is not listed again, and ends the list.
    const std::string two{Script("two.sh", R"(echo '[{"fingerprint":"00000001"},{"fingerprint":"00000002"}]')" "\n")};
    // The held signer matches the first entry, so reading stops there and 00000002 is not added
    // either.
    std::vector<ExternalSigner> signers{ExternalSigner{{"held"}, "regtest", "00000001", "held"}};
    ExternalSigner::Enumerate(two, signers, "regtest");
    EXPECT_EQ(Fingerprints(signers), (std::vector<std::string>{"00000001/held"}));

    const std::string numeric{Script("numeric.sh", R"(echo '[{"fingerprint":1}]')" "\n")};
    signers.clear();
    // A fingerprint of the wrong type throws as well; only the exception type is pinned, not its
    // text.
    EXPECT_THROW(ExternalSigner::Enumerate(numeric, signers, "regtest"), std::runtime_error);
}

namespace {

/** Whether the process pid has ended (gone, or a zombie that init has yet to reap). */
bool HasEnded(const std::string& pid)
{
    // Linux describes each process here. If the file cannot be read, the process is taken to be
    // gone.
    std::ifstream stat{"/proc/" + pid + "/stat"};
    std::string line;
    if (!std::getline(stat, line)) return true;
    // The program name stands in parentheses and may itself contain spaces or a closing one, so
    // the last one is searched for. The state letter follows after a space: in "42 (sleep) Z 1"
    // the parenthesis is at 9 and the letter at 11.
    const size_t name_end{line.rfind(')')};
    return name_end != std::string::npos && line.substr(name_end + 2, 1) == "Z";
}

// A missing file gives an empty list. Runs relies on this before the first run and after
// ForgetRuns.
std::vector<std::string> Lines(const fs::path& path)
{
    std::ifstream in{path};
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

} // namespace

TEST_F(SignerScripts, RunCommandEdgeCasesLeaveNoProcessBehind)
{
    // Every script notes its process id, so that the test can see it was reaped.
    const std::string note{"echo $$ >> '" + (dir.path() / "children").string() + "'\n"};
    const std::string silent{Script("silent.sh", note + "exit 0\n")};
    const std::string huge{Script("huge.sh", note + "printf '\"'; head -c 10000000 /dev/zero | tr '\\0' 'y'; printf '\"\\n'\n")};
    const std::string fails{Script("fails2.sh", note + "echo 'no device' >&2; exit 2\n")};
    // The exec keeps the process id, so the id noted by the shell is also that of the sleep.
    const std::string hangs{Script("hangs2.sh", note + "exec sleep 60\n")};
    // The shell exits at once, but the background sleep inherits its stdout and keeps the pipe
    // open. Its id goes to a separate file because it is not a child of the test process.
    const std::string grandchild{Script("grandchild.sh", note + "sleep 60 &\necho $! > '" +
                                                             (dir.path() / "grandchild").string() + "'\necho '[]'\n")};
    struct Case {
        std::vector<std::string> args;
        std::string outcome; // the result's JSON, or "error: " and the message
        std::chrono::milliseconds timeout{DEFAULT_COMMAND_TIMEOUT};
    };
    // Five of the six rows start a script that notes its id; the program that does not exist
    // starts nothing. That is where the count of five children below comes from.
    const Case cases[]{
        {{silent}, "error: Unable to parse JSON: "},
        {{huge}, '"' + std::string(10'000'000, 'y') + '"'},
        {{fails, "a b"}, "error: RunCommandParseJSON error: process(" + fails + " a b) returned 2: no device\n"},
        {{"quendal-no-such-program", "x"},
         "error: posix_spawnp failed for quendal-no-such-program: No such file or directory"},
        {{hangs}, "error: RunCommandParseJSON error: process(" + hangs + ") timed out", 300ms},
        // Its output never ends while the grandchild lives: the bound ends the run.
        {{grandchild}, "error: RunCommandParseJSON error: process(" + grandchild + ") timed out", 300ms},
    };
    for (const Case& c : cases) {
        std::string outcome;
        const auto start{std::chrono::steady_clock::now()};
        try {
            outcome = RunCommandParseJSON(c.args, "", c.timeout).serialize();
        } catch (const std::runtime_error& e) {
            outcome = std::string{"error: "} + e.what();
        }
        // A plain truth check keeps a mismatch in the ten-million-character row from printing both
        // strings in full; only the first 200 characters are shown.
        EXPECT_TRUE(outcome == c.outcome) << c.args[0] << " gave " << outcome.substr(0, 200);
        // Ten seconds of slack allow for a slow machine. With the 300 ms limit this gives 10.3 s,
        // still far below the 60 s the scripts sleep.
        EXPECT_LT(std::chrono::steady_clock::now() - start, c.timeout + 10s) << c.args[0];
    }

    const std::vector<std::string> children{Lines(dir.path() / "children")};
    EXPECT_EQ(children.size(), 5u);
    for (const std::string& pid : children) {
        int status;
        // For a child already waited for, waitpid returns -1 with ECHILD. One still running would
        // give 0, and a zombie would give its own id.
        EXPECT_EQ(waitpid(std::stoi(pid), &status, WNOHANG), -1) << "child " << pid << " not reaped";
        EXPECT_EQ(errno, ECHILD);
    }
    // The whole group was killed: the grandchild too.
    const std::vector<std::string> grandchildren{Lines(dir.path() / "grandchild")};
    ASSERT_EQ(grandchildren.size(), 1u);
    // The test process cannot wait for a grandchild, so its end is polled for: after the kill it
    // may take a moment to disappear or become a zombie.
    const auto until{std::chrono::steady_clock::now() + 5s};
    while (!HasEnded(grandchildren[0]) && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(10ms);
    EXPECT_TRUE(HasEnded(grandchildren[0]));
}

namespace {

/** The test signer program with a scenario and a log in a scratch directory. */
class ScriptedSigner : public test::KeyContextTest
{
protected:
    //! The program and the words that point it at this fixture's files.
    std::vector<std::string> Command() const
    {
        // Interpreter and program come first, then the two options. The program logs those options
        // among its arguments, which is why ArgsOfOnlyRun removes two words.
        return {"python3", QUENDAL_TEST_SIGNER, "--scenario=" + (dir.path() / "scenario.json").string(),
                "--log=" + (dir.path() / "log").string()};
    }
    // Gives the same command as one text, for Enumerate, which splits it at blanks. This round
    // trip works only while no word contains a space or tab.
    std::string CommandText() const
    {
        std::string text;
        for (const std::string& word : Command()) text += (text.empty() ? "" : " ") + word;
        return text;
    }
    // The default fingerprint is the one SpendFromDevice puts in its key origin, so SignPsbt
    // accepts the pair.
    ExternalSigner Signer(const std::string& fingerprint = "deadbeef") const
    {
        return ExternalSigner{Command(), "regtest", fingerprint, ""};
    }
    // Must be called before the exchange it is meant for; each call replaces the whole scenario.
    void Answer(const std::string& scenario) const { dir.Write("scenario.json", scenario); }

    //! Each run the program logged.
    std::vector<UniValue> Runs() const
    {
        std::vector<UniValue> runs;
        for (const std::string& line : Lines(dir.path() / "log")) {
            runs.emplace_back();
            EXPECT_TRUE(runs.back().parse_json(line)) << line;
        }
        return runs;
    }
    //! The arguments of the only run, after the words of Command().
    std::vector<std::string> ArgsOfOnlyRun() const
    {
        const std::vector<UniValue> runs{Runs()};
        // Records the failure and returns an empty list instead of indexing into a log with no run
        // or too many.
        if (runs.size() != 1) {
            ADD_FAILURE() << runs.size() << " runs";
            return {};
        }
        std::vector<std::string> args;
        for (const UniValue& arg : runs[0].at_key("args").element_values()) args.push_back(arg.get_str());
        args.erase(args.begin(), args.begin() + 2);
        return args;
    }
    // Removes the log, so the next exchange is again the only run.
    void ForgetRuns() const { fs::remove(dir.path() / "log"); }

    ScratchDirectory dir{"scripted_signer"};
};

// Serialized form in base64, used to build replies, to check what was sent and to compare two
// transactions as text.
std::string Encode(const PartiallySignedTransaction& psbt)
{
    DataStream stream;
    psbt.WriteTo(stream);
    return Base64Encode(std::span{reinterpret_cast<const uint8_t*>(stream.data()), stream.size()});
}

/** One input that a key of fingerprint deadbeef signs, by key path or (taproot) by x-only key. */
PartiallySignedTransaction SpendFromDevice(bool taproot = false)
{
    CMutableTransaction tx;
    tx.vin.emplace_back(COutPoint{Txid::FromUint256(uint256{7}), 1});
    tx.vout.emplace_back(1000, CScript() << OP_TRUE);
    PartiallySignedTransaction psbt{tx};
    // The fingerprint bytes are those of "deadbeef". In the path the top bit marks a hardened
    // step: 0x80000054 is 84 hardened, so the whole reads 84h/1h/0h/0/3.
    const KeyOrigin origin{{0xde, 0xad, 0xbe, 0xef}, {0x80000054, 0x80000001, 0x80000000, 0, 3}};
    const CPubKey key{test::TestKey(1).DerivePubKey()};
    if (taproot) {
        // Taproot origins are stored under the x-only key together with a set of leaf hashes,
        // which is empty here.
        psbt.inputs[0].taproot_bip32_derivs[XOnlyPubKey{key}] = {{}, origin};
    } else {
        psbt.inputs[0].bip32_derivs[key] = origin;
    }
    return psbt;
}

} // namespace

TEST_F(ScriptedSigner, SeesOnlyItsThreeStandardStreams)
{
    // A descriptor this process left open across exec.
    const int leaked{open("/dev/null", O_RDONLY)};
    // Makes sure the extra descriptor is not itself one of 0, 1 and 2; otherwise the comparison
    // below would prove nothing.
    ASSERT_GE(leaked, 3);
    Answer(R"({"enumerate":{"reply":[]}})");
    RunCommandParseJSON(ConcatWords(Command(), {"enumerate"}));
    close(leaked);
    const std::vector<UniValue> runs{Runs()};
    ASSERT_EQ(runs.size(), 1u);
    EXPECT_EQ(runs[0].at_key("fds").serialize(), "[0,1,2]");
}

TEST_F(ScriptedSigner, ExchangesRunTheirCommandLines)
{
    Answer(R"({"enumerate":{"reply":[{"fingerprint":"deadbeef"}]},
               "displayaddress":{"reply":{"address":"bcrt1qexample","extra":[1]}},
               "getdescriptors":{"reply":["any","shape"]},
               "signtx":{"reply":{"error":"declined"}}})");
    std::vector<ExternalSigner> signers;
    ExternalSigner::Enumerate(CommandText(), signers, "regtest");
    EXPECT_EQ(ArgsOfOnlyRun(), (std::vector<std::string>{"enumerate"}));
    // The signer found here serves for the rest of the test, so its command comes from splitting
    // CommandText.
    ASSERT_EQ(signers.size(), 1u);
    const ExternalSigner& signer{signers[0]};
    EXPECT_EQ(signer.ChainArgs(), (std::vector<std::string>{"--chain", "regtest"}));

    const std::string descriptor{"wpkh([deadbeef/84h/1h/0h]tpubD6NzVbkrYhZ4Y/0/0)#abcdefgh"};
    ForgetRuns();
    EXPECT_EQ(signer.ShowAddress(descriptor).serialize(), R"({"address":"bcrt1qexample","extra":[1]})");
    EXPECT_EQ(ArgsOfOnlyRun(), (std::vector<std::string>{"--fingerprint", "deadbeef", "--chain", "regtest",
                                                         "displayaddress", "--desc", descriptor}));
    ForgetRuns();
    // The reply is handed back as it came: this array is no real descriptor answer, and no shape
    // is enforced.
    EXPECT_EQ(signer.FetchDescriptors(0).serialize(), R"(["any","shape"])");
    EXPECT_EQ(ArgsOfOnlyRun(), (std::vector<std::string>{"--fingerprint", "deadbeef", "--chain", "regtest",
                                                         "getdescriptors", "--account", "0"}));
    ForgetRuns();
    signer.FetchDescriptors(-12);
    EXPECT_EQ(ArgsOfOnlyRun(), (std::vector<std::string>{"--fingerprint", "deadbeef", "--chain", "regtest",
                                                         "getdescriptors", "--account", "-12"}));

    ForgetRuns();
    PartiallySignedTransaction psbt{SpendFromDevice()};
    // Encoded before the call, since SignPsbt may change the transaction it is given.
    const std::string sent{Encode(psbt)};
    std::string error;
    signer.SignPsbt(psbt, error);
    // The transaction is not among the arguments. It travels on standard input after the word
    // signtx, as the next check shows.
    EXPECT_EQ(ArgsOfOnlyRun(), (std::vector<std::string>{"--stdin", "--fingerprint", "deadbeef", "--chain", "regtest"}));
    EXPECT_EQ(Runs().at(0).at_key("stdin").get_str(), "signtx " + sent);
}

TEST_F(ScriptedSigner, WordsReachTheProgramLiterally)
{
    Answer(R"({"displayaddress":{"reply":{}},"enumerate":{"reply":[]}})");
    // Several words below carry a command that would create this file if a shell ever interpreted
    // them.
    const std::string touched{(dir.path() / "touched").string()};
    const std::vector<std::string> words{"two words", "say \"hi\"", "back\\slash\\", ";touch " + touched,
                                         "$(touch " + touched + ")", "`touch " + touched + "`", "", "*", "a|b&c>d"};
    // The fingerprint holds shell syntax as well. ShowAddress passes it on without comparing it to
    // anything, unlike SignPsbt.
    ExternalSigner signer{ConcatWords(Command(), words), "regtest", "dead beef;touch " + touched, ""};
    signer.ShowAddress("sh(wpkh('\"x\"'))|touch " + touched);
    EXPECT_EQ(ArgsOfOnlyRun(),
              ConcatWords(words, {"--fingerprint", "dead beef;touch " + touched, "--chain", "regtest", "displayaddress",
                                  "--desc", "sh(wpkh('\"x\"'))|touch " + touched}));
    EXPECT_FALSE(fs::exists(touched));

    // Doubled, leading and trailing blanks in a -signer text give empty words.
    ForgetRuns();
    std::vector<ExternalSigner> signers;
    // The two spaces after the last option leave one empty word before x; the tab and the space
    // after it leave two more.
    ExternalSigner::Enumerate(CommandText() + "  x\t ", signers, "regtest");
    EXPECT_EQ(ArgsOfOnlyRun(), (std::vector<std::string>{"", "x", "", "", "enumerate"}));
}

TEST_F(ScriptedSigner, SignPsbtRunsNothingForAnotherDevice)
{
    const PartiallySignedTransaction original{SpendFromDevice()};
    const std::string sent{Encode(original)};
    // Only exactly the four bytes deadbeef match; any hex case is read.
    for (const std::string fingerprint : {"00000000", "deadbee", "deadbeef00", "adbeef", "zzzzzzzz", ""}) {
        PartiallySignedTransaction psbt{original};
        std::string error;
        // A mismatch is reported through the return value and the error text, not by an exception,
        // and the transaction stays as it was.
        EXPECT_FALSE(Signer(fingerprint).SignPsbt(psbt, error)) << fingerprint;
        EXPECT_EQ(error, "Signer fingerprint " + fingerprint + " does not match any of the inputs:\n" + sent);
        EXPECT_EQ(Encode(psbt), sent);
    }
    // No scenario has been written up to here and the log is empty: the mismatch is settled before
    // a program starts.
    EXPECT_TRUE(Runs().empty());

    // Either kind of key origin names the device.
    Answer(R"({"signtx":{"reply":{"error":"ran"}}})");
    for (const bool taproot : {false, true}) {
        PartiallySignedTransaction psbt{SpendFromDevice(taproot)};
        std::string error;
        Signer("DEADBEEF").SignPsbt(psbt, error);
        // This text can come only from the scenario, so it proves that the fingerprint matched,
        // upper case included, and the program ran.
        EXPECT_EQ(error, "ran");
    }
    EXPECT_EQ(Runs().size(), 2u);
}

TEST_F(ScriptedSigner, SignPsbtTakesOnlyASignedTransaction)
{
    PartiallySignedTransaction signed_psbt{SpendFromDevice()};
    // A final script is what makes the input count as signed in this test; OP_TRUE stands in for a
    // real one.
    signed_psbt.inputs[0].final_scriptSig = CScript() << OP_TRUE;
    const std::string signed_text{Encode(signed_psbt)};
    const std::string sent{Encode(SpendFromDevice())};
    // The same transaction without the records the node sent: they stay in the node's.
    PartiallySignedTransaction bare{SpendFromDevice()};
    // The reply lacks the key origin, yet the expected result is the full signed text. This holds
    // only if the answer is merged into the node's transaction instead of replacing it.
    bare.inputs[0].bip32_derivs.clear();
    bare.inputs[0].final_scriptSig = CScript() << OP_TRUE;
    // Signed, but another transaction: one more output, or another input.
    PartiallySignedTransaction more_out{signed_psbt};
    more_out.tx->vout.emplace_back(5000, CScript() << OP_TRUE);
    // The format has one record per transaction output, so the new output needs its own record to
    // encode properly.
    more_out.outputs.emplace_back();
    PartiallySignedTransaction other_in{signed_psbt};
    other_in.tx->vin[0].prevout.n = 2;
    const std::string foreign{"Signer deadbeef returned a PSBT of another transaction"};

    struct Case {
        std::string reply;
        std::string error; // empty: signed
    };
    // A string error wins over a psbt in the same reply, while a number there is ignored and the
    // psbt is used. That differs from Enumerate, where a number as error fails the list.
    const Case cases[]{
        {R"({"psbt":")" + signed_text + R"("})", ""},
        {R"({"error":"refused","psbt":")" + signed_text + R"("})", "refused"},
        {R"({"error":5,"psbt":")" + signed_text + R"("})", ""},
        {R"({})", "Unexpected result from signer"},
        {R"({"psbt":5})", "Unexpected result from signer"},
        {R"(["psbt"])", "Unexpected result from signer"},
        {R"({"psbt":"!!"})", "TX decode failed invalid base64"},
        {R"({"psbt":")" + Encode(bare) + R"("})", ""},
        {R"({"psbt":")" + Encode(more_out) + R"("})", foreign},
        {R"({"psbt":")" + Encode(other_in) + R"("})", foreign},
    };
    for (const Case& c : cases) {
        Answer(R"({"signtx":{"reply":)" + c.reply + "}}");
        PartiallySignedTransaction psbt{SpendFromDevice()};
        std::string error;
        EXPECT_EQ(Signer().SignPsbt(psbt, error), c.error.empty()) << c.reply;
        EXPECT_EQ(error, c.error) << c.reply;
        // After a failure the caller's transaction must encode exactly as before the call,
        // including when the reply decoded but belonged to another transaction.
        EXPECT_EQ(Encode(psbt), c.error.empty() ? signed_text : sent) << c.reply;
    }

    // What another program makes of the transaction comes back through the test signer.
    Answer(R"js({"signtx":{"sign_with":["python3","-c","import json,sys; print(json.dumps({'psbt': sys.argv[1]}))"]}})js");
    PartiallySignedTransaction psbt{SpendFromDevice()};
    std::string error;
    EXPECT_TRUE(Signer().SignPsbt(psbt, error)) << error;
    // The inline program returns its first argument as the psbt, so the result equals what was
    // sent.
    EXPECT_EQ(Encode(psbt), sent);
}

TEST_F(ScriptedSigner, ExchangesEndAtTheirBound)
{
    // Each exchange would sleep for 30 s. Finishing all three within 15 s shows that the 300 ms
    // limits ended them.
    Answer(R"({"signtx":{"sleep":30},"displayaddress":{"sleep":30},"getdescriptors":{"sleep":30}})");
    const ExternalSigner signer{Signer()};
    const auto start{std::chrono::steady_clock::now()};
    PartiallySignedTransaction psbt{SpendFromDevice()};
    std::string error;
    EXPECT_THROW(signer.SignPsbt(psbt, error, 300ms), std::runtime_error);
    EXPECT_THROW(signer.ShowAddress("raw(00)#00000000", 300ms), std::runtime_error);
    try {
        signer.FetchDescriptors(0, 300ms);
        ADD_FAILURE();
    } catch (const std::runtime_error& e) {
        EXPECT_NE(std::string{e.what()}.find(") timed out"), std::string::npos) << e.what();
    }
    EXPECT_LT(std::chrono::steady_clock::now() - start, 15s);
}

TEST_F(ScriptedSigner, AStopEndsRunningExchangesAndStartsNoMore)
{
    Answer(R"({"signtx":{"sleep":60},"enumerate":{"sleep":60}})");
    // Whatever fails below, later tests in this process may run programs again.
    struct ResetAtEnd {
        // Runs on every way out of the test, a failed assertion included, because the interrupt
        // applies to the whole process.
        ~ResetAtEnd() { ResetRunCommandsInterrupt(); }
    } reset;
    // Each string is written by one thread and read only after both joins, so no lock is needed.
    std::string sign_error, enumerate_error;
    std::thread signing{[&] {
        PartiallySignedTransaction psbt{SpendFromDevice()};
        std::string error;
        try {
            Signer().SignPsbt(psbt, error);
        } catch (const std::runtime_error& e) {
            sign_error = e.what();
        }
    }};
    // A second exchange runs alongside the signing, so the stop has to reach both commands and not
    // just the latest.
    std::thread listing{[&] {
        std::vector<ExternalSigner> signers;
        try {
            ExternalSigner::Enumerate(CommandText(), signers, "regtest");
        } catch (const std::runtime_error& e) {
            enumerate_error = e.what();
        }
    }};
    // The stop must hit programs that are already running. The log shows when both have started,
    // as each then sleeps for 60 s.
    const auto until{std::chrono::steady_clock::now() + 30s};
    while (Runs().size() < 2 && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(10ms);
    ASSERT_EQ(Runs().size(), 2u);
    const auto stop{std::chrono::steady_clock::now()};
    InterruptRunCommands();
    signing.join();
    listing.join();
    EXPECT_LT(std::chrono::steady_clock::now() - stop, 5s);
    EXPECT_EQ(sign_error, "RunCommandParseJSON error: process(" + CommandText() +
                              " --stdin --fingerprint deadbeef --chain regtest) ended by the shutdown");
    EXPECT_EQ(enumerate_error, "RunCommandParseJSON error: process(" + CommandText() + " enumerate) ended by the shutdown");

    // Later exchanges fail at once, without starting the program.
    Answer(R"({"enumerate":{"reply":[]}})");
    std::vector<ExternalSigner> signers;
    EXPECT_THROW(ExternalSigner::Enumerate(CommandText(), signers, "regtest"), std::runtime_error);
    // Still two runs: the refused exchange left no entry in the log.
    EXPECT_EQ(Runs().size(), 2u);
    ResetRunCommandsInterrupt();
    // The same call succeeds after the reset and adds the third run, so the refusal came from the
    // interrupt alone.
    EXPECT_TRUE(ExternalSigner::Enumerate(CommandText(), signers, "regtest"));
    EXPECT_EQ(Runs().size(), 3u);
}
