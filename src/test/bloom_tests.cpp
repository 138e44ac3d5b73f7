/*
 * Checks the BIP37 filter from three sides: its size limits and wire format, the bits an element
 * sets, and how transactions match it. The format tests compare serialized bytes with bytes
 * written out by hand. The matching tests let a filter match a funding transaction and then offer
 * a spend of one of its outputs: whether the spend matches shows whether the first call added the
 * outpoint. The order of calls counts, because MatchAndUpdate can change the filter.
 */
#include <common/bloom.h>

#include <hash.h>
#include <primitives/transaction.h>
#include <script/script.h>
#include <streams.h>

#include <gtest/gtest.h>

#include <vector>

namespace {

using Bytes = std::vector<unsigned char>;

Bytes Element(uint8_t tag, size_t size = 20) { return Bytes(size, tag); }

// A filter of 512 bytes and 10 hash functions: false positives are negligible
// for the handful of elements these tests use.
Bip37BloomFilter RoomyFilter(uint8_t flags) { return Bip37BloomFilter{Bytes(512, 0), 10, 0x1234, flags}; }

Bytes Serialized(const Bip37BloomFilter& filter)
{
    DataStream s;
    s << filter;
    const auto span{s.UnreadSpan()};
    return Bytes(reinterpret_cast<const unsigned char*>(span.data()),
                 reinterpret_cast<const unsigned char*>(span.data()) + span.size());
}

TEST(Bip37BloomFilter, SizeLimits)
{
    struct Case {
        size_t bytes;
        uint32_t funcs;
        bool within;
    };
    // Both limits are inclusive: 36000 bytes with 50 functions pass, and one more of either alone
    // fails.
    for (const Case& c : {Case{36000, 50, true}, Case{36001, 50, false}, Case{36000, 51, false}, Case{0, 0, true}}) {
        EXPECT_EQ(Bip37BloomFilter(Bytes(c.bytes), c.funcs, 0, 0).WithinLimits(), c.within) << c.bytes << " " << c.funcs;
    }
}

TEST(Bip37BloomFilter, EmptyDataAndZeroHashFunctionsHoldEverything)
{
    Bip37BloomFilter empty{{}, 5, 0, BLOOM_UPDATE_ALL};
    empty.Add(Element(1));
    // Ten bytes: a zero length, the function count 5 and the tweak 0 in four bytes each, then the
    // flags. Add therefore left the empty data empty.
    EXPECT_EQ(Serialized(empty), (Bytes{0x00, 5, 0, 0, 0, 0, 0, 0, 0, BLOOM_UPDATE_ALL}));
    EXPECT_TRUE(empty.Holds(Element(2)));
    CMutableTransaction mtx;
    mtx.vout.emplace_back(1, CScript{} << OP_RETURN);
    EXPECT_TRUE(empty.MatchAndUpdate(CTransaction{mtx}));

    // With no hash functions there is no bit that could be found unset, so even all-zero data
    // holds the element.
    const Bip37BloomFilter no_funcs{Bytes(8, 0), 0, 0, 0};
    EXPECT_TRUE(no_funcs.Holds(Element(3)));
}

TEST(Bip37BloomFilter, BitsCountFromTheLeastSignificantBitOfEachByte)
{
    // Find an element whose single hash lands on bit 11 of a 2-byte filter:
    // that is bit 3 of the second byte.
    const uint32_t tweak{7};
    Bytes element;
    for (uint32_t n = 0;; ++n) {
        element = {uint8_t(n), uint8_t(n >> 8), uint8_t(n >> 16)};
        // BIP37 seeds its first hash function with the tweak alone, so this one hash predicts the
        // bit; 16 is the filter's size in bits. About one candidate in sixteen ends the loop.
        if (Murmur3Hash32(tweak, element) % 16 == 11) break;
    }
    Bip37BloomFilter filter{Bytes(2, 0), 1, tweak, 0};
    EXPECT_FALSE(filter.Holds(element));
    filter.Add(element);
    EXPECT_TRUE(filter.Holds(element));
    // Bit 11 lies in byte 11 / 8 = 1 under the mask 1 << (11 % 8) = 0x08. Function count, tweak
    // and flags follow the data.
    EXPECT_EQ(Serialized(filter), (Bytes{2, 0x00, 0x08, 1, 0, 0, 0, 7, 0, 0, 0, 0}));
}

TEST(Bip37BloomFilter, ReadsTheFilterloadPayloadFieldsInOrder)
{
    // Length 3, three data bytes, 11 functions, tweak 0x12345678 in little-endian order, flags
    // 0x82. The high flag bit has to survive the round trip.
    const Bytes payload{3, 0xAA, 0xBB, 0xCC, 11, 0, 0, 0, 0x78, 0x56, 0x34, 0x12, 0x82};
    SpanReader reader{payload};
    Bip37BloomFilter filter;
    reader >> filter;
    EXPECT_TRUE(reader.empty());
    EXPECT_EQ(Serialized(filter), payload);
}

// Outputs: 0 pays to a public key, 1 to its key hash, 2 to a bare 1-of-1
// multisig of a second key. The filter holds one of the three pushed items.
struct Funding {
    // The three items must stay declared above tx: members are initialised in this order, and
    // Make() reads them while tx is being built.
    Bytes pubkey = Bytes(33, 0x02);
    Bytes keyhash = Bytes(20, 0x44);
    Bytes multisig_key = Bytes(33, 0x03);
    CTransaction tx;

    Funding() : tx{Make()} {}
    CMutableTransaction Make() const
    {
        CMutableTransaction mtx;
        mtx.vin.emplace_back(COutPoint{Txid::FromUint256(uint256::ONE), 0});
        mtx.vout.emplace_back(1, CScript{} << pubkey << OP_CHECKSIG);
        mtx.vout.emplace_back(2, CScript{} << OP_DUP << OP_HASH160 << keyhash << OP_EQUALVERIFY << OP_CHECKSIG);
        mtx.vout.emplace_back(3, CScript{} << OP_1 << multisig_key << OP_1 << OP_CHECKMULTISIG);
        return mtx;
    }
};

// The only output is a bare OP_TRUE, which pushes no data, so a match can come only from the txid,
// the spent outpoint or SCRIPT_SIG.
CTransaction Spend(const Txid& txid, uint32_t n, CScript script_sig = {})
{
    CMutableTransaction mtx;
    mtx.vin.emplace_back(COutPoint{txid, n}, std::move(script_sig));
    mtx.vout.emplace_back(1, CScript{} << OP_TRUE);
    return CTransaction{mtx};
}

TEST(Bip37BloomFilter, UpdateModesDecideWhichMatchedOutputsAreFollowed)
{
    const Funding f;
    enum Item { PUBKEY, KEYHASH, MULTISIG_KEY };
    struct Case {
        uint8_t flags;
        Item item;
        uint32_t spent_output;
        bool spend_matches;
    };
    const Case cases[] = {
        {BLOOM_UPDATE_NONE, PUBKEY, 0, false},
        {BLOOM_UPDATE_ALL, PUBKEY, 0, true},
        {BLOOM_UPDATE_ALL, KEYHASH, 1, true},
        {BLOOM_UPDATE_P2PUBKEY_ONLY, PUBKEY, 0, true},
        {BLOOM_UPDATE_P2PUBKEY_ONLY, KEYHASH, 1, false},
        {BLOOM_UPDATE_P2PUBKEY_ONLY, MULTISIG_KEY, 2, true},
        {BLOOM_UPDATE_MASK, PUBKEY, 0, false}, // mode 3 follows nothing
        {0x80 | BLOOM_UPDATE_ALL, PUBKEY, 0, true}, // high flag bits are ignored
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "flags " << int{c.flags} << " item " << c.item);
        Bip37BloomFilter filter{RoomyFilter(c.flags)};
        filter.Add(c.item == PUBKEY ? f.pubkey : c.item == KEYHASH ? f.keyhash : f.multisig_key);
        // The funding transaction matches under every mode; the mode decides only whether the
        // outpoint is added. A key hash under BLOOM_UPDATE_P2PUBKEY_ONLY matches output 1 here,
        // but the spend of output 1 below does not match.
        EXPECT_TRUE(filter.MatchAndUpdate(f.tx));
        EXPECT_EQ(filter.MatchAndUpdate(Spend(f.tx.GetHash(), c.spent_output)), c.spend_matches);
        // An output that did not match is never followed.
        EXPECT_FALSE(filter.MatchAndUpdate(Spend(f.tx.GetHash(), (c.spent_output + 1) % 3)));
    }
}

TEST(Bip37BloomFilter, MatchesByTxidOutpointAndSignatureScriptPush)
{
    const Funding f;
    // OP_0 pushes an empty item, which the last case below also adds to its filter: the spend must
    // still not match on it.
    const CTransaction spend{Spend(f.tx.GetHash(), 1, CScript{} << Element(0x99, 71) << OP_0)};
    struct Case {
        const char* name;
        Bytes held;
        bool match;
    };
    const COutPoint spent{f.tx.GetHash(), 1};
    Bip37BloomFilter with_outpoint{RoomyFilter(0)};
    with_outpoint.AddOutpoint(spent);
    const Case cases[] = {
        {"txid", Bytes(spend.GetHash().begin(), spend.GetHash().end()), true},
        {"signature script push", Element(0x99, 71), true},
        {"unrelated item", Element(0x55), false},
        {"empty push is never looked up", Bytes{}, false},
    };
    for (const Case& c : cases) {
        Bip37BloomFilter filter{RoomyFilter(0)};
        filter.Add(c.held);
        EXPECT_EQ(filter.MatchAndUpdate(spend), c.match) << c.name;
    }
    EXPECT_TRUE(with_outpoint.MatchAndUpdate(spend));
    EXPECT_FALSE(with_outpoint.MatchAndUpdate(Spend(f.tx.GetHash(), 2)));
}

TEST(Bip37BloomFilter, CutPushEndsTheScriptWalk)
{
    const Bytes item{Element(0x61)};
    CScript cut;
    cut << OP_DUP;
    cut.push_back(40); // announces 40 bytes, carries 20
    cut.insert(cut.end(), item.begin(), item.end());
    CMutableTransaction mtx;
    mtx.vout.emplace_back(1, cut);
    Bip37BloomFilter filter{RoomyFilter(BLOOM_UPDATE_ALL)};
    filter.Add(item);
    EXPECT_FALSE(filter.MatchAndUpdate(CTransaction{mtx}));
    // The same item in a complete push matches, so the refusal above came from the cut push alone.
    mtx.vout[0].scriptPubKey = CScript{} << OP_DUP << item;
    EXPECT_TRUE(filter.MatchAndUpdate(CTransaction{mtx}));
}

} // namespace
