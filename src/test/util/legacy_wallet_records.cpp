/*
 * Collects a wallet's records as serialised key and value bytes in one map, then writes that map
 * out as a legacy file. The Add methods go through Put, so a repeated record key replaces the
 * earlier value. Private keys are also kept in m_plain_keys, from which Encrypt swaps plain
 * records for encrypted ones; keys added after Encrypt stay plain. Transactions share a running
 * order number that also sets their receive times.
 */
#include <test/util/legacy_wallet_records.h>

#include <hash.h>
#include <key_io.h>
#include <random/random.h>
#include <test/util/legacy_wallet_file.h>
#include <wallet/walletconstants.h>
#include <wallet/wallet.h>

#include <chrono>
#include <stdexcept>

using namespace wallet;

namespace test {

namespace {

using Bytes = LegacyWalletRecords::Bytes;

Bytes BytesOf(const DataStream& s)
{
    const auto span{s.UnreadSpan()};
    return Bytes{reinterpret_cast<const uint8_t*>(span.data()), reinterpret_cast<const uint8_t*>(span.data()) + span.size()};
}

template <typename... T>
Bytes Ser(const T&... parts)
{
    return BytesOf(RecordPrefix(parts...));
}

//! The key whose secret is 31 zero bytes and then n.
CKey KeyFromByte(unsigned char n)
{
    // Zero is no valid elliptic-curve secret, so n must be at least 1.
    std::vector<unsigned char> secret(32, 0);
    secret[31] = n;
    CKey key;
    key.SetSecret(secret, /*compressed=*/true);
    return key;
}

CExtPrivKey MasterOf(const CKey& seed)
{
    CExtPrivKey master;
    master.FromSeed(std::as_bytes(std::span{seed.begin(), seed.size()}));
    return master;
}

} // namespace

LegacyWalletRecords::LegacyWalletRecords()
{
    Put(Ser(int32_t{169900}), DBKeys::VERSION);
    Put(Ser(CBlockLocator{}), DBKeys::BESTBLOCK_NOMERKLE);
}

template <typename... K>
void LegacyWalletRecords::Put(const Bytes& value, const K&... key)
{
    m_records[Ser(key...)] = value;
}

// Stores the seed and one key per path m/0'/branch'/i', branch 0 for receiving and 1 for change,
// each with metadata. With external 2 and internal 1 that makes four keys, counting the seed.
void LegacyWalletRecords::AddHdChain(unsigned char seed_byte, uint32_t external, uint32_t internal)
{
    // BIP32 marks hardened children by the top bit, so 1 | H is the step written 1' in a path.
    constexpr uint32_t H{0x80000000};
    const CKey seed{KeyFromByte(seed_byte)};
    const CPubKey seed_pub{seed.DerivePubKey()};
    const CExtPrivKey master{MasterOf(seed)};
    const auto add{[&](const CKey& key, const std::string& path) {
        const CPubKey pub{key.DerivePubKey()};
        const CPrivKey der{key.ExportDer()};
        Put(Ser(der, KeyCheckHash(pub, der)), DBKeys::KEY, Using<PubKeyFormatter>(pub));
        KeyMetadata meta;
        meta.nVersion = KeyMetadata::VERSION_WITH_HDDATA;
        meta.nCreateTime = 1600000000;
        meta.hdKeypath = path;
        meta.hd_seed_id = seed_pub.GetID();
        Put(Ser(meta), DBKeys::KEYMETA, Using<PubKeyFormatter>(pub));
        m_plain_keys[pub] = key;
    }};
    // The seed is stored as a wallet key too, so Encrypt covers it, but it joins neither the
    // receive nor the change list.
    add(seed, "s");
    for (uint32_t branch : {0u, 1u}) {
        for (uint32_t i = 0; i < (branch ? internal : external); ++i) {
            CExtPrivKey account, chain, child;
            if (!master.DeriveChild(account, 0 | H) || !account.DeriveChild(chain, branch | H) ||
                !chain.DeriveChild(child, i | H)) {
                throw std::runtime_error("derivation failed");
            }
            add(child.key, "m/0'/" + std::to_string(branch) + "'/" + std::to_string(i) + "'");
            (branch ? m_change_keys : m_receive_keys).push_back(child.key);
        }
    }
    HDChain chain;
    chain.nVersion = HDChain::VERSION_HD_CHAIN_SPLIT;
    chain.seed_id = seed_pub.GetID();
    chain.nExternalChainCounter = external;
    chain.nInternalChainCounter = internal;
    // This record key carries no chain id, so a second AddHdChain replaces the chain record while
    // the first chain's keys remain.
    Put(Ser(chain), DBKeys::HDCHAIN);
}

void LegacyWalletRecords::AddKey(const CKey& key, int64_t created)
{
    const CPubKey pub{key.DerivePubKey()};
    const CPrivKey der{key.ExportDer()};
    Put(Ser(der, KeyCheckHash(pub, der)), DBKeys::KEY, Using<PubKeyFormatter>(pub));
    KeyMetadata meta;
    meta.nCreateTime = created;
    Put(Ser(meta), DBKeys::KEYMETA, Using<PubKeyFormatter>(pub));
    m_plain_keys[pub] = key;
    m_single_keys.push_back(key);
}

void LegacyWalletRecords::AddWatchScript(const CScript& script, int64_t created)
{
    Put(Bytes{'1'}, DBKeys::WATCHS, script);
    KeyMetadata meta;
    meta.nCreateTime = created;
    Put(Ser(meta), DBKeys::WATCHMETA, script);
}

void LegacyWalletRecords::AddScript(const CScript& redeem_script)
{
    Put(Ser(redeem_script), DBKeys::CSCRIPT, ScriptIdFromScript(redeem_script));
}

CTransactionRef LegacyWalletRecords::AddTx(const std::vector<std::pair<CScript, int64_t>>& outputs,
                                           const std::vector<COutPoint>& spends)
{
    CMutableTransaction mtx;
    mtx.version = 2;
    // Without spends, an input is invented whose txid holds a counter and ends in 0xee. The
    // counter makes each such transaction's id differ, so equal outputs do not land on the same
    // record.
    if (spends.empty()) {
        uint256 prev;
        const uint32_t n{m_next_prevout++};
        std::memcpy(prev.data(), &n, sizeof(n));
        prev.data()[31] = 0xee;
        mtx.vin.emplace_back(COutPoint{Txid::FromUint256(prev), 0});
    }
    for (const COutPoint& spent : spends) mtx.vin.emplace_back(spent);
    for (const auto& [script, value] : outputs) mtx.vout.emplace_back(value, script);
    CTransactionRef tx{MakeTransactionRef(std::move(mtx))};
    AddWalletTx(tx, TxStateInactive{});
    return tx;
}

void LegacyWalletRecords::AddWalletTx(const CTransactionRef& tx, const TxState& state)
{
    CWalletTx wtx{tx, state};
    // Time and position come from the same counter: the first transaction gets 1700000000 and 0,
    // the second 1700000001 and 1. The increment comes before the ORDERPOSNEXT record, which
    // therefore holds the next unused position.
    wtx.time_received = 1700000000 + static_cast<uint32_t>(m_next_order);
    wtx.order_pos = m_next_order++;
    Put(Ser(wtx), DBKeys::TX, tx->GetHash().ToUint256());
    Put(Ser(m_next_order), DBKeys::ORDERPOSNEXT);
}

void LegacyWalletRecords::AddAddressBookEntry(const AddressDestination& dest, const std::string& label, const std::string& purpose)
{
    const std::string address{FormatAddress(dest)};
    Put(Ser(label), DBKeys::NAME, address);
    Put(Ser(purpose), DBKeys::PURPOSE, address);
}

// Replaces the whole flags value; bits from an earlier call are not kept.
void LegacyWalletRecords::SetFlags(uint64_t flags) { Put(Ser(flags), DBKeys::FLAGS); }

void LegacyWalletRecords::Encrypt(const SecureText& passphrase)
{
    SecureKeyBytes plain_master(CRYPTER_KEY_SIZE);
    StrongRandomBytes(std::span{plain_master.data(), plain_master.size()});
    CMasterKey record;
    // A clock that jumps keeps the key derivation at its least count.
    auto now{std::chrono::steady_clock::now()};
    const CalibrationClock clock{[&now] { return now += std::chrono::seconds{10}; }};
    if (!WrapMasterKey(passphrase, plain_master, record, clock)) throw std::runtime_error("wrap failed");
    Put(Ser(record), DBKeys::MASTER_KEY, uint32_t{1});
    for (const auto& [pub, key] : m_plain_keys) {
        // Must serialise the record key just as Put did when storing it, or the plain key would
        // stay in the file beside its encrypted form.
        m_records.erase(Ser(DBKeys::KEY, Using<PubKeyFormatter>(pub)));
        // The IV is a hash of the public key, under which the record is stored, so a reader can
        // compute it again.
        HashWriter iv;
        iv.write(std::as_bytes(std::span{pub.data(), pub.size()}));
        std::vector<unsigned char> crypted;
        if (!EncryptWithMasterKey(plain_master, SecureKeyBytes(key.begin(), key.end()), iv.GetHash(), crypted)) {
            throw std::runtime_error("encryption failed");
        }
        Put(Ser(crypted, CryptedKeyChecksum(crypted)), DBKeys::CRYPTED_KEY, Using<PubKeyFormatter>(pub));
    }
}

bool LegacyWalletRecords::WriteTo(const fs::path& path) const
{
    return WriteBytes(path, BuildLegacyFile(ItemsOf(m_records)).image);
}

bool LegacyWalletRecords::WriteWithBerkeleyDBLoader(const fs::path& path) const
{
    // The qualifier is needed: inside the class the bare name finds this member, not the free
    // function.
    return test::WriteWithBerkeleyDBLoader(m_records, path);
}

} // namespace test
