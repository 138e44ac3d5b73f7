// Values read back from the node's databases: unspent outputs in their
// compact form, chain locators and the running set hash. The first byte
// picks the kind, as the key prefix does in the database.
#include <test/fuzz/fuzz.h>

#include <chain.h>
#include <compressor.h>
#include <consensus/amount.h>
#include <crypto/muhash.h>
#include <primitives/transaction.h>
#include <serialize.h>
#include <streams.h>

#include <array>
#include <ios>

namespace {

// A coin record: VarInt of height * 2 + coinbase flag, then the compact output.
bool CoinRecord(SpanReader& r)
{
    const uint32_t code{ReadVarInt<uint32_t>(r)};
    CTxOut out;
    r >> Using<TxOutCompression>(out);
    DataStream again;
    EmitVarInt(again, code);
    again << Using<TxOutCompression>(out);
    FUZZ_CHECK(ReadVarInt<uint32_t>(again) == code);
    CTxOut back;
    again >> Using<TxOutCompression>(back);
    FUZZ_CHECK(back.scriptPubKey == out.scriptPubKey && again.empty());
    // Amount codes are exact for amounts that can exist; a code far beyond them
    // decodes to some number that need not pack back to it.
    if (MoneyRange(out.nValue)) FUZZ_CHECK(back.nValue == out.nValue);
    return true;
}

bool Locator(SpanReader& r)
{
    CBlockLocator locator;
    r >> locator;
    DataStream again;
    again << locator;
    CBlockLocator back;
    again >> back;
    FUZZ_CHECK(back.vHave == locator.vHave);
    return true;
}

bool SetHash(SpanReader& r)
{
    MuHash3072 hash;
    r >> hash;
    std::array<unsigned char, 32> digest;
    hash.FinalDigest(digest);
    // A finalized hash keeps standing for the same set.
    std::array<unsigned char, 32> again;
    hash.FinalDigest(again);
    FUZZ_CHECK(digest == again);
    return true;
}

} // namespace

bool fuzz::DbValue(Input data)
{
    if (data.empty()) return false;
    SpanReader r{data.subspan(1)};
    try {
        switch (data[0] % 3) {
        case 0: return CoinRecord(r);
        case 1: return Locator(r);
        default: return SetHash(r);
        }
    } catch (const std::ios_base::failure&) {
        return false;
    }
}

QUENDAL_FUZZ_ENTRY(fuzz::DbValue)
