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
bool LegacyWallet(Input data);
bool WalletRecord(Input data);
bool Psbt(Input data);
bool Descriptor(Input data);
bool Undo(Input data);
bool CompactBlock(Input data);
bool JsonRpc(Input data);
bool MerkleProof(Input data);
//! Bodies over a running node: each keeps its node between inputs.
bool PeerMessages(Input data);
bool RawHttp(Input data);
//! Built with the graphical program only; its QtTest runs it.
bool PaymentUri(Input data);
bool ConsoleLine(Input data);

/** Blocks on the regression-test genesis block that the peer manager's node
 *  mines at start, each 600 s after the one before, every coinbase paying
 *  an anyone-can-spend output (so the seeds can build on them). */
inline constexpr int PEER_NODE_CHAIN_LENGTH{110};

/** Stop the node that PeerMessages keeps (it selects the regression-test
 *  network, which stays selected) and the server that RawHttp keeps; the
 *  next call of either starts afresh. */
void StopPeerMessagesNode();
void StopRawHttpServer();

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
#include <chainparamsbase.h>
#include <key.h>
#include <logging/logging.h>

// Logging starts with no output: otherwise the lines that decoders log pile up
// in the early buffer, and libFuzzer takes the growth for a leak to scan for.
// Each program selects the main network and the signing context itself, as
// the unit tests' seed code does, since decoders read both.
#define QUENDAL_FUZZ_ENTRY(body)                                                   \
    extern "C" int LLVMFuzzerInitialize(int*, char***)                             \
    {                                                                              \
        LoggerInstance().StartLogging();                                           \
        SelectChainParams(ChainKind::MAIN);                                        \
        InitKeyContext();                                                          \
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
