/*
 * Locates the wallet directory from the global options, and builds default descriptors by
 * composing descriptor text and parsing it, so the parser checks the result before it is wrapped.
 */
#include <wallet/walletutil.h>

#include <chainparams.h>
#include <common/args.h>
#include <key_io.h>
#include <script/descriptor.h>
#include <util/check.h>
#include <util/time.h>

#include <string>

namespace wallet {

fs::path ResolveWalletDir()
{
    if (g_option_store.HasOption("-walletdir")) {
        fs::path path{g_option_store.PathOption("-walletdir")};
        // A bad -walletdir gives an empty path instead of falling back to the default location.
        if (!fs::is_directory(fs::status(path))) return {};
        return path;
    }
    fs::path path{g_option_store.DataDirectory()};
    if (fs::is_directory(fs::status(path / "wallets"))) path /= "wallets";
    return path;
}

WalletDescriptor MakeDefaultDescriptor(const CExtPubKey& xpub, OutputType type, bool internal)
{
    const int64_t created{NodeClock::Current()};
    std::string prefix;
    std::string purpose;
    std::string suffix{"/*)"};
    switch (type) {
    case OutputType::LEGACY:
        prefix = "pkh(";
        purpose = "/44h";
        break;
    case OutputType::P2SH_SEGWIT:
        prefix = "sh(wpkh(";
        purpose = "/49h";
        // The prefix opens two parentheses, so the suffix must close both.
        suffix = "/*))";
        break;
    case OutputType::BECH32:
        prefix = "wpkh(";
        purpose = "/84h";
        break;
    case OutputType::BECH32M:
        prefix = "tr(";
        purpose = "/86h";
        break;
    case OutputType::UNKNOWN:
        break;
    }
    // UNKNOWN leaves prefix empty and stops here.
    Assert(!prefix.empty());
    const std::string coin_type{CurrentChainParams().GetChainType() == ChainKind::MAIN ? "/0h" : "/1h"};
    const std::string text{prefix + FormatExtPubKey(xpub) + purpose + coin_type + "/0h" + (internal ? "/1" : "/0") + suffix};

    FlatSigningProvider keys;
    std::string error;
    // The text is built without a checksum, so the parser must not demand one.
    auto parsed{ParseDescriptorString(text, keys, error, /*require_checksum=*/false)};
    Assert(!parsed.empty());
    return WalletDescriptor{std::move(parsed[0]), static_cast<uint64_t>(created), 0, 0, 0};
}

} // namespace wallet
