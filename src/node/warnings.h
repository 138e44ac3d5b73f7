#ifndef QUENDAL_NODE_WARNINGS_H
#define QUENDAL_NODE_WARNINGS_H

#include <kernel/notifications_interface.h>
#include <util/sync.h>
#include <univalue/univalue.h>
#include <util/translation.h>

#include <map>
#include <variant>
#include <vector>

namespace node {

/** Warnings the node raises outside the validation kernel. */
enum class Warning : uint32_t {
    ClockOutOfSync = 0,
    FatalInternalError = 2,
};

/** The node's registry of active warnings, shown by the user interface and
 *  reported over RPC. Safe for concurrent use; the alerts-changed signal is
 *  raised with no lock of the registry held, so its slots may read it. */
class Warnings
{
public:
    /** A kernel warning or a node warning; kernel warnings order first. */
    using Identifier = std::variant<kernel::KernelWarning, Warning>;

    Warnings() = default;
    Warnings(const Warnings&) = delete;
    Warnings& operator=(const Warnings&) = delete;

    /** Stores message under id unless id is already active, in which case
     *  the first message stays. True when it stored, and only then raises
     *  the alerts-changed signal. */
    bool Raise(Identifier id, bilingual_str message);
    /** Drops id. True when it was active, and only then raises the signal. */
    bool Clear(Identifier id);
    /** The active messages in identifier order. */
    std::vector<bilingual_str> ActiveMessages() const;

private:
    mutable Mutex m_mutex;
    std::map<Identifier, bilingual_str> m_warnings;
};

/** The warnings field of RPC replies: an array of the untranslated
 *  messages in identifier order, or with the deprecated form (-deprecatedrpc
 *  holding "warnings") the last message alone, "" when there is none. */
UniValue WarningsToJson(const Warnings& warnings, bool use_deprecated);

} // namespace node

#endif // QUENDAL_NODE_WARNINGS_H
