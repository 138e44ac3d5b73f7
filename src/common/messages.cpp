#include <common/messages.h>

namespace common {
bilingual_str InvalidAmountMessage(const std::string& option, const std::string& value)
{
    return FormatBilingual("Invalid amount for -%s=<amount>: '%s'", option, value);
}

bilingual_str AmountHighWarning(const std::string& option)
{
    return FormatBilingual("%s is set very high!", option);
}

bilingual_str InvalidPortMessage(const std::string& option, const std::string& value)
{
    return FormatBilingual("Invalid port specified in %s: '%s'", option, value);
}

bilingual_str ResolveFailedMessage(const std::string& option, const std::string& value)
{
    return FormatBilingual("Cannot resolve -%s address: '%s'", option, value);
}
} // namespace common
