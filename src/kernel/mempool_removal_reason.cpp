/*
 * Maps a removal reason to its fixed lower-case name; the switch has no default, so a compiler can
 * warn when a new enumerator lacks a case.
 */
#include <kernel/mempool_removal_reason.h>

#include <util/check.h>

std::string RemovalReasonName(MemPoolRemovalReason reason)
{
    switch (reason) {
    case MemPoolRemovalReason::EXPIRY: return "expiry";
    case MemPoolRemovalReason::SIZELIMIT: return "sizelimit";
    case MemPoolRemovalReason::REORG: return "reorg";
    case MemPoolRemovalReason::BLOCK: return "block";
    case MemPoolRemovalReason::CONFLICT: return "conflict";
    case MemPoolRemovalReason::REPLACED: return "replaced";
    }
    Assert(false);
    return "";
}
