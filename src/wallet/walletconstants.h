#ifndef QUENDAL_WALLET_WALLETCONSTANTS_H
#define QUENDAL_WALLET_WALLETCONSTANTS_H

#include <consensus/amount.h>
#include <outputtype.h>

#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <unordered_set>

struct RPCResult;

//! The wallet's fixed vocabulary: flags, record kinds and shared help texts.
//! Built once at start and never changed, so any thread may read them.
namespace wallet {

// Defaults of the wallet options: the help prints them and the wallet starts from them.
inline constexpr bool DEFAULT_AVOID_PARTIAL_SPENDS{false};
inline constexpr CAmount DEFAULT_CONSOLIDATE_FEERATE{10000};
inline constexpr CAmount DEFAULT_DISCARD_FEE{10000};
inline constexpr CAmount DEFAULT_FALLBACK_FEE{0};
inline constexpr unsigned int DEFAULT_KEYPOOL_SIZE{1000};
inline constexpr CAmount DEFAULT_MAX_APS_FEE{0};
inline constexpr CAmount DEFAULT_MAX_TX_FEE{10000000};
inline constexpr CAmount DEFAULT_MIN_TX_FEE{1000};
inline constexpr bool DEFAULT_SPEND_ZEROCONF_CHANGE{true};
inline constexpr unsigned int DEFAULT_TX_CONFIRM_TARGET{6};
inline constexpr bool DEFAULT_WALLET_BROADCAST{true};
inline constexpr bool DEFAULT_WALLET_RBF{true};
inline constexpr bool DEFAULT_WALLET_REJECT_LONG_CHAINS{true};
inline constexpr bool DEFAULT_WALLET_CROSSCHAIN{false};
inline constexpr OutputType DEFAULT_ADDRESS_TYPE{OutputType::BECH32};

// Flags in the lower 32 bits may be unknown to a reader and are kept; a set
// bit in the upper 32 bits that a reader does not know makes the wallet
// unreadable for it.
constexpr uint64_t WALLET_FLAG_AVOID_REUSE{1ULL << 0};
constexpr uint64_t WALLET_FLAG_KEY_ORIGIN_METADATA{1ULL << 1};
constexpr uint64_t WALLET_FLAG_LAST_HARDENED_XPUB_CACHED{1ULL << 2};
constexpr uint64_t WALLET_FLAG_DISABLE_PRIVATE_KEYS{1ULL << 32};
constexpr uint64_t WALLET_FLAG_BLANK{1ULL << 33};
constexpr uint64_t WALLET_FLAG_DESCRIPTORS{1ULL << 34};
constexpr uint64_t WALLET_FLAG_EXTERNAL_SIGNER{1ULL << 35};

constexpr uint64_t KNOWN_WALLET_FLAGS{WALLET_FLAG_AVOID_REUSE | WALLET_FLAG_KEY_ORIGIN_METADATA |
                                      WALLET_FLAG_LAST_HARDENED_XPUB_CACHED | WALLET_FLAG_DISABLE_PRIVATE_KEYS |
                                      WALLET_FLAG_BLANK | WALLET_FLAG_DESCRIPTORS | WALLET_FLAG_EXTERNAL_SIGNER};
static_assert(KNOWN_WALLET_FLAGS == 0xF00000007ULL);

//! The only flags the flag command may change on an existing wallet.
constexpr uint64_t MUTABLE_WALLET_FLAGS{WALLET_FLAG_AVOID_REUSE};

//! Flag value to name, for every known flag.
extern const std::map<uint64_t, std::string> WALLET_FLAG_NAMES;
//! Name to flag value: the reverse of WALLET_FLAG_NAMES.
extern const std::map<std::string, uint64_t> WALLET_FLAGS_BY_NAME;
//! Warnings shown when the flag command switches a flag on.
extern const std::map<uint64_t, std::string> WALLET_FLAG_WARNINGS;

//! Record kind names: the first item of every record key.
namespace DBKeys {
extern const std::string ACENTRY;
extern const std::string ACTIVEEXTERNALSPK;
extern const std::string ACTIVEINTERNALSPK;
extern const std::string BESTBLOCK;
extern const std::string BESTBLOCK_NOMERKLE;
extern const std::string CRYPTED_KEY;
extern const std::string CSCRIPT;
extern const std::string DEFAULTKEY;
extern const std::string DESTDATA;
extern const std::string FLAGS;
extern const std::string HDCHAIN;
extern const std::string KEY;
extern const std::string KEYMETA;
extern const std::string LOCKED_UTXO;
extern const std::string MASTER_KEY;
extern const std::string MINVERSION;
extern const std::string NAME;
extern const std::string OLD_KEY;
extern const std::string ORDERPOSNEXT;
extern const std::string POOL;
extern const std::string PURPOSE;
extern const std::string SETTINGS;
extern const std::string TX;
extern const std::string VERSION;
extern const std::string WALLETDESCRIPTOR;
extern const std::string WALLETDESCRIPTORCACHE;
extern const std::string WALLETDESCRIPTORLHCACHE;
extern const std::string WALLETDESCRIPTORCKEY;
extern const std::string WALLETDESCRIPTORKEY;
extern const std::string WATCHMETA;
extern const std::string WATCHS;
} // namespace DBKeys

//! The record kinds only legacy wallets hold; migration erases them.
extern const std::unordered_set<std::string> LEGACY_RECORD_KINDS;

//! The output types a legacy wallet's single key manager serves.
extern const std::set<OutputType> LEGACY_WALLET_OUTPUT_TYPES;

//! The data table of a legacy wallet file.
constexpr std::string_view LEGACY_DATA_TABLE_NAME{"main"};

//! Appended to the help of every command that needs an unlocked wallet.
extern const std::string HELP_REQUIRING_PASSPHRASE;
//! The "lastprocessedblock" object of wallet command results.
extern const RPCResult RESULT_LAST_PROCESSED_BLOCK;

} // namespace wallet

#endif // QUENDAL_WALLET_WALLETCONSTANTS_H
