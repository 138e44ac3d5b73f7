/*
 * Tests the manager that holds the keys and scripts of a legacy wallet: how it rates ownership of
 * a script, what it answers while locked, how it tries a master key, and how it converts its
 * content to descriptor managers. Data enters through Load calls, as it would from wallet records,
 * and the tests then query the manager or migrate it. Keys come mostly from fixed secrets, so
 * expected scripts and descriptor texts can be built beside the code under test. The migration
 * tests build on the same fixture, adding HD chains and counting the descriptor records left in
 * storage, because a refused migration must leave none.
 */
#include <wallet/legacy_spkm.h>

#include <chainparams.h>
#include <chainparamsbase.h>
#include <hash.h>
#include <key.h>
#include <key_io.h>
#include <script/descriptor.h>
#include <script/script_template.h>
#include <streams.h>
#include <test/util/args_test_util.h>
#include <test/util/key_context.h>
#include <test/util/wallet_db_test_util.h>
#include <test/util/wallet_storage.h>
#include <util/strencodings.h>
#include <wallet/walletconstants.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <set>
#include <string>
#include <tuple>
#include <vector>

using namespace wallet;
using Bytes = std::vector<uint8_t>;

namespace {

const SecureText PASSPHRASE{"legacy passphrase"};

//! The "ckey" records: encrypted secret and checksum by public key.
std::map<Bytes, Bytes> CryptedKeyRecords(const test::TestWalletStorage& storage)
{
    std::map<Bytes, Bytes> out;
    // A record key starts with the record type as a length byte and its characters, so a
    // four-letter name gives a prefix of five bytes.
    const Bytes prefix{[] {
        Bytes p{static_cast<uint8_t>(DBKeys::CRYPTED_KEY.size())};
        p.insert(p.end(), DBKeys::CRYPTED_KEY.begin(), DBKeys::CRYPTED_KEY.end());
        return p;
    }()};
    for (const auto& [key, value] : storage.Records()) {
        // The size is compared first so that std::equal never reads past a short key. The strict
        // comparison also requires something after the prefix, namely the public key.
        if (key.size() > prefix.size() && std::equal(prefix.begin(), prefix.end(), key.begin())) out[key] = value;
    }
    return out;
}

// A master key with all bytes equal: different fill values give different keys without going
// through a passphrase.
SecureKeyBytes MasterKey(unsigned char fill)
{
    return SecureKeyBytes(CRYPTER_KEY_SIZE, fill);
}

//! The key's secret encrypted under master_key, as a "ckey" record holds it.
std::vector<unsigned char> Crypt(const SecureKeyBytes& master_key, const CKey& key)
{
    // The initialization vector is the hash of the public key. It can be computed again from the
    // record's own key, so it need not be stored, but encryption and decryption must use the same
    // one.
    const CPubKey pubkey{key.DerivePubKey()};
    HashWriter iv;
    iv.write(std::as_bytes(std::span{pubkey.data(), pubkey.size()}));
    std::vector<unsigned char> out;
    EXPECT_TRUE(EncryptWithMasterKey(master_key, SecureKeyBytes(key.begin(), key.end()), iv.GetHash(), out));
    return out;
}

// These builders take and return whole scripts, so forms can be nested, as in P2SH(P2WSH(ms)) for
// a multisig wrapped twice.
CScript P2PK(const CPubKey& k) { return BuildPubKeyScript(k); }
CScript P2PKH(const CPubKey& k) { return ScriptForDestination(PKHash{k}); }
CScript P2WPKH(const CPubKey& k) { return ScriptForDestination(WitnessV0KeyHash{k}); }
CScript P2SH(const CScript& s) { return ScriptForDestination(ScriptHash{s}); }
CScript P2WSH(const CScript& s) { return ScriptForDestination(WitnessV0ScriptHash{s}); }
CScript Multisig(int m, const std::vector<CPubKey>& keys) { return BuildMultisigScript(m, keys); }

// Member order matters: the storage is built in m_dir and the manager on the storage, and
// destruction runs the other way round, so the manager goes first.
class LegacySpkmTest : public test::KeyContextTest
{
protected:
    // Before the fixture's members: the wallet file takes the network's magic.
    static void SetUpTestSuite()
    {
        // This function hides the static one of the base class and the test framework calls only
        // this one, so the base's setup has to be called by hand.
        test::KeyContextTest::SetUpTestSuite();
        SelectChainParams(ChainKind::REGTEST);
    }

    ScratchDirectory m_dir{"legacyspkm"};
    test::TestWalletStorage m_storage{m_dir.path(), /*flags=*/0};
    LegacyDataSPKM m_spkm{m_storage};

    // Keys by the fixed secrets 1, 2, ...; the uncompressed one is separate.
    CKey m_key1{test::KeyFromByte(1)};
    CKey m_key2{test::KeyFromByte(2)};
    CKey m_foreign{test::KeyFromByte(3)};
    CKey m_uncompressed{test::KeyFromByte(4, /*compressed=*/false)};

    // A failed ASSERT here returns from the helper only: the failure is recorded and the calling
    // test continues.
    void Load(const CKey& key) { ASSERT_TRUE(m_spkm.LoadKey(key, key.DerivePubKey())); }
    CPubKey Pub(const CKey& key) const { return key.DerivePubKey(); }
};

TEST_F(LegacySpkmTest, ClassifiesScriptsByWhatTheWalletHolds)
{
    const CPubKey k1{Pub(m_key1)}, k2{Pub(m_key2)}, foreign{Pub(m_foreign)}, unc{Pub(m_uncompressed)};
    const CScript ms_held{Multisig(2, {k1, k2})};
    const CScript ms_foreign{Multisig(1, {k1, foreign})};
    const CScript ms_unc{Multisig(1, {k1, unc})};
    // Witness version 1 with a 32-byte program that belongs to no key here, so it can count only
    // by being watched.
    const CScript taproot{CScript() << OP_1 << Bytes(32, 7)};

    Load(m_key1);
    Load(m_key2);
    Load(m_uncompressed);
    // Loading a script makes it known for lookup by hash and does not by itself make it owned. The
    // wrapped forms loaded below are needed because a hash whose script is unknown rates NO before
    // its content can be found INVALID.
    ASSERT_TRUE(m_spkm.LoadCScript(ms_held));
    ASSERT_TRUE(m_spkm.LoadCScript(ms_foreign));
    ASSERT_TRUE(m_spkm.LoadCScript(P2SH(ms_held)));
    // P2WSH of a held multisig: both the witness script and its program known.
    ASSERT_TRUE(m_spkm.LoadCScript(P2WSH(ms_held)));
    ASSERT_TRUE(m_spkm.LoadCScript(ms_unc));
    ASSERT_TRUE(m_spkm.LoadCScript(P2WSH(ms_unc)));
    // P2WSH inside P2WSH.
    const CScript inner_wsh{P2WSH(P2PK(k1))};
    ASSERT_TRUE(m_spkm.LoadCScript(inner_wsh));
    ASSERT_TRUE(m_spkm.LoadCScript(P2WSH(inner_wsh)));
    ASSERT_TRUE(m_spkm.LoadWatchScript(taproot));
    // The key of this script is held as well, which lets the table show that spendable wins over
    // watched.
    ASSERT_TRUE(m_spkm.LoadWatchScript(P2PKH(k1)));
    ASSERT_TRUE(m_spkm.LoadWatchScript(Multisig(1, {k1, k2})));

    // The context says in which role the script is judged: as an output, as a redeem script or as
    // a witness script. The same bytes can be fine in one and INVALID in another.
    struct Case {
        const char* what;
        CScript script;
        ScriptContext context;
        OwnershipLevel level;
    };
    using enum OwnershipLevel;
    // NO means not owned, INVALID a form that is ruled out even when its parts are known. Multisig
    // counts only when wrapped and when all its keys are held: the 1-of-2 with a foreign key rates
    // NO although one signature would do. Uncompressed keys are ruled out in witness scripts
    // alone, so the same multisig is SPENDABLE under P2SH and INVALID under P2WSH.
    const Case cases[]{
        {"P2PK of a held key", P2PK(k1), ScriptContext::TOP, SPENDABLE},
        {"P2PKH of a held key", P2PKH(k2), ScriptContext::TOP, SPENDABLE},
        {"P2PKH of a foreign key", P2PKH(foreign), ScriptContext::TOP, NO},
        {"P2PKH of a held key, also watched", P2PKH(k1), ScriptContext::TOP, SPENDABLE},
        {"P2WPKH of a held compressed key", P2WPKH(k1), ScriptContext::TOP, SPENDABLE},
        {"P2WPKH of a held uncompressed key, script unknown", P2WPKH(unc), ScriptContext::TOP, NO},
        {"P2SH-P2WPKH of a held compressed key", P2SH(P2WPKH(k1)), ScriptContext::TOP, SPENDABLE},
        {"P2WPKH as a witness script", P2WPKH(k1), ScriptContext::WITNESS_V0, INVALID},
        {"uncompressed P2PK as a witness script", P2PK(unc), ScriptContext::WITNESS_V0, INVALID},
        {"uncompressed P2PKH as a witness script", P2PKH(unc), ScriptContext::WITNESS_V0, INVALID},
        {"bare multisig of held keys", ms_held, ScriptContext::TOP, NO},
        {"bare multisig of held keys, watched", Multisig(1, {k1, k2}), ScriptContext::TOP, WATCH_ONLY},
        {"P2SH multisig of held keys", P2SH(ms_held), ScriptContext::TOP, SPENDABLE},
        {"P2SH multisig with a foreign key", P2SH(ms_foreign), ScriptContext::TOP, NO},
        {"P2SH of an unknown script", P2SH(Multisig(1, {foreign})), ScriptContext::TOP, NO},
        {"P2SH of P2SH", P2SH(P2SH(ms_held)), ScriptContext::TOP, INVALID},
        {"P2SH as a redeem script", P2SH(ms_held), ScriptContext::P2SH, INVALID},
        {"P2WSH multisig of held keys", P2WSH(ms_held), ScriptContext::TOP, SPENDABLE},
        {"P2SH-P2WSH multisig of held keys", P2SH(P2WSH(ms_held)), ScriptContext::TOP, SPENDABLE},
        {"P2WSH multisig with an uncompressed key", P2WSH(ms_unc), ScriptContext::TOP, INVALID},
        {"P2SH multisig with an uncompressed key", P2SH(ms_unc), ScriptContext::TOP, SPENDABLE},
        {"P2WSH inside P2WSH", P2WSH(inner_wsh), ScriptContext::TOP, INVALID},
        {"P2WSH whose program is unknown", P2WSH(P2PK(k2)), ScriptContext::TOP, NO},
        {"taproot, watched", taproot, ScriptContext::TOP, WATCH_ONLY},
        {"taproot, not watched", CScript() << OP_1 << Bytes(32, 8), ScriptContext::TOP, NO},
        {"null data", CScript() << OP_RETURN << Bytes{1, 2}, ScriptContext::TOP, NO},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const OwnershipLevel level{m_spkm.ClassifyScript(c.script, c.context)};
        EXPECT_EQ(level, c.level);
        // IsMine judges outputs, so it can be compared only for the top context. There both NO and
        // INVALID must come out as false.
        if (c.context == ScriptContext::TOP) {
            EXPECT_EQ(m_spkm.IsMine(c.script), level == SPENDABLE || level == WATCH_ONLY);
        }
    }

    // Once the P2WPKH script of the uncompressed key is known it is invalid, not merely unowned.
    ASSERT_TRUE(m_spkm.LoadCScript(P2WPKH(unc)));
    // The table above rated the same script NO, because loading an uncompressed key does not add
    // its P2WPKH script.
    EXPECT_EQ(m_spkm.ClassifyScript(P2WPKH(unc), ScriptContext::TOP), INVALID);
    EXPECT_FALSE(m_spkm.IsMine(P2WPKH(unc)));
    // Without recursion a known redeem script is enough.
    EXPECT_EQ(m_spkm.ClassifyScript(P2SH(ms_foreign), ScriptContext::TOP, /*recurse=*/false), SPENDABLE);
}

TEST_F(LegacySpkmTest, OwnedScriptsOfKeysAndWatchedScripts)
{
    EXPECT_TRUE(m_spkm.AllScriptPubKeys().empty());
    EXPECT_FALSE(m_spkm.IsMine(P2PKH(Pub(m_key1))));

    Load(m_key1);
    Load(m_uncompressed);
    const CPubKey k1{Pub(m_key1)}, unc{Pub(m_uncompressed)};
    // A compressed key owns four scripts and an uncompressed one two, since the witness forms need
    // a compressed key: six in all.
    const ScriptSet expected{P2PK(k1), P2PKH(k1), P2WPKH(k1), P2SH(P2WPKH(k1)), P2PK(unc), P2PKH(unc)};
    EXPECT_EQ(m_spkm.AllScriptPubKeys(), expected);
    // The candidates hold the uncompressed key's witness forms too, which callers filter out.
    const ScriptSet candidates{m_spkm.CandidateOutputScripts()};
    EXPECT_TRUE(candidates.count(P2WPKH(unc)) && candidates.count(P2SH(P2WPKH(unc))));
    // The learned P2WPKH script is a script like any other: wrapped in P2WSH too.
    EXPECT_TRUE(candidates.count(P2WSH(P2WPKH(k1))) && candidates.count(P2SH(P2WSH(P2WPKH(k1)))));

    // A watched P2PK script makes its key known, not held.
    const CPubKey watched{Pub(m_foreign)};
    ASSERT_TRUE(m_spkm.LoadWatchScript(P2PK(watched)));
    EXPECT_TRUE(m_spkm.IsWatchedScript(P2PK(watched)));
    EXPECT_EQ(m_spkm.LookupWatchPubKey(watched.GetID()), watched);
    CPubKey found;
    EXPECT_TRUE(m_spkm.LookupPubKey(watched.GetID(), found));
    EXPECT_EQ(found, watched);
    // Knowing the public key is not holding the key: the lookup above succeeds while this one must
    // fail.
    EXPECT_FALSE(m_spkm.ContainsKey(watched.GetID()));
    EXPECT_EQ(m_spkm.ClassifyScript(P2PK(watched), ScriptContext::TOP), OwnershipLevel::WATCH_ONLY);
    // Watching covers exactly the script that was loaded, so the P2PKH form of the same key is not
    // owned.
    EXPECT_EQ(m_spkm.ClassifyScript(P2PKH(watched), ScriptContext::TOP), OwnershipLevel::NO);
    const ScriptSet owned{m_spkm.AllScriptPubKeys()};
    // Six scripts of the held keys and the single watched one make seven.
    EXPECT_EQ(owned.size(), expected.size() + 1);
    EXPECT_TRUE(owned.count(P2PK(watched)));
}

TEST_F(LegacySpkmTest, ProvidesForScriptsItCanSignPartly)
{
    Load(m_key1);
    const CScript ms_foreign{Multisig(1, {Pub(m_key1), Pub(m_foreign)})};
    // Each query gets its own SignatureData, so nothing left by one call can influence the next.
    SignatureData none;
    // A bare multisig with one held key is not owned, but the key can sign it.
    EXPECT_TRUE(m_spkm.CanProvideFor(ms_foreign, none));
    SignatureData other;
    EXPECT_FALSE(m_spkm.CanProvideFor(Multisig(1, {Pub(m_foreign)}), other));
    SignatureData owned;
    EXPECT_TRUE(m_spkm.CanProvideFor(P2PKH(Pub(m_key1)), owned));
    // An owned script is accepted on ownership, without leaving signatures behind.
    EXPECT_TRUE(owned.partial_signatures.empty());
}

TEST_F(LegacySpkmTest, LookupsAndTheSolvingProvider)
{
    const CPubKey k1{Pub(m_key1)}, k2{Pub(m_key2)};
    Load(m_key1);
    Load(m_key2);
    KeyMetadata with_origin;
    with_origin.key_origin.fingerprint = {0xde, 0xad, 0xbe, 0xef};
    // The first step has the top bit set, which marks a hardened index: 0x8000002c is 44 hardened,
    // followed by a plain 1.
    with_origin.key_origin.path = {0x8000002c, 1};
    with_origin.has_key_origin = true;
    m_spkm.LoadKeyMeta(k1.GetID(), with_origin);
    // This key has metadata but no stored origin, while the foreign key further down has no
    // metadata at all. The first still gets an answer, the second does not.
    m_spkm.LoadKeyMeta(k2.GetID(), KeyMetadata{});

    KeyOrigin origin;
    ASSERT_TRUE(m_spkm.LookupKeyOrigin(k1.GetID(), origin));
    EXPECT_EQ(origin, with_origin.key_origin);
    // Without a stored origin the key is its own master; the path stays as passed.
    origin.path = {5};
    ASSERT_TRUE(m_spkm.LookupKeyOrigin(k2.GetID(), origin));
    // The fingerprint is the first four bytes of the key's own id.
    EXPECT_TRUE(std::equal(origin.fingerprint.begin(), origin.fingerprint.end(), k2.GetID().begin()));
    EXPECT_EQ(origin.path, std::vector<uint32_t>{5});
    EXPECT_FALSE(m_spkm.LookupKeyOrigin(Pub(m_foreign).GetID(), origin));

    // The legacy manager has a fixed id that does not depend on its content.
    EXPECT_EQ(m_spkm.ManagerId(), uint256::ONE);
    // Even an empty script yields a provider, and that provider answers for all the public data
    // queried below.
    const auto provider{m_spkm.SolvingProviderFor(CScript())};
    ASSERT_TRUE(provider);
    CKey key;
    CPubKey pubkey;
    EXPECT_TRUE(m_spkm.LookupKey(k1.GetID(), key));
    // The manager itself returns this private key one line earlier. The provider must withhold it
    // and still give the public key, the origin and the scripts.
    EXPECT_FALSE(provider->LookupKey(k1.GetID(), key));
    EXPECT_FALSE(provider->ContainsKey(k1.GetID()));
    EXPECT_TRUE(provider->LookupPubKey(k1.GetID(), pubkey));
    EXPECT_EQ(pubkey, k1);
    EXPECT_TRUE(provider->LookupKeyOrigin(k1.GetID(), origin));
    CScript script;
    // Nobody loaded this script: the manager learned it together with the compressed key.
    EXPECT_TRUE(provider->ContainsScript(ScriptIdFromScript(P2WPKH(k1))));
    EXPECT_TRUE(provider->LookupScript(ScriptIdFromScript(P2WPKH(k1)), script));
    EXPECT_EQ(script, P2WPKH(k1));
}

TEST_F(LegacySpkmTest, EncryptedKeysAnswerOnlyWhileUnlocked)
{
    // The storage is unlocked after this call, which is why the lookups below can decrypt.
    const SecureKeyBytes master_key{m_storage.AddMasterKey(PASSPHRASE)};
    const CPubKey k1{Pub(m_key1)};
    ASSERT_TRUE(m_spkm.LoadCryptedKey(k1, Crypt(master_key, m_key1), /*checksum_valid=*/true));

    CKey key;
    CPubKey pubkey;
    ASSERT_TRUE(m_spkm.LookupKey(k1.GetID(), key));
    EXPECT_EQ(key.DerivePubKey(), k1);
    EXPECT_FALSE(m_spkm.LookupKey(Pub(m_key2).GetID(), key));
    EXPECT_TRUE(m_spkm.IsMine(P2WPKH(k1)));

    m_storage.Lock();
    // A fresh object, because key already holds a valid secret from the lookup above and could not
    // show that the locked one returns nothing.
    CKey locked_key;
    EXPECT_FALSE(m_spkm.LookupKey(k1.GetID(), locked_key));
    EXPECT_FALSE(locked_key.IsValid());
    // Ownership and public data do not need the master key.
    EXPECT_TRUE(m_spkm.ContainsKey(k1.GetID()));
    EXPECT_TRUE(m_spkm.LookupPubKey(k1.GetID(), pubkey));
    EXPECT_EQ(pubkey, k1);
    EXPECT_TRUE(m_spkm.IsMine(P2PKH(k1)));
    // The four scripts of one compressed key, the same as for a plain key.
    EXPECT_EQ(m_spkm.AllScriptPubKeys().size(), 4u);
}

TEST_F(LegacySpkmTest, PlainAndEncryptedKeysNeverMix)
{
    // One plain key fixes the manager as unencrypted: later encrypted keys are refused, and no
    // master key passes the check, unlike in a manager without any keys.
    Load(m_key1);
    EXPECT_FALSE(m_spkm.LoadCryptedKey(Pub(m_key2), Crypt(MasterKey(1), m_key2), true));
    EXPECT_FALSE(m_spkm.CheckDecryptionKey(MasterKey(1)));
}

TEST_F(LegacySpkmTest, CheckDecryptionKeyTriesOneKeyOnceChecked)
{
    const SecureKeyBytes good{MasterKey(0x21)}, bad{MasterKey(0x22)};
    EXPECT_TRUE(m_spkm.CheckDecryptionKey(good)); // no keys at all

    CKey a{m_key1}, b{m_key2};
    // The manager goes through its keys in ascending order of key id, so the pair is sorted to
    // make a the first one tried. The table's notion of first and second depends on it.
    if (b.DerivePubKey().GetID() < a.DerivePubKey().GetID()) std::swap(a, b);

    // checksums_valid applies to the first key only, the second is loaded as valid throughout. One
    // key without a valid checksum is enough to make the check thorough.
    struct Case {
        const char* what;
        bool checksums_valid;
        const SecureKeyBytes* first_under;
        const SecureKeyBytes* second_under;
        const SecureKeyBytes* unlock_with;
        const char* outcome; // "true", "false" or "throws"
    };
    // The same keys, good then bad, pass when checked, since only the first is tried, and throw
    // when unchecked, since the second then contradicts the first. With bad then good the result
    // is false and not an exception, so the search stops at the first failure and never reaches
    // the good key.
    const Case cases[]{
        {"checked: all keys good", true, &good, &good, &good, "true"},
        {"checked: wrong master key", true, &good, &good, &bad, "false"},
        {"checked: only the first key is tried", true, &good, &bad, &good, "true"},
        {"unchecked: all keys good", false, &good, &good, &good, "true"},
        {"unchecked: the first key fails", false, &bad, &good, &good, "false"},
        {"unchecked: a later key fails", false, &good, &bad, &good, "throws"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // A new directory and storage for each case, so that records rewritten in one are not
        // counted in the next.
        ScratchDirectory dir{"legacyspkm_check"};
        test::TestWalletStorage storage{dir.path(), /*flags=*/0};
        LegacyDataSPKM spkm{storage};
        ASSERT_TRUE(spkm.LoadCryptedKey(a.DerivePubKey(), Crypt(*c.first_under, a), c.checksums_valid));
        ASSERT_TRUE(spkm.LoadCryptedKey(b.DerivePubKey(), Crypt(*c.second_under, b), true));
        const std::string outcome{[&]() -> std::string {
            try {
                return spkm.CheckDecryptionKey(*c.unlock_with) ? "true" : "false";
            } catch (const std::runtime_error& e) {
                EXPECT_STREQ(e.what(), "Error unlocking wallet: some keys decrypt but not all. Your wallet file may be corrupt.");
                return "throws";
            }
        }()};
        EXPECT_EQ(outcome, c.outcome);
        // Only a thorough check that passes a key rewrites it.
        const bool rewrites{!c.checksums_valid && std::string{c.outcome} != "false"};
        EXPECT_EQ(CryptedKeyRecords(storage).empty(), !rewrites);
    }
}

TEST_F(LegacySpkmTest, ThoroughCheckRewritesEveryKeyWithItsChecksum)
{
    const SecureKeyBytes good{MasterKey(0x31)};
    CKey a{m_key1}, b{m_key2};
    if (b.DerivePubKey().GetID() < a.DerivePubKey().GetID()) std::swap(a, b);
    // Kept in a variable because it is needed three times: to load the key, to find its record and
    // to load it into the second manager.
    const auto secret_a{Crypt(good, a)};
    ASSERT_TRUE(m_spkm.LoadCryptedKey(a.DerivePubKey(), secret_a, /*checksum_valid=*/false));
    ASSERT_TRUE(m_spkm.LoadCryptedKey(b.DerivePubKey(), Crypt(good, b), true));
    ASSERT_TRUE(m_spkm.CheckDecryptionKey(good));

    const auto records{CryptedKeyRecords(m_storage)};
    // The second key was loaded with a valid checksum, yet both are rewritten once the check is
    // thorough.
    ASSERT_EQ(records.size(), 2u);
    // Value: the secret with its length, then the double SHA-256 of the secret.
    HashWriter h;
    h.write(std::as_bytes(std::span{secret_a}));
    const uint256 checksum{h.GetHash()};
    bool found{false};
    for (const auto& [key, value] : records) {
        // The expected size is one length byte, the encrypted secret and 32 bytes of checksum. It
        // is compared first, so the iterators below stay inside the value. The other key's record
        // holds a different secret and is skipped.
        if (value.size() != 1 + secret_a.size() + 32 || !std::equal(secret_a.begin(), secret_a.end(), value.begin() + 1)) continue;
        found = std::equal(checksum.begin(), checksum.end(), value.end() - 32);
    }
    EXPECT_TRUE(found);

    // Checked now: a master key under which only the first key decrypts passes.
    LegacyDataSPKM second{m_storage};
    // The flag is true this time, as it would be after reading a record whose checksum matches.
    ASSERT_TRUE(second.LoadCryptedKey(a.DerivePubKey(), secret_a, true));
    ASSERT_TRUE(second.LoadCryptedKey(b.DerivePubKey(), Crypt(MasterKey(0x32), b), true));
    EXPECT_TRUE(second.CheckDecryptionKey(good));
}

TEST_F(LegacySpkmTest, LogsNeitherSecretsNorLongScripts)
{
    CScript max_script;
    max_script << Bytes(515, 1) << OP_DROP << OP_NOP; // 3 + 515 + 2 bytes
    // Data of 515 bytes needs a push opcode and two length bytes, so the script comes to exactly
    // 520, the largest allowed size. One more opcode makes 521.
    ASSERT_EQ(max_script.size(), MAX_SCRIPT_ELEMENT_SIZE);
    CScript long_script{max_script};
    long_script << OP_NOP;

    const SecureKeyBytes good{MasterKey(0x41)}, bad{MasterKey(0x42)};
    // Fresh keys: the small fixture keys read like the hashes other tests log.
    CKey a, b;
    a.GenerateNew(true);
    b.GenerateNew(true);
    if (b.DerivePubKey().GetID() < a.DerivePubKey().GetID()) std::swap(a, b);
    // The lambda runs in a child process, so test failures inside it do not reach the parent. That
    // is why the stored scripts are checked with an exit code.
    const std::string log{test::LogOfChild(m_dir.path() / "debug.log", /*trace=*/true, [&] {
        EXPECT_TRUE(m_spkm.LoadCScript(max_script));
        // An oversized script is reported as loaded so that reading the wallet goes on, but it is
        // only warned about and not kept.
        EXPECT_TRUE(m_spkm.LoadCScript(long_script));
        // The check of the stored scripts runs here: the parent only sees the log.
        if (!m_spkm.ContainsScript(ScriptIdFromScript(max_script)) || m_spkm.ContainsScript(ScriptIdFromScript(long_script))) {
            std::_Exit(4);
        }
        // A directory of its own, since the fixture's storage already occupies m_dir.
        test::TestWalletStorage storage{m_dir.path() / "enc", /*flags=*/0};
        LegacyDataSPKM spkm{storage};
        // The invalid checksum forces the thorough check, and the second key is encrypted under
        // another master key, so the check ends in the error whose log line is looked for below.
        // The exception itself is of no interest here.
        spkm.LoadCryptedKey(a.DerivePubKey(), Crypt(good, a), false);
        spkm.LoadCryptedKey(b.DerivePubKey(), Crypt(bad, b), true);
        try {
            spkm.CheckDecryptionKey(good);
        } catch (const std::runtime_error&) {
        }
    })};
    EXPECT_NE(log.find("[spkm test] LoadCScript: Warning: This wallet contains a redeemScript of size 521 which exceeds "
                       "maximum size 520 thus can never be redeemed. Do not use address " +
                       FormatAddress(ScriptHash{long_script}) + "."),
              std::string::npos)
        << log;
    // A warning for the script at the limit would contain this text. The warning for the longer
    // one does not match, because there the limit follows the word maximum.
    EXPECT_EQ(log.find("of size 520 "), std::string::npos);
    EXPECT_NE(log.find("The wallet is probably corrupted: Some keys decrypt but not all."), std::string::npos) << log;
    for (const CKey* key : {&a, &b}) {
        // Private keys are searched for in hex, the form in which a log line would show them.
        EXPECT_EQ(log.find(BytesToHex(std::span{key->begin(), key->size()})), std::string::npos);
    }
    EXPECT_EQ(log.find(BytesToHex(std::span{good.data(), good.size()})), std::string::npos);
}

} // namespace

namespace {

//! The text of a descriptor without its checksum.
std::string Bare(const std::string& text) { return text.substr(0, text.find('#')); }

// A plain copy of what the tests compare, so they need no lock afterwards. It is default
// constructible, which the map filled with operator[] requires.
struct Migrated {
    std::string text;
    int64_t created;
    int32_t range_begin, range_end, next_index;
    bool has_keys;
};

// Keeps the order of the managers, which some tests check by position. The lock of each manager is
// held for both the copy of its descriptor and the question about its keys.
std::vector<Migrated> Describe(const MigrationData& data)
{
    std::vector<Migrated> out;
    for (const auto& spkm : data.descriptor_managers) {
        std::lock_guard lock(spkm->cs_desc_man);
        const WalletDescriptor w{spkm->CopyWalletDescriptor()};
        out.push_back({Bare(w.descriptor->ToText()), int64_t(w.created_at), w.range_begin, w.range_end, w.next_index,
                       spkm->HasPrivateKeys()});
    }
    return out;
}

std::string Hex(const CPubKey& k) { return BytesToHex(k.AsBytes()); }

//! A legacy HD wallet's key at m/0'/branch'/index'.
CKey HdKey(const CExtPrivKey& master, uint32_t branch, uint32_t index)
{
    // Setting the top bit makes a step hardened: index 5 becomes 0x80000005.
    constexpr uint32_t H{0x80000000};
    CExtPrivKey account, chain, child;
    // The steps build on each other, and the && stops at the first that fails.
    EXPECT_TRUE(master.DeriveChild(account, 0 | H) && account.DeriveChild(chain, branch | H) &&
                chain.DeriveChild(child, index | H));
    return child.key;
}

class LegacyMigrationTest : public LegacySpkmTest
{
protected:
    // Counts the managers that reached the database. Zero after a failed migration shows that
    // nothing partial was kept.
    size_t DescriptorRecords() const { return m_storage.CountRecords(DBKeys::WALLETDESCRIPTOR); }

    //! An HD seed with its metadata and the chain's keys below counter on
    //! each branch (receive only for a version 1 chain).
    HDChain LoadHdChain(unsigned char seed_byte, int32_t version, uint32_t external, uint32_t internal)
    {
        // Returns the chain without registering it, so the caller decides whether it becomes
        // active or retired and can still alter its counters.
        const CKey seed{test::KeyFromByte(seed_byte)};
        const CPubKey seed_pub{seed.DerivePubKey()};
        Load(seed);
        KeyMetadata seed_meta;
        // This path marks the seed itself. Its hd_seed_id is its own key id.
        seed_meta.hdKeypath = "s";
        seed_meta.hd_seed_id = seed_pub.GetID();
        m_spkm.LoadKeyMeta(seed_pub.GetID(), seed_meta);
        HDChain chain;
        chain.nVersion = version;
        chain.seed_id = seed_pub.GetID();
        chain.nExternalChainCounter = external;
        chain.nInternalChainCounter = internal;
        // Counters of 5 and 3 load indexes 0 to 4 on the receive branch and 0 to 2 on the change
        // branch: eight keys besides the seed.
        for (uint32_t branch : {0u, 1u}) {
            for (uint32_t i = 0; i < (branch ? internal : external); ++i) LoadHdKey(seed, branch, i);
        }
        return chain;
    }
    void LoadHdKey(const CKey& seed, uint32_t branch, uint32_t index)
    {
        const CKey key{HdKey(MasterOf(seed), branch, index)};
        Load(key);
        KeyMetadata meta;
        // The stored path has to name the same three hardened steps that HdKey derives, for
        // example m/0'/1'/2' for branch 1 and index 2.
        meta.hdKeypath = "m/0'/" + std::to_string(branch) + "'/" + std::to_string(index) + "'";
        meta.hd_seed_id = seed.DerivePubKey().GetID();
        m_spkm.LoadKeyMeta(key.DerivePubKey().GetID(), meta);
    }
    static CExtPrivKey MasterOf(const CKey& seed)
    {
        // The 32 secret bytes of the seed key serve as the seed of the master key.
        CExtPrivKey master;
        master.FromSeed(std::as_bytes(std::span{seed.begin(), seed.size()}));
        return master;
    }
    static std::string ChainText(const CKey& seed, int branch)
    {
        // All steps are hardened, written with h here but with an apostrophe in the key metadata.
        // The text shows the public master key only, as descriptor texts do.
        return "combo(" + FormatExtPubKey(MasterOf(seed).ToPublic()) + "/0h/" + std::to_string(branch) + "h/*h)";
    }
};

TEST_F(LegacyMigrationTest, SingleKeysBecomeComboManagers)
{
    const CPubKey k1{Pub(m_key1)}, k2{Pub(m_key2)}, unc{Pub(m_uncompressed)};
    Load(m_key1);
    Load(m_key2);
    Load(m_uncompressed);
    KeyMetadata plain;
    plain.nCreateTime = 1700000000;
    m_spkm.LoadKeyMeta(k1.GetID(), plain);
    KeyMetadata with_origin;
    with_origin.nCreateTime = 1600000000;
    with_origin.key_origin = {{0xde, 0xad, 0xbe, 0xef}, {0x8000002c, 1}};
    with_origin.has_key_origin = true;
    m_spkm.LoadKeyMeta(k2.GetID(), with_origin);

    const auto data{m_spkm.MigrateToDescriptor()};
    ASSERT_TRUE(data);
    // Looked up by text, because the order of the managers follows the key ids and not the order
    // of loading.
    std::map<std::string, Migrated> by_text;
    for (const Migrated& m : Describe(*data)) by_text[m.text] = m;
    // A key with metadata but no stored origin gets its own fingerprint with an empty path. The
    // uncompressed key has no metadata, so its text has no origin and its creation time is 0.
    const std::string own_fingerprint{BytesToHex(std::span{k1.GetID().begin(), 4})};
    const std::vector<std::pair<std::string, int64_t>> expected{
        {"combo([" + own_fingerprint + "]" + Hex(k1) + ")", 1700000000},
        {"combo([deadbeef/44h/1]" + Hex(k2) + ")", 1600000000},
        {"combo(" + Hex(unc) + ")", 0},
    };
    ASSERT_EQ(by_text.size(), expected.size());
    for (const auto& [text, created] : expected) {
        SCOPED_TRACE(text);
        ASSERT_TRUE(by_text.count(text));
        const Migrated& m{by_text.at(text)};
        EXPECT_EQ(m.created, created);
        // A single key counts as a range of one: begin 0, end 1, nothing used yet.
        EXPECT_EQ(std::tuple(m.range_begin, m.range_end, m.next_index), std::tuple(0, 1, 0));
        EXPECT_TRUE(m.has_keys);
    }
    // The key order decides the manager order: key ids ascending.
    std::vector<CKeyID> ids{k1.GetID(), k2.GetID(), unc.GetID()};
    std::sort(ids.begin(), ids.end());
    for (size_t i = 0; i < ids.size(); ++i) {
        EXPECT_TRUE(data->descriptor_managers[i]->IsMine(ScriptForDestination(PKHash{ids[i]})));
    }
    // Equal totals mean that no script was lost or produced twice: 4 + 4 + 2 = 10.
    EXPECT_EQ(data->descriptor_managers[0]->AllScriptPubKeys().size() + data->descriptor_managers[1]->AllScriptPubKeys().size() +
                  data->descriptor_managers[2]->AllScriptPubKeys().size(),
              m_spkm.AllScriptPubKeys().size());
    // Without an HD chain there is no master key to hand on.
    EXPECT_FALSE(data->master_ext_key.key.IsValid());
    EXPECT_TRUE(data->watched_descriptors.empty());
    EXPECT_TRUE(data->solvable_descriptors.empty());
    EXPECT_EQ(DescriptorRecords(), 3u);
}

TEST_F(LegacyMigrationTest, HdChainsBecomeOneManagerPerBranch)
{
    // The counters give the number of keys derived on each branch, so indexes 0 to 4 and 0 to 2
    // belong to the chains.
    const HDChain active{LoadHdChain(10, HDChain::VERSION_HD_CHAIN_SPLIT, 5, 3)};
    m_spkm.LoadActiveHDChain(active);
    const CKey seed{test::KeyFromByte(10)};
    // Past the counter: no chain covers it, so its scripts migrate one by one.
    LoadHdKey(seed, 0, 5);
    const CPubKey stray{HdKey(MasterOf(seed), 0, 5).DerivePubKey()};
    // Ten compressed keys with four scripts each: the seed, eight chain keys and the stray one, 40
    // in all.
    const size_t owned{m_spkm.AllScriptPubKeys().size()};

    const auto data{m_spkm.MigrateToDescriptor()};
    ASSERT_TRUE(data);
    const std::vector<Migrated> managers{Describe(*data)};
    // One combo for the seed, one ranged manager per branch, and four for the scripts of the stray
    // key, in this order.
    ASSERT_EQ(managers.size(), 1u + 2u + 4u);
    EXPECT_EQ(managers[0].text, "combo([" + BytesToHex(std::span{active.seed_id.begin(), 4}) + "]" + Hex(seed.DerivePubKey()) + ")");
    EXPECT_EQ(managers[1].text, ChainText(seed, 0));
    EXPECT_EQ(std::tuple(managers[1].created, managers[1].range_begin, managers[1].range_end, managers[1].next_index),
              std::tuple(int64_t{0}, 0, 5, 0));
    EXPECT_EQ(managers[2].text, ChainText(seed, 1));
    EXPECT_EQ(std::tuple(managers[2].range_begin, managers[2].range_end, managers[2].next_index), std::tuple(0, 3, 0));
    // A set, so the order among the four stray managers is left open.
    std::set<std::string> stray_texts;
    for (size_t i = 3; i < managers.size(); ++i) stray_texts.insert(managers[i].text);
    const std::string stray_origin{"[" + BytesToHex(std::span{stray.GetID().begin(), 4}) + "]" + Hex(stray)};
    EXPECT_EQ(stray_texts, (std::set<std::string>{"pk(" + stray_origin + ")", "pkh(" + stray_origin + ")",
                                                  "wpkh(" + stray_origin + ")", "sh(wpkh(" + stray_origin + "))"}));
    // The managers must produce the same 40 scripts: 4 from the seed, 5 * 4 and 3 * 4 from the
    // chains, and 4 from the stray key.
    size_t produced{0};
    for (const auto& spkm : data->descriptor_managers) produced += spkm->AllScriptPubKeys().size();
    EXPECT_EQ(produced, owned);
    EXPECT_EQ(data->master_ext_key, MasterOf(seed));
}

TEST_F(LegacyMigrationTest, SingleChainVersionMigratesReceiveBranchesOnly)
{
    // The first chain has the version without a change branch. The second has the split version
    // but a change counter of 0, and neither may yield a manager for change.
    const HDChain active{LoadHdChain(20, HDChain::VERSION_HD_BASE, 2, 0)};
    const HDChain retired{LoadHdChain(21, HDChain::VERSION_HD_CHAIN_SPLIT, 3, 0)};
    m_spkm.LoadActiveHDChain(active);
    m_spkm.AddRetiredHDChain(retired);

    const auto data{m_spkm.MigrateToDescriptor()};
    ASSERT_TRUE(data);
    std::map<std::string, int32_t> chain_ends;
    for (const Migrated& m : Describe(*data)) {
        // Only ranged descriptors end this way, which leaves out the combos of the two seeds.
        if (m.text.find("/*h)") != std::string::npos) chain_ends[m.text] = m.range_end;
    }
    EXPECT_EQ(chain_ends, (std::map<std::string, int32_t>{{ChainText(test::KeyFromByte(20), 0), 2},
                                                           {ChainText(test::KeyFromByte(21), 0), 3}}));
    EXPECT_EQ(data->descriptor_managers.size(), 2u + 2u); // two seeds, two receive chains
}

TEST_F(LegacyMigrationTest, WatchedAndSolvableScripts)
{
    const CPubKey k1{Pub(m_key1)}, foreign{Pub(m_foreign)};
    Load(m_key1);
    // The foreign key is not held, so this script can become only an address descriptor and not
    // one with a key.
    const CScript watched{P2PKH(foreign)};
    ASSERT_TRUE(m_spkm.LoadWatchScript(watched));
    KeyMetadata watch_meta;
    watch_meta.nCreateTime = 1500000000;
    m_spkm.LoadScriptMeta(ScriptIdFromScript(watched), watch_meta);
    // Known and signable in part, never owned.
    ASSERT_TRUE(m_spkm.LoadCScript(Multisig(1, {k1, foreign})));

    const auto data{m_spkm.MigrateToDescriptor()};
    ASSERT_TRUE(data);
    // The wallet has private keys, so a script it merely watches is reported apart from the
    // managers, with the creation time from its metadata.
    ASSERT_EQ(data->watched_descriptors.size(), 1u);
    EXPECT_EQ(Bare(data->watched_descriptors[0].first), "addr(" + FormatAddress(PKHash{foreign}) + ")");
    EXPECT_EQ(data->watched_descriptors[0].second, 1500000000);
    ASSERT_EQ(data->descriptor_managers.size(), 1u); // the key alone
    std::set<std::string> solvable;
    for (const auto& [text, created] : data->solvable_descriptors) solvable.insert(Bare(text));
    // The bare multisig itself appears in neither list; what is solvable are its P2SH and P2WSH
    // forms.
    const std::string multi{"multi(1," + Hex(k1) + "," + Hex(foreign) + ")"};
    EXPECT_EQ(solvable, (std::set<std::string>{"sh(" + multi + ")", "wsh(" + multi + ")"}));
}

TEST_F(LegacyMigrationTest, WatchOnlyWalletGetsManagersWithoutKeys)
{
    // With private keys disabled the sorting changes: the watched script becomes a manager of its
    // own, and the separate list stays empty.
    m_storage.SetFlags(WALLET_FLAG_DISABLE_PRIVATE_KEYS);
    const CScript watched{P2PKH(Pub(m_foreign))};
    ASSERT_TRUE(m_spkm.LoadWatchScript(watched));
    const auto data{m_spkm.MigrateToDescriptor()};
    ASSERT_TRUE(data);
    EXPECT_TRUE(data->watched_descriptors.empty());
    const std::vector<Migrated> managers{Describe(*data)};
    ASSERT_EQ(managers.size(), 1u);
    EXPECT_EQ(managers[0].text, "addr(" + FormatAddress(PKHash{Pub(m_foreign)}) + ")");
    EXPECT_FALSE(managers[0].has_keys);
    EXPECT_TRUE(data->descriptor_managers[0]->IsMine(watched));
}

TEST_F(LegacyMigrationTest, EncryptedWalletMigratesOnlyUnlocked)
{
    const SecureKeyBytes master_key{m_storage.AddMasterKey(PASSPHRASE)};
    ASSERT_TRUE(m_spkm.LoadCryptedKey(Pub(m_key1), Crypt(master_key, m_key1), true));

    m_storage.Lock();
    // The secrets cannot be read while locked, so the migration gives no result and leaves no
    // record. The same manager succeeds below once the storage is unlocked.
    EXPECT_FALSE(m_spkm.MigrateToDescriptor());
    EXPECT_EQ(DescriptorRecords(), 0u);

    ASSERT_TRUE(m_storage.Unlock(PASSPHRASE));
    const auto data{m_spkm.MigrateToDescriptor()};
    ASSERT_TRUE(data);
    ASSERT_EQ(data->descriptor_managers.size(), 1u);
    // The migrated key stays encrypted in its new manager.
    EXPECT_TRUE(data->descriptor_managers[0]->HasEncryptedKeys());
    EXPECT_EQ(DescriptorRecords(), 1u);
}

TEST_F(LegacyMigrationTest, InconsistentDataWritesNothing)
{
    // The chain claims three receive keys, but the wallet holds only two of them.
    const CKey seed{test::KeyFromByte(30)};
    // The two keys loaded here have indexes 0 and 1. Raising the counter to 3 afterwards makes the
    // chain's range include index 2, whose scripts the wallet does not own.
    HDChain chain{LoadHdChain(30, HDChain::VERSION_HD_CHAIN_SPLIT, 2, 0)};
    chain.nExternalChainCounter = 3;
    m_spkm.LoadActiveHDChain(chain);
    // This key could be migrated by itself, but the result is all or nothing, so it must not leave
    // a record either.
    Load(m_key1);
    EXPECT_FALSE(m_spkm.MigrateToDescriptor());
    EXPECT_EQ(DescriptorRecords(), 0u);
}

TEST_F(LegacyMigrationTest, KeyThatCannotBeStoredStopsTheMigration)
{
    Load(m_key1);
    const CPubKey k1{Pub(m_key1)};
    // A stale key record of the very manager the key would get makes its key write fail.
    FlatSigningProvider keys;
    std::string error;
    // The key has no metadata, so the migration writes its descriptor without an origin. The text
    // here must be the same, because the manager's id is derived from the descriptor.
    const auto descs{ParseDescriptorString("combo(" + Hex(k1) + ")", keys, error)};
    ASSERT_EQ(descs.size(), 1u);
    {
        // The scope closes this batch before the migration opens its own writes.
        WalletBatch batch{m_storage.Database()};
        ASSERT_TRUE(batch.WriteDescriptorKeyRecord(DescriptorHashId(*descs[0]), k1, m_key1.ExportDer()));
    }
    EXPECT_FALSE(m_spkm.MigrateToDescriptor());
    // The key write is the one that fails, and the descriptor record belonging to it must not
    // remain either.
    EXPECT_EQ(DescriptorRecords(), 0u);
}

TEST_F(LegacyMigrationTest, UnownedWatchScriptsAndLegacyRecordErasure)
{
    Load(m_key1);
    const CScript inner{P2SH(Multisig(1, {Pub(m_key1)}))};
    ASSERT_TRUE(m_spkm.LoadCScript(inner));
    ASSERT_TRUE(m_spkm.LoadWatchScript(P2SH(inner)));   // P2SH of P2SH: invalid
    ASSERT_TRUE(m_spkm.LoadWatchScript(P2PKH(Pub(m_foreign))));
    // The foreign P2PKH is missing from the result because watching is enough to own it. The
    // nested script is watched too, but its form is INVALID, so watching does not help.
    EXPECT_EQ(m_spkm.UnownedWatchScripts(), (ScriptSet{P2SH(inner)}));

    {
        WalletBatch batch{m_storage.Database()};
        // One legacy record and one descriptor record are placed side by side, so the erasure has
        // something to remove and something it must keep. The encrypted bytes are never decrypted
        // here.
        ASSERT_TRUE(batch.WriteLegacyCryptedKeyRecord(Pub(m_key1), {1, 2, 3}, KeyMetadata{}));
        FlatSigningProvider keys;
        std::string error;
        std::shared_ptr<Descriptor> desc{std::move(ParseDescriptorString("pk(" + Hex(Pub(m_key2)) + ")", keys, error).at(0))};
        ASSERT_TRUE(batch.WriteDescriptorRecord(uint256::ONE, WalletDescriptor{desc, 0, 0, 0, 0}));
        ASSERT_TRUE(m_spkm.EraseLegacyRecords(batch));
    }
    EXPECT_TRUE(CryptedKeyRecords(m_storage).empty());
    EXPECT_EQ(DescriptorRecords(), 1u);
}

} // namespace
