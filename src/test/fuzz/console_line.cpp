// Command lines of the graphical program's console, read without running.
#include <test/fuzz/fuzz.h>

#include <qt/rpcconsole.h>

#include <stdexcept>
#include <string>

bool fuzz::ConsoleLine(Input data)
{
    const std::string line(reinterpret_cast<const char*>(data.data()), data.size());
    std::string result;
    std::string filtered;
    bool ok{false};
    try {
        ok = RPCConsole::ParseConsoleLine(nullptr, result, line, /*execute=*/false, &filtered);
    } catch (const std::runtime_error& e) {
        const std::string what{e.what()};
        FUZZ_CHECK(what == "Invalid Syntax");
        return false;
    }
    // Hiding only ever replaces a tail of the line or a bracketed part of it,
    // so the text before the first sensitive name survives unchanged.
    const std::string marker{"(\xE2\x80\xA6)"};
    const size_t first_hidden{filtered.find(marker)};
    if (first_hidden == std::string::npos) {
        FUZZ_CHECK(filtered == line);
    } else {
        FUZZ_CHECK(line.compare(0, first_hidden, filtered, 0, first_hidden) == 0);
    }
    // Without execution every call counts as null.
    if (ok && !result.empty()) FUZZ_CHECK(result == "null");
    return ok;
}

QUENDAL_FUZZ_ENTRY(fuzz::ConsoleLine)
