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
