// The wallet hook of a node without wallet support: the wallet options are
// known (so configuration files that set them still parse) but do nothing.

#include <walletinitinterface.h>

#include <common/args.h>
#include <logging/logging.h>
#include <node/context.h>
#include <node/interface_ui.h>
#include <util/check.h>
#include <util/translation.h>

#include <string>
#include <vector>

namespace {

class DummyWalletInit : public WalletInitInterface
{
public:
    bool SupportsWallets() const override { return false; }

    void RegisterWalletOptions(ArgsManager& args) const override
    {
        args.AddHiddenOptions({
            "-addresstype", "-avoidpartialspends", "-changetype", "-consolidatefeerate", "-disablewallet",
            "-discardfee", "-fallbackfee", "-keypool", "-maxapsfee", "-maxtxfee", "-mintxfee", "-signer",
            "-spendzeroconfchange", "-txconfirmtarget", "-wallet", "-walletbroadcast", "-walletdir",
            "-walletnotify", "-walletrbf", "-unsafesqlitesync", "-walletrejectlongchains", "-walletcrosschain",
        });
    }

    bool ParameterInteraction() const override
    {
        // Silently starting without the wallets the user asked for would look
        // like wallets that lost their funds.
        if (!g_option_store.BoolOptionOr("-disablewallet", false) && !g_option_store.OptionValues("-wallet").empty()) {
            return NodeUiSignals::InitError(BilingualFromString(
                "Wallets are not available in this build yet: remove -wallet, or add -disablewallet."));
        }
        return true;
    }

    void Construct(node::NodeContext& node) const override
    {
        Assert(node.args);
        LogInfo("Wallet disabled!\n");
    }
};

const DummyWalletInit g_dummy_wallet_init;

} // namespace

const WalletInitInterface& g_wallet_init_interface = g_dummy_wallet_init;
