#ifndef QUENDAL_CHAINPARAMSBASE_H
#define QUENDAL_CHAINPARAMSBASE_H

#include <util/chaintype.h>

#include <cstdint>
#include <memory>
#include <string>

class ArgsManager;

/**
 * The parameters of one network that the option store and the RPC server
 * need before the full network parameters exist.
 */
class CChainBaseParams
{
public:
    CChainBaseParams(uint16_t rpc_port, std::string data_dir) : rpcPort{rpc_port}, dataDir{std::move(data_dir)} {}

    //! Default RPC port.
    uint16_t rpcPort;
    //! Sub-directory below the data directory; empty for main.
    std::string dataDir;
};

//! New base parameters of a network; an unknown kind is a programming error.
std::unique_ptr<CChainBaseParams> MakeChainBaseParams(ChainKind chain);

//! The selected base parameters; asserts that a network was selected.
const CChainBaseParams& CurrentBaseChainParams();

//! Makes chain the selected network's base parameters and points the option
//! store's lookups at that network's configuration section.
void SelectBaseChainParams(ChainKind chain);

//! Selects the network for the process. Raises std::runtime_error when an
//! option that shapes the network cannot be used; the base parameters are
//! then already selected.
void SelectChainParams(ChainKind chain);

//! Registers the chain-selection options.
void AddChainSelectionOptions(ArgsManager& args);

#endif // QUENDAL_CHAINPARAMSBASE_H
