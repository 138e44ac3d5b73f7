#ifndef QUENDAL_RPC_BLOCKCHAIN_INTERNAL_H
#define QUENDAL_RPC_BLOCKCHAIN_INTERNAL_H

// The blockchain commands that live outside blockchain.cpp, for its table.

#include <rpc/util.h>

#include <string>

RPCHelpMan gettxout();
RPCHelpMan gettxoutsetinfo();
RPCHelpMan getblockstats();
RPCHelpMan verifychain();
RPCHelpMan preciousblock();
RPCHelpMan invalidateblock();
RPCHelpMan reconsiderblock();
RPCHelpMan waitfornewblock();
RPCHelpMan waitforblock();
RPCHelpMan waitforblockheight();
RPCHelpMan syncwithvalidationinterfacequeue();

/** A block hash or height argument: no type check, shown as "string or numeric". */
inline RPCArgOptions HashOrHeightOptions()
{
    RPCArgOptions options;
    options.no_type_check = true;
    options.type_texts = {"", "string or numeric"};
    return options;
}

/** The command line and JSON-RPC example of one call. */
inline RPCExamples BlockchainExamples(const std::string& method, const std::string& args)
{
    return RPCExamples{CliExampleLine(method, args) + RpcCurlExampleLine(method, args)};
}

#endif // QUENDAL_RPC_BLOCKCHAIN_INTERNAL_H
