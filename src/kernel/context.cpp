/*
 * Runs the process-wide set-up once, however many contexts are constructed, and ties the signing
 * context's lifetime to a KeyContext object.
 */
#include <kernel/context.h>

#include <crypto/chacha20.h>
#include <crypto/chacha20poly1305.h>
#include <crypto/poly1305.h>
#include <crypto/sha256.h>
#include <crypto/sha512.h>
#include <key.h>
#include <logging/logging.h>
#include <random/random.h>

#include <mutex>
#include <string>

namespace kernel {

Context::Context()
{
    static std::once_flag once;
    // Concurrent constructors wait here until the first has finished, so none returns with the
    // set-up half done. If the set-up throws, the flag stays unset and the next construction tries
    // again.
    std::call_once(once, [] {
        LogInfo("Using the '%s' SHA256 implementation\n", SelectSHA256Implementation());
        // A form that failed its self-test is named in the choice, so the log says so.
        LogInfo("Using the '%s' SHA512 implementation\n", SelectSHA512Implementation());
        LogInfo("Using the '%s' ChaCha20 implementation\n", SelectChaCha20Implementation());
        LogInfo("Using the '%s' Poly1305 implementation\n", SelectPoly1305Implementation());
        LogInfo("Using the '%s' ChaCha20-Poly1305 implementation\n", SelectChaCha20Poly1305Implementation());
        InitRandomness();
    });
}

KeyContext::KeyContext() { InitKeyContext(); }

KeyContext::~KeyContext() { ReleaseKeyContext(); }

} // namespace kernel
