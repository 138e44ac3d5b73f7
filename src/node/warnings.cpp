/*
 * Keeps at most one message per active warning in a map ordered by identifier, and signals the
 * user interface when that set changes. Raise and Clear note the outcome under the lock and signal
 * after releasing it, so a slot can call ActiveMessages without deadlock.
 */
#include <node/warnings.h>

#include <node/interface_ui.h>

#include <utility>

namespace node {

bool Warnings::Raise(Identifier id, bilingual_str message)
{
    bool inserted;
    {
        MutexLockScope lock{m_mutex};
        inserted = m_warnings.try_emplace(id, std::move(message)).second;
    }
    if (inserted) NodeUiSignals::NotifyAlertChanged();
    return inserted;
}

bool Warnings::Clear(Identifier id)
{
    bool erased;
    {
        MutexLockScope lock{m_mutex};
        erased = m_warnings.erase(id) > 0;
    }
    if (erased) NodeUiSignals::NotifyAlertChanged();
    return erased;
}

std::vector<bilingual_str> Warnings::ActiveMessages() const
{
    MutexLockScope lock{m_mutex};
    std::vector<bilingual_str> messages;
    messages.reserve(m_warnings.size());
    for (const auto& [id, message] : m_warnings) messages.push_back(message);
    return messages;
}

UniValue WarningsToJson(const Warnings& warnings, bool use_deprecated)
{
    const std::vector<bilingual_str> messages{warnings.ActiveMessages()};
    // The last message has the highest identifier: with ClockOutOfSync and FatalInternalError both
    // active, the deprecated form reports FatalInternalError.
    if (use_deprecated) return UniValue{messages.empty() ? std::string{} : messages.back().source_text};
    UniValue list;
    list.make_array();
    for (const bilingual_str& message : messages) list.append(message.source_text);
    return list;
}

} // namespace node
