// Network texts from options and commands: services, subnets and the
// -whitebind / -whitelist permission values.
#include <test/fuzz/fuzz.h>

#include <net_permissions.h>
#include <netbase.h>

#include <string>

// Offers the whole input as one text to four parsers in turn, none depending on another's result,
// so one text may be accepted by several. An accepted value must meet its parser's promises, and
// the two permission parsers must leave an error message exactly when they refuse. The result is
// true when at least one parser accepted.
bool fuzz::NetText(Input data)
{
    const std::string text{reinterpret_cast<const char*>(data.data()), data.size()};
    bool decoded{false};

    const CSubNet subnet{ParseSubNet(text)};
    if (subnet.IsValidSubnet()) {
        decoded = true;
        // The printed form reads back as the same range.
        const CSubNet again{ParseSubNet(subnet.FormatSubnet())};
        FUZZ_CHECK(again.IsValidSubnet());
        FUZZ_CHECK(again.FormatSubnet() == subnet.FormatSubnet());
    }
    if (const auto service{ResolveService(text, 8333, /*allow_lookup=*/false)}) {
        decoded = true;
        FUZZ_CHECK(!service->IsInternalAddr());
    }

    WhitelistEntry list_entry;
    PeerDirection direction{PeerDirection::None};
    bilingual_str error;
    if (ParseWhitelist(text, list_entry, direction, error)) {
        decoded = true;
        FUZZ_CHECK(error.empty() && list_entry.m_subnet.IsValidSubnet() && direction != PeerDirection::None);
    } else {
        FUZZ_CHECK(!error.empty());
    }
    WhitebindEntry bind_entry;
    // The error string may still hold the message from ParseWhitelist, so the check on success
    // relies on it being cleared here.
    if (ParseWhitebind(text, bind_entry, error)) {
        decoded = true;
        FUZZ_CHECK(error.empty() && bind_entry.m_service.Port() != 0);
    } else {
        FUZZ_CHECK(!error.empty());
    }
    return decoded;
}

QUENDAL_FUZZ_ENTRY(fuzz::NetText)
