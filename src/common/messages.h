#ifndef QUENDAL_COMMON_MESSAGES_H
#define QUENDAL_COMMON_MESSAGES_H

// Messages about bad or risky option values, worded once for every reader
// of such options. Stateless; safe from any thread.

#include <util/translation.h>

#include <string>

namespace common {
/** "Invalid amount for -%s=<amount>: '%s'"; the name without its dash. */
bilingual_str InvalidAmountMessage(const std::string& option, const std::string& value);
/** "%s is set very high!"; the name with its dash. */
bilingual_str AmountHighWarning(const std::string& option);
/** "Invalid port specified in %s: '%s'"; the name with its dash. */
bilingual_str InvalidPortMessage(const std::string& option, const std::string& value);
/** "Cannot resolve -%s address: '%s'"; the name without its dash. */
bilingual_str ResolveFailedMessage(const std::string& option, const std::string& value);
} // namespace common

#endif // QUENDAL_COMMON_MESSAGES_H
