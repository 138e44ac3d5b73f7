#include <chainparamsbase.h>

#include <common/args.h>

#include <cassert>

namespace {
std::unique_ptr<CChainBaseParams> globalChainBaseParams;
} // namespace

std::unique_ptr<CChainBaseParams> MakeChainBaseParams(ChainKind chain)
{
    switch (chain) {
    case ChainKind::MAIN: return std::make_unique<CChainBaseParams>(8337, "");
    case ChainKind::TESTNET: return std::make_unique<CChainBaseParams>(18332, "testnet3");
    case ChainKind::SIGNET: return std::make_unique<CChainBaseParams>(38332, "signet");
    case ChainKind::REGTEST: return std::make_unique<CChainBaseParams>(18443, "regtest");
    case ChainKind::TESTNET4: return std::make_unique<CChainBaseParams>(48332, "testnet4");
    }
    assert(false);
    return nullptr;
}

const CChainBaseParams& CurrentBaseChainParams()
{
    assert(globalChainBaseParams);
    return *globalChainBaseParams;
}

void SelectBaseChainParams(ChainKind chain)
{
    globalChainBaseParams = MakeChainBaseParams(chain);
    g_option_store.SelectNetworkSection(ChainTypeName(chain));
}

void AddChainSelectionOptions(ArgsManager& args)
{
    using F = ArgsManager::Flags;
    args.AddArg("-chain=<chain>",
                "Use the chain <chain> (default: main). Allowed values: main, test, testnet4, signet, regtest",
                F::ANY_VALUE, OptionsCategory::CHAIN_SELECTION);
    args.AddArg("-regtest",
                "Enter regression test mode, which uses a special chain in which blocks can be solved instantly. "
                "This is intended for regression testing tools and app development. Equivalent to -chain=regtest.",
                F::ANY_VALUE | F::DEBUG_HELP, OptionsCategory::CHAIN_SELECTION);
    args.AddArg("-testactivationheight=name@height.",
                "Set the activation height of 'name' (segwit, bip34, dersig, cltv, csv, and the Zolta changes asert, "
                "rtt, yespower). (regtest-only)",
                F::ANY_VALUE | F::DEBUG_HELP, OptionsCategory::TESTING);
    args.AddArg("-testnet",
                "Use the testnet3 chain. Equivalent to -chain=test. Support for testnet3 is deprecated and will be "
                "removed in an upcoming release. Consider moving to testnet4 now by using -testnet4.",
                F::ANY_VALUE, OptionsCategory::CHAIN_SELECTION);
    args.AddArg("-testnet4", "Use the testnet4 chain. Equivalent to -chain=testnet4.", F::ANY_VALUE,
                OptionsCategory::CHAIN_SELECTION);
    args.AddArg("-vbparams=deployment:start:end[:min_activation_height]",
                "Use given start/end times and min_activation_height for specified version bits deployment "
                "(regtest-only)",
                F::ANY_VALUE | F::DEBUG_HELP, OptionsCategory::CHAIN_SELECTION);
    args.AddArg("-signet",
                "Use the signet chain. Equivalent to -chain=signet. Note that the network is defined by the "
                "-signetchallenge parameter",
                F::ANY_VALUE, OptionsCategory::CHAIN_SELECTION);
    args.AddArg("-signetchallenge",
                "Blocks must satisfy the given script to be considered valid (only for signet networks; defaults to "
                "the global default signet test network challenge)",
                F::ANY_VALUE | F::NO_NEGATION, OptionsCategory::CHAIN_SELECTION);
    args.AddArg("-signetseednode",
                "Specify a seed node for the signet network, in the hostname[:port] format, e.g. "
                "sig.example.invalid:1234 (may be used multiple times to specify multiple seed nodes; defaults to "
                "the global default signet test network seed node(s))",
                F::ANY_VALUE | F::NO_NEGATION, OptionsCategory::CHAIN_SELECTION);
}
