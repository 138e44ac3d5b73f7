/*
 * Provides the enumeratesigners command, which hands the command line configured with -signer to
 * ExternalSigner::Enumerate and reports the fingerprint and name of every signer it collects.
 */
#include <rpc/external_signer.h>

#include <common/args.h>
#include <external_signer.h>
#include <rpc/protocol.h>
#include <rpc/request.h>
#include <rpc/server.h>
#include <rpc/server_util.h>
#include <rpc/util.h>
#include <univalue/univalue.h>

#include <exception>
#include <string>
#include <vector>

namespace {

RPCHelpMan enumeratesigners()
{
    return RPCHelpMan{
        "enumeratesigners",
        "Returns a list of external signers from -signer.",
        {},
        RPCResult{RPCResult::Type::OBJ,
                  "",
                  "",
                  {
                      {RPCResult::Type::ARR,
                       "signers",
                       "",
                       {
                           {RPCResult::Type::OBJ,
                            "",
                            "",
                            {
                                {RPCResult::Type::STR_HEX, "fingerprint", "Master key fingerprint"},
                                {RPCResult::Type::STR, "name", "Device name"},
                            }},
                       }},
                  }},
        ExamplesOf("enumeratesigners", ""),
        [](const RPCHelpMan&, const JSONRPCRequest&) -> UniValue {
            // An option that is not set and one set to an empty text look the same here, and both
            // end in the error that asks for a restart.
            const std::string command{g_option_store.StringOptionOr("-signer", "")};
            if (command.empty()) throw MakeRPCErrorObject(RPC_MISC_ERROR, "Error: restart quendald with -signer=<cmd>");
            std::vector<ExternalSigner> signers;
            try {
                // The signers come back through the vector passed in. The selected chain name goes
                // along with the command, and a standard exception from the call reaches the
                // client as a miscellaneous error carrying the same text.
                ExternalSigner::Enumerate(command, signers, g_option_store.SelectedChainName());
            } catch (const std::exception& e) {
                throw MakeRPCErrorObject(RPC_MISC_ERROR, e.what());
            }
            // With no signer found the loop adds nothing and the reply holds an empty array, not
            // an error.
            UniValue list{UniValue::VARR};
            for (const ExternalSigner& signer : signers) {
                UniValue entry{UniValue::VOBJ};
                entry.set_member("fingerprint", signer.m_fingerprint);
                entry.set_member("name", signer.m_name);
                list.append(std::move(entry));
            }
            UniValue result{UniValue::VOBJ};
            result.set_member("signers", std::move(list));
            return result;
        },
    };
}

} // namespace

void AppendSignerCommands(CRPCTable& table)
{
    // The array is static because the table is given the addresses of its elements, which must
    // outlive this function.
    static const CRPCCommand commands[]{
        {"signer", &enumeratesigners},
    };
    for (const CRPCCommand& command : commands) table.appendCommand(command.name, &command);
}
