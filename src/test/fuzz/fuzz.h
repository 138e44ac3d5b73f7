#ifndef QUENDAL_TEST_FUZZ_FUZZ_H
#define QUENDAL_TEST_FUZZ_FUZZ_H

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <span>
#include <string>
#include <vector>

class ArgsManager;

// One body per decoder of outside input. A body takes any bytes, must return
// normally whatever they are, and aborts (through FUZZ_CHECK) when the decoder
// breaks a property it promises. The unit tests run the same bodies over
// bounded generated inputs; with QUENDAL_FUZZ_MAIN each body file is also a
// libFuzzer program of its own.
namespace fuzz {

using Input = std::span<const uint8_t>;

// Each returns whether the input decoded (the unit tests count these).
bool Transaction(Input data);
bool Block(Input data);
bool Json(Input data);
bool Script(Input data);
bool Address(Input data);
bool Config(Input data);
bool Pow(Input data);
bool Streams(Input data);
bool PubKey(Input data);
bool DbValue(Input data);
bool Miniscript(Input data);
bool HexDecode(Input data);
bool Transport(Input data);
bool P2PAddress(Input data);
bool NetText(Input data);

/** Registers the options that the configuration body (and its unit tests) read. */
void RegisterConfigOptions(ArgsManager& args);

/** Seed inputs per target name, written with the project's own encoders.
 *  Selects the main network and needs the signing context. */
std::map<std::string, std::vector<std::vector<uint8_t>>> SeedCorpora();

[[noreturn]] inline void CheckFailed(const char* expr, const char* file, int line)
{
    std::fprintf(stderr, "%s:%d: fuzz property failed: %s\n", file, line, expr);
    std::abort();
}

} // namespace fuzz

#define FUZZ_CHECK(cond) ((cond) ? void(0) : ::fuzz::CheckFailed(#cond, __FILE__, __LINE__))

#ifdef QUENDAL_FUZZ_MAIN
#include <logging/logging.h>

// Logging starts with no output: otherwise the lines that decoders log pile up
// in the early buffer, and libFuzzer takes the growth for a leak to scan for.
#define QUENDAL_FUZZ_ENTRY(body)                                                   \
    extern "C" int LLVMFuzzerInitialize(int*, char***)                             \
    {                                                                              \
        LoggerInstance().StartLogging();                                           \
        return 0;                                                                  \
    }                                                                              \
    extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)       \
    {                                                                              \
        body(::fuzz::Input{data, size});                                           \
        return 0;                                                                  \
    }
#else
#define QUENDAL_FUZZ_ENTRY(body)
#endif

#endif // QUENDAL_TEST_FUZZ_FUZZ_H
