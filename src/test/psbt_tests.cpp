#include <psbt.h>
#include <streams.h>
#include <test/util/psbt_vectors.h>

#include <gtest/gtest.h>

#include <cstddef>
#include <span>
#include <string>
#include <vector>

namespace {

std::vector<unsigned char> Write(const PartiallySignedTransaction& psbt)
{
    DataStream s;
    psbt.WriteTo(s);
    const auto* p = reinterpret_cast<const unsigned char*>(s.data());
    return {p, p + s.size()};
}

std::string ParseError(std::span<const unsigned char> bytes)
{
    PartiallySignedTransaction psbt;
    std::string error;
    if (ParsePSBTBytes(psbt, std::as_bytes(bytes), error)) return "";
    return error.empty() ? "(empty error)" : error;
}

PartiallySignedTransaction Read(std::span<const unsigned char> bytes)
{
    PartiallySignedTransaction psbt;
    std::string error;
    EXPECT_TRUE(ParsePSBTBytes(psbt, std::as_bytes(bytes), error)) << error;
    return psbt;
}

const test::PsbtVectors& Vectors()
{
    static const test::PsbtVectors vectors{test::ReadPsbtVectors()};
    return vectors;
}

} // namespace

TEST(PsbtFormat, StandardVectorsAreReadOrRefusedAndRoundTrip)
{
    ASSERT_GT(Vectors().parser.size(), 60u);
    for (const auto& c : Vectors().parser) {
        SCOPED_TRACE(c.bip + " " + c.name);
        const std::string error = ParseError(c.bytes);
        if (!c.valid) {
            EXPECT_NE(error, "");
            continue;
        }
        ASSERT_EQ(error, "");
        const auto first = Write(Read(c.bytes));
        EXPECT_EQ(Write(Read(first)), first);
    }
}
