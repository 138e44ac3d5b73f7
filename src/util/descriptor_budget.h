#ifndef QUENDAL_UTIL_DESCRIPTOR_BUDGET_H
#define QUENDAL_UTIL_DESCRIPTOR_BUDGET_H

// The file descriptors the node keeps for what it opens of its own at run time.

#include <util/result.h>

#include <string>

namespace util {

//! What an open wallet database holds: its file and, once written, its
//! journal, which the exclusive lock keeps open. A wallet leaves as many
//! free, so that a backup always fits.
inline constexpr int WALLET_DATABASE_DESCRIPTORS{2};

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

//! Sets how many descriptors run-time opens may hold together: what the
//! process's limit (`process_limit`) leaves once the node's own files,
//! peers and RPC connections have theirs. Called at start-up, before the
//! first wallet loads; until then, and after a negative budget, nothing is
//! refused. Thread-safe.
void SetRunTimeDescriptorBudget(int budget, int process_limit);

//! `count` descriptors for `what` (a wallet's name, "a backup of wallet
//! ..."), held by the reservation returned; an error naming the limit when
//! they do not fit beside those held already with `keep_free` left over
//! (what a wallet leaves for a backup). Thread-safe.
Result<DescriptorReservation> ReserveDescriptors(int count, const std::string& what, int keep_free = 0);

//! Descriptors the reservations hold now, and the budget (-1 when unset).
int RunTimeDescriptorsHeld();
int RunTimeDescriptorBudget();

} // namespace util

#endif // QUENDAL_UTIL_DESCRIPTOR_BUDGET_H
