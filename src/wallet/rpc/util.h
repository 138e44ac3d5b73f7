#ifndef QUENDAL_WALLET_RPC_UTIL_H
#define QUENDAL_WALLET_RPC_UTIL_H

// What every wallet command handler shares: finding the wallet context and
// the wallet that a request addresses, and the common checks and reply
// members. Everything here raises JSON-RPC error objects and may be called
// from any RPC worker thread.

#include <rpc/util.h>
#include <support/allocators/secure.h>
#include <wallet/db.h>

#include <univalue/univalue.h>

#include <any>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

class CScript;
class JSONRPCRequest;
struct bilingual_str;

namespace wallet {

class CWallet;
struct WalletContext;

//! The path prefix of the wallet endpoint.
inline constexpr std::string_view WALLET_ENDPOINT_BASE{"/wallet/"};

//! The wallet context a wallet registration put into the request's context
//! slot; -32603 when the slot holds none.
WalletContext& RequireWalletContext(const std::any& context);

//! True, with the percent-decoded rest of the URI in wallet_name, when the
//! request's URI begins with "/wallet/"; otherwise false, wallet_name untouched.
bool WalletNameFromEndpoint(const JSONRPCRequest& request, std::string& wallet_name);

//! The loaded wallet the request addresses: the endpoint's name, or the only
//! loaded wallet. Never null; -18 or -19 when there is no such wallet. The
//! reference keeps the wallet alive even if it is unloaded meanwhile.
std::shared_ptr<CWallet> GetWalletForJSONRPCRequest(const JSONRPCRequest& request);

//! The wallet name of a command that also takes one as an argument: both
//! given must agree, and one of them must be given (-8 otherwise).
std::string ResolveWalletNameArgument(const JSONRPCRequest& request, const std::optional<std::string_view>& name);

//! Raises the error of a failed create, load or restore, its code chosen by
//! status; returns when wallet is set.
void RaiseWalletLoadError(const std::shared_ptr<CWallet>& wallet, DatabaseStatus status, const bilingual_str& error);

//! -13 when the wallet is encrypted and locked. Takes cs_wallet.
void RequireUnlockedWallet(const CWallet& wallet);

//! The avoid-reuse choice of an "avoid_reuse" argument: the wallet's flag
//! when null; -4 when true is asked of a wallet without the flag.
bool ResolveAvoidReuse(const CWallet& wallet, const UniValue& value);

//! The label of a label argument: empty when null; -11 for "*".
std::string LabelArgument(const UniValue& value);

//! Sets "parent_descs" of entry to the normalised descriptors of the key
//! managers owning script (an empty array when none does).
void PushParentDescriptors(const CWallet& wallet, const CScript& script, UniValue& entry);

//! Sets "lastprocessedblock" of entry; the caller holds cs_wallet.
void AddLastProcessedBlockField(UniValue& entry, const CWallet& wallet);
//! The help of the "lastprocessedblock" member that AddLastProcessedBlockField sets.
RPCResult LastProcessedBlockDoc();

//! The longest passphrase, in bytes: one allocation of the locked memory
//! pool holds it with its terminating zero.
constexpr size_t MAX_PASSPHRASE_BYTES{LockedPool::ARENA_SIZE - 1};

//! A passphrase argument copied into locked memory, with room reserved
//! first so that no larger copy is left behind. A longer one than
//! MAX_PASSPHRASE_BYTES raises RPC_INVALID_PARAMETER.
SecureText LockedPassphrase(std::string_view text);

//! The "load_on_startup" argument of the commands that change the start-up list.
RPCArg LoadOnStartupArg();

} // namespace wallet

#endif // QUENDAL_WALLET_RPC_UTIL_H
