#include <util/descriptor_budget.h>

#include <tinyformat/tinyformat.h>

#include <mutex>

namespace util {
namespace {

std::mutex g_budget_mutex;
int g_budget{-1};
int g_process_limit{0};
int g_held{0};

} // namespace

DescriptorReservation::DescriptorReservation(DescriptorReservation&& other) noexcept : m_count{other.m_count}
{
    other.m_count = 0;
}

DescriptorReservation& DescriptorReservation::operator=(DescriptorReservation&& other) noexcept
{
    if (this != &other) {
        Reset();
        m_count = other.m_count;
        other.m_count = 0;
    }
    return *this;
}

void DescriptorReservation::Reset() noexcept
{
    if (m_count == 0) return;
    std::lock_guard lock{g_budget_mutex};
    g_held -= m_count;
    m_count = 0;
}

void SetRunTimeDescriptorBudget(int budget, int process_limit)
{
    std::lock_guard lock{g_budget_mutex};
    g_budget = budget < 0 ? -1 : budget;
    g_process_limit = process_limit;
}

Result<DescriptorReservation> ReserveDescriptors(int count, const std::string& what, int keep_free)
{
    std::lock_guard lock{g_budget_mutex};
    // Unset (tools, tests, a wallet outside a node): counted, never refused.
    if (g_budget >= 0 && g_held + count + keep_free > g_budget) {
        const std::string needs{keep_free > 0 ? tfm::format("%d beside the %d kept free for a backup", count, keep_free)
                                              : tfm::format("%d", count)};
        return Error{BilingualFromString(tfm::format(
            "Not enough file descriptors for %s: it needs %s, and %d of the %d this node keeps for wallets, "
            "backups and dumps are in use under its limit of %d open files. Unload a wallet, or restart the node "
            "with a higher limit.",
            what, needs, g_held, g_budget, g_process_limit))};
    }
    g_held += count;
    return DescriptorReservation{count};
}

int RunTimeDescriptorsHeld()
{
    std::lock_guard lock{g_budget_mutex};
    return g_held;
}

int RunTimeDescriptorBudget()
{
    std::lock_guard lock{g_budget_mutex};
    return g_budget;
}

} // namespace util
