/*
 * Gives a wallet its passphrase, opens it for a limited time, closes it again and changes the
 * passphrase, as four RPC commands. Each function returns an RPCHelpMan whose lambda runs when the
 * command is called, finds the wallet from the request and reports failure by throwing an RPC
 * error object. An unlock stores a relock time in the wallet and queues a scheduler task that
 * carries the same time; the task locks the wallet only while the two still agree. Code that holds
 * both m_crypt_state_mutex and cs_wallet takes them in that order.
 */
#include <wallet/rpc/wallet.h>

#include <rpc/protocol.h>
#include <rpc/request.h>
#include <rpc/util.h>
#include <support/allocators/secure.h>
#include <tinyformat/tinyformat.h>
#include <univalue/univalue.h>
#include <util/check.h>
#include <util/scheduler.h>
#include <util/sync.h>
#include <util/time.h>
#include <util/translation.h>
#include <wallet/context.h>
#include <wallet/rpc/util.h>
#include <wallet/wallet.h>
#include <wallet/walletconstants.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <exception>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

namespace wallet {
namespace {

//! A relock that finds the wallet busy tries again this much later.
constexpr std::chrono::seconds RELOCK_RETRY{1};

//! The passphrase argument in locked memory; the request's copy is ordinary memory.
SecureText PassphraseArgument(const RPCHelpMan& self, size_t i)
{
    // Reading the argument as a string_view makes no further std::string copy of it in ordinary
    // memory. The view carries its own length, so a zero byte inside the passphrase does not cut
    // it short.
    return LockedPassphrase(self.ArgValue<std::string_view>(i));
}

// Used to choose the wording after a passphrase has already failed, never to refuse one
// beforehand: a passphrase that holds a zero byte and matches still works.
bool HasZeroByte(const SecureText& text) { return text.find('\0') != SecureText::npos; }

// Builds the error for the caller to throw. The action must read on after "before": "locking the
// wallet" gives "Please call `abortrescan` before locking the wallet."
UniValue RescanRunningError(const char* action)
{
    return MakeRPCErrorObject(RPC_WALLET_ERROR,
                              std::string{"Error: the wallet is currently being used to rescan the blockchain for "
                                          "related transactions. Please call `abortrescan` before "} +
                                  action + ".");
}

// The flag tells the state the wallet is in, not the one the command needs. walletlock passes
// false and gets "running with an unencrypted wallet, but walletlock was called."
UniValue WrongStateError(const char* command, bool encrypted)
{
    return MakeRPCErrorObject(RPC_WALLET_WRONG_ENC_STATE,
                              std::string{"Error: running with an "} + (encrypted ? "encrypted" : "unencrypted") +
                                  " wallet, but " + command + " was called.");
}

// Shared by walletpassphrase and walletpassphrasechange, so that a wrong passphrase reads the same
// from both.
const char* const INCORRECT_PASSPHRASE{"Error: The wallet passphrase entered was incorrect."};

//! Locks the wallet when no later unlock or lock has replaced relock_at. It
//! never waits on the scheduler thread: while a rescan or another command
//! holds the wallet, it queues itself again a little later.
void RelockWhenDue(std::weak_ptr<CWallet> weak_wallet, int64_t relock_at, CScheduler& scheduler)
{
    // Declared before the two locks, so it is destroyed after them: should this be the last
    // reference, the mutexes are released before the wallet that contains them goes away. An
    // expired pointer means that the wallet is gone, and the task ends without queuing another.
    const std::shared_ptr<CWallet> wallet{weak_wallet.lock()};
    if (!wallet) return;
    // Tried first, keeping the same order as the commands that hold both locks.
    std::unique_lock keep_unlocked{wallet->m_crypt_state_mutex, std::try_to_lock};
    std::unique_lock wallet_lock{wallet->cs_wallet, std::defer_lock};
    // When the first lock is missing, the second is not even tried. On this branch cs_wallet is
    // therefore never held, and queuing the next attempt does not take the scheduler's lock inside
    // it.
    if (!keep_unlocked.owns_lock() || !wallet_lock.try_lock()) {
        // The same relock_at travels with each attempt. If the wallet stays busy for 2.5 seconds
        // after the task first runs, the attempts about 1 and 2 seconds later fail too and the one
        // at about 3 seconds gets through. A task whose time has been replaced also keeps trying,
        // since that is noticed only in RelockIfDue, with both locks held.
        scheduler.scheduleFromNow([weak_wallet, relock_at, &scheduler] { RelockWhenDue(weak_wallet, relock_at, scheduler); },
                                  RELOCK_RETRY);
        return;
    }
    // Both locks are recursive: the wallet takes them again inside.
    wallet->RelockIfDue(relock_at);
}

} // namespace

// Turns an unencrypted wallet into an encrypted one. The wallet's kind and state are tested first,
// then both locks are taken and the passphrase is read, and EncryptWallet does the work as a
// single step that either succeeds or is answered with an error.
RPCHelpMan encryptwallet()
{
    return RPCHelpMan{
        "encryptwallet",
        "Encrypts the wallet with 'passphrase'. This is for first time encryption.\n"
        "After this, any calls that interact with private keys such as sending or signing\n"
        "will require the passphrase to be set prior to making these calls.\n"
        "Use the walletpassphrase call for this, and then walletlock call.\n"
        "If the wallet is already encrypted, use the walletpassphrasechange call.\n"
        "** IMPORTANT **\n"
        "For security reasons, the encryption process will generate a new HD seed, resulting\n"
        "in the creation of a fresh set of active descriptors. Therefore, it is crucial to\n"
        "securely back up the newly generated wallet file using the backupwallet RPC.\n",
        {
            {"passphrase", RPCArg::Type::STR, RPCArg::Optional::REQUIRED,
             "The pass phrase to encrypt the wallet with. It must be at least 1 character, but should be long."},
        },
        RPCResult{RPCResult::Type::STR, "", "A string with further instructions"},
        RPCExamples{"\nEncrypt your wallet\n" + CliExampleLine("encryptwallet", "\"my pass phrase\"") +
                    "\nNow set the passphrase to use the wallet, such as for signing or sending quendal\n" +
                    CliExampleLine("walletpassphrase", "\"my pass phrase\" 60") + "\nNow we can do something like sign\n" +
                    CliExampleLine("signmessage", "\"address\" \"test message\"") + "\nNow lock the wallet again by removing the passphrase\n" +
                    CliExampleLine("walletlock", "") + "\nAs a JSON-RPC call\n" +
                    RpcCurlExampleLine("encryptwallet", "\"my pass phrase\"")},
        [](const RPCHelpMan& self, const JSONRPCRequest& request) -> UniValue {
            const std::shared_ptr<CWallet> wallet{GetWalletForJSONRPCRequest(request)};
            // Without private keys there is nothing for a passphrase to protect, so this is an
            // encryption failure and not a wrong-state error.
            if (wallet->IsWalletFlagSet(WALLET_FLAG_DISABLE_PRIVATE_KEYS)) {
                throw MakeRPCErrorObject(RPC_WALLET_ENCRYPTION_FAILED,
                                         "Error: wallet does not contain private keys, nothing to encrypt.");
            }
            if (wallet->HasMasterKeys()) throw WrongStateError("encryptwallet", true);
            // Answered before either lock is asked for, so that a running rescan gives the caller
            // an error at once instead of a long wait on m_crypt_state_mutex.
            if (wallet->m_scan_holds_passphrase) throw RescanRunningError("encrypting the wallet");

            // Taken before cs_wallet, the order that RelockWhenDue follows as well. Reversing it
            // in one command could leave two threads each waiting for the lock the other holds.
            MutexLockScope keep_unlocked{wallet->m_crypt_state_mutex};
            MutexLockScope lock{wallet->cs_wallet};
            const SecureText passphrase{PassphraseArgument(self, 0)};
            if (passphrase.empty()) throw MakeRPCErrorObject(RPC_INVALID_PARAMETER, "passphrase cannot be empty");
            bilingual_str error;
            if (!wallet->EncryptWallet(passphrase, &error)) {
                // EncryptWallet may fail without giving a reason. The longer message below needs
                // one to fill its %s, so this case gets a plain sentence of its own.
                if (error.empty()) {
                    throw MakeRPCErrorObject(RPC_WALLET_ENCRYPTION_FAILED, "Error: Failed to encrypt the wallet.");
                }
                throw MakeRPCErrorObject(RPC_WALLET_ENCRYPTION_FAILED,
                                         strprintf("Error: Failed to encrypt the wallet: %s. The wallet is left "
                                                   "unencrypted, with its keys as they were.",
                                                   error.source_text));
            }
            return "wallet encrypted; The keypool has been flushed and a new HD seed was generated. You need to make "
                   "a new backup with the backupwallet RPC.";
        },
    };
}

// Locks the wallet ahead of its timeout. Only a wallet without master keys is refused; one that is
// encrypted and already locked passes the checks and gets the same null answer.
RPCHelpMan walletlock()
{
    return RPCHelpMan{
        "walletlock",
        "Removes the wallet encryption key from memory, locking the wallet.\n"
        "After calling this method, you will need to call walletpassphrase again\n"
        "before being able to call any methods which require the wallet to be unlocked.\n",
        {},
        RPCResult{RPCResult::Type::JSON_NULL, "", ""},
        RPCExamples{"\nSet the passphrase for 2 minutes to perform a transaction\n" +
                    CliExampleLine("walletpassphrase", "\"my pass phrase\" 120") + "\nClear the passphrase since we are done before 2 minutes is up\n" +
                    CliExampleLine("walletlock", "") + "\nAs a JSON-RPC call\n" + RpcCurlExampleLine("walletlock", "")},
        [](const RPCHelpMan&, const JSONRPCRequest& request) -> UniValue {
            const std::shared_ptr<CWallet> wallet{GetWalletForJSONRPCRequest(request)};
            if (!wallet->HasMasterKeys()) throw WrongStateError("walletlock", false);
            // The rescan depends on the wallet staying unlocked, so it has to be aborted before
            // the key can be dropped.
            if (wallet->m_scan_holds_passphrase) throw RescanRunningError("locking the wallet");

            // Both locks stay held until the relock time is cleared below, so a relock task cannot
            // run between the two steps.
            MutexLockScope keep_unlocked{wallet->m_crypt_state_mutex};
            MutexLockScope lock{wallet->cs_wallet};
            wallet->LockWallet();
            // A pending relock finds another time and does nothing.
            wallet->m_relock_at = 0;
            return UniValue{};
        },
    };
}

// Unlocks the wallet, tops up its key pools, records when to lock again and queues the task that
// does so. Calling it again replaces the recorded time: after an unlock for 60 seconds and another
// for 600, two tasks are queued, the first finds a different time and does nothing, and the second
// locks the wallet.
RPCHelpMan walletpassphrase()
{
    return RPCHelpMan{
        "walletpassphrase",
        "Stores the wallet decryption key in memory for 'timeout' seconds.\n"
        "This is needed prior to performing transactions related to private keys such as sending quendal\n"
        "\nNote:\n"
        "Issuing the walletpassphrase command while the wallet is already unlocked will set a new unlock\n"
        "time that overrides the old one.\n",
        {
            {"passphrase", RPCArg::Type::STR, RPCArg::Optional::REQUIRED, "The wallet passphrase"},
            {"timeout", RPCArg::Type::NUM, RPCArg::Optional::REQUIRED,
             "The time to keep the decryption key in seconds; capped at 100000000 (~3 years)."},
        },
        RPCResult{RPCResult::Type::JSON_NULL, "", ""},
        RPCExamples{"\nUnlock the wallet for 60 seconds\n" + CliExampleLine("walletpassphrase", "\"my pass phrase\" 60") +
                    "\nLock the wallet again (before 60 seconds)\n" + CliExampleLine("walletlock", "") +
                    "\nAs a JSON-RPC call\n" + RpcCurlExampleLine("walletpassphrase", "\"my pass phrase\", 60")},
        [](const RPCHelpMan& self, const JSONRPCRequest& request) -> UniValue {
            const std::shared_ptr<CWallet> wallet{GetWalletForJSONRPCRequest(request)};
            // Found before unlocking, so that a failure leaves the wallet locked.
            WalletContext& context{RequireWalletContext(request.context)};
            // The queued task keeps this raw pointer. It is run by that same scheduler, which
            // therefore exists whenever the pointer is used.
            CScheduler* const scheduler{context.scheduler};
            CHECK_NONFATAL(scheduler);

            // Held to the end of the call, beyond cs_wallet, so that unlock calls run one after
            // another. Otherwise a call whose top-up failed could release cs_wallet, let a second
            // call unlock the wallet for 60 seconds, and then lock it again while undoing its own
            // unlock.
            MutexLockScope unlock_call{wallet->m_unlock_guard};
            int64_t timeout;
            // Stays 0 only when the top-up fails, and then the exception is rethrown before the
            // value could reach a task.
            int64_t relock_at{0};
            bool was_locked;
            std::exception_ptr top_up_failure;
            {
                // This scope ends before the failure handling and the queuing below, neither of
                // which may run under cs_wallet. The variables declared above it carry the outcome
                // across.
                MutexLockScope lock{wallet->cs_wallet};
                if (!wallet->HasMasterKeys()) throw WrongStateError("walletpassphrase", false);
                const SecureText passphrase{PassphraseArgument(self, 0)};
                timeout = self.ArgValue<const UniValue&>(1).AsInteger<int64_t>();
                // Zero is accepted: the wallet is unlocked and its relock is due at once.
                if (timeout < 0) throw MakeRPCErrorObject(RPC_INVALID_PARAMETER, "Timeout cannot be negative.");
                // A longer timeout is shortened, not refused. The capped value serves both
                // SetRelockAfter and the scheduler, so the two agree, and it keeps the number of
                // seconds small enough to be converted to the clock's finer ticks without
                // overflow.
                timeout = std::min(timeout, MAX_UNLOCK_TIMEOUT);
                if (passphrase.empty()) throw MakeRPCErrorObject(RPC_INVALID_PARAMETER, "passphrase cannot be empty");
                // Has to be read before UnlockWallet changes the answer. It decides whether a
                // failed top-up may lock the wallet again or must leave an earlier unlock alone.
                was_locked = wallet->IsLockedWithMasterKey();
                if (!wallet->UnlockWallet(passphrase)) {
                    // For a passphrase of "ab", a zero byte and "cd", the message suggests trying
                    // "ab" alone.
                    if (HasZeroByte(passphrase)) {
                        throw MakeRPCErrorObject(
                            RPC_WALLET_PASSPHRASE_INCORRECT,
                            "Error: The wallet passphrase entered is incorrect. It contains a null character (ie - a "
                            "zero byte). If the passphrase was set with a version of this software prior to 25.0, "
                            "please try again with only the characters up to — but not including — the first null "
                            "character. If this is successful, please set a new passphrase to avoid this issue in "
                            "the future.");
                    }
                    throw MakeRPCErrorObject(RPC_WALLET_PASSPHRASE_INCORRECT, INCORRECT_PASSPHRASE);
                }
                // The exception is stored and not passed on from here, because undoing the unlock
                // has to wait until cs_wallet is released.
                try {
                    wallet->TopUpActiveKeyPools();
                } catch (...) {
                    top_up_failure = std::current_exception();
                }
                // Set under the same hold of cs_wallet as the unlock. After a failed top-up the
                // stored time is left untouched, so the task of an earlier unlock still matches
                // it.
                if (!top_up_failure) relock_at = wallet->SetRelockAfter(timeout);
            }
            if (top_up_failure) {
                // An unlock that answers an error leaves the wallet as it was
                // (an earlier unlock keeps its own relock); the lock is taken
                // without cs_wallet, as its order requires.
                if (was_locked) wallet->LockWallet();
                std::rethrow_exception(top_up_failure);
            }
            // Queued without cs_wallet: the scheduler's lock is never taken inside it.
            scheduler->scheduleAt(
                [weak_wallet = std::weak_ptr<CWallet>{wallet}, relock_at, scheduler] {
                    // The task holds only a weak pointer, so a wallet that is unloaded in the
                    // meantime is not kept in memory until the timeout ends.
                    RelockWhenDue(weak_wallet, relock_at, *scheduler);
                },
                std::chrono::steady_clock::now() + std::chrono::seconds{timeout});
            return UniValue{};
        },
    };
}

// Replaces the passphrase under both locks, so no relock or other command holding them comes in
// between. It does not call for a prior walletpassphrase, since the old passphrase is an argument.
RPCHelpMan walletpassphrasechange()
{
    return RPCHelpMan{
        "walletpassphrasechange",
        "Changes the wallet passphrase from 'oldpassphrase' to 'newpassphrase'.\n",
        {
            {"oldpassphrase", RPCArg::Type::STR, RPCArg::Optional::REQUIRED, "The current passphrase"},
            {"newpassphrase", RPCArg::Type::STR, RPCArg::Optional::REQUIRED, "The new passphrase"},
        },
        RPCResult{RPCResult::Type::JSON_NULL, "", ""},
        RPCExamples{CliExampleLine("walletpassphrasechange", "\"old one\" \"new one\"") +
                    RpcCurlExampleLine("walletpassphrasechange", "\"old one\", \"new one\"")},
        [](const RPCHelpMan& self, const JSONRPCRequest& request) -> UniValue {
            const std::shared_ptr<CWallet> wallet{GetWalletForJSONRPCRequest(request)};
            if (!wallet->HasMasterKeys()) throw WrongStateError("walletpassphrasechange", false);
            if (wallet->m_scan_holds_passphrase) throw RescanRunningError("changing the passphrase");

            MutexLockScope keep_unlocked{wallet->m_crypt_state_mutex};
            MutexLockScope lock{wallet->cs_wallet};
            const SecureText old_passphrase{PassphraseArgument(self, 0)};
            const SecureText new_passphrase{PassphraseArgument(self, 1)};
            // Tested for both before ChangePassphrase is called, so an empty new passphrase is
            // refused even when the old one is correct.
            if (old_passphrase.empty() || new_passphrase.empty()) {
                throw MakeRPCErrorObject(RPC_INVALID_PARAMETER, "passphrase cannot be empty");
            }
            // Tells the two kinds of failure apart. ChangePassphrase returns false for both, and
            // only this flag separates a file that could not be written from an old passphrase
            // that did not match.
            bool write_failed{false};
            if (!wallet->ChangePassphrase(old_passphrase, new_passphrase, write_failed)) {
                // Comes before the passphrase messages: after a failed write, calling the old
                // passphrase incorrect would mislead the user.
                if (write_failed) {
                    throw MakeRPCErrorObject(RPC_WALLET_ERROR,
                                             "Error: The wallet file could not be written (see debug.log; the disk "
                                             "may be full); the passphrase is unchanged.");
                }
                // Only the old passphrase is examined, because the new one plays no part in the
                // mismatch.
                if (HasZeroByte(old_passphrase)) {
                    throw MakeRPCErrorObject(
                        RPC_WALLET_PASSPHRASE_INCORRECT,
                        "Error: The old wallet passphrase entered is incorrect. It contains a null character (ie - a "
                        "zero byte). If the old passphrase was set with a version of this software prior to 25.0, "
                        "please try again with only the characters up to — but not including — the first null "
                        "character.");
                }
                throw MakeRPCErrorObject(RPC_WALLET_PASSPHRASE_INCORRECT, INCORRECT_PASSPHRASE);
            }
            return UniValue{};
        },
    };
}

} // namespace wallet
