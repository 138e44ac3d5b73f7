/*
 * Finds the wallet a request means and holds the argument checks and reply members that wallet
 * command handlers share. A handler takes the WalletContext out of the request, then gets its
 * wallet from the /wallet/ endpoint or, without one, as the sole loaded wallet. Failures are
 * thrown as JSON-RPC error objects, so a handler needs no further test of what it gets back. No
 * state is kept here: the functions work on the context, the wallet and the values passed in.
 */
#include <wallet/rpc/util.h>

#include <rpc/protocol.h>
#include <rpc/request.h>
#include <script/descriptor.h>
#include <script/signingprovider.h>
#include <util/check.h>
#include <util/strencodings.h>
#include <util/sync.h>
#include <util/translation.h>
#include <wallet/context.h>
#include <wallet/registry.h>
#include <wallet/scriptpubkeyman.h>
#include <wallet/wallet.h>
#include <wallet/walletconstants.h>

#include <vector>

namespace wallet {

WalletContext& RequireWalletContext(const std::any& context)
{
    // The pointer form of any_cast yields null for an empty slot or one holding another type
    // instead of throwing, and the stored pointer may itself be null, so both levels are tested.
    auto* const* slot{std::any_cast<WalletContext*>(&context)};
    if (!slot || !*slot) throw MakeRPCErrorObject(RPC_INTERNAL_ERROR, "Wallet context not found");
    return **slot;
}

bool WalletNameFromEndpoint(const JSONRPCRequest& request, std::string& wallet_name)
{
    if (!request.URI.starts_with(WALLET_ENDPOINT_BASE)) return false;
    // The prefix is 8 characters long, so "/wallet/my%20coins" gives "my coins". A bare "/wallet/"
    // also returns true, with an empty name: it asks for the wallet named "", not for the sole
    // loaded one.
    wallet_name = PercentDecode(std::string_view{request.URI}.substr(WALLET_ENDPOINT_BASE.size()));
    return true;
}

std::shared_ptr<CWallet> GetWalletForJSONRPCRequest(const JSONRPCRequest& request)
{
    CHECK_NONFATAL(request.mode == JSONRPCRequest::EXECUTE);
    WalletContext& context{RequireWalletContext(request.context)};

    std::string wallet_name;
    if (WalletNameFromEndpoint(request, wallet_name)) {
        std::shared_ptr<CWallet> wallet{FindLoadedWallet(context, wallet_name)};
        if (!wallet) throw MakeRPCErrorObject(RPC_WALLET_NOT_FOUND, "Requested wallet does not exist or is not loaded");
        return wallet;
    }

    size_t count{0};
    std::shared_ptr<CWallet> wallet{SoleLoadedWallet(context, count)};
    // A null wallet can mean that none is loaded or that several are; count tells the two apart
    // for the errors that follow.
    if (wallet) return wallet;
    if (count == 0) {
        throw MakeRPCErrorObject(RPC_WALLET_NOT_FOUND,
                                 "No wallet is loaded. Load a wallet using loadwallet or create a new one with "
                                 "createwallet. (Note: A default wallet is no longer automatically created)");
    }
    throw MakeRPCErrorObject(RPC_WALLET_NOT_SPECIFIED,
                             "Multiple wallets are loaded. Please select which wallet to use by requesting the RPC "
                             "through the /wallet/<walletname> URI path.");
}

std::string ResolveWalletNameArgument(const JSONRPCRequest& request, const std::optional<std::string_view>& name)
{
    std::string endpoint_name;
    if (WalletNameFromEndpoint(request, endpoint_name)) {
        // An argument equal to the endpoint's name is accepted; only a difference is an error. The
        // names are compared as text after percent-decoding, so two spellings of one path count as
        // different.
        if (name && *name != endpoint_name) {
            throw MakeRPCErrorObject(RPC_INVALID_PARAMETER,
                                     "The RPC endpoint wallet and the wallet name parameter specify different wallets");
        }
        return endpoint_name;
    }
    if (!name) {
        throw MakeRPCErrorObject(RPC_INVALID_PARAMETER,
                                 "Either the RPC endpoint wallet or the wallet name parameter must be provided");
    }
    return std::string{*name};
}

namespace {

int LoadErrorCode(DatabaseStatus status)
{
    // The switch names its enumerators and has no default, so a compiler that warns about
    // unhandled values points at a status added later. OK shares the general code because a status
    // is looked up only when no wallet came back.
    switch (status) {
    case DatabaseStatus::BAD_FORMAT:
    case DatabaseStatus::LEGACY_UNSUPPORTED:
    case DatabaseStatus::NOT_PRESENT:
        return RPC_WALLET_NOT_FOUND;
    case DatabaseStatus::ALREADY_OPEN:
        return RPC_WALLET_ALREADY_LOADED;
    case DatabaseStatus::ALREADY_PRESENT:
        return RPC_WALLET_ALREADY_EXISTS;
    case DatabaseStatus::ENCRYPT_FAILED:
        return RPC_WALLET_ENCRYPTION_FAILED;
    case DatabaseStatus::BACKUP_INVALID:
    case DatabaseStatus::NAME_EMPTY:
    case DatabaseStatus::NAME_INVALID:
        return RPC_INVALID_PARAMETER;
    case DatabaseStatus::OK:
    case DatabaseStatus::BAD_PATH:
    case DatabaseStatus::CREATE_FAILED:
    case DatabaseStatus::LOAD_FAILED:
    case DatabaseStatus::VERIFY_FAILED:
        break;
    }
    return RPC_WALLET_ERROR;
}

} // namespace

void RaiseWalletLoadError(const std::shared_ptr<CWallet>& wallet, DatabaseStatus status, const bilingual_str& error)
{
    // status and error are read only for a null wallet, so whatever they hold beside a loaded
    // wallet has no effect.
    if (wallet) return;
    throw MakeRPCErrorObject(LoadErrorCode(status), error.source_text);
}

void RequireUnlockedWallet(const CWallet& wallet)
{
    if (wallet.IsLockedWithMasterKey()) {
        throw MakeRPCErrorObject(RPC_WALLET_UNLOCK_NEEDED,
                                 "Error: Please enter the wallet passphrase with walletpassphrase first.");
    }
}

bool ResolveAvoidReuse(const CWallet& wallet, const UniValue& value)
{
    const bool can_avoid_reuse{wallet.IsWalletFlagSet(WALLET_FLAG_AVOID_REUSE)};
    if (value.is_null()) return can_avoid_reuse;
    // An explicit false is accepted whether or not the wallet has the flag; only true depends on
    // it.
    const bool avoid_reuse{value.as_bool()};
    if (avoid_reuse && !can_avoid_reuse) {
        throw MakeRPCErrorObject(RPC_WALLET_ERROR, "wallet does not have the \"avoid reuse\" feature enabled");
    }
    return avoid_reuse;
}

std::string LabelArgument(const UniValue& value)
{
    if (value.is_null()) return {};
    const std::string& label{value.get_str()};
    // Only the exact text "*" is refused; a label such as "a*" passes.
    if (label == "*") throw MakeRPCErrorObject(RPC_WALLET_INVALID_LABEL_NAME, "Invalid label name");
    return label;
}

void PushParentDescriptors(const CWallet& wallet, const CScript& script, UniValue& entry)
{
    UniValue parent_descs{UniValue::VARR};
    // Each manager keeps its text: writing it (extended keys in Base58) for
    // every listed output would dominate a long listing.
    for (ScriptPubKeyMan* spkm : wallet.ScriptPubKeyMansForScript(script)) {
        const auto* desc_spkm{dynamic_cast<const DescriptorScriptPubKeyMan*>(spkm)};
        // A manager of another kind has no descriptor text to give and is passed over. The member
        // is set after the loop in any case, so readers of entry can rely on the array being
        // there.
        if (!desc_spkm) continue;
        std::string desc_str;
        CHECK_NONFATAL(desc_spkm->NormalizedText(desc_str));
        parent_descs.append(desc_str);
    }
    entry.set_member("parent_descs", std::move(parent_descs));
}

void AddLastProcessedBlockField(UniValue& entry, const CWallet& wallet)
{
    // Height 0 is valid; a negative height stops here instead of reaching a reply.
    Assert(wallet.m_last_block_processed_height >= 0);
    UniValue block{UniValue::VOBJ};
    block.set_member("hash", wallet.m_last_block_processed_hash.ToHexString());
    block.set_member("height", wallet.m_last_block_processed_height);
    entry.set_member("lastprocessedblock", std::move(block));
}

RPCResult LastProcessedBlockDoc()
{
    return {RPCResult::Type::OBJ, "lastprocessedblock", "hash and height of the block this information was generated on",
            {
                {RPCResult::Type::STR_HEX, "hash", "hash of the block this information was generated on"},
                {RPCResult::Type::NUM, "height", "height of the block this information was generated on"},
            }};
}

SecureText LockedPassphrase(std::string_view text)
{
    // The length is tested before the copy is made; a text of exactly MAX_PASSPHRASE_BYTES still
    // passes.
    if (text.size() > MAX_PASSPHRASE_BYTES) {
        throw MakeRPCErrorObject(RPC_INVALID_PARAMETER,
                                 tfm::format("Passphrase is too long: %u bytes, at most %u bytes can be held in locked "
                                             "memory",
                                             text.size(), MAX_PASSPHRASE_BYTES));
    }
    SecureText passphrase;
    passphrase.reserve(100);
    passphrase = text;
    return passphrase;
}

RPCArg LoadOnStartupArg()
{
    return {"load_on_startup", RPCArg::Type::BOOL, RPCArg::Optional::OMITTABLE,
            "Save wallet name to persistent settings and load on startup. True to add wallet to startup list, false "
            "to remove, null to leave unchanged."};
}

} // namespace wallet
