/*
 * Turns a scan object into the list of output scripts it stands for. The text and an optional
 * range are read first, the text is parsed into descriptors, and each descriptor is then expanded
 * position by position, with provider serving both as the source of keys and as the store for what
 * expansion adds.
 */
#include <rpc/scan_objects.h>

#include <rpc/parsers.h>
#include <rpc/protocol.h>
#include <rpc/request.h>
#include <script/descriptor.h>
#include <script/signingprovider.h>
#include <tinyformat/tinyformat.h>

#include <cstdint>
#include <string>
#include <utility>

std::vector<CScript> ExpandScanObject(const UniValue& scan_object, FlatSigningProvider& provider,
                                      bool add_private_keys, const std::function<void()>& interruption_point)
{
    std::string text;
    std::pair<int64_t, int64_t> range{0, 1000};
    if (scan_object.is_str()) {
        text = scan_object.get_str();
    } else if (scan_object.is_object()) {
        const UniValue& desc{scan_object.at_key("desc")};
        if (desc.is_null()) {
            throw MakeRPCErrorObject(RPC_INVALID_PARAMETER, "Descriptor needs to be provided in scan object");
        }
        text = desc.get_str();
        if (const UniValue& range_value{scan_object.at_key("range")}; !range_value.is_null()) {
            range = ParseRangeValue(range_value);
        }
    } else {
        throw MakeRPCErrorObject(RPC_INVALID_PARAMETER, "Scan object needs to be either a string or an object");
    }

    std::string error;
    const auto descriptors{ParseDescriptorString(text, provider, error, /*require_checksum=*/false)};
    if (descriptors.empty()) throw MakeRPCErrorObject(RPC_INVALID_ADDRESS_OR_KEY, error);
    // Without ranged keys each position would give the same scripts, so a range in the object is
    // dropped here rather than refused.
    if (!descriptors.front()->HasRangedKeys()) range = {0, 0};

    std::vector<CScript> scripts;
    // Both ends are included: the default 0 to 1000 makes 1001 rounds, and {0, 0} makes one.
    for (int32_t pos{static_cast<int32_t>(range.first)}; pos <= range.second; ++pos) {
        interruption_point();
        for (const auto& descriptor : descriptors) {
            std::vector<CScript> expanded;
            // A failure at a later position discards the scripts gathered so far; the caller gets
            // no partial list.
            if (!descriptor->ExpandAt(pos, provider, expanded, provider)) {
                throw MakeRPCErrorObject(RPC_INVALID_ADDRESS_OR_KEY,
                                         strprintf("Cannot derive script without private keys: '%s'", text));
            }
            if (add_private_keys) descriptor->ExpandPrivateKeys(pos, provider, provider);
            scripts.insert(scripts.end(), expanded.begin(), expanded.end());
        }
        if (pos == range.second) break; // an end of 2^31 - 1 must not wrap the counter
    }
    return scripts;
}
