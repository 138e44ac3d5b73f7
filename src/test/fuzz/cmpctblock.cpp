// The compact block messages from peers: "cmpctblock", "getblocktxn" and
// "blocktxn"; the first byte picks which.
#include <test/fuzz/fuzz.h>
#include <test/fuzz/roundtrip.h>

#include <blockencodings.h>
#include <primitives/block.h>
#include <streams.h>

#include <ios>

namespace {

/** Reads a T; what was read must write back the same. */
template <typename T>
bool RoundTrips(fuzz::Input data, T& value)
{
    SpanReader r{data};
    try {
        r >> value;
    } catch (const std::ios_base::failure&) {
        return false;
    }
    fuzz::CheckWritesBackTheSame(value);
    return true;
}

} // namespace

bool fuzz::CompactBlock(Input data)
{
    if (data.empty()) return false;
    const uint8_t kind{data[0]};
    data = data.subspan(1);
    switch (kind % 3) {
    case 0: {
        CBlockHeaderAndShortTxIDs cmpct;
        if (!RoundTrips(data, cmpct)) return false;
        // Rebuilding from the record alone, with nothing from a pool.
        PartiallyDownloadedBlock partial{nullptr};
        partial.m_mutation_check = [](const CBlock&, bool) { return false; };
        if (partial.InitData(cmpct, {}) != ReadStatus_t::Ok) return true;
        std::vector<CTransactionRef> missing;
        for (size_t i = 0; i < cmpct.BlockTxCount(); ++i) {
            if (!partial.HasTransaction(i)) missing.push_back(MakeTransactionRef(CMutableTransaction{}));
        }
        CBlock block;
        if (partial.FillBlock(block, missing, /*witness_active=*/true) == ReadStatus_t::Ok) {
            FUZZ_CHECK(block.vtx.size() == cmpct.BlockTxCount());
        }
        return true;
    }
    case 1: {
        BlockTransactionsRequest request;
        return RoundTrips(data, request);
    }
    default: {
        BlockTransactions transactions;
        return RoundTrips(data, transactions);
    }
    }
}

QUENDAL_FUZZ_ENTRY(fuzz::CompactBlock)
