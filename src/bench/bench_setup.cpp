// Every benchmark runs with the fastest SHA-256 routines, as the node does
// after start-up, whatever order the benchmarks run in.

#include <crypto/sha256.h>

namespace {

const bool g_sha256_selected = [] {
    SelectSHA256Implementation();
    return true;
}();

} // namespace
