/*
 * Formats an outpoint as readable text, lossy because the txid is cut.
 */
#include <primitives/outpoint.h>

std::string COutPoint::DebugString() const
{
    return "COutPoint(" + hash.ToHexString().substr(0, 10) + ", " + std::to_string(n) + ")";
}
