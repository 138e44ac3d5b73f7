// Wallet record values as read back from a wallet file: the first byte picks
// the kind. A value that decodes must encode to bytes that decode to the
// same encoding again.
#include <test/fuzz/fuzz.h>

#include <streams.h>
#include <wallet/transaction.h>
#include <wallet/walletdb.h>

#include <ios>

namespace {

template <typename T>
bool RoundTrip(SpanReader& r)
{
    T value;
    r >> value;
    DataStream once;
    once << value;
    T again;
    DataStream copy{once};
    copy >> again;
    FUZZ_CHECK(copy.empty());
    DataStream twice;
    twice << again;
    FUZZ_CHECK(std::ranges::equal(once.UnreadSpan(), twice.UnreadSpan()));
    return true;
}

bool PubKeyValue(SpanReader& r)
{
    CPubKey key;
    r >> Using<wallet::PubKeyFormatter>(key);
    DataStream s;
    s << Using<wallet::PubKeyFormatter>(key);
    CPubKey back;
    s >> Using<wallet::PubKeyFormatter>(back);
    FUZZ_CHECK(back == key && back.IsValid() == key.IsValid());
    return true;
}

} // namespace

bool fuzz::WalletRecord(Input data)
{
    if (data.empty()) return false;
    SpanReader r{data.subspan(1)};
    try {
        switch (data[0] % 6) {
        case 0: return RoundTrip<wallet::CWalletTx>(r);
        case 1: return RoundTrip<wallet::KeyMetadata>(r);
        case 2: return RoundTrip<wallet::HDChain>(r);
        case 3: return RoundTrip<wallet::CMasterKey>(r);
        case 4: return RoundTrip<wallet::WalletDescriptor>(r);
        default: return PubKeyValue(r);
        }
    } catch (const std::ios_base::failure&) {
        return false;
    }
}

QUENDAL_FUZZ_ENTRY(fuzz::WalletRecord)
