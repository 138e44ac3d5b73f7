// Configuration files and the command line.
#include <test/fuzz/fuzz.h>

#include <common/args.h>

#include <sstream>
#include <string>
#include <string_view>
#include <vector>

void fuzz::RegisterConfigOptions(ArgsManager& args)
{
    for (const char* name : {"-conf=<file>", "-includeconf=<file>", "-datadir=<dir>", "-reindex", "-rpcpassword=<pw>",
                             "-rpcuser=<user>", "-connect=<ip>", "-a", "-x", "-chain=<chain>", "-regtest", "-testnet"}) {
        args.AddArg(name, "", ArgsManager::ANY_VALUE, OptionsCategory::GENERAL);
    }
    args.AddArg("-rpcport=<port>", "", ArgsManager::ANY_VALUE | ArgsManager::PER_NETWORK, OptionsCategory::RPC_SERVER);
    args.AddArg("-sticky", "", ArgsManager::ANY_VALUE | ArgsManager::NO_NEGATION, OptionsCategory::GENERAL);
}

namespace {

// The values are thrown away; the lookups only have to return. RegisterConfigOptions does not add
// "-unknown", which covers a name without an option.
void ReadBack(const ArgsManager& args)
{
    for (const char* name : {"-a", "-x", "-rpcport", "-conf", "-sticky", "-unknown"}) {
        (void)args.StringOption(name);
        (void)args.OptionValues(name);
        (void)args.IsOptionNegated(name);
    }
    (void)args.UnknownSections();
}

} // namespace

// Feeds the text to the file reader and to the command-line parser, each with its own ArgsManager
// so that nothing set by one shows in the other.
bool fuzz::Config(Input data)
{
    const std::string text{reinterpret_cast<const char*>(data.data()), data.size()};
    bool accepted = false;
    {
        ArgsManager args;
        RegisterConfigOptions(args);
        std::istringstream stream{text};
        std::string error;
        // The low bit of the first byte decides whether invalid keys are ignored: 'a' (0x61) turns
        // this on, 'b' (0x62) and an empty text do not. The byte stays part of the text.
        const bool ok{args.ReadConfigStream(stream, "fuzz", error, /*ignore_invalid_keys=*/!text.empty() && text[0] & 1)};
        FUZZ_CHECK(ok || !error.empty());
        if (ok) ReadBack(args);
        accepted |= ok;
    }
    // The same bytes as command-line words, one per line.
    std::vector<std::string> words{"quendald"};
    std::istringstream lines{text};
    // The lines "-a=1" and "-x" become words 1 and 2, after the program name at 0.
    for (std::string word; std::getline(lines, word);) words.push_back(word);
    std::vector<const char*> argv;
    // The pointers refer into words, so they are taken only after its last push_back; growth could
    // move the strings.
    for (const std::string& w : words) argv.push_back(w.c_str());
    ArgsManager args;
    RegisterConfigOptions(args);
    std::string error;
    const bool ok{args.ParseCommandLine(static_cast<int>(argv.size()), argv.data(), error)};
    FUZZ_CHECK(ok || !error.empty());
    if (ok) {
        ReadBack(args);
        (void)args.CommandArgs();
    }
    return accepted || ok;
}

QUENDAL_FUZZ_ENTRY(fuzz::Config)
