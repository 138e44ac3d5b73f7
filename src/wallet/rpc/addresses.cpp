// Address generation, the key pool, address information, labels and
// address groupings.

#include <wallet/rpc/wallet.h>

#include <addresstype.h>
#include <core_io.h>
#include <crypto/ripemd160.h>
#include <key_io.h>
#include <outputtype.h>
#include <policy/feerate.h>
#include <rpc/destination.h>
#include <rpc/protocol.h>
#include <rpc/request.h>
#include <rpc/util.h>
#include <script/descriptor.h>
#include <script/script_template.h>
#include <script/signingprovider.h>
#include <univalue/univalue.h>
#include <util/bip32.h>
#include <util/check.h>
#include <util/strencodings.h>
#include <util/sync.h>
#include <util/translation.h>
#include <wallet/receive.h>
#include <wallet/rpc/util.h>
#include <wallet/scriptpubkeyman.h>
#include <wallet/wallet.h>

#include <algorithm>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace wallet {
namespace {

// Both address calls build their help from ListOutputTypeNames, so the text follows that list and
// has no type names of its own to update.
std::string AddressTypeHelp() { return "The address type to use. Options are " + ListOutputTypeNames() + "."; }

//! The output type of an "address_type" argument, or fallback when it is null.
OutputType AddressTypeArgument(const UniValue& value, OutputType fallback)
{
    // Null selects the caller's fallback, so the receiving and the change call can share this
    // parser while keeping different defaults.
    if (value.is_null()) return fallback;
    const std::optional<OutputType> type{OutputTypeFromName(value.get_str())};
    if (!type) {
        throw MakeRPCErrorObject(RPC_INVALID_ADDRESS_OR_KEY, strprintf("Unknown address type '%s'", value.get_str()));
    }
    return *type;
}

// An early check that gives a plain error for a wallet with no key source at all. It does not
// promise that the draw which follows will succeed.
void RequireAddressesAvailable(const CWallet& wallet, bool internal)
{
    if (wallet.CanProvideAddresses(internal)) return;
    // An active range that is used up says so when drawn from.
    for (OutputType type : OUTPUT_TYPES) {
        // One active manager of any type on this side is enough to go on, even when it can provide
        // nothing now. The later draw then fails with a reason of its own, more precise than the
        // general message below.
        if (wallet.ActiveScriptPubKeyManFor(type, internal)) return;
    }
    // Reached only when the wallet cannot provide addresses and no output type has an active
    // manager for the requested side, receiving or change.
    throw MakeRPCErrorObject(RPC_WALLET_ERROR, "Error: This wallet has no available keys");
}

} // namespace

// Works in two steps: the wallet's state and the arguments are checked under cs_wallet, then the
// address is drawn with the lock released. Another call may use up keys in between, so the result
// of the draw must still be checked.
RPCHelpMan getnewaddress()
{
    return RPCHelpMan{
        "getnewaddress",
        "Returns a new Quendal address for receiving payments.\n"
        "If 'label' is specified, it is added to the address book \n"
        "so payments received with the address will be associated with 'label'.\n",
        {
            {"label", RPCArg::Type::STR, RPCArg::Default{UniValue{""}},
             "The label name for the address to be linked to. It can also be set to the empty string \"\" to "
             "represent the default label. The label does not need to exist, it will be created if there is no "
             "label by the given name."},
            {"address_type", RPCArg::Type::STR, RPCArg::DefaultText{"set by -addresstype"}, AddressTypeHelp()},
        },
        RPCResult{RPCResult::Type::STR, "address", "The new quendal address"},
        RPCExamples{CliExampleLine("getnewaddress", "") + RpcCurlExampleLine("getnewaddress", "")},
        [](const RPCHelpMan&, const JSONRPCRequest& request) -> UniValue {
            // This shared pointer keeps the wallet object alive until the call ends, even if the
            // wallet is taken off the loaded list meanwhile.
            const std::shared_ptr<CWallet> wallet{GetWalletForJSONRPCRequest(request)};
            std::string label;
            // Declared outside the locked block because the draw below needs it after the lock is
            // gone. The initial value is replaced before it is used.
            OutputType type{};
            {
                MutexLockScope lock{wallet->cs_wallet};
                // Any active receiving manager will do: the type is checked when drawing.
                RequireAddressesAvailable(*wallet, /*internal=*/false);
                // The arguments are read after the key check, so a wallet without any key source
                // reports that first, even when the label or type is wrong too.
                label = LabelArgument(request.params.at_index(0));
                type = AddressTypeArgument(request.params.at_index(1), wallet->m_address_type_default);
            }
            // Not under the wallet's lock: the commit is waited for without it.
            bool storage_failed{false};
            // A failed result alone does not say what went wrong. The flag, false unless the call
            // sets it, separates a storage failure from an address that could not be drawn.
            const util::Result<AddressDestination> dest{wallet->NewReceiveDestination(type, label, &storage_failed)};
            if (!dest) {
                // The code matters to callers that act on it: a storage failure gives the general
                // wallet error, any other failure the one for a key pool that ran out.
                throw MakeRPCErrorObject(storage_failed ? RPC_WALLET_ERROR : RPC_WALLET_KEYPOOL_RAN_OUT,
                                         util::ResultErrorText(dest).source_text);
            }
            return FormatAddress(*dest);
        },
    };
}

// Unlike getnewaddress, this holds cs_wallet from the check to the draw, so the lock is not
// released between the two. It takes no label, and its failures to draw share one error code.
RPCHelpMan getrawchangeaddress()
{
    return RPCHelpMan{
        "getrawchangeaddress",
        "Returns a new Quendal address, for receiving change.\n"
        "This is for use with raw transactions, NOT normal use.\n",
        {
            {"address_type", RPCArg::Type::STR, RPCArg::DefaultText{"set by -changetype"}, AddressTypeHelp()},
        },
        RPCResult{RPCResult::Type::STR, "address", "The address"},
        RPCExamples{CliExampleLine("getrawchangeaddress", "") + RpcCurlExampleLine("getrawchangeaddress", "")},
        [](const RPCHelpMan&, const JSONRPCRequest& request) -> UniValue {
            const std::shared_ptr<CWallet> wallet{GetWalletForJSONRPCRequest(request)};
            MutexLockScope lock{wallet->cs_wallet};
            // Asks about the internal side: an active manager for receiving addresses does not
            // satisfy this check.
            RequireAddressesAvailable(*wallet, /*internal=*/true);
            // Three sources in order: the argument, the wallet's change type if one is set, and
            // the wallet's address type. With no change type set and no argument, change gets the
            // same type as receiving addresses.
            const OutputType fallback{wallet->m_change_type_default.value_or(wallet->m_address_type_default)};
            const OutputType type{AddressTypeArgument(request.params.at_index(0), fallback)};
            const util::Result<AddressDestination> dest{wallet->NewChangeDestination(type)};
            if (!dest) {
                throw MakeRPCErrorObject(RPC_WALLET_KEYPOOL_RAN_OUT, util::ResultErrorText(dest).source_text);
            }
            return FormatAddress(*dest);
        },
    };
}

// Runs in a fixed order: check the size, check that every range can hold it, reserve the growth,
// grow, then verify each manager. The refusals before the growth leave the pools as they were, so
// new checks belong ahead of TopUpActiveKeyPools. cs_wallet is held throughout, so the managers
// looked at first are the ones topped up.
RPCHelpMan keypoolrefill()
{
    return RPCHelpMan{
        "keypoolrefill",
        "Refills each descriptor keypool in the wallet up to the specified number of new keys.\n"
        "By default, descriptor wallets have 4 active ranged descriptors (" + ListOutputTypeNames() +
            "), each with 1000 entries.\n"
            "\nRequires wallet passphrase to be set with walletpassphrase call if wallet is encrypted.\n",
        {
            {"newsize", RPCArg::Type::NUM, RPCArg::DefaultText{strprintf("%u, or as set by -keypool", 1000)},
             "The new keypool size"},
        },
        RPCResult{RPCResult::Type::JSON_NULL, "", ""},
        RPCExamples{CliExampleLine("keypoolrefill", "") + RpcCurlExampleLine("keypoolrefill", "")},
        [](const RPCHelpMan&, const JSONRPCRequest& request) -> UniValue {
            const std::shared_ptr<CWallet> wallet{GetWalletForJSONRPCRequest(request)};
            MutexLockScope lock{wallet->cs_wallet};
            // Leaving newsize out and passing 0 both end up as 0. That value is handed on to the
            // top-up as it is, and it skips the checks that compare a manager with a requested
            // size.
            unsigned int size{0};
            if (const UniValue& value{request.params.at_index(0)}; !value.is_null()) {
                const int asked{value.AsInteger<int>()};
                // Refused before the cast to unsigned: -1 would otherwise turn into 4294967295
                // with a 32-bit int and be taken for a huge request.
                if (asked < 0) throw MakeRPCErrorObject(RPC_INVALID_PARAMETER, "Invalid parameter, expected valid size.");
                size = static_cast<unsigned int>(asked);
            }
            // Placed after the size is parsed, so a malformed size is reported even when the
            // wallet is locked.
            RequireUnlockedWallet(*wallet);

            // One text for two places: the check before any growth, and the search for a cause
            // after a refill that fell short.
            constexpr const char* AT_TOP{"Error refreshing keypool: a range ends at the last index its descriptor "
                                         "can derive, and cannot grow"};
            // A range that cannot hold what was asked fails the call before
            // any range grows.
            for (const ScriptPubKeyMan* spkm : wallet->ActiveScriptPubKeyMans()) {
                // The range questions exist only on descriptor managers. For another kind the cast
                // gives null, and the manager is passed over.
                const auto* desc_spkm{dynamic_cast<const DescriptorScriptPubKeyMan*>(spkm)};
                if (size > 0 && desc_spkm && !desc_spkm->TopUpHolds(size)) {
                    throw MakeRPCErrorObject(RPC_WALLET_ERROR, AT_TOP);
                }
            }
            // All or none: the whole refill is taken from the bound at once,
            // so that neither the bound nor another wallet's call growing
            // meanwhile stops it part way.
            const uint64_t growth{wallet->ActiveTopUpGrowth(size)};
            // The budget is a named object so that it lasts until the call returns. A temporary
            // would be destroyed at the end of its statement, before the top-up that it covers.
            const CallIndexBudget budget{wallet->m_reserved_indexes, growth};
            // No pool has grown at this point, so giving up here leaves nothing to undo. The
            // message is built from the same growth figure that was asked for.
            if (!budget.Taken()) {
                throw MakeRPCErrorObject(RPC_WALLET_ERROR, "Error refreshing keypool: " + RangeMemoryText(growth));
            }
            // Every active manager must hold what was asked: a total over all
            // of them would hide one that could not top up.
            bool refilled{wallet->TopUpActiveKeyPools(size)};
            // With size 0 there is no number to compare with, so the outcome rests on what
            // TopUpActiveKeyPools returned.
            if (size > 0) {
                for (const ScriptPubKeyMan* spkm : wallet->ActiveScriptPubKeyMans()) {
                    // With newsize 1000 and managers holding 1000, 1000, 1000 and 400, the last
                    // one makes the refill count as failed, though together they hold 3400.
                    if (spkm->KeypoolRemaining() < size) refilled = false;
                }
            }
            // Looks for the cause from the most specific to the least: a manager's own refusal, a
            // shutdown, a range at its end, then a message without a cause. Changing the order
            // changes which cause is reported when several apply.
            if (!refilled) {
                for (ScriptPubKeyMan* spkm : wallet->ActiveScriptPubKeyMans()) {
                    const auto* desc_spkm{dynamic_cast<const DescriptorScriptPubKeyMan*>(spkm)};
                    // Managers that are not descriptor managers count as having no refusal. The
                    // first refusal found ends the call, so later ones are not listed.
                    if (const auto refusal{desc_spkm ? desc_spkm->TopUpRefusal() : std::nullopt}) {
                        throw MakeRPCErrorObject(RPC_WALLET_ERROR, "Error refreshing keypool: " + *refusal);
                    }
                }
                if (wallet->StopRequested()) {
                    throw MakeRPCErrorObject(RPC_WALLET_ERROR, "Error refreshing keypool: the node is shutting down");
                }
                for (const ScriptPubKeyMan* spkm : wallet->ActiveScriptPubKeyMans()) {
                    const auto* desc_spkm{dynamic_cast<const DescriptorScriptPubKeyMan*>(spkm)};
                    // The check before the growth is skipped for size 0, so a range at its end can
                    // first come to light here.
                    if (desc_spkm && desc_spkm->RangeAtTop()) throw MakeRPCErrorObject(RPC_WALLET_ERROR, AT_TOP);
                }
                throw MakeRPCErrorObject(RPC_WALLET_ERROR, "Error refreshing keypool.");
            }
            // New keys can make outputs already stored the wallet's.
            wallet->RefreshAllOwnOutputs();
            return UniValue{};
        },
    };
}

// The address is parsed before the signer is involved, so a mistyped one fails at once without
// asking anything of the device or its user.
RPCHelpMan walletdisplayaddress()
{
    return RPCHelpMan{
        "walletdisplayaddress",
        "Display address on an external signer for verification.",
        {
            {"address", RPCArg::Type::STR, RPCArg::Optional::REQUIRED, "quendal address to display"},
        },
        RPCResult{RPCResult::Type::OBJ, "", "",
                  {
                      {RPCResult::Type::STR, "address", "The address as confirmed by the signer"},
                  }},
        RPCExamples{""},
        [](const RPCHelpMan&, const JSONRPCRequest& request) -> UniValue {
            const std::shared_ptr<CWallet> wallet{GetWalletForJSONRPCRequest(request)};
            // A reference into the request, which outlives this call, so the text is still valid
            // after the wait for the device.
            const std::string& text{request.params.at_index(0).get_str()};
            const AddressDestination dest{ParseAddress(text)};
            if (!IsValidDestination(dest)) throw MakeRPCErrorObject(RPC_INVALID_ADDRESS_OR_KEY, "Invalid address");
            // Not under cs_wallet: the device waits for its user, and the
            // wallet must answer other calls meanwhile. The wallet core takes
            // the lock only to find the address's key managers.
            const util::Result<void> shown{wallet->ShowAddressOnSigner(dest)};
            if (!shown) throw MakeRPCErrorObject(RPC_MISC_ERROR, util::ResultErrorText(shown).source_text);
            UniValue result{UniValue::VOBJ};
            // The reply carries the text as the caller wrote it, not the parsed destination
            // formatted again.
            result.append_member("address", UniValue{text});
            return result;
        },
    };
}

namespace {

// Declared ahead because the two functions call each other. A script hash leads to its script, and
// that script may itself pay to an address: P2SH around P2WSH around multisig passes through here
// twice. The descent ends at a key, at a script the provider lacks, or at one that has no address
// form.
void DescribeWalletDestinationInto(const AddressDestination& dest, const SigningProvider* provider, UniValue& obj);

//! The members of a redeem or witness script the wallet knows.
void DescribeSubScript(const CScript& script, const SigningProvider* provider, UniValue& obj)
{
    std::vector<std::vector<uint8_t>> solutions;
    const ScriptTemplate kind{MatchScriptTemplate(script, solutions)};
    // The type and the hex are written for every script that reaches this point, including those
    // for which neither branch below adds anything.
    obj.append_member("script", UniValue{ScriptTemplateName(kind)});
    obj.append_member("hex", UniValue{BytesToHex(std::span<const uint8_t>{script.data(), script.size()})});

    AddressDestination embedded;
    // A script with an address form is described as an address in its own right: general facts
    // first, then what the provider knows about it. Multisig has no such form and is handled by
    // the other branch.
    if (ScriptToDestination(script, embedded)) {
        UniValue sub{DescribeDestination(embedded)};
        DescribeWalletDestinationInto(embedded, provider, sub);
        sub.append_member("address", UniValue{FormatAddress(embedded)});
        // The inner script is itself the output script of the embedded address, so this repeats
        // the "hex" value of the enclosing object.
        sub.append_member("scriptPubKey", UniValue{BytesToHex(std::span<const uint8_t>{script.data(), script.size()})});
        // The key of a wrapped key hash is the outer address's key too.
        if (const UniValue& pubkey{sub.find_member("pubkey")}; !pubkey.is_null()) {
            // The copy repeats at each level on the way out: for a key hash inside P2WSH inside
            // P2SH, the key climbs from the innermost object to the outermost.
            obj.append_member("pubkey", pubkey);
        }
        // The move comes last: pubkey above refers into sub, so it has to be copied out before sub
        // is given away.
        obj.append_member("embedded", std::move(sub));
    } else if (kind == ScriptTemplate::MULTISIG) {
        // The first solution holds the number of signatures required, as a single byte.
        obj.append_member("sigsrequired", UniValue{static_cast<int>(solutions.front().at(0))});
        UniValue pubkeys{UniValue::VARR};
        // The keys lie between the first solution and the last, which is skipped. A 2-of-3 script
        // yields five solutions, so indexes 1, 2 and 3 are listed. Writing i + 1 < size avoids the
        // wrap-around that size - 1 would have for an empty vector.
        for (size_t i = 1; i + 1 < solutions.size(); ++i) pubkeys.append(UniValue{BytesToHex(solutions[i])});
        obj.append_member("pubkeys", std::move(pubkeys));
    }
}

void AddKnownPubKey(const SigningProvider& provider, const CKeyID& key_id, bool with_compression, UniValue& obj)
{
    CPubKey pubkey;
    // An unknown key adds no member at all, which lets a reader tell "not known" from an empty
    // value.
    if (!provider.LookupPubKey(key_id, pubkey)) return;
    obj.append_member("pubkey", UniValue{BytesToHex(std::span<const uint8_t>{pubkey.data(), pubkey.size()})});
    if (with_compression) obj.append_member("iscompressed", UniValue{pubkey.IsCompressed()});
}

void AddKnownScript(const SigningProvider& provider, const ScriptId& script_id, UniValue& obj)
{
    CScript script;
    // A script the provider cannot find leaves obj untouched. The provider is passed along so that
    // the scripts and keys further in are looked up in the same place.
    if (provider.LookupScript(script_id, script)) DescribeSubScript(script, &provider, obj);
}

//! What the provider knows behind dest: its key or its script.
void DescribeWalletDestinationInto(const AddressDestination& dest, const SigningProvider* provider, UniValue& obj)
{
    // No provider means nothing can be looked up, so obj keeps just the general facts its caller
    // has put in.
    if (!provider) return;
    // The kinds tested here are those whose hash leads to a key or a script. Any other destination
    // falls through and adds nothing.
    if (const auto* pkhash{std::get_if<PKHash>(&dest)}) {
        AddKnownPubKey(*provider, KeyIdFromPKHash(*pkhash), /*with_compression=*/true, obj);
    } else if (const auto* wpkh{std::get_if<WitnessV0KeyHash>(&dest)}) {
        // Version 0 witness key hashes are meant for compressed keys, so the compression flag
        // would tell the reader nothing.
        AddKnownPubKey(*provider, KeyIdFromPKHash(*wpkh), /*with_compression=*/false, obj);
    } else if (const auto* sh{std::get_if<ScriptHash>(&dest)}) {
        // A P2SH address already carries the Hash160 of its script, so its 20 bytes serve as the
        // script id without further hashing.
        AddKnownScript(*provider, ScriptId{Blob160{std::span<const uint8_t>{sh->data(), 20}}}, obj);
    } else if (const auto* wsh{std::get_if<WitnessV0ScriptHash>(&dest)}) {
        // The Hash160 of the witness script is RIPEMD-160 of its SHA-256.
        uint8_t id[RIPEMD160Hasher::OUTPUT_SIZE];
        // The 32 bytes in the address already are the SHA-256, so one more hash gives the 20-byte
        // id, and the script can be found without having it first.
        RIPEMD160Hasher{}.Write(wsh->data(), 32).Finalize(id);
        AddKnownScript(*provider, ScriptId{Blob160{std::span<const uint8_t>{id}}}, obj);
    }
}

// Adds what the manager records about the key. How much appears depends on the record: nothing
// without one, the timestamp alone without a key origin, and the path, seed id and master
// fingerprint as well when there is an origin.
void AddKeyMetadata(const ScriptPubKeyMan& spkm, const AddressDestination& dest, UniValue& obj)
{
    const std::unique_ptr<KeyMetadata> meta{spkm.KeyMetadataFor(dest)};
    if (!meta) return;
    obj.append_member("timestamp", UniValue{meta->nCreateTime});
    if (!meta->has_key_origin) return;
    const bool descriptor_manager{dynamic_cast<const DescriptorScriptPubKeyMan*>(&spkm) != nullptr};
    obj.append_member("hdkeypath", UniValue{FormatKeyPathWithRoot(meta->key_origin.path, !descriptor_manager)});
    obj.append_member("hdseedid", UniValue{meta->hd_seed_id.ToHexString()});
    obj.append_member("hdmasterfingerprint", UniValue{BytesToHex(meta->key_origin.fingerprint)});
}

UniValue LabelsOf(const CWallet& wallet, const AddressDestination& dest)
{
    UniValue labels{UniValue::VARR};
    // An address missing from the book gives an empty array, while one that is in the book without
    // a label gives an array holding one empty string.
    if (const AddressBookEntry* entry{wallet.FindAddressBookEntry(dest)}) labels.append(UniValue{entry->label.value_or("")});
    return labels;
}

} // namespace

// Builds the reply from several sources while holding cs_wallet, so that they describe the same
// state of the wallet. The output script made from the address is the key to most of them:
// provider, owning managers, descriptor and change status. An address foreign to the wallet is not
// an error; it simply yields fewer members.
RPCHelpMan getaddressinfo()
{
    return RPCHelpMan{
        "getaddressinfo",
        "Return information about the given quendal address.\n"
        "Some of the information will only be present if the address is in the active wallet.\n",
        {
            {"address", RPCArg::Type::STR, RPCArg::Optional::REQUIRED, "The quendal address for which to get information."},
        },
        RPCResult{
            RPCResult::Type::OBJ, "", "",
            {
                {RPCResult::Type::STR, "address", "The quendal address validated."},
                {RPCResult::Type::STR_HEX, "scriptPubKey", "The hex-encoded output script generated by the address."},
                {RPCResult::Type::BOOL, "ismine", "If the address is yours."},
                {RPCResult::Type::BOOL, "iswatchonly", "(DEPRECATED) Always false."},
                {RPCResult::Type::BOOL, "solvable", "If we know how to spend coins sent to this address, ignoring the possible lack of private keys."},
                {RPCResult::Type::STR, "desc", /*optional=*/true, "A descriptor for spending coins sent to this address (only when solvable)."},
                {RPCResult::Type::STR, "parent_desc", /*optional=*/true, "The descriptor used to derive this address if this is a descriptor wallet"},
                {RPCResult::Type::BOOL, "isscript", /*optional=*/true, "If the key is a script."},
                {RPCResult::Type::BOOL, "ischange", "If the address was used for change output."},
                {RPCResult::Type::BOOL, "iswitness", "If the address is a witness address."},
                {RPCResult::Type::NUM, "witness_version", /*optional=*/true, "The version number of the witness program."},
                {RPCResult::Type::STR_HEX, "witness_program", /*optional=*/true, "The hex value of the witness program."},
                {RPCResult::Type::STR, "script", /*optional=*/true, "The output script type. Only if isscript is true and the redeemscript is known. Possible\n"
                                                                     "types: nonstandard, pubkey, pubkeyhash, scripthash, multisig, nulldata, witness_v0_keyhash,\n"
                                                                     "witness_v0_scripthash, witness_unknown."},
                {RPCResult::Type::STR_HEX, "hex", /*optional=*/true, "The redeemscript for the p2sh address."},
                {RPCResult::Type::ARR, "pubkeys", /*optional=*/true, "Array of pubkeys associated with the known redeemscript (only if script is multisig).",
                 {
                     {RPCResult::Type::STR, "pubkey", ""},
                 }},
                {RPCResult::Type::NUM, "sigsrequired", /*optional=*/true, "The number of signatures required to spend multisig output (only if script is multisig)."},
                {RPCResult::Type::STR_HEX, "pubkey", /*optional=*/true, "The hex value of the raw public key for single-key addresses (possibly embedded in P2SH or P2WSH)."},
                {RPCResult::Type::OBJ, "embedded", /*optional=*/true, "Information about the address embedded in P2SH or P2WSH, if relevant and known.",
                 {
                     {RPCResult::Type::ELLIPSIS, "", "Includes all getaddressinfo output fields for the embedded address, excluding metadata (timestamp, hdkeypath, hdseedid)\n"
                                                     "and relation to the wallet (ismine, iswatchonly)."},
                 }},
                {RPCResult::Type::BOOL, "iscompressed", /*optional=*/true, "If the pubkey is compressed."},
                {RPCResult::Type::NUM_TIMESTAMP, "timestamp", /*optional=*/true, "The creation time of the key, if available, expressed in UNIX epoch time."},
                {RPCResult::Type::STR, "hdkeypath", /*optional=*/true, "The HD keypath, if the key is HD and available."},
                {RPCResult::Type::STR_HEX, "hdseedid", /*optional=*/true, "The Hash160 of the HD seed."},
                {RPCResult::Type::STR_HEX, "hdmasterfingerprint", /*optional=*/true, "The fingerprint of the master key."},
                {RPCResult::Type::ARR, "labels", "Array of labels associated with the address. Currently limited to one label but returned\n"
                                                 "as an array to keep the API stable if multiple labels are enabled in the future.",
                 {
                     {RPCResult::Type::STR, "label name", "Label name (defaults to \"\")."},
                 }},
            }},
        RPCExamples{CliExampleLine("getaddressinfo", "\"address\"") +
                    RpcCurlExampleLine("getaddressinfo", "\"address\"")},
        [](const RPCHelpMan&, const JSONRPCRequest& request) -> UniValue {
            const std::shared_ptr<CWallet> wallet{GetWalletForJSONRPCRequest(request)};
            MutexLockScope lock{wallet->cs_wallet};

            std::string error;
            const AddressDestination dest{ParseAddressWithError(request.params.at_index(0).get_str(), error)};
            if (!IsValidDestination(dest)) {
                // The parser's own explanation is preferred. The general text stands in when it
                // left none.
                throw MakeRPCErrorObject(RPC_INVALID_ADDRESS_OR_KEY, error.empty() ? "Invalid address" : error);
            }

            UniValue ret{UniValue::VOBJ};
            ret.append_member("address", UniValue{FormatAddress(dest)});
            const CScript script{ScriptForDestination(dest)};
            ret.append_member("scriptPubKey", UniValue{BytesToHex(std::span<const uint8_t>{script.data(), script.size()})});

            // This may be null, so it is tested before a descriptor is made, and
            // DescribeWalletDestinationInto accepts null as well.
            const std::unique_ptr<SigningProvider> provider{wallet->SigningProviderForScript(script)};
            ret.append_member("ismine", UniValue{wallet->IsMineDestination(dest)});
            bool solvable{false};
            std::unique_ptr<Descriptor> desc;
            if (provider) {
                desc = DescriptorFromScript(script, *provider);
                // Both parts are needed: a descriptor may not be found, and one that is found may
                // still lack what is needed to spend. A true value thus also guarantees that desc
                // can be dereferenced below.
                solvable = desc && desc->CanSolve();
            }
            ret.append_member("solvable", UniValue{solvable});
            if (solvable) ret.append_member("desc", UniValue{desc->ToText()});

            const std::set<ScriptPubKeyMan*> owners{wallet->ScriptPubKeyMansForScript(script)};
            // Several managers may own the script. The first in the set supplies both the parent
            // descriptor and the key metadata, so the two agree with each other.
            const ScriptPubKeyMan* spkm{owners.empty() ? nullptr : *owners.begin()};
            // The cast of a null pointer gives null, so an address without an owner passes over
            // this block without a test of its own.
            if (const auto* desc_spkm{dynamic_cast<const DescriptorScriptPubKeyMan*>(spkm)}) {
                std::string parent;
                // Asks for the form without private keys. When no text can be had, the member is
                // left out instead of being sent empty.
                if (desc_spkm->GetDescriptorString(parent, /*priv=*/false)) {
                    ret.append_member("parent_desc", UniValue{parent});
                }
            }
            ret.append_member("iswatchonly", UniValue{false});

            // The general facts come first and what the wallet knows is added after them, the same
            // order DescribeSubScript uses for an embedded address.
            ret.merge_members(DescribeDestination(dest));
            DescribeWalletDestinationInto(dest, provider.get(), ret);

            ret.append_member("ischange", UniValue{IsChangeScript(*wallet, script)});
            // Metadata is added here and not in the recursive helpers, which is why an embedded
            // address shows no timestamp or key path.
            if (spkm) AddKeyMetadata(*spkm, dest, ret);
            ret.append_member("labels", LabelsOf(*wallet, dest));
            return ret;
        },
    };
}

// Works for any valid address, not just the wallet's own: the address book also holds the
// addresses of others.
RPCHelpMan setlabel()
{
    return RPCHelpMan{
        "setlabel",
        "Sets the label associated with the given address.\n",
        {
            {"address", RPCArg::Type::STR, RPCArg::Optional::REQUIRED, "The quendal address to be associated with a label."},
            {"label", RPCArg::Type::STR, RPCArg::Optional::REQUIRED, "The label to assign to the address."},
        },
        RPCResult{RPCResult::Type::JSON_NULL, "", ""},
        RPCExamples{CliExampleLine("setlabel", "\"address\" \"tabby\"") +
                    RpcCurlExampleLine("setlabel", "\"address\", \"tabby\"")},
        [](const RPCHelpMan&, const JSONRPCRequest& request) -> UniValue {
            const std::shared_ptr<CWallet> wallet{GetWalletForJSONRPCRequest(request)};
            MutexLockScope lock{wallet->cs_wallet};
            const AddressDestination dest{ParseAddress(request.params.at_index(0).get_str())};
            if (!IsValidDestination(dest)) {
                throw MakeRPCErrorObject(RPC_INVALID_ADDRESS_OR_KEY, "Invalid Quendal address");
            }
            const std::string label{LabelArgument(request.params.at_index(1))};
            // The purpose follows from ownership at the time of the call: an address of this
            // wallet is stored as receiving, any other as sending. The caller cannot choose it.
            const AddressPurpose purpose{wallet->IsMineDestination(dest) ? AddressPurpose::RECEIVE : AddressPurpose::SEND};
            std::string error;
            if (!wallet->PutAddressBookEntry(dest, label, purpose, &error)) {
                // The address book's own error text is passed on, since the false result does not
                // say what failed.
                throw MakeRPCErrorObject(RPC_WALLET_ERROR, error);
            }
            return UniValue{};
        },
    };
}

// Goes through the whole address book and picks the entries whose label matches exactly. The reply
// uses the address text as its member name, so that text must not occur twice.
RPCHelpMan getaddressesbylabel()
{
    return RPCHelpMan{
        "getaddressesbylabel",
        "Returns the list of addresses assigned the specified label.\n",
        {
            {"label", RPCArg::Type::STR, RPCArg::Optional::REQUIRED, "The label."},
        },
        RPCResult{RPCResult::Type::OBJ_USER_KEYS, "", "json object with addresses as keys",
                  {
                      {RPCResult::Type::OBJ, "address", "json object with information about address",
                       {
                           {RPCResult::Type::STR, "purpose", "Purpose of address (\"send\" for sending address, \"receive\" for receiving address)"},
                       }},
                  }},
        RPCExamples{CliExampleLine("getaddressesbylabel", "\"tabby\"") +
                    RpcCurlExampleLine("getaddressesbylabel", "\"tabby\"")},
        [](const RPCHelpMan&, const JSONRPCRequest& request) -> UniValue {
            const std::shared_ptr<CWallet> wallet{GetWalletForJSONRPCRequest(request)};
            MutexLockScope lock{wallet->cs_wallet};
            const std::string label{LabelArgument(request.params.at_index(0))};

            UniValue result{UniValue::VOBJ};
            std::set<std::string> seen;
            wallet->ForEachAddressBookEntry([&](const AddressDestination& dest, const std::string& entry_label,
                                                bool is_change, const std::optional<AddressPurpose>& purpose) {
                // Change is left out even when the label compares equal, which matters most for a
                // query with the empty label.
                if (is_change || entry_label != label) return;
                std::string text{FormatAddress(dest)};
                // The insertion is part of the check: it records the text and fails if the text
                // was there already. Two entries with the same text would otherwise put the same
                // member name into the reply twice.
                CHECK_NONFATAL(seen.insert(text).second);
                UniValue value{UniValue::VOBJ};
                // An entry with no purpose recorded is still listed, with "unknown" in its place.
                value.append_member("purpose", UniValue{purpose ? PurposeToString(*purpose) : "unknown"});
                result.append_member(std::move(text), std::move(value));
            });
            // No match is an error, not an empty object, so a caller has to handle an unused label
            // as a failure.
            if (result.empty()) throw MakeRPCErrorObject(RPC_WALLET_INVALID_LABEL_NAME, "No addresses with label " + label);
            return result;
        },
    };
}

RPCHelpMan listlabels()
{
    return RPCHelpMan{
        "listlabels",
        "Returns the list of all labels, or labels that are assigned to addresses with a specific purpose.\n",
        {
            {"purpose", RPCArg::Type::STR, RPCArg::Optional::OMITTABLE,
             "Address purpose to list labels for ('send','receive'). An empty string is the same as not providing this argument."},
        },
        RPCResult{RPCResult::Type::ARR, "", "",
                  {
                      {RPCResult::Type::STR, "label", "Label name"},
                  }},
        RPCExamples{CliExampleLine("listlabels", "") + CliExampleLine("listlabels", "receive") +
                    RpcCurlExampleLine("listlabels", "\"receive\"")},
        [](const RPCHelpMan&, const JSONRPCRequest& request) -> UniValue {
            const std::shared_ptr<CWallet> wallet{GetWalletForJSONRPCRequest(request)};
            MutexLockScope lock{wallet->cs_wallet};
            std::optional<AddressPurpose> purpose;
            // Null and the empty string both leave purpose unset, and the address book is then
            // asked without a filter. Any other text must name a known purpose.
            if (const UniValue& value{request.params.at_index(0)}; !value.is_null() && !value.get_str().empty()) {
                purpose = PurposeFromString(value.get_str());
                if (!purpose) {
                    throw MakeRPCErrorObject(RPC_INVALID_PARAMETER,
                                             "Invalid 'purpose' argument, must be a known purpose string, typically "
                                             "'send', or 'receive'.");
                }
            }
            UniValue result{UniValue::VARR};
            // An empty result is a valid answer here, unlike in getaddressesbylabel.
            for (const std::string& label : wallet->ListAddrBookLabels(purpose)) result.append(UniValue{label});
            return result;
        },
    };
}

// Joins three sources per address: the grouping, the balance and the address book. The groups
// decide which addresses appear, so a balance whose address is in no group is not shown.
RPCHelpMan listaddressgroupings()
{
    return RPCHelpMan{
        "listaddressgroupings",
        "Lists groups of addresses which have had their common ownership\n"
        "made public by common use as inputs or as the resulting change\n"
        "in past transactions\n",
        {},
        RPCResult{RPCResult::Type::ARR, "", "",
                  {
                      {RPCResult::Type::ARR, "", "",
                       {
                           {RPCResult::Type::ARR_FIXED_SIZE, "", "",
                            {
                                {RPCResult::Type::STR, "address", "The quendal address"},
                                {RPCResult::Type::AMOUNT, "amount", "The amount in " + CURRENCY_UNIT},
                                {RPCResult::Type::STR, "label", /*optional=*/true, "The label"},
                            }},
                       }},
                  }},
        RPCExamples{CliExampleLine("listaddressgroupings", "") + RpcCurlExampleLine("listaddressgroupings", "")},
        [](const RPCHelpMan&, const JSONRPCRequest& request) -> UniValue {
            const std::shared_ptr<CWallet> wallet{GetWalletForJSONRPCRequest(request)};
            // Without the lock: the events queued so far must reach the wallet first.
            wallet->WaitUntilCaughtUpWithChain();
            // Taken after the wait and held to the end, so balances, groups and labels come from
            // one state of the wallet.
            MutexLockScope lock{wallet->cs_wallet};

            // Computed once for the whole wallet, so that each address in the groups costs a
            // single map lookup.
            const std::map<AddressDestination, CAmount> balances{AddressBalances(*wallet)};
            UniValue result{UniValue::VARR};
            for (const std::set<AddressDestination>& group : AddressGroupings(*wallet)) {
                UniValue entries{UniValue::VARR};
                for (const AddressDestination& dest : group) {
                    UniValue entry{UniValue::VARR};
                    entry.append(UniValue{FormatAddress(dest)});
                    const auto balance{balances.find(dest)};
                    // An address without a balance entry is still listed, with amount 0: an
                    // address whose coins have all been spent remains part of its group.
                    entry.append(AmountToJSON(balance == balances.end() ? 0 : balance->second));
                    // The label is the optional third element. An address not in the book gives
                    // two elements, address and amount; one in the book without a label gives
                    // three, the last being empty.
                    if (const AddressBookEntry* book{wallet->FindAddressBookEntry(dest)}) {
                        entry.append(UniValue{book->label.value_or("")});
                    }
                    entries.append(std::move(entry));
                }
                result.append(std::move(entries));
            }
            return result;
        },
    };
}

} // namespace wallet
