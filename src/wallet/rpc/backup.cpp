#include <wallet/rpc/wallet.h>

#include <crypto/hex_base.h>
#include <crypto/sha256.h>
#include <rpc/protocol.h>
#include <rpc/request.h>
#include <rpc/util.h>
#include <univalue/univalue.h>
#include <util/fs.h>
#include <util/sync.h>
#include <util/translation.h>
#include <wallet/context.h>
#include <wallet/db.h>
#include <wallet/rpc/util.h>
#include <wallet/wallet.h>
#include <wallet/walletload.h>

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

namespace wallet {

namespace {

//! The longest file name the common file systems take, in bytes.
constexpr size_t LONGEST_FILE_NAME{255};
//! What a backup into a directory ends with, after the wallet's name.
constexpr std::string_view BACKUP_NAME_END{"-backup.dat"};

//! The file a backup of wallet_name into a directory is written to: the
//! unnamed wallet keeps "wallet.dat", any other is "<name>-backup.dat", so
//! that backups of several wallets into one directory all stay. The name is
//! one file name of its own: "/" (a wallet in a folder), and "%" and "~"
//! that mark what is changed, are written as "%2F", "%25" and "%7E", so no
//! two wallets meet at one name; one too long for a file is cut, at a
//! character's end, and ends in "~" and part of a hash of the whole name.
std::string DirectoryBackupName(const std::string& wallet_name)
{
    if (wallet_name.empty()) return "wallet.dat";
    std::string name;
    for (const char c : wallet_name) {
        if (c == '/') {
            name += "%2F";
        } else if (c == '%') {
            name += "%25";
        } else if (c == '~') {
            name += "%7E";
        } else {
            name += c;
        }
    }
    if (name.size() + BACKUP_NAME_END.size() <= LONGEST_FILE_NAME) return name + std::string{BACKUP_NAME_END};
    unsigned char hash[SHA256Hasher::OUTPUT_SIZE];
    SHA256Hasher{}.Write(reinterpret_cast<const unsigned char*>(wallet_name.data()), wallet_name.size()).Finalize(hash);
    const std::string mark{"~" + BytesToHex(std::span<const uint8_t>{hash, 8})};
    size_t cut{LONGEST_FILE_NAME - mark.size() - BACKUP_NAME_END.size()};
    // Neither half of a character nor of a "%2F".
    while (cut > 0 && ((static_cast<unsigned char>(name[cut]) & 0xC0) == 0x80 || name[cut - 1] == '%' ||
                       (cut > 1 && name[cut - 2] == '%'))) {
        --cut;
    }
    name.resize(cut);
    return name + mark + std::string{BACKUP_NAME_END};
}

} // namespace

RPCHelpMan backupwallet()
{
    return RPCHelpMan{
        "backupwallet",
        "Safely copies the current wallet file to the specified destination, which can either be a directory or a "
        "path with a filename.\n",
        {
            {"destination", RPCArg::Type::STR, RPCArg::Optional::REQUIRED, "The destination directory or file"},
        },
        RPCResult{RPCResult::Type::JSON_NULL, "", ""},
        ExamplesOf("backupwallet", "\"backup.dat\""),
        [](const RPCHelpMan& self, const JSONRPCRequest& request) -> UniValue {
            const std::shared_ptr<CWallet> wallet{GetWalletForJSONRPCRequest(request)};
            // The copy then holds every block the caller may know of.
            wallet->WaitUntilCaughtUpWithChain();
            MutexLockScope lock{wallet->cs_wallet};
            std::string destination{self.ArgValue<std::string_view>(0)};
            // A database cannot be opened over a directory: the copy goes
            // into it under a name of this wallet's own.
            std::error_code ec;
            if (const fs::path path{fs::PathFromUtf8(destination)}; fs::is_directory(path, ec)) {
                destination = fs::PathToUtf8(path / fs::PathFromUtf8(DirectoryBackupName(wallet->GetName())));
            }
            if (const util::Result<void> done{wallet->BackupWalletFile(destination)}; !done) {
                throw MakeRPCErrorObject(RPC_WALLET_ERROR,
                                         "Error: Wallet backup failed! " + util::ResultErrorText(done).source_text);
            }
            return UniValue{};
        },
    };
}

RPCHelpMan restorewallet()
{
    return RPCHelpMan{
        "restorewallet",
        "Restores and loads a wallet from backup.\n"
        "\nThe rescan is significantly faster if block filters are available\n"
        "(using startup option \"-blockfilterindex=1\").\n",
        {
            {"wallet_name", RPCArg::Type::STR, RPCArg::Optional::REQUIRED, "The name that will be applied to the restored wallet"},
            {"backup_file", RPCArg::Type::STR, RPCArg::Optional::REQUIRED, "The backup file that will be used to restore the wallet."},
            LoadOnStartupArg(),
        },
        RPCResult{RPCResult::Type::OBJ, "", "",
                  {
                      {RPCResult::Type::STR, "name", "The wallet name if restored successfully."},
                      {RPCResult::Type::ARR, "warnings", /*optional=*/true, "Warning messages, if any, related to restoring and loading the wallet.",
                       {
                           {RPCResult::Type::STR, "", ""},
                       }},
                  }},
        RPCExamples{CliExampleLine("restorewallet", "\"testwallet\" \"home\\backups\\backup-file.bak\"") +
                    RpcCurlExampleLine("restorewallet", JsonParamsOfCliArgs("restorewallet", "\"testwallet\" \"home\\backups\\backup-file.bak\"")) +
                    CliNamedExampleLine("restorewallet", {{"wallet_name", "testwallet"},
                                                          {"backup_file", "home\\backups\\backup-file.bak"},
                                                          {"load_on_startup", true}}) +
                    RpcCurlNamedExampleLine("restorewallet", {{"wallet_name", "testwallet"},
                                                              {"backup_file", "home\\backups\\backup-file.bak"},
                                                              {"load_on_startup", true}})},
        [](const RPCHelpMan& self, const JSONRPCRequest& request) -> UniValue {
            WalletContext& context{RequireWalletContext(request.context)};
            const fs::path backup_file{fs::PathFromUtf8(self.ArgValue<std::string_view>(1))};
            const std::string name{self.ArgValue<std::string_view>(0)};
            DatabaseStatus status;
            bilingual_str error;
            std::vector<bilingual_str> warnings;
            const std::shared_ptr<CWallet> wallet{RestoreWallet(context, backup_file, name, self.OptionalArg<bool>(2),
                                                                status, error, warnings,
                                                                /*load_after_restore=*/true, /*allow_unnamed=*/false)};
            RaiseWalletLoadError(wallet, status, error);

            UniValue result{UniValue::VOBJ};
            result.set_member("name", wallet->GetName());
            AddWarningsField(warnings, result);
            return result;
        },
    };
}

} // namespace wallet
