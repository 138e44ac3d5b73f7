#ifndef QUENDAL_UTIL_DESCRIPTOR_BUDGET_H
#define QUENDAL_UTIL_DESCRIPTOR_BUDGET_H

// The file descriptors the node keeps for what it opens of its own at run time.

#include <util/fs.h>
#include <util/result.h>

#include <string>
#include <vector>

namespace util {

//! What an open wallet database holds: its file and, once written, its
//! journal, which the exclusive lock keeps open. A wallet leaves as many
//! free, so that a backup always fits.
inline constexpr int WALLET_DATABASE_DESCRIPTORS{2};
//! What a backup holds: the copy and its journal. Every other run-time open
//! leaves as many free.
inline constexpr int BACKUP_DESCRIPTORS{WALLET_DATABASE_DESCRIPTORS};
//! How far beyond its plan the node raises its soft limit for run-time
//! opens, at start and again whenever one does not fit, as far as the hard
//! limit allows.
inline constexpr int RUN_TIME_DESCRIPTOR_HEADROOM{1024};

//! Descriptors held for one open (a wallet database, a backup, a dump) until
//! the reservation is destroyed or reset. Move-only; one owner at a time.
class DescriptorReservation
{
public:
    DescriptorReservation() = default;
    DescriptorReservation(DescriptorReservation&& other) noexcept;
    DescriptorReservation& operator=(DescriptorReservation&& other) noexcept;
    DescriptorReservation(const DescriptorReservation&) = delete;
    DescriptorReservation& operator=(const DescriptorReservation&) = delete;
    ~DescriptorReservation() { Reset(); }

    //! Gives the descriptors back; a reservation that holds none stays empty.
    void Reset() noexcept;
    int Count() const { return m_count; }

private:
    friend Result<DescriptorReservation> ReserveDescriptors(int count, const std::string& what, int keep_free);
    explicit DescriptorReservation(int count) : m_count{count} {}
    int m_count{0};
};

//! What run-time opens may spend, set at start-up before the first wallet loads.
struct RunTimeDescriptorLimits {
    //! What the process's limit leaves once the node's own files, peers and
    //! RPC connections have theirs; negative: unset, nothing is refused.
    int budget{-1};
    int process_limit{0};
    //! What a start under `process_limit` has for the wallets it loads;
    //! negative: start-up lists are not checked.
    int startup_wallet_room{-1};
    //! Whether an open that does not fit raises the soft limit first.
    bool may_raise{false};
};

//! Replaces the limits; the reservations held stay counted. Thread-safe.
void SetRunTimeDescriptorLimits(const RunTimeDescriptorLimits& limits);
//! The budget and limit alone, as a tool or test without a node sets them.
void SetRunTimeDescriptorBudget(int budget, int process_limit);

//! `count` descriptors for `what` (a wallet's name, "a backup of wallet
//! ..."), held by the reservation returned, the soft limit raised first
//! where the limits allow it; an error naming the limit when they do not fit
//! beside those held already with `keep_free` left over (BACKUP_DESCRIPTORS
//! for every open but a backup). Thread-safe.
Result<DescriptorReservation> ReserveDescriptors(int count, const std::string& what, int keep_free = 0);

//! Whether a start under the current limit loads `wallets` wallets; an
//! error naming the limit when it would not, on behalf of `what` (the wallet
//! joining the start-up list). Thread-safe.
Result<void> CheckStartupWallets(int wallets, const std::string& what);

//! How many wallets a start-up list names, each counted once however it is
//! spelled ("w", "w/", "./w", its path in `wallet_dir`, "" and "./"). An
//! empty `wallet_dir` compares the names alone.
int CountStartupWallets(const std::vector<std::string>& names, const fs::path& wallet_dir = {});

//! Descriptors the reservations hold now, and the budget (-1 when unset).
int RunTimeDescriptorsHeld();
int RunTimeDescriptorBudget();

} // namespace util

#endif // QUENDAL_UTIL_DESCRIPTOR_BUDGET_H
