// The node's hook into the wallet: the wallet options, their interaction with
// the node's options and the construction of the wallet loader.

#include <walletinitinterface.h>

#include <common/args.h>
#include <interfaces/chain.h>
#include <interfaces/init.h>
#include <interfaces/wallet.h>
#include <logging/logging.h>
#include <node/context.h>
#include <outputtype.h>
#include <policy/feerate.h>
#include <util/check.h>
#include <util/strencodings.h>
#include <tinyformat/tinyformat.h>
#include <wallet/logname.h>
#include <wallet/walletconstants.h>

#include <memory>
#include <string>
#include <vector>

namespace wallet {

namespace {

// The names are joined in the order of OUTPUT_TYPES, and both the -addresstype and the -changetype
// help print the result, so a type added to that table shows up in the two texts without an edit
// here.
std::string OutputTypeList()
{
    std::string list;
    // A separator goes in front of a name only once the list holds something: three names a, b and
    // c give "a", then "a, b", then "a, b, c". The parentheses matter. Without them the
    // conditional would take the whole sum as its second branch, an empty list would add nothing,
    // and it would stay empty on every pass.
    for (OutputType type : OUTPUT_TYPES) list += (list.empty() ? "" : ", ") + OutputTypeName(type);
    return list;
}

// Holds no data, so its const methods work only on what they are handed and on the global option
// store. The options have to be registered before they are parsed, and ParameterInteraction has to
// run before anything reads -walletbroadcast, because it may still change that value.
class WalletInit : public WalletInitInterface
{
public:
    bool SupportsWallets() const override { return true; }
    void RegisterWalletOptions(ArgsManager& args) const override;
    bool ParameterInteraction() const override;
    void Construct(node::NodeContext& node) const override;
};

// Registration declares names, help texts and flags; it sets no value. Most defaults are printed
// from the DEFAULT_ constants, so the help follows a changed constant, while a default spelled out
// inside a text has to be edited by hand.
void WalletInit::RegisterWalletOptions(ArgsManager& args) const
{
    constexpr uint32_t ANY{ArgsManager::ANY_VALUE};
    // Carried by -wallet and -walletdir, the two options that say where wallet data lies.
    constexpr uint32_t NETWORK{ArgsManager::ANY_VALUE | ArgsManager::PER_NETWORK};
    // For the options of the WALLET_TESTING category at the end of this method.
    constexpr uint32_t DEBUG{ArgsManager::ANY_VALUE | ArgsManager::DEBUG_HELP};
    constexpr OptionsCategory WALLET{OptionsCategory::WALLET_OPTIONS};
    const std::string types{OutputTypeList()};

    args.AddArg("-addresstype",
                strprintf("What type of addresses to use (%s, default: \"%s\")", types,
                          OutputTypeName(DEFAULT_ADDRESS_TYPE)),
                ANY, WALLET);
    args.AddArg("-avoidpartialspends",
                strprintf("Group outputs by address, selecting many (possibly all) or none, instead of selecting on a "
                          "per-output basis. Privacy is improved as addresses are mostly swept with fewer transactions "
                          "and outputs are aggregated in clean change addresses. It may result in higher fees due to "
                          "less optimal coin selection caused by this added limitation and possibly a "
                          "larger-than-necessary number of inputs being used. Always enabled for wallets with "
                          "\"avoid_reuse\" enabled, otherwise default: %u.",
                          DEFAULT_AVOID_PARTIAL_SPENDS),
                ANY, WALLET);
    args.AddArg("-changetype",
                strprintf("What type of change to use (%s). Default is \"legacy\" when -addresstype=legacy, else it "
                          "is an implementation detail.",
                          types),
                ANY, WALLET);
    args.AddArg("-consolidatefeerate=<amt>",
                strprintf("The maximum feerate (in %s/kvB) at which transaction building may use more inputs than "
                          "strictly necessary so that the wallet's UTXO pool can be reduced (default: %s).",
                          CURRENCY_UNIT, FormatAmount(DEFAULT_CONSOLIDATE_FEERATE)),
                ANY, WALLET);
    args.AddArg("-disablewallet", "Do not load the wallet and disable wallet RPC calls", ANY, WALLET);
    // By the rule stated in fees.h, with an estimate of 20000, a -discardfee of 10000 and a dust
    // relay rate of 3000, the rate is 10000, since the option caps the estimate. With an estimate
    // of 2000 it is 3000, since the dust rate is the floor.
    args.AddArg("-discardfee=<amt>",
                strprintf("The fee rate (in %s/kvB) that indicates your tolerance for discarding change by adding it "
                          "to the fee (default: %s). Note: An output is discarded if it is dust at this rate, but we "
                          "will always discard up to the dust relay fee and a discard fee above that is limited by the "
                          "fee estimate for the longest target",
                          CURRENCY_UNIT, FormatAmount(DEFAULT_DISCARD_FEE)),
                ANY, WALLET);
    args.AddArg("-fallbackfee=<amt>",
                strprintf("A fee rate (in %s/kvB) that will be used when fee estimation has insufficient data. 0 to "
                          "entirely disable the fallbackfee feature. (default: %s)",
                          CURRENCY_UNIT, FormatAmount(DEFAULT_FALLBACK_FEE)),
                ANY, WALLET);
    args.AddArg("-keypool=<n>",
                strprintf("Set key pool size to <n> (default: %u). Warning: Smaller sizes may increase the risk of "
                          "losing funds when restoring from an old backup, if none of the addresses in the original "
                          "keypool have been used.",
                          DEFAULT_KEYPOOL_SIZE),
                ANY, WALLET);
    args.AddArg("-maxapsfee=<n>",
                strprintf("Spend up to this amount in additional (absolute) fees (in %s) if it allows the use of "
                          "partial spend avoidance (default: %s)",
                          CURRENCY_UNIT, FormatAmount(DEFAULT_MAX_APS_FEE)),
                ANY, WALLET);
    // Listed under OptionsCategory::TESTING although its flags are the ordinary ones, so the help
    // shows it apart from the other fee options.
    args.AddArg("-maxtxfee=<amt>",
                strprintf("Maximum total fees (in %s) to use in a single wallet transaction; setting this too low may "
                          "abort large transactions (default: %s)",
                          CURRENCY_UNIT, FormatAmount(DEFAULT_MAX_TX_FEE)),
                ANY, OptionsCategory::TESTING);
    // A floor beside the relay minimum, not instead of it: GetWalletRequiredFee takes the greater
    // of the two. With 1000 here and a relay minimum of 3000 per kvB, 200 virtual bytes need 600,
    // and lowering this option changes nothing.
    args.AddArg("-mintxfee=<amt>",
                strprintf("Fee rates (in %s/kvB) smaller than this are considered zero fee for transaction creation "
                          "(default: %s)",
                          CURRENCY_UNIT, FormatAmount(DEFAULT_MIN_TX_FEE)),
                ANY, WALLET);
    args.AddArg("-signer=<cmd>", "External signing tool, see doc/external-signer.md", ANY, WALLET);
    args.AddArg("-spendzeroconfchange",
                strprintf("Spend unconfirmed change when sending transactions (default: %u)",
                          DEFAULT_SPEND_ZEROCONF_CHANGE),
                ANY, WALLET);
    args.AddArg("-txconfirmtarget=<n>",
                strprintf("Include enough fee so transactions begin confirmation on average within n blocks "
                          "(default: %u)",
                          DEFAULT_TX_CONFIRM_TARGET),
                ANY, WALLET);
    args.AddArg("-wallet=<path>",
                "Specify wallet path to load at startup. Can be used multiple times to load multiple wallets. Path is "
                "to a directory containing wallet data and log files. If the path is not absolute, it is interpreted "
                "relative to <walletdir>. This only loads existing wallets and does not create new ones. For "
                "backwards compatibility this also accepts names of existing top-level data files in <walletdir>.",
                NETWORK, WALLET);
    args.AddArg("-walletbroadcast",
                strprintf("Make the wallet broadcast transactions (default: %u)", DEFAULT_WALLET_BROADCAST), ANY,
                WALLET);
    args.AddArg("-walletdir=<dir>",
                "Specify directory to hold wallets (default: <datadir>/wallets if it exists, otherwise <datadir>)",
                NETWORK, WALLET);
    // Passed as a plain literal, not through strprintf: the text shows %s, %w, %b and %h to the
    // user, and a formatter would take them for its own placeholders.
    args.AddArg("-walletnotify=<cmd>",
                "Execute command when a wallet transaction changes. %s in cmd is replaced by TxID, %w is replaced by "
                "wallet name, %b is replaced by the hash of the block including the transaction (set to "
                "'unconfirmed' if the transaction is not included) and %h is replaced by the block height (-1 if not "
                "included). %w is not currently implemented on windows. On systems where %w is supported, it should "
                "NOT be quoted because this would break shell escaping used to invoke the command.",
                ANY, WALLET);
    args.AddArg("-walletrbf",
                strprintf("Send transactions with full-RBF opt-in enabled (RPC only, default: %u)", DEFAULT_WALLET_RBF),
                ANY, WALLET);
    args.AddArg("-unsafesqlitesync",
                "Set SQLite synchronous=OFF to disable waiting for the database to sync to disk. This is unsafe and "
                "can cause data loss and corruption. This option is only used by tests to improve their performance "
                "(default: false)",
                DEBUG, OptionsCategory::WALLET_TESTING);
    args.AddArg("-walletrejectlongchains",
                strprintf("Wallet will not create transactions that violate mempool chain limits (default: %u)",
                          DEFAULT_WALLET_REJECT_LONG_CHAINS),
                DEBUG, OptionsCategory::WALLET_TESTING);
    args.AddArg("-walletcrosschain",
                strprintf("Allow reusing wallet files across chains (default: %u)", DEFAULT_WALLET_CROSSCHAIN), DEBUG,
                OptionsCategory::WALLET_TESTING);
}

// No combination of options is refused here; both paths return true. Values are read from and
// written to g_option_store, as the interface passes no ArgsManager.
bool WalletInit::ParameterInteraction() const
{
    // Tested first, and it returns at once, so with -disablewallet and -blocksonly together
    // -walletbroadcast is left as it is.
    if (g_option_store.BoolOptionOr("-disablewallet", false)) {
        // The values stay; without a loader nothing reads them.
        for (const std::string& wallet : g_option_store.OptionValues("-wallet")) {
            // The path is text from the user's settings, so it goes through EscapeLogField before
            // it reaches the log. A repeated -wallet gives one line for each value.
            LogInfo("Parameter interaction: -disablewallet -> ignoring -wallet=%s\n", EscapeLogField(wallet));
        }
        return true;
    }
    // The order of the operands matters: the setter has a side effect and must run only when
    // -blocksonly is on. With -blocksonly alone, -walletbroadcast becomes 0 and the line is
    // logged; a -walletbroadcast the user gave stays, and nothing is logged.
    if (g_option_store.BoolOptionOr("-blocksonly", false) && g_option_store.SetBoolOptionIfUnset("-walletbroadcast", false)) {
        LogInfo("Parameter interaction: -blocksonly=1 -> setting -walletbroadcast=0\n");
    }
    return true;
}

// On the early returns node.wallet_loader and the client list stay untouched, so code that uses
// the loader must allow for there being none.
void WalletInit::Construct(node::NodeContext& node) const
{
    ArgsManager& args{*Assert(node.args)};
    if (args.BoolOptionOr("-disablewallet", false)) {
        LogInfo("Wallet disabled!\n");
        return;
    }
    // A context built without a program's start-up object (as in-process
    // nodes of tests are) has nobody to make a loader.
    if (!node.init_interface) return;
    // The chain interface has to be in place before this call. It is asserted only here, after the
    // returns above, so a node with a disabled wallet or without a start-up object may lack it.
    std::unique_ptr<interfaces::WalletLoader> loader{node.init_interface->makeWalletLoader(*Assert(node.chain_interface))};
    // The raw pointer must be taken before the move below, which leaves loader empty. The client
    // list owns the loader; node.wallet_loader only borrows it and is valid no longer than that
    // list entry.
    node.wallet_loader = loader.get();
    node.chain_client_list.push_back(std::move(loader));
}

// Default-initialised as a const object, which compiles because the class has no data members. A
// member added without an initialiser would break this declaration.
const WalletInit g_wallet_init_hook;

} // namespace

} // namespace wallet

// The hook has internal linkage, so other code reaches it through this reference and sees only the
// base interface. It binds to an object defined above it in the same translation unit, so the
// reference never precedes its target.
const WalletInitInterface& g_wallet_init_interface = wallet::g_wallet_init_hook;
