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
    if (inserted) NodeUiSignals::EmitAlertChanged();
    return inserted;
}

bool Warnings::Clear(Identifier id)
{
    bool erased;
    {
        MutexLockScope lock{m_mutex};
        erased = m_warnings.erase(id) > 0;
    }
    if (erased) NodeUiSignals::EmitAlertChanged();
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

} // namespace node
