/*
 * Defines the texts and lookup tables shared by the wallet's storage code and its commands. They
 * are namespace-scope constants, built in the order they stand here, and two tables read earlier
 * ones: the name-to-flag map walks the flag-to-name map, and the legacy kind set copies strings
 * from DBKeys. Moving either above its source would read objects that are not built yet.
 * Initialisers in other translation units cannot count on this order.
 */
#include <wallet/walletconstants.h>

#include <rpc/util.h>

namespace wallet {

// A new flag needs a line here as well as its bit in KNOWN_WALLET_FLAGS, or it has no name in
// either direction.
const std::map<uint64_t, std::string> WALLET_FLAG_NAMES{
    {WALLET_FLAG_AVOID_REUSE, "avoid_reuse"},
    {WALLET_FLAG_KEY_ORIGIN_METADATA, "key_origin_metadata"},
    {WALLET_FLAG_LAST_HARDENED_XPUB_CACHED, "last_hardened_xpub_cached"},
    {WALLET_FLAG_DISABLE_PRIVATE_KEYS, "disable_private_keys"},
    {WALLET_FLAG_BLANK, "blank"},
    {WALLET_FLAG_DESCRIPTORS, "descriptor_wallet"},
    {WALLET_FLAG_EXTERNAL_SIGNER, "external_signer"},
};

// Defined after WALLET_FLAG_NAMES in this file, so it is built after it.
const std::map<std::string, uint64_t> WALLET_FLAGS_BY_NAME{[] {
    std::map<std::string, uint64_t> by_name;
    // emplace keeps the first entry for a repeated name, so names must be unique. The pair {1ULL
    // << 33, "blank"} becomes {"blank", 8589934592}.
    for (const auto& [flag, name] : WALLET_FLAG_NAMES) by_name.emplace(name, flag);
    return by_name;
}()};

// The one entry matches the one flag in MUTABLE_WALLET_FLAGS; looking up another flag finds
// nothing.
const std::map<uint64_t, std::string> WALLET_FLAG_WARNINGS{
    {WALLET_FLAG_AVOID_REUSE,
     "You need to rescan the blockchain in order to correctly mark used destinations in the past. Until this is "
     "done, some destinations may be considered unused, even if the opposite is the case."},
};

namespace DBKeys {
// These texts are stored inside record keys, so changing one leaves existing records unreachable
// through its constant.
const std::string ACENTRY{"acentry"};
const std::string ACTIVEEXTERNALSPK{"activeexternalspk"};
const std::string ACTIVEINTERNALSPK{"activeinternalspk"};
const std::string BESTBLOCK{"bestblock"};
const std::string BESTBLOCK_NOMERKLE{"bestblock_nomerkle"};
const std::string CRYPTED_KEY{"ckey"};
const std::string CSCRIPT{"cscript"};
const std::string DEFAULTKEY{"defaultkey"};
const std::string DESTDATA{"destdata"};
const std::string FLAGS{"flags"};
const std::string HDCHAIN{"hdchain"};
const std::string KEY{"key"};
const std::string KEYMETA{"keymeta"};
const std::string LOCKED_UTXO{"lockedutxo"};
const std::string MASTER_KEY{"mkey"};
const std::string MINVERSION{"minversion"};
const std::string NAME{"name"};
const std::string OLD_KEY{"wkey"};
const std::string ORDERPOSNEXT{"orderposnext"};
const std::string POOL{"pool"};
const std::string PURPOSE{"purpose"};
const std::string SETTINGS{"settings"};
const std::string TX{"tx"};
const std::string VERSION{"version"};
const std::string WALLETDESCRIPTOR{"walletdescriptor"};
const std::string WALLETDESCRIPTORCACHE{"walletdescriptorcache"};
const std::string WALLETDESCRIPTORLHCACHE{"walletdescriptorlhcache"};
const std::string WALLETDESCRIPTORCKEY{"walletdescriptorckey"};
const std::string WALLETDESCRIPTORKEY{"walletdescriptorkey"};
const std::string WATCHMETA{"watchmeta"};
const std::string WATCHS{"watchs"};
} // namespace DBKeys

// A kind that descriptor wallets also use, such as TX or NAME, must stay out, or erasing this set
// would lose their records.
const std::unordered_set<std::string> LEGACY_RECORD_KINDS{
    DBKeys::CRYPTED_KEY, DBKeys::CSCRIPT, DBKeys::DEFAULTKEY, DBKeys::HDCHAIN, DBKeys::KEYMETA,
    DBKeys::KEY,         DBKeys::OLD_KEY, DBKeys::POOL,       DBKeys::WATCHMETA, DBKeys::WATCHS,
};

const std::set<OutputType> LEGACY_WALLET_OUTPUT_TYPES{OutputType::LEGACY, OutputType::P2SH_SEGWIT, OutputType::BECH32};

// The newlines at both ends set this apart as its own paragraph when it is joined to a help text.
const std::string HELP_REQUIRING_PASSPHRASE{
    "\nRequires wallet passphrase to be set with walletpassphrase call if wallet is encrypted.\n"};

const RPCResult RESULT_LAST_PROCESSED_BLOCK{
    RPCResult::Type::OBJ, "lastprocessedblock", "hash and height of the block this information was generated on",
    {
        {RPCResult::Type::STR_HEX, "hash", "hash of the block this information was generated on"},
        {RPCResult::Type::NUM, "height", "height of the block this information was generated on"},
    }};

} // namespace wallet
