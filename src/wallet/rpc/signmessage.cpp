// Signing a text message with the key of one of the wallet's addresses.

#include <wallet/rpc/wallet.h>

#include <addresstype.h>
#include <key_io.h>
#include <message.h>
#include <rpc/protocol.h>
#include <rpc/request.h>
#include <rpc/util.h>
#include <univalue/univalue.h>
#include <util/sync.h>
#include <wallet/rpc/util.h>
#include <wallet/wallet.h>

#include <memory>
#include <string>

namespace wallet {

// Signs with the key behind a key-hash address and returns the signature as text. The lock state
// is tested before the arguments are looked at, so a locked wallet asks for its passphrase even
// when the address is invalid as well.
RPCHelpMan signmessage()
{
    return RPCHelpMan{
        "signmessage",
        "Sign a message with the private key of an address\n"
        "Requires wallet passphrase to be set with walletpassphrase call if wallet is encrypted.\n",
        {
            {"address", RPCArg::Type::STR, RPCArg::Optional::REQUIRED, "The quendal address to use for the private key."},
            {"message", RPCArg::Type::STR, RPCArg::Optional::REQUIRED, "The message to create a signature of."},
        },
        RPCResult{RPCResult::Type::STR, "signature", "The signature of the message encoded in base 64"},
        RPCExamples{"\nUnlock the wallet for 30 seconds\n" + CliExampleLine("walletpassphrase", "\"mypassphrase\" 30") +
                    "\nCreate the signature\n" + CliExampleLine("signmessage", "\"address\" \"my message\"") +
                    "\nVerify the signature\n" +
                    CliExampleLine("verifymessage", "\"address\" \"signature\" \"my message\"") +
                    "\nAs a JSON-RPC call\n" + RpcCurlExampleLine("signmessage", "\"address\", \"my message\"")},
        [](const RPCHelpMan&, const JSONRPCRequest& request) -> UniValue {
            const std::shared_ptr<CWallet> wallet{GetWalletForJSONRPCRequest(request)};
            // Held from the unlock test through the signing. A due relock needs this mutex too and
            // tries again later, so it cannot take the key away in between.
            MutexLockScope lock{wallet->cs_wallet};
            RequireUnlockedWallet(*wallet);

            const std::string& address{request.params.at_index(0).get_str()};
            const std::string& message{request.params.at_index(1).get_str()};
            const AddressDestination dest{ParseAddress(address)};
            if (!IsValidDestination(dest)) throw MakeRPCErrorObject(RPC_INVALID_ADDRESS_OR_KEY, "Invalid address");
            // A valid address of another kind, such as a script hash, does not name a single
            // public key hash. It gets a type error, distinct from the one for text that is no
            // address at all.
            const auto* pkhash{std::get_if<PKHash>(&dest)};
            if (!pkhash) throw MakeRPCErrorObject(RPC_TYPE_ERROR, "Address does not refer to key");

            std::string signature;
            const MessageSignResult result{wallet->SignMessageForAddress(message, *pkhash, signature)};
            // The signing step itself failing is reported as a problem with the address or key.
            // Any other result but OK, such as a key that is not available, becomes a general
            // wallet error below.
            if (result == MessageSignResult::SIGNING_FAILED) {
                throw MakeRPCErrorObject(RPC_INVALID_ADDRESS_OR_KEY, MessageSignResultText(result));
            }
            if (result != MessageSignResult::OK) throw MakeRPCErrorObject(RPC_WALLET_ERROR, MessageSignResultText(result));
            return signature;
        },
    };
}

} // namespace wallet
