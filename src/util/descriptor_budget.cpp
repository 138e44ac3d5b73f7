/*
 * Counts the file descriptors set aside for run-time opens and refuses an open that would not fit
 * the budget. ReserveDescriptors adds to the shared count and returns a reservation, whose reset
 * or destruction subtracts the same amount. When room is short, the process's soft limit is raised
 * first and the budget grows with it. CheckStartupWallets holds a wallet count, such as
 * CountStartupWallets gives, against a separate allowance and reserves nothing.
 */
#include <util/descriptor_budget.h>

#include <compat/files.h>
#include <logging/logging.h>
#include <tinyformat/tinyformat.h>
#include <util/fs.h>
#include <util/fs_helpers.h>

#include <algorithm>
#include <cstdint>
#include <mutex>
#include <set>

namespace util {
namespace {

// Guards g_limits and g_held. It is not recursive, so RaiseToFit and LimitAdvice rely on the
// caller's lock and must not take it themselves.
std::mutex g_budget_mutex;
RunTimeDescriptorLimits g_limits;
int g_held{0};

// Adds in 64 bits and caps the sum at INT32_MAX, so a very high limit cannot overflow an int.
int SaturatedAdd(int a, int b) { return static_cast<int>(std::min<int64_t>(int64_t{a} + b, INT32_MAX)); }

//! Raises the soft limit so that `short_by` more descriptors fit, by the
//! headroom at least; whether they fit now. Under g_budget_mutex.
bool RaiseToFit(int short_by)
{
    if (short_by <= 0) return true;
    if (!g_limits.may_raise || g_limits.process_limit >= INT32_MAX) return false;
    // Asking for the headroom spares a system call for each small shortfall: 2 short at a limit of
    // 1024 asks for 2048.
    const int wanted{SaturatedAdd(g_limits.process_limit, std::max(short_by, RUN_TIME_DESCRIPTOR_HEADROOM))};
    const int got{compat::RaiseOpenFileLimit(wanted)};
    if (got <= g_limits.process_limit) return false;
    const int grown{got - g_limits.process_limit};
    g_limits.process_limit = got;
    // A negative value means unset and must stay so; growing it could turn checking on.
    if (g_limits.budget >= 0) g_limits.budget = SaturatedAdd(g_limits.budget, grown);
    if (g_limits.startup_wallet_room >= 0) g_limits.startup_wallet_room = SaturatedAdd(g_limits.startup_wallet_room, grown);
    LogInfo("File descriptors: the limit of open files is raised to %d, %d for wallets, backups and dumps", got,
            g_limits.budget);
    // A raise that is too small returns false, yet its gain stays recorded above for later
    // requests.
    return grown >= short_by;
}

//! The end of every refusal: which limit stands in the way, and what to do
//! (`remedy`, a sentence without its end) short of raising it.
std::string LimitAdvice(const std::string& remedy)
{
    if (g_limits.may_raise) {
        return tfm::format("under its limit of %d open files, the hard limit this system sets. %s, or restart the "
                           "node with a higher hard limit of open files.",
                           g_limits.process_limit, remedy);
    }
    return tfm::format("under its limit of %d open files. %s, or restart the node with a higher limit.",
                       g_limits.process_limit, remedy);
}

} // namespace

DescriptorReservation::DescriptorReservation(DescriptorReservation&& other) noexcept : m_count{other.m_count}
{
    // Without this both objects would give the same descriptors back.
    other.m_count = 0;
}

DescriptorReservation& DescriptorReservation::operator=(DescriptorReservation&& other) noexcept
{
    if (this != &other) {
        // What this object held goes back before it takes over the new count; the self-check keeps
        // a self-move from losing the reservation.
        Reset();
        m_count = other.m_count;
        other.m_count = 0;
    }
    return *this;
}

void DescriptorReservation::Reset() noexcept
{
    // Empty and moved-from reservations return without taking the lock.
    if (m_count == 0) return;
    std::lock_guard lock{g_budget_mutex};
    g_held -= m_count;
    m_count = 0;
}

void SetRunTimeDescriptorLimits(const RunTimeDescriptorLimits& limits)
{
    std::lock_guard lock{g_budget_mutex};
    g_limits = limits;
    if (g_limits.budget < 0) g_limits.budget = -1;
    if (g_limits.startup_wallet_room < 0) g_limits.startup_wallet_room = -1;
}

void SetRunTimeDescriptorBudget(int budget, int process_limit)
{
    // The fields not named take their defaults, so raising is off and start-up lists are not
    // checked.
    SetRunTimeDescriptorLimits({.budget = budget, .process_limit = process_limit});
}

// keep_free counts in the test but is not reserved: with a budget of 10, 7 held, count 2 and
// keep_free 2, the shortfall is 7 + 2 + 2 - 10 = 1, while success adds only 2 to g_held.
Result<DescriptorReservation> ReserveDescriptors(int count, const std::string& what, int keep_free)
{
    std::lock_guard lock{g_budget_mutex};
    // Unset (tools, tests, a wallet outside a node): counted, never refused.
    if (g_limits.budget >= 0 && !RaiseToFit(g_held + count + keep_free - g_limits.budget)) {
        const std::string needs{keep_free > 0 ? tfm::format("%d beside the %d kept free for a backup", count, keep_free)
                                              : tfm::format("%d", count)};
        return Error{BilingualFromString(tfm::format(
            "Not enough file descriptors for %s: it needs %s, and %d of the %d this node keeps for wallets, "
            "backups and dumps are in use %s",
            what, needs, g_held, g_limits.budget, LimitAdvice("Unload a wallet")))};
    }
    g_held += count;
    return DescriptorReservation{count};
}

Result<void> CheckStartupWallets(int wallets, const std::string& what)
{
    std::lock_guard lock{g_budget_mutex};
    if (g_limits.startup_wallet_room < 0) return {};
    // Multiplied in 64 bits, so a large wallet count cannot overflow; the shortfall is capped
    // before it is narrowed to int.
    const int64_t needed{int64_t{wallets} * WALLET_DATABASE_DESCRIPTORS};
    if (needed <= g_limits.startup_wallet_room ||
        RaiseToFit(static_cast<int>(std::min<int64_t>(needed - g_limits.startup_wallet_room, INT32_MAX)))) {
        return {};
    }
    return Error{BilingualFromString(tfm::format(
        "Not enough file descriptors for %s to load at the next start: the %d wallets to load then need %d, and a "
        "start keeps %d for them %s",
        what, wallets, needed, g_limits.startup_wallet_room,
        LimitAdvice("Leave it off the start-up list (load_on_startup=false), take another wallet off it")))};
}

int CountStartupWallets(const std::vector<std::string>& names, const fs::path& wallet_dir)
{
    // Where the wallet directory is unknown, a root of no meaning still makes
    // "" and "./" one name. Resolved, so that the start and a running node
    // (which holds the directory's resolved path) count alike.
    std::error_code ec;
    fs::path base{wallet_dir.is_absolute() ? fs::weakly_canonical(wallet_dir, ec) : fs::path{"/"}};
    // If resolving fails, the directory is used as given.
    if (ec) base = wallet_dir;
    std::set<fs::path> distinct;
    for (const std::string& name : names) {
        // Normalising removes "./" but keeps a trailing slash. The loop below strips it, so "w/"
        // and "w" become one entry, and has_relative_path stops it at the root, whose parent is
        // itself.
        fs::path path{JoinToAbsolutePath(base, fs::PathFromUtf8(name)).lexically_normal()};
        while (!path.has_filename() && path.has_relative_path()) path = path.parent_path();
        distinct.insert(std::move(path));
    }
    return static_cast<int>(distinct.size());
}

// A snapshot: other threads may change the count once the lock is released.
int RunTimeDescriptorsHeld()
{
    std::lock_guard lock{g_budget_mutex};
    return g_held;
}

int RunTimeDescriptorBudget()
{
    std::lock_guard lock{g_budget_mutex};
    return g_limits.budget;
}

} // namespace util
