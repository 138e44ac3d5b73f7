// Legacy wallet files, read whole by the migration's reader: any bytes must
// either load or be refused with an error, and a loaded file must serve
// exactly its records through lookups and cursors.
#include <test/fuzz/fuzz.h>

#include <streams.h>
#include <wallet/migrate.h>

#include <cstdio>
#include <stdexcept>

namespace {

bool StartsWith(std::span<const std::byte> key, std::span<const std::byte> prefix)
{
    return key.size() >= prefix.size() && std::equal(prefix.begin(), prefix.end(), key.begin());
}

} // namespace

bool fuzz::LegacyWallet(Input data)
{
    if (data.empty()) return false;
    // The reader takes a C file; this one reads the input in place.
    std::FILE* file{fmemopen(const_cast<uint8_t*>(data.data()), data.size(), "rb")};
    if (file == nullptr) return false;
    AutoFile in{file};
    wallet::BerkeleyRODatabase db{"fuzz.dat", /*open=*/false};
    try {
        db.Load(in);
    } catch (const std::runtime_error&) {
        FUZZ_CHECK(db.Entries().empty());
        return false;
    }

    auto batch{db.NewBatch()};
    size_t walked{0};
    auto cursor{batch->GetNewCursor()};
    DataStream key, value;
    while (cursor->Next(key, value) == wallet::DatabaseCursor::Status::HAS_RECORD) {
        DataStream found;
        FUZZ_CHECK(batch->ReadKey(DataStream{key.UnreadSpan()}, found));
        FUZZ_CHECK(std::ranges::equal(found.UnreadSpan(), value.UnreadSpan()));
        // A prefix cursor returns exactly the keys that begin with it.
        const auto prefix{key.UnreadSpan().first(std::min<size_t>(key.size(), 1))};
        size_t expected{0};
        for (const auto& [k, v] : db.Entries()) expected += StartsWith(k, prefix);
        auto range{batch->GetPrefixCursor(prefix)};
        DataStream k2, v2;
        size_t got{0};
        while (range->Next(k2, v2) == wallet::DatabaseCursor::Status::HAS_RECORD) {
            FUZZ_CHECK(StartsWith(k2.UnreadSpan(), prefix));
            ++got;
            k2.clear();
            v2.clear();
        }
        FUZZ_CHECK(got == expected);
        key.clear();
        value.clear();
        ++walked;
    }
    FUZZ_CHECK(walked == db.Entries().size());
    return true;
}

QUENDAL_FUZZ_ENTRY(fuzz::LegacyWallet)
