/*
 * Checks compact block filters at two levels: GolombRiceFilter as a coded set of byte strings, and
 * BlockFilter, which fills such a set with the scripts a block creates and those it spends. The
 * spent scripts come from undo data, so most block tests build a block and a matching undo through
 * PayTo, BlockOf and UndoOf. Published vectors fix the exact bytes and chained headers, and
 * hand-made encodings probe the decoder's limits.
 */
#include <blockfilter.h>

#include <coins.h>
#include <primitives/block.h>
#include <script/script.h>
#include <serialize.h>
#include <streams.h>
#include <test/util/json_vectors.h>
#include <undo.h>

#include <gtest/gtest.h>

#include <ios>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

using Element = GolombRiceFilter::Element;
using ElementSet = GolombRiceFilter::ElementSet;

uint256 DisplayHash(const UniValue& v) { return *ParseUint256Hex(v.get_str()); }

CMutableTransaction PayTo(const std::vector<CScript>& scripts, const std::vector<COutPoint>& prevouts = {})
{
    CMutableTransaction tx;
    // Without prevouts the transaction gets a null outpoint and so is a coinbase, which needs no
    // undo entry.
    if (prevouts.empty()) {
        tx.vin.emplace_back(COutPoint{}, CScript() << 1 << OP_0);
    } else {
        for (const COutPoint& prevout : prevouts) tx.vin.emplace_back(prevout);
    }
    for (const CScript& script : scripts) tx.vout.emplace_back(1000, script);
    return tx;
}

CBlock BlockOf(const std::vector<CMutableTransaction>& txs)
{
    CBlock block;
    for (const auto& tx : txs) block.vtx.push_back(MakeTransactionRef(tx));
    return block;
}

// Takes one inner list per transaction after the coinbase, so entry 0 belongs to the block's
// transaction 1.
CBlockUndo UndoOf(const std::vector<std::vector<CScript>>& spent)
{
    CBlockUndo undo;
    for (const auto& scripts : spent) {
        CTxUndo& tx_undo{undo.vtxundo.emplace_back()};
        for (const CScript& script : scripts) tx_undo.vprevout.emplace_back(CTxOut{500, script}, 1, false);
    }
    return undo;
}

Element Bytes(const CScript& script) { return Element(script.begin(), script.end()); }

TEST(BlockFilter, PublishedVectorsReproduceFiltersAndHeaders)
{
    const UniValue vectors{test::ReadJsonVectors("bip158.json")};
    ASSERT_EQ(vectors.element_count(), 11u);
    // Row 0 holds the column headings, so the 11 rows give 10 vectors.
    for (size_t i{1}; i < vectors.element_count(); ++i) {
        const UniValue& row{vectors.at_index(i)};
        SCOPED_TRACE(row.at_index(0).AsInteger<int32_t>());
        CBlock block;
        const auto raw{test::HexValue(row.at_index(2))};
        SpanReader{raw} >> TX_WITH_WITNESS(block);
        ASSERT_EQ(block.GetHash(), DisplayHash(row.at_index(1)));

        // The spent scripts are listed input by input; the undo data holds them per transaction.
        std::vector<CScript> prev_scripts;
        for (const UniValue& script : row.at_index(3).element_values()) {
            const auto bytes{test::HexValue(script)};
            prev_scripts.emplace_back(bytes.begin(), bytes.end());
        }
        CBlockUndo undo;
        size_t next{0};
        // The coinbase spends no stored output, so undo entries start with transaction 1, one for
        // each later transaction and one script for each input.
        for (size_t t{1}; t < block.vtx.size(); ++t) {
            CTxUndo& tx_undo{undo.vtxundo.emplace_back()};
            for (size_t in{0}; in < block.vtx[t]->vin.size(); ++in) {
                ASSERT_LT(next, prev_scripts.size());
                tx_undo.vprevout.emplace_back(CTxOut{0, prev_scripts[next++]}, 0, false);
            }
        }
        // Leftover scripts would mean that the inputs and the listed scripts are out of step, and
        // a filter mismatch would then be hard to explain.
        ASSERT_EQ(next, prev_scripts.size());

        const BlockFilter filter{BlockFilterType::Basic, block, undo};
        EXPECT_EQ(filter.GetEncodedFilter(), test::HexValue(row.at_index(5)));
        // A filter header commits to the filter's hash and the header before it, so the vector
        // supplies the previous header.
        EXPECT_EQ(filter.ChainHeader(DisplayHash(row.at_index(4))), DisplayHash(row.at_index(6)));

        // The stored form decodes back to the same filter, check included.
        const BlockFilter stored{BlockFilterType::Basic, block.GetHash(), test::HexValue(row.at_index(5)), false};
        EXPECT_EQ(stored.FilterHash(), filter.FilterHash());
        EXPECT_EQ(stored.GetFilter().GetN(), filter.GetFilter().GetN());
    }
}

TEST(BlockFilter, ElementSetTakesCreatedAndSpentScriptsOnce)
{
    const CScript pay{CScript() << OP_TRUE};
    const CScript other{CScript() << OP_2};
    const CScript op_return{CScript() << OP_RETURN << std::vector<unsigned char>{1, 2}};
    struct Case {
        const char* what;
        CBlock block;
        CBlockUndo undo;
        uint32_t n;
    };
    // OP_RETURN scripts are left out when created but count when spent, and empty scripts don't
    // count either way. In the fourth case pay and other are created and op_return is spent, which
    // gives 3; in the fifth the empty script adds nothing to the 2 created.
    const Case cases[]{
        {"coinbase with one payment and one OP_RETURN output", BlockOf({PayTo({pay, op_return})}), {}, 1},
        {"no eligible script", BlockOf({PayTo({CScript{}, op_return})}), {}, 0},
        {"script created and spent in one block counts once",
         BlockOf({PayTo({pay}), PayTo({pay}, {COutPoint{Txid{}, 7}})}), UndoOf({{pay}}), 1},
        {"a spent OP_RETURN script is an element", BlockOf({PayTo({pay}), PayTo({other}, {COutPoint{Txid{}, 7}})}),
         UndoOf({{op_return}}), 3},
        {"an empty spent script is not", BlockOf({PayTo({pay}), PayTo({other}, {COutPoint{Txid{}, 7}})}),
         UndoOf({{CScript{}}}), 2},
    };
    for (const Case& c : cases) {
        const BlockFilter filter{BlockFilterType::Basic, c.block, c.undo};
        EXPECT_EQ(filter.GetFilter().GetN(), c.n) << c.what;
    }

    const BlockFilter empty{BlockFilterType::Basic, BlockOf({PayTo({op_return})}), {}};
    // An empty filter is just its element count, a single zero byte. Matching against it must
    // return false, also for an empty query.
    EXPECT_EQ(empty.GetEncodedFilter(), std::vector<unsigned char>{0});
    EXPECT_FALSE(empty.GetFilter().MatchAnyElement({Bytes(pay)}));
    EXPECT_FALSE(empty.GetFilter().MatchAnyElement({}));
}

TEST(GolombRiceFilter, MatchesEveryElementAndRarelyAnOther)
{
    const GolombRiceParams params{.sip_key0 = 1, .sip_key1 = 2, .rice_p = BASIC_RICE_P, .range_m = BASIC_RANGE_M};
    ElementSet included, excluded;
    for (int i{0}; i < 100; ++i) {
        included.insert(Element(32, static_cast<unsigned char>(i)));
        // The excluded elements are one byte longer than the included ones, so the two sets can't
        // overlap although they use the same byte values.
        excluded.insert(Element(33, static_cast<unsigned char>(i)));
    }
    const GolombRiceFilter filter{params, included};
    EXPECT_EQ(filter.GetN(), 100u);
    for (const Element& element : included) EXPECT_TRUE(filter.MatchAnyElement({element}));
    // The filter may match a foreign element by chance, at a rate of about 1 in range_m for each.
    // With fixed keys the outcome is the same on each run.
    EXPECT_FALSE(filter.MatchAnyElement(excluded));
    ElementSet mixed{excluded};
    mixed.insert(*included.begin());
    EXPECT_TRUE(filter.MatchAnyElement(mixed));

    const GolombRiceFilter decoded{params, filter.GetEncoded(), false};
    EXPECT_EQ(decoded.GetN(), 100u);
    for (const Element& element : included) EXPECT_TRUE(decoded.MatchAnyElement({element}));
}

TEST(GolombRiceFilter, DecodingChecksTheWholeEncoding)
{
    const GolombRiceParams params{.sip_key0 = 0, .sip_key1 = 0, .rice_p = BASIC_RICE_P, .range_m = BASIC_RANGE_M};
    const GolombRiceFilter filter{params, ElementSet{Element{1}, Element{2}, Element{3}}};

    std::vector<unsigned char> extra{filter.GetEncoded()};
    extra.push_back(0);
    // The extra parentheses keep the macro from splitting its argument at the commas inside the
    // braces.
    EXPECT_THROW((GolombRiceFilter{params, extra, false}), std::ios_base::failure);
    // With true as the last argument the decoding check is skipped, so the trailing byte goes
    // unnoticed and the count is still read from the front.
    EXPECT_EQ(GolombRiceFilter(params, extra, true).GetN(), 3u);

    std::vector<unsigned char> short_by_one{filter.GetEncoded()};
    short_by_one.pop_back();
    EXPECT_THROW((GolombRiceFilter{params, short_by_one, false}), std::ios_base::failure);
    // A non-canonical count.
    EXPECT_THROW((GolombRiceFilter{params, {0xfd, 0x03, 0x00}, false}), std::ios_base::failure);
}

TEST(GolombRiceFilter, DeltaCodeIsUnaryQuotientZeroBitAndRemainder)
{
    // One delta of 2^19 + 5: the bits 1, 0, then 5 in 19 bits, filled up with zeros.
    const GolombRiceParams params{.sip_key0 = 0, .sip_key1 = 0, .rice_p = 19, .range_m = 1 << 21};
    EXPECT_EQ(GolombRiceFilter(params, {0x01, 0x80, 0x00, 0x14}, false).GetN(), 1u);
    // The quotient takes 2 bits and the remainder 19, and 21 bits need 3 bytes after the count.
    // With 2 bytes the data ends inside the remainder.
    EXPECT_THROW((GolombRiceFilter{params, {0x01, 0x80, 0x00}, false}), std::ios_base::failure);
}

TEST(BlockFilterType, NamesOnlyTheBasicFilter)
{
    EXPECT_EQ(BlockFilterTypeToName(BlockFilterType::Basic), "basic");
    EXPECT_EQ(BlockFilterTypeToName(BlockFilterType::Invalid), "");
    EXPECT_EQ(BlockFilterTypeToName(static_cast<BlockFilterType>(1)), "");

    BlockFilterType type{BlockFilterType::Invalid};
    EXPECT_TRUE(BlockFilterTypeFromName("basic", type));
    EXPECT_EQ(type, BlockFilterType::Basic);

    // Names match exactly: neither another case nor a trailing space is accepted. The type is
    // reset in each round to show that a failed lookup leaves it unchanged.
    for (const char* name : {"Basic", "basic ", "", "extended"}) {
        type = BlockFilterType::Invalid;
        EXPECT_FALSE(BlockFilterTypeFromName(name, type)) << name;
        EXPECT_EQ(type, BlockFilterType::Invalid) << name;
    }
}

TEST(BlockFilter, TypeSetListTextAndUnknownTypes)
{
    EXPECT_EQ(BlockFilterTypeSet(), std::set<BlockFilterType>{BlockFilterType::Basic});
    EXPECT_EQ(BlockFilterTypeListText(), "basic");
    // Both ways of making a filter, from a block and from stored bytes, refuse an unknown type. A
    // default-made object may carry that type and encodes as the empty set.
    EXPECT_THROW((BlockFilter{BlockFilterType::Invalid, CBlock{}, CBlockUndo{}}), std::invalid_argument);
    EXPECT_THROW((BlockFilter{BlockFilterType::Invalid, uint256{}, {0}, false}), std::invalid_argument);
    const BlockFilter none;
    EXPECT_EQ(none.GetFilterType(), BlockFilterType::Invalid);
    EXPECT_EQ(none.GetEncodedFilter(), std::vector<unsigned char>{0});
}

} // namespace
