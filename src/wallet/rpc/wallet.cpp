/*
 * Implements the commands that list, create, load, unload, migrate and describe wallets and switch
 * their flags, and builds the table from which the wallet commands are registered. Each command
 * function returns an RPCHelpMan that joins the help, argument and result descriptions with a
 * handler lambda. Handlers read arguments by position, so the order in the description is part of
 * the code. Creating and opening report failure through a null wallet with a status, which
 * RaiseWalletLoadError turns into an error before the wallet is used.
 */
#include <wallet/rpc/wallet.h>

#include <common/file_text.h>
#include <compat/open_files.h>
#include <logging/logging.h>
#include <rpc/protocol.h>
#include <rpc/request.h>
#include <rpc/util.h>
#include <support/allocators/secure.h>
#include <tinyformat/tinyformat.h>
#include <univalue/univalue.h>
#include <util/check.h>
#include <util/fs.h>
#include <util/fs_helpers.h>
#include <util/sync.h>
#include <util/time.h>
#include <util/translation.h>
#include <wallet/context.h>
#include <wallet/db.h>
#include <wallet/migration.h>
#include <wallet/registry.h>
#include <wallet/rpc/util.h>
#include <wallet/wallet.h>
#include <wallet/walletconstants.h>
#include <wallet/walletload.h>
#include <wallet/walletutil.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

namespace wallet {
namespace {

//! The version getwalletinfo reports, whatever the wallet's stored one.
constexpr int WALLET_INFO_VERSION{169900};

// ResolveWalletNameArgument enforces the agreement stated here by comparing the two names as text.
const char* const UNLOAD_NAME_HELP{
    "The name of the wallet to unload. If provided both here and in the RPC endpoint, the two must be identical."};

namespace {

//! The loaded wallet whose file the name leads to under another spelling
//! (a trailing slash, an absolute path, a link); none when there is none.
std::shared_ptr<CWallet> LoadedWalletOfFile(WalletContext& context, const std::string& name)
{
    // Needed for the call to IdentityOf but not read: a wallet whose file cannot be identified
    // fails the comparison, and the search goes on.
    std::error_code ec;
    const std::optional<compat::FileIdentity> wanted{WalletDataFileIdentity(JoinWalletPath(name))};
    // From here on wanted holds a value, so an empty identity cannot compare equal to it and name
    // an unrelated wallet as the match.
    if (!wanted) return nullptr;
    for (const std::shared_ptr<CWallet>& wallet : ListLoadedWallets(context)) {
        if (compat::IdentityOf(fs::PathFromUtf8(wallet->Database().DataFilePath()), ec) == wanted) return wallet;
    }
    return nullptr;
}

} // namespace

// Reads the wallet directory, not the registry of loaded wallets, so it needs no wallet context
// and makes no difference between loaded and unloaded wallets. A problem with one entry becomes a
// warning of that entry or a log line and does not end the listing.
RPCHelpMan listwalletdir()
{
    return RPCHelpMan{
        "listwalletdir",
        "Returns a list of wallets in the wallet directory.\n",
        {},
        RPCResult{RPCResult::Type::OBJ, "", "",
                  {
                      {RPCResult::Type::ARR, "wallets", "",
                       {
                           {RPCResult::Type::OBJ, "", "",
                            {
                                {RPCResult::Type::STR, "name", "The wallet name"},
                                {RPCResult::Type::ARR, "warnings", "Warning messages, if any, related to loading the wallet.",
                                 {
                                     {RPCResult::Type::STR, "", ""},
                                 }},
                            }},
                       }},
                  }},
        ExamplesOf("listwalletdir", ""),
        [](const RPCHelpMan&, const JSONRPCRequest&) -> UniValue {
            UniValue wallets{UniValue::VARR};
            for (const auto& [path, format] : ListDatabases(ResolveWalletDir())) {
                // A reply is JSON, which holds only UTF-8 text.
                if (!IsWellFormedUtf8(fs::PathToUtf8(path))) {
                    // The name is escaped because its raw bytes are no more fit for the log than
                    // for the reply. Only this entry is dropped.
                    LogWarning("Wallet %s is not listed: its name is not valid UTF-8 text",
                               common::EscapedBytes(fs::PathToUtf8(path)));
                    continue;
                }
                UniValue wallet{UniValue::VOBJ};
                wallet.set_member("name", fs::PathToUtf8(path));
                UniValue warnings{UniValue::VARR};
                // The format found by ListDatabases decides the warning: "bdb" asks for migration,
                // the unreadable marker gets a reason, and other formats leave the array empty.
                if (format == "bdb") {
                    warnings.append("This wallet is a legacy wallet and will need to be migrated with migratewallet "
                                    "before it can be loaded");
                } else if (format == UNREADABLE_WALLET_FORMAT) {
                    // The listed path is resolved against the wallet directory first, since both
                    // the warning and the second look at the file use the full path of the data
                    // file.
                    const fs::path file{SQLiteDataFilePath(JoinToAbsolutePath(ResolveWalletDir(), path))};
                    // The file is examined again at this point. If it has become readable since
                    // the listing there is no reason to give, and the fallback text says that it
                    // changed.
                    warnings.append(strprintf("The wallet file %s cannot be read: %s", fs::PathToUtf8(file),
                                              UnreadableFileReason(file).value_or("it has changed since it was listed")));
                }
                // Set even when empty, because the help does not mark this member as optional;
                // getwalletinfo, whose help does, leaves an empty one out.
                wallet.set_member("warnings", std::move(warnings));
                wallets.append(std::move(wallet));
            }
            UniValue result{UniValue::VOBJ};
            result.set_member("wallets", std::move(wallets));
            return result;
        },
    };
}

// Answers from the registry of loaded wallets. A wallet named by the endpoint is not looked up, so
// the reply is the same on every wallet path.
RPCHelpMan listwallets()
{
    return RPCHelpMan{
        "listwallets",
        "Returns a list of currently loaded wallets.\n"
        "For full information on the wallet, use \"getwalletinfo\"\n",
        {},
        RPCResult{RPCResult::Type::ARR, "", "",
                  {
                      {RPCResult::Type::STR, "walletname", "the wallet name"},
                  }},
        ExamplesOf("listwallets", ""),
        [](const RPCHelpMan&, const JSONRPCRequest& request) -> UniValue {
            WalletContext& context{RequireWalletContext(request.context)};
            UniValue result{UniValue::VARR};
            for (const std::shared_ptr<CWallet>& wallet : ListLoadedWallets(context)) {
                // Taken for one wallet at a time and released at the end of each pass, so this
                // loop never holds two wallet locks together.
                MutexLockScope lock{wallet->cs_wallet};
                result.append(wallet->GetName());
            }
            return result;
        },
    };
}

// Unloads in a fixed order: reserve the rescan slot, guard the name, change the start-up list,
// remove the wallet from the registry, then wait for its release. The steps before the removal can
// still refuse with the wallet left loaded; only after the removal is the start-up change made to
// stay.
RPCHelpMan unloadwallet()
{
    return RPCHelpMan{
        "unloadwallet",
        "Unloads the wallet referenced by the request endpoint or the wallet_name argument.\n"
        "If both are specified, they must be identical.\n",
        {
            {"wallet_name", RPCArg::Type::STR, RPCArg::DefaultText{"the wallet name from the RPC endpoint"},
             UNLOAD_NAME_HELP},
            LoadOnStartupArg(),
        },
        RPCResult{RPCResult::Type::OBJ, "", "",
                  {
                      {RPCResult::Type::ARR, "warnings", /*optional=*/true, "Warning messages, if any, related to unloading the wallet.",
                       {
                           {RPCResult::Type::STR, "", ""},
                       }},
                  }},
        RPCExamples{CliExampleLine("unloadwallet", "wallet_name") +
                    RpcCurlExampleLine("unloadwallet", "\"wallet_name\"")},
        [](const RPCHelpMan& self, const JSONRPCRequest& request) -> UniValue {
            // With neither an argument nor an endpoint this raises an error. The sole loaded
            // wallet is not picked by default, as GetWalletForJSONRPCRequest would do, so an
            // unload has to name its wallet.
            const std::string name{ResolveWalletNameArgument(request, self.OptionalArg<std::string_view>(0))};
            WalletContext& context{RequireWalletContext(request.context)};
            std::shared_ptr<CWallet> wallet{FindLoadedWallet(context, name)};
            // This is also the answer to a second unload that arrives after the first has removed
            // the wallet.
            if (!wallet) {
                throw MakeRPCErrorObject(RPC_WALLET_NOT_FOUND, "Requested wallet does not exist or is not loaded");
            }

            // Declared outside the inner block because the reply reads it afterwards. The block's
            // end matters too: reserver is built on *wallet and guard covers its name, so both are
            // gone before wallet is moved away and its release is awaited.
            std::vector<bilingual_str> warnings;
            {
                // Holding the rescan slot keeps a rescan from starting on a
                // wallet that is going away.
                WalletRescanReserver reserver{*wallet};
                // Fails when the slot is already taken. The caller has to end or await that scan;
                // the unload does not cut it short.
                if (!reserver.reserve()) {
                    throw MakeRPCErrorObject(RPC_WALLET_ERROR,
                                             "Wallet is currently rescanning. Abort existing rescan or wait.");
                }
                // A failing load or creation of the name would take back
                // the listing this unload relies on.
                const LoadGuard guard{name};
                // Without the guard the command gives up here, before the start-up list or the
                // registry has been touched.
                if (!guard.Held()) throw MakeRPCErrorObject(RPC_WALLET_ERROR, LoadGuard::BusyError().source_text);
                // The start-up list first: a file that cannot take it leaves the wallet loaded.
                LoadOnStartupChange startup{context, name, self.OptionalArg<bool>(1)};
                // With load_on_startup omitted the optional is empty, which the help defines as
                // leaving the list unchanged. An error ends the command with the wallet still
                // registered.
                if (startup.Error()) throw MakeRPCErrorObject(RPC_WALLET_ERROR, startup.Error()->source_text);
                // Another call may have unregistered the wallet since FindLoadedWallet returned
                // it, and a false result covers that case. The start-up choice is passed as
                // nullopt because startup already carries it.
                if (!UnregisterWallet(context, wallet, std::nullopt, warnings)) {
                    throw MakeRPCErrorObject(RPC_MISC_ERROR, "Requested wallet already unloaded");
                }
                // Reached only once the wallet is unregistered. An exception earlier in the block
                // skips this call, so the change of the list is not confirmed for a wallet that
                // this command did not unload.
                startup.Keep();
            }
            // Returns once the files are closed, so that the wallet can be loaded again at once.
            AwaitWalletRelease(std::move(wallet));

            UniValue result{UniValue::VOBJ};
            AddWarningsField(warnings, result);
            return result;
        },
    };
}

//! Whole seconds since the running scan started, or 0 when none runs.
int64_t ScanDurationSeconds(const CWallet& wallet)
{
    // Without this test the start time of a finished scan would be counted as if the scan still
    // ran.
    if (!wallet.m_scan_running) return 0;
    const auto elapsed{SteadyNow() - wallet.m_scan_started_at.load()};
    // Integer division drops the fraction: 2,900,000,000 ns gives 2. A scan less than one second
    // old gives 0, the same value as no scan, and m_scan_running tells the two apart.
    return std::chrono::duration_cast<std::chrono::nanoseconds>(elapsed).count() / 1'000'000'000;
}

// Gives the stored fraction only while a scan runs, so that the last figure of a finished scan is
// not reported as current; otherwise the result is 0.0.
double ScanProgress(const CWallet& wallet)
{
    return wallet.m_scan_running ? wallet.m_scan_fraction.load() : 0.0;
}

//! The names of the set bits, in bit order.
UniValue FlagNames(uint64_t flags)
{
    UniValue names{UniValue::VARR};
    for (unsigned int bit = 0; bit < 64; ++bit) {
        // The 1 has to be 64 bits wide: the loop shifts it by up to 63, and shifting a 32-bit int
        // that far is undefined.
        const uint64_t flag{uint64_t{1} << bit};
        if (!(flags & flag)) continue;
        // WALLET_FLAG_NAMES.at throws for a missing key, so each bit of KNOWN_WALLET_FLAGS needs a
        // name in that table. A set bit outside the mask is still listed: if bit 40 were one, it
        // would appear as "unknown_flag_40".
        if (flag & KNOWN_WALLET_FLAGS) {
            names.append(WALLET_FLAG_NAMES.at(flag));
        } else {
            names.append(strprintf("unknown_flag_%u", bit));
        }
    }
    return names;
}

// Lets the wallet catch up with the chain, then gathers the reply under cs_wallet. The unlock
// time, the birth time and the warnings are left out, not set to null, when they do not apply, so
// callers have to test for their presence.
RPCHelpMan getwalletinfo()
{
    return RPCHelpMan{
        "getwalletinfo",
        "Returns an object containing various wallet state info.\n",
        {},
        RPCResult{
            RPCResult::Type::OBJ, "", "",
            {
                {RPCResult::Type::STR, "walletname", "the wallet name"},
                {RPCResult::Type::NUM, "walletversion", "(DEPRECATED) only related to unsupported legacy wallet, returns the latest version 169900 for backwards compatibility"},
                {RPCResult::Type::STR, "format", "the database format (only sqlite)"},
                {RPCResult::Type::NUM, "txcount", "the total number of transactions in the wallet"},
                {RPCResult::Type::NUM, "keypoolsize", "how many new keys are pre-generated (only counts external keys)"},
                {RPCResult::Type::NUM, "keypoolsize_hd_internal", /*optional=*/true, "how many new keys are pre-generated for internal use (used for change outputs, only appears if the wallet is using this feature, otherwise external keys are used)"},
                {RPCResult::Type::NUM_TIMESTAMP, "unlocked_until", /*optional=*/true, "the UNIX epoch time until which the wallet is unlocked for transfers, or 0 if the wallet is locked (only present for passphrase-encrypted wallets)"},
                {RPCResult::Type::BOOL, "private_keys_enabled", "false if privatekeys are disabled for this wallet (enforced watch-only wallet)"},
                {RPCResult::Type::BOOL, "avoid_reuse", "whether this wallet tracks clean/dirty coins in terms of reuse"},
                {RPCResult::Type::OBJ, "scanning", "current scanning details, or false if no scan is in progress",
                 {
                     {RPCResult::Type::NUM, "duration", "elapsed seconds since scan start"},
                     {RPCResult::Type::NUM, "progress", "scanning progress percentage [0.0, 1.0]"},
                 },
                 /*no_type_check=*/true},
                {RPCResult::Type::BOOL, "descriptors", "whether this wallet uses descriptors for output script management"},
                {RPCResult::Type::BOOL, "external_signer", "whether this wallet is configured to use an external signer such as a hardware wallet"},
                {RPCResult::Type::BOOL, "blank", "Whether this wallet intentionally does not contain any keys, scripts, or descriptors"},
                {RPCResult::Type::NUM_TIMESTAMP, "birthtime", /*optional=*/true, "The start time for blocks scanning. It could be modified by (re)importing any descriptor with an earlier timestamp."},
                {RPCResult::Type::ARR, "flags", "The flags currently set on the wallet",
                 {
                     {RPCResult::Type::STR, "flag", "The name of the flag"},
                 }},
                LastProcessedBlockDoc(),
                {RPCResult::Type::ARR, "warnings", /*optional=*/true, "Problems of the wallet that need the user's attention, if any",
                 {
                     {RPCResult::Type::STR, "", ""},
                 }},
            }},
        ExamplesOf("getwalletinfo", ""),
        [](const RPCHelpMan&, const JSONRPCRequest& request) -> UniValue {
            const std::shared_ptr<CWallet> wallet{GetWalletForJSONRPCRequest(request)};
            // Covers every block the caller may have learnt of from an earlier call.
            wallet->WaitUntilCaughtUpWithChain();
            // Taken after the wait, so that this call does not hold the lock while the wallet
            // catches up. It stays held until the reply is built: AddLastProcessedBlockField
            // requires it, and the transaction count and the block reported then belong to the
            // same state.
            MutexLockScope lock{wallet->cs_wallet};

            UniValue info{UniValue::VOBJ};
            // Read once and used both for keypoolsize and in the subtraction below, so the two
            // figures rest on the same count.
            const unsigned int external_keys{wallet->ExternalKeyPoolSize()};
            info.set_member("walletname", wallet->GetName());
            info.set_member("walletversion", WALLET_INFO_VERSION);
            info.set_member("format", wallet->Database().Format());
            info.set_member("txcount", static_cast<uint64_t>(wallet->mapWallet.size()));
            info.set_member("keypoolsize", external_keys);
            // A manager active for two external types counts twice in the
            // external sum and once in the total, so the difference can be
            // negative; it never wraps.
            const int64_t internal_keys{int64_t{wallet->ActiveKeyPoolSize()} - int64_t{external_keys}};
            // With 2000 external keys and a total of 1000 the difference is -1000 and 0 is
            // reported; with 1000 external keys and a total of 2000 it is 1000. The member is set
            // in either case, also when it is 0.
            info.set_member("keypoolsize_hd_internal", std::max<int64_t>(internal_keys, 0));
            // Set only for a wallet that has master keys, so its absence tells the caller that the
            // wallet is not encrypted, while a value of 0 means encrypted and locked.
            if (wallet->HasMasterKeys()) info.set_member("unlocked_until", wallet->m_relock_at);
            // The sense is inverted: the flag records that private keys are disabled, while the
            // reply says whether they are enabled.
            info.set_member("private_keys_enabled", !wallet->IsWalletFlagSet(WALLET_FLAG_DISABLE_PRIVATE_KEYS));
            info.set_member("avoid_reuse", wallet->IsWalletFlagSet(WALLET_FLAG_AVOID_REUSE));
            // Both helpers called inside test m_scan_running again. Should the scan end after the
            // test on this line, they give 0 for the duration and the progress instead of figures
            // measured from a scan that is over.
            if (wallet->m_scan_running) {
                UniValue scanning{UniValue::VOBJ};
                scanning.set_member("duration", ScanDurationSeconds(*wallet));
                scanning.set_member("progress", ScanProgress(*wallet));
                info.set_member("scanning", std::move(scanning));
            } else {
                // The member changes type here, from an object to false, which is why its help
                // entry turns the type check off.
                info.set_member("scanning", false);
            }
            info.set_member("descriptors", wallet->IsWalletFlagSet(WALLET_FLAG_DESCRIPTORS));
            info.set_member("external_signer", wallet->IsWalletFlagSet(WALLET_FLAG_EXTERNAL_SIGNER));
            info.set_member("blank", wallet->IsWalletFlagSet(WALLET_FLAG_BLANK));
            const int64_t birthtime{wallet->m_birthtime};
            // The largest int64_t stands for having no birth time. It is left out, since as a
            // timestamp it would mislead the caller.
            if (birthtime != std::numeric_limits<int64_t>::max()) info.set_member("birthtime", birthtime);
            info.set_member("flags", FlagNames(wallet->GetWalletFlags()));
            AddLastProcessedBlockField(info, *wallet);
            UniValue warnings{UniValue::VARR};
            for (const ScriptPubKeyMan* spkm : wallet->AllScriptPubKeyMans()) {
                // The look-ahead failure is asked of descriptor managers only. For another kind
                // the cast gives null, and the conditional on the next line yields nullopt instead
                // of calling through it.
                const auto* desc_spkm{dynamic_cast<const DescriptorScriptPubKeyMan*>(spkm)};
                if (const auto failure{desc_spkm ? desc_spkm->LookAheadFailure() : std::nullopt}) warnings.append(*failure);
            }
            if (!warnings.empty()) info.set_member("warnings", std::move(warnings));
            return info;
        },
    };
}

//! The switchable flags' names in name order, for the help.
std::string MutableFlagNames()
{
    // The separator goes in before each name but the first, so one flag gives "a" and two give "a,
    // b", with no trailing comma.
    std::string names;
    for (const auto& [name, flag] : WALLET_FLAGS_BY_NAME) {
        // setwalletflag tests the same mask before it accepts a flag, so the names shown in the
        // help and those the command takes stay in step.
        if (!(flag & MUTABLE_WALLET_FLAGS)) continue;
        if (!names.empty()) names += ", ";
        names += name;
    }
    return names;
}

// Looks the flag up by name, refuses an unknown, an immutable and an unchanged flag in that order,
// and only then writes. The reply repeats the requested values instead of reading the wallet
// again; a write that fails raises, so the reply is returned only after a successful one.
RPCHelpMan setwalletflag()
{
    return RPCHelpMan{
        "setwalletflag",
        "Change the state of the given wallet flag for a wallet.\n",
        {
            {"flag", RPCArg::Type::STR, RPCArg::Optional::REQUIRED,
             "The name of the flag to change. Current available flags: " + MutableFlagNames()},
            {"value", RPCArg::Type::BOOL, RPCArg::Default{true}, "The new state."},
        },
        RPCResult{RPCResult::Type::OBJ, "", "",
                  {
                      {RPCResult::Type::STR, "flag_name", "The name of the flag that was modified"},
                      {RPCResult::Type::BOOL, "flag_state", "The new state of the flag"},
                      {RPCResult::Type::STR, "warnings", /*optional=*/true, "Any warnings associated with the change"},
                  }},
        ExamplesOf("setwalletflag", "avoid_reuse"),
        [](const RPCHelpMan& self, const JSONRPCRequest& request) -> UniValue {
            const std::shared_ptr<CWallet> wallet{GetWalletForJSONRPCRequest(request)};
            const std::string flag_name{self.ArgValue<std::string_view>(0)};
            const bool value{self.ArgValue<bool>(1)};

            // find is used instead of at so that an unknown name becomes a parameter error that
            // repeats the name, not a plain out-of-range exception.
            const auto it{WALLET_FLAGS_BY_NAME.find(flag_name)};
            if (it == WALLET_FLAGS_BY_NAME.end()) {
                throw MakeRPCErrorObject(RPC_INVALID_PARAMETER, strprintf("Unknown wallet flag: %s", flag_name));
            }
            const uint64_t flag{it->second};
            // Being in the name table is not enough, because the table is not limited to flags
            // that this command may switch.
            if (!(flag & MUTABLE_WALLET_FLAGS)) {
                throw MakeRPCErrorObject(RPC_INVALID_PARAMETER, strprintf("Wallet flag is immutable: %s", flag_name));
            }
            // Asking for the state the flag already has is an error, not a silent success: true
            // raises on a wallet with the flag set, and false raises on one without it. A caller
            // that repeats a request must expect this.
            if (wallet->IsWalletFlagSet(flag) == value) {
                throw MakeRPCErrorObject(RPC_INVALID_PARAMETER, strprintf("Wallet flag is already set to %s: %s",
                                                                          value ? "true" : "false", flag_name));
            }

            UniValue result{UniValue::VOBJ};
            result.set_member("flag_name", flag_name);
            result.set_member("flag_state", value);
            // A failed write puts the previous flag word back before it raises.
            if (value) {
                wallet->SetWalletFlagAndStore(flag);
            } else {
                wallet->UnsetWalletFlagAndStore(flag);
            }
            if (value) {
                // A warning belongs to switching a flag on; switching one off adds none. A flag
                // without an entry in the table leaves the member out.
                if (const auto warning{WALLET_FLAG_WARNINGS.find(flag)}; warning != WALLET_FLAG_WARNINGS.end()) {
                    result.set_member("warnings", warning->second);
                }
            }
            return result;
        },
    };
}

//! Defaults, then the node's database options.
DatabaseOptions NodeDatabaseOptions(const WalletContext& context)
{
    // context.args must be set, as Assert does not let a null pass. The callers set must_create or
    // must_exist after this returns, so the node's arguments cannot overwrite what the command
    // requires.
    DatabaseOptions options;
    ApplyDatabaseArgs(*Assert(context.args), options);
    return options;
}

// Turns the arguments into a flag word and database options, then leaves the work to CreateWallet.
// The tests in the handler come before that call, so an argument refused by them has created
// nothing.
RPCHelpMan createwallet()
{
    return RPCHelpMan{
        "createwallet",
        "Creates and loads a new wallet.\n",
        {
            {"wallet_name", RPCArg::Type::STR, RPCArg::Optional::REQUIRED,
             "The name for the new wallet. If this is a path, the wallet will be created at the path location."},
            {"disable_private_keys", RPCArg::Type::BOOL, RPCArg::Default{false},
             "Disable the possibility of private keys (only watchonlys are possible in this mode)."},
            {"blank", RPCArg::Type::BOOL, RPCArg::Default{false},
             "Create a blank wallet. A blank wallet has no keys."},
            {"passphrase", RPCArg::Type::STR, RPCArg::Optional::OMITTABLE, "Encrypt the wallet with this passphrase."},
            {"avoid_reuse", RPCArg::Type::BOOL, RPCArg::Default{false},
             "Keep track of coin reuse, and treat dirty and clean coins differently with privacy considerations in "
             "mind."},
            {"descriptors", RPCArg::Type::BOOL, RPCArg::Default{true}, "If set, must be \"true\""},
            LoadOnStartupArg(),
            {"external_signer", RPCArg::Type::BOOL, RPCArg::Default{false},
             "Use an external signer such as a hardware wallet. Requires -signer to be configured. Wallet creation "
             "will fail if keys cannot be fetched. Requires disable_private_keys and descriptors set to true."},
        },
        RPCResult{RPCResult::Type::OBJ, "", "",
                  {
                      {RPCResult::Type::STR, "name", "The wallet name if created successfully. If the wallet was created using a full path, the wallet_name will be the full path."},
                      {RPCResult::Type::ARR, "warnings", /*optional=*/true, "Warning messages, if any, related to creating and loading the wallet.",
                       {
                           {RPCResult::Type::STR, "", ""},
                       }},
                  }},
        RPCExamples{CliExampleLine("createwallet", "\"testwallet\"") +
                    RpcCurlExampleLine("createwallet", "\"testwallet\"") +
                    CliNamedExampleLine("createwallet", {{"wallet_name", "descriptors"}, {"avoid_reuse", true},
                                                         {"load_on_startup", true}}) +
                    RpcCurlNamedExampleLine("createwallet", {{"wallet_name", "descriptors"}, {"avoid_reuse", true},
                                                             {"load_on_startup", true}})},
        [](const RPCHelpMan& self, const JSONRPCRequest& request) -> UniValue {
            WalletContext& context{RequireWalletContext(request.context)};
            // Bits are added as the arguments are read. The numbers given to ArgValue and
            // OptionalArg are positions in the argument list above, counted from 0, so inserting
            // an argument there shifts the number of each one after it.
            uint64_t flags{0};
            if (self.ArgValue<bool>(1)) flags |= WALLET_FLAG_DISABLE_PRIVATE_KEYS;
            if (self.ArgValue<bool>(2)) flags |= WALLET_FLAG_BLANK;

            std::vector<bilingual_str> warnings;
            SecureText passphrase;
            // An omitted passphrase and an empty one both leave the wallet unencrypted. Only the
            // empty one earns a warning, because that caller did pass the argument and may expect
            // encryption.
            if (const auto given{self.OptionalArg<std::string_view>(3)}) {
                passphrase = LockedPassphrase(*given);
                if (passphrase.empty()) {
                    warnings.push_back(BilingualFromString("Empty string given as passphrase, wallet will not be encrypted."));
                }
            }
            if (self.ArgValue<bool>(4)) flags |= WALLET_FLAG_AVOID_REUSE;
            // Only true passes, which is also the default. The argument holds position 5, and the
            // numbers used for load_on_startup (6) and external_signer (7) depend on its staying
            // in the list.
            if (!self.ArgValue<bool>(5)) {
                throw MakeRPCErrorObject(RPC_WALLET_ERROR, "descriptors argument must be set to \"true\"; it is no "
                                                           "longer possible to create a legacy wallet.");
            }
            // Set without a condition, since the check above has already refused the only other
            // choice.
            flags |= WALLET_FLAG_DESCRIPTORS;
            if (self.ArgValue<bool>(7)) flags |= WALLET_FLAG_EXTERNAL_SIGNER;

            DatabaseOptions options{NodeDatabaseOptions(context)};
            // Makes a wallet that already exists under the name a failure instead of something to
            // open; loadwallet asks for the opposite.
            options.must_create = true;
            options.new_wallet_flags = flags;
            // An empty text here means no encryption, whether the argument was omitted or given as
            // "".
            options.new_wallet_passphrase = passphrase;
            DatabaseStatus status;
            bilingual_str error;
            // status and error explain a null result. warnings goes in with the passphrase warning
            // possibly in it, and the same list is used for the reply.
            const std::shared_ptr<CWallet> wallet{CreateWallet(context, std::string{self.ArgValue<std::string_view>(0)},
                                                               self.OptionalArg<bool>(6), options, status, error,
                                                               warnings)};
            // Throws on a null wallet, so the call to GetName below has a wallet to work on.
            RaiseWalletLoadError(wallet, status, error);

            UniValue result{UniValue::VOBJ};
            result.set_member("name", wallet->GetName());
            AddWarningsField(warnings, result);
            return result;
        },
    };
}

// Refuses a wallet that is already loaded, first by its name and then by its file, before it asks
// OpenWallet to open anything. The two checks share an error code and differ in their text.
RPCHelpMan loadwallet()
{
    return RPCHelpMan{
        "loadwallet",
        "Loads a wallet from a wallet file or directory.\n"
        "Note that all wallet command-line options used when starting quendald will be\n"
        "applied to the new wallet.\n",
        {
            {"filename", RPCArg::Type::STR, RPCArg::Optional::REQUIRED,
             "The path to the directory of the wallet to be loaded, either absolute or relative to the \"wallets\" "
             "directory. The \"wallets\" directory is set by the -walletdir option and defaults to the \"wallets\" "
             "folder within the data directory."},
            LoadOnStartupArg(),
        },
        RPCResult{RPCResult::Type::OBJ, "", "",
                  {
                      {RPCResult::Type::STR, "name", "The wallet name if loaded successfully."},
                      {RPCResult::Type::ARR, "warnings", /*optional=*/true, "Warning messages, if any, related to loading the wallet.",
                       {
                           {RPCResult::Type::STR, "", ""},
                       }},
                  }},
        RPCExamples{"\nLoad wallet from the wallet dir:\n" + CliExampleLine("loadwallet", "\"walletname\"") +
                    RpcCurlExampleLine("loadwallet", "\"walletname\"") + "\nLoad wallet using absolute path:\n" +
                    CliExampleLine("loadwallet", "\"/path/to/walletname/\"") +
                    RpcCurlExampleLine("loadwallet", "\"/path/to/walletname/\"")},
        [](const RPCHelpMan& self, const JSONRPCRequest& request) -> UniValue {
            WalletContext& context{RequireWalletContext(request.context)};
            const std::string name{self.ArgValue<std::string_view>(0)};
            DatabaseOptions options{NodeDatabaseOptions(context)};
            // A missing wallet is then a failure; loading must not create one.
            options.must_exist = true;
            const std::optional<bool> load_on_start{self.OptionalArg<bool>(1)};
            // The check by name comes first, so the ordinary repeated load gets the plain message,
            // without a second name in it.
            if (FindLoadedWallet(context, name)) {
                throw MakeRPCErrorObject(RPC_WALLET_ALREADY_LOADED, "Wallet \"" + name + "\" is already loaded.");
            }
            // Reached when no loaded wallet has this name. If "w" is loaded, "w/" is another name
            // that leads to the same file; the error then gives the loaded name, which the caller
            // needs to address that wallet.
            if (const std::shared_ptr<CWallet> same{LoadedWalletOfFile(context, name)}) {
                throw MakeRPCErrorObject(RPC_WALLET_ALREADY_LOADED, "Wallet \"" + name + "\" is already loaded as \"" +
                                                                        same->GetName() + "\".");
            }
            DatabaseStatus status;
            bilingual_str error;
            std::vector<bilingual_str> warnings;
            // load_on_start is passed on as an optional because it has three meanings: true adds
            // the wallet to the start-up list, false removes it, and an empty value leaves the
            // list unchanged.
            const std::shared_ptr<CWallet> wallet{
                OpenWallet(context, name, load_on_start, options, status, error, warnings)};
            // The code of the error follows status: NOT_PRESENT gives RPC_WALLET_NOT_FOUND, for
            // example, while LOAD_FAILED has no code of its own and gives RPC_WALLET_ERROR.
            RaiseWalletLoadError(wallet, status, error);

            UniValue result{UniValue::VOBJ};
            result.set_member("name", wallet->GetName());
            AddWarningsField(warnings, result);
            return result;
        },
    };
}

// Checks the name, takes the optional passphrase and hands both to MigrateLegacyToDescriptor,
// which reports failure in its result and not through a DatabaseStatus. One legacy wallet can
// become up to three: the primary one, one with watch-only scripts and one with solvable scripts
// that were not watched.
RPCHelpMan migratewallet()
{
    return RPCHelpMan{
        "migratewallet",
        "Migrate the wallet to a descriptor wallet.\n"
        "A new wallet backup will need to be made.\n"
        "\nThe migration process will create a backup of the wallet before migrating. This backup\n"
        "file will be named <wallet name>_<timestamp>.legacy.bak (with _1, _2, ... after the timestamp when that\n"
        "name is taken) and can be found in the directory for this wallet. In the event of an incorrect migration, the backup can be restored using restorewallet.\n"
        "\nEncrypted wallets must have the passphrase provided as an argument to this call.\n"
        "\nThis RPC may take a long time to complete. Increasing the RPC client timeout is recommended.\n",
        {
            {"wallet_name", RPCArg::Type::STR, RPCArg::DefaultText{"the wallet name from the RPC endpoint"},
             "The name of the wallet to migrate. If provided both here and in the RPC endpoint, the two must be "
             "identical."},
            {"passphrase", RPCArg::Type::STR, RPCArg::Optional::OMITTABLE, "The wallet passphrase"},
        },
        RPCResult{RPCResult::Type::OBJ, "", "",
                  {
                      {RPCResult::Type::STR, "wallet_name", "The name of the primary migrated wallet"},
                      {RPCResult::Type::STR, "watchonly_name", /*optional=*/true, "The name of the migrated wallet containing the watchonly scripts"},
                      {RPCResult::Type::STR, "solvables_name", /*optional=*/true, "The name of the migrated wallet containing solvable but not watched scripts"},
                      {RPCResult::Type::STR, "backup_path", "The location of the backup of the original wallet"},
                  }},
        RPCExamples{CliExampleLine("migratewallet", "") + CliNamedExampleLine("migratewallet", {{"wallet_name", "mywallet"}}) +
                    RpcCurlExampleLine("migratewallet", "")},
        [](const RPCHelpMan& self, const JSONRPCRequest& request) -> UniValue {
            // Only the name is taken from the endpoint, and no loaded wallet is looked up, because
            // a legacy wallet has to be migrated before it can be loaded.
            const std::string name{ResolveWalletNameArgument(request, self.OptionalArg<std::string_view>(0))};
            // An unusable name is refused here as a bad parameter. A failure reported by the
            // migration itself would carry the general RPC_WALLET_ERROR instead.
            if (const auto invalid{WalletNameError(name)}) {
                throw MakeRPCErrorObject(RPC_INVALID_PARAMETER, invalid->source_text);
            }
            SecureText passphrase;
            // Stays empty when the argument is omitted. That is no error at this point, since only
            // an encrypted wallet needs a passphrase.
            if (const auto given{self.OptionalArg<std::string_view>(1)}) passphrase = LockedPassphrase(*given);
            WalletContext& context{RequireWalletContext(request.context)};

            util::Result<MigrationResult> migrated{MigrateLegacyToDescriptor(name, passphrase, context)};
            // Each failure reported in the result gets the same code, so the text is what tells
            // the causes apart. The result may be dereferenced only after this test.
            if (!migrated) throw MakeRPCErrorObject(RPC_WALLET_ERROR, util::ResultErrorText(migrated).source_text);

            UniValue result{UniValue::VOBJ};
            result.set_member("wallet_name", migrated->wallet_name);
            // The pointer is null when the migration made no such wallet, and the member is then
            // left out; the solvables wallet on the next line is treated the same way.
            if (migrated->watchonly_wallet) result.set_member("watchonly_name", migrated->watchonly_wallet->GetName());
            if (migrated->solvables_wallet) result.set_member("solvables_name", migrated->solvables_wallet->GetName());
            // Set on each successful migration, so the caller learns which file to give to
            // restorewallet if the result turns out wrong.
            result.set_member("backup_path", fs::PathToUtf8(migrated->backup_path));
            return result;
        },
    };
}

} // namespace

// Gives the rows from which the commands are registered, each pairing a category with a pointer to
// the function that builds the command. Listing a command here does not call that function. A new
// command function cannot be reached through this table until it has a row.
std::span<const CRPCCommand> WalletRpcCommandTable()
{
    // Registration keeps this order; a row joins when its command exists.
    static const CRPCCommand commands[]{
        {"rawtransactions", &fundrawtransaction},
        {"wallet", &abandontransaction},
        {"wallet", &abortrescan},
        {"wallet", &backupwallet},
        {"wallet", &bumpfee},
        {"wallet", &psbtbumpfee},
        {"wallet", &createwallet},
        {"wallet", &createwalletdescriptor},
        {"wallet", &restorewallet},
        {"wallet", &encryptwallet},
        {"wallet", &getaddressesbylabel},
        {"wallet", &getaddressinfo},
        {"wallet", &getbalance},
        {"wallet", &gethdkeys},
        {"wallet", &getnewaddress},
        {"wallet", &getrawchangeaddress},
        {"wallet", &getreceivedbyaddress},
        {"wallet", &getreceivedbylabel},
        {"wallet", &gettransaction},
        {"wallet", &getbalances},
        {"wallet", &getwalletinfo},
        {"wallet", &importdescriptors},
        {"wallet", &importprunedfunds},
        {"wallet", &keypoolrefill},
        {"wallet", &listaddressgroupings},
        {"wallet", &listdescriptors},
        {"wallet", &listlabels},
        {"wallet", &listlockunspent},
        {"wallet", &listreceivedbyaddress},
        {"wallet", &listreceivedbylabel},
        {"wallet", &listsinceblock},
        {"wallet", &listtransactions},
        {"wallet", &listunspent},
        {"wallet", &listwalletdir},
        {"wallet", &listwallets},
        {"wallet", &loadwallet},
        {"wallet", &lockunspent},
        {"wallet", &migratewallet},
        {"wallet", &removeprunedfunds},
        {"wallet", &rescanblockchain},
        {"wallet", &send},
        {"wallet", &sendmany},
        {"wallet", &sendtoaddress},
        {"wallet", &setlabel},
        {"wallet", &setwalletflag},
        {"wallet", &signmessage},
        {"wallet", &signrawtransactionwithwallet},
        {"wallet", &simulaterawtransaction},
        {"wallet", &sendall},
        {"wallet", &unloadwallet},
        {"wallet", &walletcreatefundedpsbt},
        {"wallet", &walletdisplayaddress},
        {"wallet", &walletlock},
        {"wallet", &walletpassphrase},
        {"wallet", &walletpassphrasechange},
        {"wallet", &walletprocesspsbt},
    };
    // The span points into the static array, which lives until the program ends, so callers may
    // keep it. An array with automatic storage would leave them with a dangling span.
    return commands;
}

} // namespace wallet
