/*
 * Pins down the wallet file's record format by writing through WalletBatch into a real SQLite file
 * and comparing the stored bytes with ones put together by hand. Small helpers build the expected
 * keys and values, and the fixture's Records() reads the whole file back as a sorted map. Other
 * tests feed handmade bytes to the readers, or check which writes are refused, what an erase by
 * prefix takes with it and when transaction listeners run. Tests that open the file through a
 * second connection or in a child process close m_db first.
 */
#include <wallet/walletdb.h>

#include <chainparams.h>
#include <chainparamsbase.h>
#include <hash.h>
#include <key.h>
#include <key_io.h>
#include <test/util/args_test_util.h>
#include <test/util/key_context.h>
#include <test/util/wallet_db_test_util.h>
#include <util/strencodings.h>
#include <wallet/sqlite.h>
#include <wallet/transaction.h>

#include <gtest/gtest.h>
#include <sqlite3.h>

using namespace wallet;
using test::BytesOf;
using Bytes = std::vector<uint8_t>;

namespace {

//! Record bytes written out by hand from the layouts.
Bytes Str(const std::string& s)
{
    // One length byte, then the text: "used" becomes 04 75 73 65 64. This equals the serialised
    // form only for texts shorter than 253 bytes, where the compact size takes a single byte.
    Bytes b(1 + s.size());
    b[0] = static_cast<uint8_t>(s.size());
    std::copy(s.begin(), s.end(), b.begin() + 1);
    return b;
}
// Lowest byte first, whatever the host's byte order: 70016 is 0x11180 and gives 80 11 01 00.
Bytes U32(uint32_t v) { return {uint8_t(v), uint8_t(v >> 8), uint8_t(v >> 16), uint8_t(v >> 24)}; }
Bytes U64(uint64_t v)
{
    Bytes b;
    for (int i = 0; i < 8; ++i) b.push_back(uint8_t(v >> (8 * i)));
    return b;
}
Bytes Cat(std::initializer_list<Bytes> parts)
{
    // The parts are joined without separators or a total length, so a part that needs a length
    // prefix must bring its own.
    Bytes out;
    for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}
Bytes Raw(std::span<const uint8_t> s) { return {s.begin(), s.end()}; }
Bytes Raw(const uint256& h) { return {h.begin(), h.end()}; }

class WalletRecordsTest : public test::KeyContextTest
{
protected:
    ScratchDirectory m_dir{"walletdb"};
    std::unique_ptr<SQLiteDatabase> m_db;

    void SetUp() override
    {
        // Chosen anew before each test, because DescriptorRecordsParseWithTheirChecksum switches
        // to the main chain and does not switch back.
        SelectChainParams(ChainKind::REGTEST);
        m_db = std::make_unique<SQLiteDatabase>(m_dir.path() / "w", m_dir.path() / "w" / "wallet.dat", DatabaseOptions{});
    }
    void TearDown() override { m_db.reset(); }

    std::map<Bytes, Bytes> Records()
    {
        // A fresh batch and cursor read what the file holds at this moment. The map sorts by key,
        // so comparisons do not depend on the order in which the cursor returns the records.
        auto batch{m_db->NewBatch()};
        std::map<Bytes, Bytes> out;
        auto cursor{batch->GetNewCursor()};
        DataStream k, v;
        while (cursor->Next(k, v) == DatabaseCursor::Status::HAS_RECORD) out[BytesOf(k)] = BytesOf(v);
        return out;
    }
};

CTransactionRef SampleTx()
{
    CMutableTransaction mtx;
    mtx.version = 2;
    mtx.vin.emplace_back(COutPoint{Txid::FromUint256(uint256::ONE), 3});
    // The witness makes the TX_WITH_WITNESS form differ from the form that the txid is taken from.
    mtx.vin[0].scriptWitness.stack.push_back({1, 2, 3});
    mtx.vout.emplace_back(5000, CScript() << OP_TRUE);
    return MakeTransactionRef(std::move(mtx));
}

} // namespace

// Each writer's key and value, byte for byte as the layouts give them.
TEST_F(WalletRecordsTest, RecordBytesFollowTheLayouts)
{
    const CKey key{test::KeyFromByte(7)};
    const CPubKey pub{key.DerivePubKey()};
    const CPrivKey priv{key.ExportDer()};
    const uint256 id{uint256::ONE};
    const AddressDestination dest{WitnessV0KeyHash{pub}};
    const std::string address{FormatAddress(dest)};
    CMasterKey mkey;
    mkey.encrypted_key = {9, 9};
    mkey.other_params = {4};
    KeyMetadata meta;
    meta.nCreateTime = 1234;
    meta.hdKeypath = "m/0'/1";
    meta.key_origin.fingerprint = {1, 2, 3, 4};
    // The same path as the text "m/0'/1": 0x80000000 is the hardened bit with index 0, followed by
    // a plain 1.
    meta.key_origin.path = {0x80000000, 1};
    meta.has_key_origin = true;
    CExtPubKey xpub;
    xpub.nDepth = 1;
    xpub.nChild = 5;
    xpub.pubkey = pub;
    Bytes xpub_bytes(BIP32_EXTKEY_SIZE);
    xpub.EncodeBytes(xpub_bytes.data());
    // One entry of each kind the cache can write. The parent key at 0 and the derived key at 0, 9
    // share a record type and differ by the second index at the key's end; the last hardened one
    // has its own type.
    DescriptorCache cache;
    cache.StoreParentXpub(0, xpub);
    cache.StoreDerivedXpub(0, 9, xpub);
    cache.StoreLastHardenedXpub(1, xpub);

    WalletBatch batch{*m_db};
    ASSERT_TRUE(batch.WriteNameRecord(address, "label"));
    ASSERT_TRUE(batch.WritePurposeRecord(address, "receive"));
    ASSERT_TRUE(batch.WriteAddressUsedRecord(dest, true));
    // The request id is stored behind the prefix "rr", so "7" becomes the entry "rr7" beside
    // "used" under the same address.
    ASSERT_TRUE(batch.WriteReceiveRequestRecord(dest, "7", "req"));
    ASSERT_TRUE(batch.WriteOrderPosNext(-2));
    ASSERT_TRUE(batch.WriteWalletFlags(uint64_t{1} << 34));
    ASSERT_TRUE(batch.WriteLockedOutpointRecord(COutPoint{Txid::FromUint256(id), 2}));
    ASSERT_TRUE(batch.WriteMasterKeyRecord(1, mkey));
    // The last argument picks the record type: true writes "activeinternalspk", false
    // "activeexternalspk". The output type follows as one byte, 3 for BECH32M and 0 for LEGACY, so
    // each type has a slot of its own.
    ASSERT_TRUE(batch.WriteActiveSpkmRecord(OutputType::BECH32M, id, true));
    ASSERT_TRUE(batch.WriteActiveSpkmRecord(OutputType::LEGACY, id, false));
    ASSERT_TRUE(batch.WriteDescriptorKeyRecord(id, pub, priv));
    ASSERT_TRUE(batch.WriteDescriptorCacheRecords(id, cache));
    ASSERT_TRUE(batch.WriteKeyMetadataRecord(meta, pub, true));
    // One call writes two records: an empty block list under "bestblock" and the real locator
    // under "bestblock_nomerkle".
    ASSERT_TRUE(batch.WriteBestBlock(CBlockLocator{{uint256::ONE}}));

    const Bytes pubkey{Cat({Bytes{33}, Raw(pub.AsBytes())})};
    // The checksum covers the public key followed by the private key, in that order and without
    // their length bytes. It ends the value as 32 raw bytes with no length of its own.
    HashWriter check;
    check.write(std::as_bytes(pub.AsBytes()));
    check.write(std::as_bytes(std::span{priv}));
    const Bytes privkey{Cat({Bytes{static_cast<uint8_t>(priv.size())}, Bytes(priv.begin(), priv.end()), Raw(check.GetHash())})};
    // Variable-length fields carry a count in front, fixed ones do not: the master key's value
    // starts with 2, 9, 9 for its two encrypted bytes, and the metadata's path is a 2 followed by
    // two 4-byte steps. The hashes inside keys are raw too.
    const std::map<Bytes, Bytes> expected{
        {Cat({Str("name"), Str(address)}), Str("label")},
        {Cat({Str("purpose"), Str(address)}), Str("receive")},
        {Cat({Str("destdata"), Str(address), Str("used")}), Str("1")},
        {Cat({Str("destdata"), Str(address), Str("rr7")}), Str("req")},
        {Str("orderposnext"), U64(uint64_t(-2))},
        {Str("flags"), U64(uint64_t{1} << 34)},
        {Cat({Str("lockedutxo"), Raw(id), U32(2)}), Bytes{0x31}},
        {Cat({Str("mkey"), U32(1)}), Cat({Bytes{2, 9, 9}, Bytes{8}, mkey.salt, U32(0), U32(25000), Bytes{1, 4}})},
        {Cat({Str("activeinternalspk"), Bytes{3}}), Raw(id)},
        {Cat({Str("activeexternalspk"), Bytes{0}}), Raw(id)},
        {Cat({Str("walletdescriptorkey"), Raw(id), pubkey}), privkey},
        {Cat({Str("walletdescriptorcache"), Raw(id), U32(0)}), Cat({Bytes{74}, xpub_bytes})},
        {Cat({Str("walletdescriptorcache"), Raw(id), U32(0), U32(9)}), Cat({Bytes{74}, xpub_bytes})},
        {Cat({Str("walletdescriptorlhcache"), Raw(id), U32(1)}), Cat({Bytes{74}, xpub_bytes})},
        {Cat({Str("keymeta"), pubkey}),
         Cat({U32(12), U64(1234), Str("m/0'/1"), Bytes(20, 0), Bytes{1, 2, 3, 4}, Bytes{2}, U32(0x80000000), U32(1), Bytes{1}})},
        {Str("bestblock"), Cat({U32(70016), Bytes{0}})},
        {Str("bestblock_nomerkle"), Cat({U32(70016), Bytes{1}, Raw(uint256::ONE)})},
    };
    // Comparing the whole file also catches a record that is missing or was written in addition,
    // not just wrong bytes.
    EXPECT_EQ(Records(), expected);

    CBlockLocator locator;
    // The "bestblock" record is present but its list is empty, so the locator has to come from
    // "bestblock_nomerkle".
    ASSERT_TRUE(batch.ReadBestBlockLocator(locator));
    EXPECT_EQ(locator.vHave, std::vector{uint256::ONE});
    EXPECT_TRUE(HasMasterKeyRecord(batch.Batch()));

    // The plain key stays when an encrypted one is already there.
    ASSERT_TRUE(batch.WriteEncryptedDescriptorKeyRecord(id, pub, {5, 5}));
    // Storing the encrypted key erased the plain one, which is why the plain write on the next
    // line finds its key free and succeeds.
    EXPECT_FALSE(Records().contains(Cat({Str("walletdescriptorkey"), Raw(id), pubkey})));
    ASSERT_TRUE(batch.WriteDescriptorKeyRecord(id, pub, priv));
    // An encrypted key is not overwritten either. The refused call must return before it erases
    // the plain key, and the record keeps 5, 5 from the first write.
    EXPECT_FALSE(batch.WriteEncryptedDescriptorKeyRecord(id, pub, {6}));
    EXPECT_TRUE(Records().contains(Cat({Str("walletdescriptorkey"), Raw(id), pubkey})));
    EXPECT_EQ(Records().at(Cat({Str("walletdescriptorckey"), Raw(id), pubkey})), (Bytes{2, 5, 5}));
    EXPECT_FALSE(batch.WriteDescriptorKeyRecord(id, pub, priv)) << "plain keys are never overwritten";

    // Legacy encrypted keys: the metadata, then the key with its checksum.
    HashWriter sum;
    const Bytes secret{1, 2, 3};
    // Here the checksum is taken over the encrypted secret alone, unlike the plain descriptor
    // key's, which also covers the public key.
    sum.write(std::as_bytes(std::span{secret}));
    const Bytes checksum{Raw(sum.GetHash())};
    ASSERT_TRUE(batch.WriteLegacyCryptedKeyRecord(pub, {1, 2, 3}, meta));
    EXPECT_EQ(Records().at(Cat({Str("ckey"), pubkey})), Cat({Bytes{3, 1, 2, 3}, checksum}));
    // Written again with another secret: the stored key stays.
    ASSERT_TRUE(batch.WriteLegacyCryptedKeyRecord(pub, {7, 7, 7}, meta));
    // Only the checksum changes: the value now holds the bytes 1, 2, 3 followed by the hash of 7,
    // 7, 7.
    EXPECT_EQ(Records().at(Cat({Str("ckey"), pubkey})), Cat({Bytes{3, 1, 2, 3}, Raw([] {
                                                                  HashWriter h;
                                                                  const Bytes s{7, 7, 7};
                                                                  h.write(std::as_bytes(std::span{s}));
                                                                  return h.GetHash();
                                                              }())}));
}

TEST_F(WalletRecordsTest, EncryptedKeyFailsWhenThePlainCopyCannotBeErased)
{
    const CKey key{test::KeyFromByte(9)};
    const CPubKey pub{key.DerivePubKey()};
    const uint256 id{uint256::ONE};
    ASSERT_TRUE(WalletBatch(*m_db).WriteDescriptorKeyRecord(id, pub, key.ExportDer()));
    // The temporary batch above is already gone, so the database can be closed before another
    // connection changes the file's schema.
    m_db.reset();

    // A trigger of the test's own refuses every delete, as a failing disk would.
    sqlite3* raw{nullptr};
    ASSERT_EQ(sqlite3_open((m_dir.path() / "w" / "wallet.dat").c_str(), &raw), SQLITE_OK);
    // The trigger is stored in the file and so still applies after reopening. It stops deletes but
    // not inserts, so the encrypted record can be written and just the erasing of the plain one
    // fails.
    ASSERT_EQ(sqlite3_exec(raw, "CREATE TRIGGER no_delete BEFORE DELETE ON main BEGIN SELECT RAISE(ABORT, 'refused'); END",
                           nullptr, nullptr, nullptr),
              SQLITE_OK);
    sqlite3_close(raw);
    // SQLite wants every connection closed before a shutdown, hence the order. Afterwards the
    // library is uninitialised again, the state in which SQLite accepts its general sqlite3_config
    // settings.
    sqlite3_shutdown();
    m_db = std::make_unique<SQLiteDatabase>(m_dir.path() / "w", m_dir.path() / "w" / "wallet.dat", DatabaseOptions{});

    WalletBatch batch{*m_db};
    EXPECT_FALSE(batch.WriteEncryptedDescriptorKeyRecord(id, pub, {1, 2}))
        << "a plain key left in the file is not an encrypted key";
}

TEST_F(WalletRecordsTest, BestBlockLocatorPrefersANonEmptyOldRecord)
{
    WalletBatch batch{*m_db};
    CBlockLocator locator;
    // With neither record in the file the read reports failure instead of giving an empty locator.
    EXPECT_FALSE(batch.ReadBestBlockLocator(locator));
    ASSERT_TRUE(batch.WriteBestBlock(CBlockLocator{{uint256::ONE}}));
    ASSERT_TRUE(batch.ReadBestBlockLocator(locator));
    EXPECT_EQ(locator.vHave, std::vector{uint256::ONE});
    const std::string bestblock{"bestblock"};
    // A list of one hash made of 0xaa bytes, which cannot be mistaken for the uint256::ONE already
    // stored. It is written directly because WriteBestBlock always leaves this record's list
    // empty.
    const Bytes old{Cat({U32(0), Bytes{1}, Bytes(32, 0xaa)})};
    ASSERT_TRUE(batch.Batch().WriteKey(test::Stream(Str(bestblock)), test::Stream(old)));
    ASSERT_TRUE(batch.ReadBestBlockLocator(locator));
    EXPECT_EQ(locator.vHave.size(), 1u);
    EXPECT_EQ(*locator.vHave[0].begin(), 0xaa);
}

// The state pair and the record layer's own entries of a "tx" value.
TEST_F(WalletRecordsTest, TxRecordsKeepStateOrderAndSmartTime)
{
    // A hash that is neither zero nor uint256::ONE, since the stored pair gives those two a
    // meaning of their own.
    const uint256 block{[] {
        uint256 h;
        h.data()[5] = 0x42;
        return h;
    }()};
    const uint256 zero;
    // The file keeps a state as a hash and an index, and reading has to tell the kinds apart from
    // these alone. Zero with 0 is inactive, ONE with -1 is abandoned, another hash with -1 is a
    // block conflict and with 0 or more a confirmation; the remaining pairs stay unrecognised but
    // keep their values. The pool state has no pair of its own and comes back as inactive,
    // alternative 3.
    struct Case {
        TxState state;
        uint256 hash;
        int32_t index;
        size_t read_as; // the variant alternative read back
    } cases[]{
        {TxStateConfirmed{block, 17, 3}, block, 3, 0},
        {TxStateInMempool{}, zero, 0, 3},
        {TxStateBlockConflicted{block, 17}, block, -1, 2},
        {TxStateInactive{false}, zero, 0, 3},
        {TxStateInactive{true}, uint256::ONE, -1, 3},
        {TxStateUnrecognized{zero, 5}, zero, 5, 4},
        {TxStateUnrecognized{uint256::ONE, 5}, uint256::ONE, 5, 4},
        {TxStateUnrecognized{block, -7}, block, -7, 4},
    };
    const CTransactionRef tx{SampleTx()};
    DataStream tx_bytes;
    tx_bytes << TX_WITH_WITNESS(tx);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.index);
        CWalletTx wtx{tx, c.state};
        wtx.mapValue["comment"] = "hi";
        // Deliberately not in alphabetical order: this list must keep its order, while mapValue is
        // written sorted by key.
        wtx.vOrderForm = {{"b", "2"}, {"a", "1"}};
        wtx.time_received = 0x01020304;
        wtx.order_pos = 7;
        // Above the signed 32-bit maximum of 2147483647, so a reader that went through a signed
        // 32-bit number would fail.
        wtx.time_smart = 4000000000u;
        DataStream value;
        value << wtx;
        // The map's count is 4 although only "comment" was set: the writer adds "fromaccount", "n"
        // from order_pos and "timesmart" from time_smart, both numbers as decimal text. The
        // received time 0x01020304 appears as 04 03 02 01.
        const Bytes expected{Cat({BytesOf(tx_bytes), Raw(c.hash), Bytes{0}, U32(uint32_t(c.index)), Bytes{0},
                                  Bytes{4}, Str("comment"), Str("hi"), Str("fromaccount"), Str(""), Str("n"), Str("7"),
                                  Str("timesmart"), Str("4000000000"), Bytes{2}, Str("b"), Str("2"), Str("a"), Str("1"),
                                  U32(0), U32(0x01020304), Bytes{0, 0}})};
        EXPECT_EQ(BytesOf(value), expected);
        CWalletTx back;
        // Reading into a record that already has entries must replace them, so "stale" may not
        // survive. The entries added by the writer must be gone from the map as well.
        back.mapValue["stale"] = "x";
        value >> back;
        EXPECT_EQ(back.m_state.index(), c.read_as);
        EXPECT_EQ(TxStateSerializedBlockHash(back.m_state), c.hash);
        EXPECT_EQ(TxStateSerializedIndex(back.m_state), c.index);
        EXPECT_EQ(back.GetHash(), tx->GetHash());
        EXPECT_EQ(back.mapValue, (mapValue_t{{"comment", "hi"}}));
        EXPECT_EQ(back.vOrderForm, wtx.vOrderForm);
        EXPECT_EQ(back.time_received, wtx.time_received);
        EXPECT_EQ(back.order_pos, 7);
        EXPECT_EQ(back.time_smart, 4000000000u);
        // The height is not part of the stored pair: 17 went in and -1 comes back until something
        // looks the block up.
        if (c.read_as == 0) {
            EXPECT_EQ(std::get<TxStateConfirmed>(back.m_state).confirmed_block_height, -1);
        }
    }

    // No order position and no smart time: "fromaccount" is the only entry
    // added; a text that is no number reads as 0, a missing "n" as -1.
    CWalletTx plain{tx, TxStateInactive{}};
    DataStream value;
    value << plain;
    CWalletTx back;
    DataStream copy{value};
    copy >> back;
    EXPECT_EQ(back.order_pos, -1);
    EXPECT_EQ(back.time_smart, 0u);
    EXPECT_TRUE(back.mapValue.empty());
    DataStream odd;
    // The writer would overwrite "n", so the odd entry is built by hand.
    {
        CWalletTx w{tx, TxStateInactive{}};
        w.mapValue["n"] = " +12 ";
        w.mapValue["timesmart"] = "x";
        // order_pos -1 and time_smart 0 leave both entries as given.
        odd << w;
    }
    CWalletTx parsed;
    odd >> parsed;
    // The spaces and the plus sign around 12 are accepted. Both entries leave the map even though
    // "x" could not be read as a number.
    EXPECT_EQ(parsed.order_pos, 12);
    EXPECT_EQ(parsed.time_smart, 0u);
    EXPECT_TRUE(parsed.mapValue.empty());

    WalletBatch batch{*m_db};
    CWalletTx stored{tx, TxStateConfirmed{block, 1, 0}};
    ASSERT_TRUE(batch.WriteTxRecord(stored));
    // The key is the type name followed by the raw 32 bytes of the txid, with no length byte
    // before them.
    const Bytes key{Cat({Str("tx"), Raw(tx->GetHash().ToUint256())})};
    ASSERT_TRUE(Records().contains(key));
    ASSERT_TRUE(batch.EraseTxRecord(tx->GetHash().ToUint256()));
    EXPECT_FALSE(Records().contains(key));
}

TEST_F(WalletRecordsTest, PublicKeysOfOddLengthReadAsInvalid)
{
    const CPubKey pub{test::KeyFromByte(3).DerivePubKey()};
    // A 33-byte key is the valid case; 66 is longer than any public key, and 32 is one byte short
    // of what a first byte of 2 calls for.
    for (const auto& [bytes, valid] : {std::pair{Cat({Bytes{33}, Raw(pub.AsBytes())}), true},
                                       std::pair{Cat({Bytes{66}, Bytes(66, 2)}), false},
                                       std::pair{Cat({Bytes{32}, Bytes(32, 2)}), false}}) {
        // The trailing 0xee marks where the key ends. Exactly this byte must be left, or the
        // fields after a bad key in a real record would be read from the wrong place.
        DataStream s{test::Stream(Cat({bytes, Bytes{0xee}}))};
        CPubKey read;
        s >> Using<PubKeyFormatter>(read);
        EXPECT_EQ(read.IsValid(), valid);
        ASSERT_EQ(s.size(), 1u) << "the key's bytes are consumed";
    }
    // A length of 66 with just two bytes behind it is a truncated stream, which throws instead of
    // giving an invalid key.
    DataStream shortened{test::Stream(Bytes{66, 1, 2})};
    CPubKey read;
    EXPECT_THROW(shortened >> Using<PubKeyFormatter>(read), std::ios_base::failure);
}

TEST_F(WalletRecordsTest, DescriptorRecordsParseWithTheirChecksum)
{
    // Extended keys in main network form.
    SelectChainParams(ChainKind::MAIN);
    // Used for the multipath case below, which needs an extended key with derivation steps.
    static constexpr const char* XPUB{"xpub661MyMwAqRbcFtXgS5sYJABqqG9YLmC4Q1Rdap9gSE8NqtwybGhePY2gZ29ESFjqJoCu1Rupje8YtGqsefD265TMg7usUDFdp6W1EGMcet8"};
    const CPubKey pub{test::KeyFromByte(5).DerivePubKey()};
    const std::string text{AppendDescriptorChecksum("pkh(" + BytesToHex(pub.AsBytes()) + ")")};
    FlatSigningProvider keys;
    std::string error;
    auto parsed{ParseDescriptorString(text, keys, error, true)};
    ASSERT_EQ(parsed.size(), 1u) << error;
    const WalletDescriptor desc{std::shared_ptr<Descriptor>{std::move(parsed.front())}, 1700000000, 0, 0, 0};
    WalletBatch batch{*m_db};
    ASSERT_TRUE(batch.WriteDescriptorRecord(desc.descriptor_id, desc));
    const Bytes value{Records().at(Cat({Str("walletdescriptor"), Raw(desc.descriptor_id)}))};
    // The descriptor's text with its checksum, then the 8-byte creation time and three 4-byte
    // numbers. The id is only in the key, so reading the value has to work it out again from the
    // text.
    EXPECT_EQ(value, Cat({Str(desc.descriptor->ToText()), U64(1700000000), U32(0), U32(0), U32(0)}));

    DataStream s{test::Stream(value)};
    WalletDescriptor back;
    s >> back;
    EXPECT_EQ(back.descriptor_id, desc.descriptor_id);
    // A missing checksum, a wrong one, and a correct checksum on a descriptor that stands for two
    // paths, where a record must hold exactly one.
    for (const auto& [bad, message] :
         {std::pair{"pkh(" + BytesToHex(pub.AsBytes()) + ")", std::string{"Invalid descriptor: "}},
          std::pair{std::string{"pkh(02)#00000000"}, std::string{"Invalid descriptor: "}},
          std::pair{AppendDescriptorChecksum("wpkh(" + std::string{XPUB} + "/<0;1>/*)"),
                    std::string{"Can't load a multipath descriptor from databases"}}}) {
        DataStream b;
        // The numbers after the text are complete, so the exception can only come from the text
        // and not from a stream that ends early.
        b << bad << uint64_t{0} << int32_t{0} << int32_t{0} << int32_t{0};
        try {
            b >> back;
            ADD_FAILURE() << bad;
        } catch (const std::ios_base::failure& e) {
            EXPECT_TRUE(std::string{e.what()}.starts_with(message)) << e.what();
        }
    }
}

TEST_F(WalletRecordsTest, AddressDataErasedByLengthPrefixedAddress)
{
    const AddressDestination dest{PKHash{test::KeyFromByte(9).DerivePubKey()}};
    const std::string address{FormatAddress(dest)};
    WalletBatch batch{*m_db};
    ASSERT_TRUE(batch.WriteAddressUsedRecord(dest, true));
    ASSERT_TRUE(batch.WriteReceiveRequestRecord(dest, "1", "a"));
    // Another address whose text begins with this one's.
    const Bytes longer{Cat({Str("destdata"), Str(address + "x"), Str("used")})};
    ASSERT_TRUE(batch.Batch().WriteKey(test::Stream(longer), test::Stream(Str("1"))));
    ASSERT_TRUE(batch.EraseAddressDataRecords(dest));
    EXPECT_EQ(Records(), (std::map<Bytes, Bytes>{{longer, Str("1")}}));
    ASSERT_TRUE(batch.WriteAddressUsedRecord(dest, true));
    // Setting the mark to false erases the record instead of storing another value, which leaves
    // just the longer address's entry.
    ASSERT_TRUE(batch.WriteAddressUsedRecord(dest, false));
    EXPECT_EQ(Records().size(), 1u);
}

TEST_F(WalletRecordsTest, EraseRecordTypesRemovesWholeTypesOnly)
{
    WalletBatch batch{*m_db};
    for (const std::string& kind : LEGACY_RECORD_KINDS) {
        // The extra byte after the type name makes these keys longer than the bare type, so they
        // are found only by a match on the prefix.
        ASSERT_TRUE(batch.Batch().WriteKey(test::Stream(Cat({Str(kind), Bytes{1}})), test::Stream(Bytes{})));
    }
    ASSERT_TRUE(batch.WriteNameRecord("addr", "l"));
    // "keys" begins with the legacy kind "key", but its length byte is 4 and not 3. Of the twelve
    // records written, this one and the name must remain.
    ASSERT_TRUE(batch.Batch().WriteKey(test::Stream(Cat({Str("keys"), Bytes{1}})), test::Stream(Bytes{})));
    EXPECT_EQ(LEGACY_RECORD_KINDS.size(), 10u);
    ASSERT_TRUE(batch.EraseRecordTypes(LEGACY_RECORD_KINDS));
    EXPECT_EQ(Records().size(), 2u);
    EXPECT_FALSE(HasMasterKeyRecord(batch.Batch()));
}

TEST_F(WalletRecordsTest, ListenersRunInOrderOnTheTransactionsEnd)
{
    std::vector<std::string> calls;
    const auto listener = [&](std::string name) {
        // The callbacks run after this function has returned, so they hold their own copy of the
        // name; calls outlives them and is taken by reference.
        return TxnListener{[&calls, name] { calls.push_back("commit " + name); }, [&calls, name] { calls.push_back("abort " + name); }};
    };
    EXPECT_TRUE(RunWithinTxn(*m_db, "ok", [&](WalletBatch& b) {
        b.AddTxnListener(listener("1"));
        b.AddTxnListener(listener("2"));
        return b.WriteNameRecord("a", "1");
    }));
    // Returning false aborts: the listener's abort side runs, and the name written for "b" is
    // rolled back, so one record remains below.
    EXPECT_FALSE(RunWithinTxn(*m_db, "refused", [&](WalletBatch& b) {
        b.AddTxnListener(listener("3"));
        b.WriteNameRecord("b", "1");
        return false;
    }));
    EXPECT_EQ(calls, (std::vector<std::string>{"commit 1", "commit 2", "abort 3"}));
    EXPECT_EQ(Records().size(), 1u);

    WalletBatch batch{*m_db};
    ASSERT_TRUE(batch.TxnBegin());
    EXPECT_FALSE(batch.TxnBegin());
    // The callback would return true, but a batch with an open transaction is refused. The abort
    // that follows still succeeds, so neither refused attempt has ended the first transaction.
    EXPECT_FALSE(RunWithinTxn(batch, "nested", [](WalletBatch&) { return true; }));
    ASSERT_TRUE(batch.TxnAbort());
}

// With statement tracing on, keys, encrypted keys and master keys are
// written without reaching the log.
TEST_F(WalletRecordsTest, TracedWritesKeepSecretsOutOfTheLog)
{
    // The child process opens the same file itself, so this process lets go of it first.
    m_db.reset();
    const CKey key{test::KeyFromByte(11)};
    const CPrivKey priv{key.ExportDer()};
    const Bytes encrypted(48, 0xc5);
    const std::string log{test::LogOfChild(m_dir.path() / "debug.log", true, [&] {
        SQLiteDatabase db{m_dir.path() / "w", m_dir.path() / "w" / "wallet.dat", DatabaseOptions{}};
        WalletBatch batch{db};
        CMasterKey mkey;
        mkey.encrypted_key = encrypted;
        // The legacy write is repeated on purpose: the second call finds the key present and takes
        // the path that replaces the checksum. The chain stops at the first failure, and the child
        // then exits with 1.
        const bool ok{batch.WriteDescriptorKeyRecord(uint256::ONE, key.DerivePubKey(), priv) &&
                      batch.WriteEncryptedDescriptorKeyRecord(uint256::ONE, key.DerivePubKey(), encrypted) &&
                      batch.WriteLegacyCryptedKeyRecord(key.DerivePubKey(), encrypted, KeyMetadata{}) &&
                      batch.WriteLegacyCryptedKeyRecord(key.DerivePubKey(), encrypted, KeyMetadata{}) &&
                      batch.WriteMasterKeyRecord(1, mkey) && HasMasterKeyRecord(batch.Batch())};
        if (!ok) std::_Exit(1);
    })};
    // Proves that statements were traced at all, with placeholders where the values go; without it
    // the searches below would also pass on an empty log.
    EXPECT_NE(log.find("SQLite Statement: INSERT INTO main VALUES(?, ?)"), std::string::npos) << log;
    const std::string secret_hex{BytesToHex(std::span{key.begin(), key.end()})};
    // Eight of the 48 repeated bytes are enough to find a partly printed secret, and lowering the
    // log's case also finds upper-case hex.
    for (const std::string& needle : {BytesToHex(Bytes(8, 0xc5)), secret_hex}) {
        EXPECT_EQ(ToLowerAscii(log).find(needle), std::string::npos) << needle;
    }
}
