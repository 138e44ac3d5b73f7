// Output descriptor texts, as importdescriptors and deriveaddresses read them.
#include <test/fuzz/fuzz.h>

#include <script/descriptor.h>
#include <script/signingprovider.h>

#include <string>
#include <vector>

bool fuzz::Descriptor(Input data)
{
    // Long texts only repeat what short ones reach, much more slowly.
    if (data.size() > 2000) return false;
    const std::string text(data.begin(), data.end());
    FlatSigningProvider keys;
    std::string error;
    const auto parsed{ParseDescriptorString(text, keys, error)};
    if (parsed.empty()) {
        FUZZ_CHECK(!error.empty());
        return false;
    }
    for (const auto& desc : parsed) {
        // The public text parses again, checksum required, to the same text.
        const std::string shown{desc->ToText()};
        FlatSigningProvider keys_again;
        const auto again{ParseDescriptorString(shown, keys_again, error, /*require_checksum=*/true)};
        FUZZ_CHECK(again.size() == 1 && again[0]->ToText() == shown);
        std::vector<CScript> scripts;
        FlatSigningProvider out;
        if (desc->ExpandAt(0, keys, scripts, out)) FUZZ_CHECK(!scripts.empty() || !desc->CanSolve());
        (void)desc->ScriptByteSize();
        (void)desc->MaxWitnessWeight(true);
    }
    return true;
}

QUENDAL_FUZZ_ENTRY(fuzz::Descriptor)
