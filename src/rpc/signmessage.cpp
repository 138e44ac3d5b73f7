/*
 * Offers two commands, one that checks a signed message against an address and one that signs with
 * a private key given as text. Each function returns an RPCHelpMan whose lambda does the work: it
 * reads its arguments through self, calls the message helpers and turns their failures into JSON
 * error objects. Neither lambda uses the request itself, so no node context is needed.
 * AppendMessageSigningCommands puts both into the command table.
 */
#include <rpc/signmessage.h>

#include <key.h>
#include <key_io.h>
#include <message.h>
#include <rpc/protocol.h>
#include <rpc/request.h>
#include <rpc/server.h>
#include <rpc/util.h>
#include <univalue/univalue.h>

#include <string>

namespace {

// Any key-hash address does for the help examples.
const std::string EXAMPLE_ADDRESS{"1PSSGeFHDnKNxiEyFrD1wcEaHr9hrQDDWc"};

// Input that cannot be judged raises an error, while a readable signature that does not prove the
// claim gives false. Callers can thus tell a bad request from a negative answer.
RPCHelpMan verifymessage()
{
    return RPCHelpMan{
        "verifymessage",
        "Verify a signed message.",
        {
            {"address", RPCArg::Type::STR, RPCArg::Optional::REQUIRED, "The quendal address to use for the signature."},
            {"signature", RPCArg::Type::STR, RPCArg::Optional::REQUIRED,
             "The signature provided by the signer in base 64 encoding (see signmessage)."},
            {"message", RPCArg::Type::STR, RPCArg::Optional::REQUIRED, "The message that was signed."},
        },
        RPCResult{RPCResult::Type::BOOL, "", "If the signature is verified or not."},
        RPCExamples{"\nUnlock the wallet for 30 seconds\n" + CliExampleLine("walletpassphrase", "\"mypassphrase\" 30") +
                    "\nCreate the signature\n" +
                    CliExampleLine("signmessage", "\"" + EXAMPLE_ADDRESS + "\" \"my message\"") +
                    "\nVerify the signature\n" +
                    CliExampleLine("verifymessage", "\"" + EXAMPLE_ADDRESS + "\" \"signature\" \"my message\"") +
                    "\nAs a JSON-RPC call\n" +
                    RpcCurlExampleLine("verifymessage", "\"" + EXAMPLE_ADDRESS + "\", \"signature\", \"my message\"")},
        [](const RPCHelpMan& self, const JSONRPCRequest&) -> UniValue {
            switch (VerifySignedMessage(self.ArgValue<std::string_view>(0), self.ArgValue<std::string_view>(1),
                                        self.ArgValue<std::string_view>(2))) {
            case MessageCheckResult::INVALID_ADDRESS:
                throw MakeRPCErrorObject(RPC_INVALID_ADDRESS_OR_KEY, "Invalid address");
            case MessageCheckResult::ADDRESS_HAS_NO_KEY:
                throw MakeRPCErrorObject(RPC_TYPE_ERROR, "Address does not refer to key");
            case MessageCheckResult::MALFORMED_SIGNATURE:
                throw MakeRPCErrorObject(RPC_TYPE_ERROR, "Malformed base64 encoding");
            // Both outcomes mean the signature was readable but does not belong to this address,
            // which is an answer and not an error.
            case MessageCheckResult::KEY_NOT_RECOVERED:
            case MessageCheckResult::NOT_SIGNED:
                return false;
            case MessageCheckResult::OK:
                return true;
            }
            // Reached only for a value outside the listed results. The switch has no default, so
            // that a compiler can warn when a new result is not handled.
            return false;
        },
    };
}

// Signs without a wallet: the key comes with the request and lives only in the lambda's local
// CKey.
RPCHelpMan signmessagewithprivkey()
{
    return RPCHelpMan{
        "signmessagewithprivkey",
        "Sign a message with the private key of an address\n",
        {
            {"privkey", RPCArg::Type::STR, RPCArg::Optional::REQUIRED, "The private key to sign the message with."},
            {"message", RPCArg::Type::STR, RPCArg::Optional::REQUIRED, "The message to create a signature of."},
        },
        RPCResult{RPCResult::Type::STR, "signature", "The signature of the message encoded in base 64"},
        RPCExamples{"\nCreate the signature\n" + CliExampleLine("signmessagewithprivkey", "\"privkey\" \"my message\"") +
                    "\nVerify the signature\n" +
                    CliExampleLine("verifymessage", "\"" + EXAMPLE_ADDRESS + "\" \"signature\" \"my message\"") +
                    "\nAs a JSON-RPC call\n" +
                    RpcCurlExampleLine("signmessagewithprivkey", "\"privkey\", \"my message\"")},
        [](const RPCHelpMan& self, const JSONRPCRequest&) -> UniValue {
            const CKey key{ParseWifKey(self.ArgValue<std::string_view>(0))};
            // Tested before signing so that an unusable key gets its own message. Both failures
            // carry the same error code, so only the text tells them apart.
            if (!key.IsValid()) throw MakeRPCErrorObject(RPC_INVALID_ADDRESS_OR_KEY, "Invalid private key");
            std::string signature;
            // The signature is written through the last argument and is returned only when the
            // call reports success.
            if (!SignMessageWithKey(key, self.ArgValue<std::string_view>(1), signature)) {
                throw MakeRPCErrorObject(RPC_INVALID_ADDRESS_OR_KEY, "Sign failed");
            }
            return signature;
        },
    };
}

} // namespace

void AppendMessageSigningCommands(CRPCTable& table)
{
    // Static because the table is handed the address of each element, which has to stay valid
    // after this function returns.
    static const CRPCCommand commands[]{
        {"util", &verifymessage},
        {"util", &signmessagewithprivkey},
    };
    for (const CRPCCommand& command : commands) table.appendCommand(command.name, &command);
}
