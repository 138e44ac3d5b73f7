/*
 * Provides wallet tests with a database that fails on demand, fixed keys, and helpers that fill or
 * inspect wallet records. RefusingDatabase forwards to a real SQLite database but wraps each batch
 * it hands out, and the wrapper consults shared switches before it lets a write, erase, commit or
 * unordered prefix walk through. A test sets those switches on the database object and then runs
 * the wallet code that uses it. The free functions work through the general database and batch
 * interfaces, so the record helpers serve a RefusingDatabase as well as a plain one.
 */
#ifndef QUENDAL_TEST_UTIL_WALLET_TEST_UTIL_H
#define QUENDAL_TEST_UTIL_WALLET_TEST_UTIL_H

#include <key.h>
#include <outputtype.h>
#include <primitives/transaction.h>
#include <script/script.h>
#include <streams.h>
#include <util/fs.h>
#include <wallet/db.h>
#include <wallet/scriptpubkeyman.h>
#include <wallet/sqlite.h>
#include <wallet/wallet.h>
#include <wallet/walletdb.h>

#include <atomic>
#include <cstddef>
#include <memory>
#include <span>
#include <string>
#include <vector>

namespace test {

//! A wallet database over a real SQLite file that refuses every write and
//! erase while `refuse` is set, as a full or failing disk would, and, with
//! `faults`, one chosen write or erase, or the next commit.
class RefusingDatabase : public wallet::WalletDatabase
{
public:
    explicit RefusingDatabase(const fs::path& dir)
        : m_inner{std::make_unique<wallet::SQLiteDatabase>(dir, dir / "wallet.dat", wallet::DatabaseOptions{})}
    {
    }

    // Write and erase faults fire once and then disarm. After FailWrite(2) the first write passes,
    // the second fails, and the third passes again. The counts run across all batches of the
    // database, not per batch.
    struct Faults {
        //! The write to fail, counted from 1 since FailWrite; 0: none.
        std::atomic<int> fail_write{0};
        std::atomic<int> writes{0};
        //! The erase to fail, counted from 1 since FailErase; 0: none.
        std::atomic<int> fail_erase{0};
        std::atomic<int> erases{0};
        //! The next commit rolls back and fails.
        std::atomic<bool> fail_commit{false};

        //! What the unordered prefix cursor does.
        enum class Walk { AS_IS, NO_CURSOR, FAILS_STEP, FOREIGN_RECORD };
        std::atomic<Walk> unordered_walk{Walk::AS_IS};
        //! The records the cursor gives before FAILS_STEP or FOREIGN_RECORD.
        std::atomic<int> unordered_records{0};

        void FailWrite(int n) { Arm(fail_write, writes, n); }
        void FailErase(int n) { Arm(fail_erase, erases, n); }
        bool FailsThisWrite() { return Fires(fail_write, writes); }
        bool FailsThisErase() { return Fires(fail_erase, erases); }

    private:
        static void Arm(std::atomic<int>& fail, std::atomic<int>& count, int n)
        {
            // The count is reset before the target is set; the other way round, a write on another
            // thread in between could be measured against the new target with the old count.
            count = 0;
            fail = n;
        }
        static bool Fires(std::atomic<int>& fail, std::atomic<int>& count)
        {
            // While nothing is armed the count does not move, because the first test ends the
            // expression.
            if (fail == 0 || ++count != fail) return false;
            fail = 0;
            return true;
        }
    };

    // Batches hold copies of these two pointers, so a change reaches batches that are already
    // open. A test can keep a copy as well and still steer the faults after giving the database
    // away.
    std::shared_ptr<std::atomic<bool>> refuse{std::make_shared<std::atomic<bool>>(false)};
    std::shared_ptr<Faults> faults{std::make_shared<Faults>()};

    void Open() override { m_inner->Open(); }
    bool Compact() override { return m_inner->Compact(); }
    using wallet::WalletDatabase::Backup;
    util::Result<void> Backup(const std::string& dest, const std::function<bool()>& interrupted,
                              std::span<const std::byte> own_keys) const override
    {
        return m_inner->Backup(dest, interrupted, own_keys);
    }
    void CloseConnection() override { m_inner->CloseConnection(); }
    std::string DataFilePath() const override { return m_inner->DataFilePath(); }
    std::vector<fs::path> ListFiles() const override { return m_inner->ListFiles(); }
    std::string Format() const override { return m_inner->Format(); }
    std::unique_ptr<wallet::DatabaseBatch> NewBatch() override
    {
        return std::make_unique<Batch>(m_inner->NewBatch(), refuse, faults);
    }

private:
    class Batch : public wallet::DatabaseBatch
    {
    public:
        Batch(std::unique_ptr<wallet::DatabaseBatch> inner, std::shared_ptr<std::atomic<bool>> refuse,
              std::shared_ptr<Faults> faults)
            : m_inner{std::move(inner)}, m_refuse{std::move(refuse)}, m_faults{std::move(faults)}
        {
        }
        bool ReadKey(DataStream&& key, DataStream& value) override { return m_inner->ReadKey(std::move(key), value); }
        bool WriteKey(DataStream&& key, DataStream&& value, bool overwrite) override
        {
            // The general refusal is tested first, so writes it turns away do not advance the
            // count towards an armed write fault.
            if (*m_refuse || m_faults->FailsThisWrite()) {
                // Nothing clears this text, so LastWriteError keeps returning it for the rest of
                // this batch's life, ahead of the inner batch's own error.
                m_last_error = "database or disk is full";
                return false;
            }
            return m_inner->WriteKey(std::move(key), std::move(value), overwrite);
        }
        bool DeleteKey(DataStream&& key) override
        {
            return !*m_refuse && !m_faults->FailsThisErase() && m_inner->DeleteKey(std::move(key));
        }
        bool KeyExists(DataStream&& key) override { return m_inner->KeyExists(std::move(key)); }
        void Close() override { m_inner->Close(); }
        bool DeletePrefix(std::span<const std::byte> prefix) override
        {
            // Only the general refusal applies here; a prefix erase neither counts towards
            // FailErase nor triggers it.
            return !*m_refuse && m_inner->DeletePrefix(prefix);
        }
        std::unique_ptr<wallet::DatabaseCursor> GetNewCursor() override { return m_inner->GetNewCursor(); }
        std::unique_ptr<wallet::DatabaseCursor> GetPrefixCursor(std::span<const std::byte> prefix) override
        {
            return m_inner->GetPrefixCursor(prefix);
        }
        std::unique_ptr<wallet::DatabaseCursor> GetPrefixCursorUnordered(std::span<const std::byte> prefix) override
        {
            // Read once, so that the whole decision rests on one value even if a test changes the
            // switch meanwhile. Unlike the write faults, the setting stays until it is changed.
            const Faults::Walk walk{m_faults->unordered_walk};
            if (walk == Faults::Walk::NO_CURSOR) return nullptr;
            auto inner{m_inner->GetPrefixCursorUnordered(prefix)};
            if (walk == Faults::Walk::AS_IS || !inner) return inner;
            return std::make_unique<FaultyCursor>(std::move(inner), walk, m_faults->unordered_records);
        }
        bool TxnBegin() override { return m_inner->TxnBegin(); }
        bool TxnCommit() override
        {
            // Reading and clearing in one step makes exactly one commit fail. The inner
            // transaction is then rolled back, so none of its writes stay pending.
            if (m_faults->fail_commit.exchange(false)) {
                m_inner->TxnAbort();
                m_last_error = "database or disk is full";
                return false;
            }
            return m_inner->TxnCommit();
        }
        bool TxnAbort() override { return m_inner->TxnAbort(); }
        bool HasActiveTxn() override { return m_inner->HasActiveTxn(); }
        std::string LastWriteError() const override
        {
            return m_last_error.empty() ? m_inner->LastWriteError() : m_last_error;
        }

    private:
        //! Gives its inner cursor's first records, then its fault.
        class FaultyCursor : public wallet::DatabaseCursor
        {
        public:
            FaultyCursor(std::unique_ptr<wallet::DatabaseCursor> inner, Faults::Walk walk, int records)
                : m_inner{std::move(inner)}, m_walk{walk}, m_left{records}
            {
            }
            Status Next(DataStream& key, DataStream& value) override
            {
                // With 2 records, the first two calls go to the inner cursor and the third brings
                // the fault; with 0 the first call does. If the inner cursor runs out earlier, its
                // end status is passed on instead. Later calls repeat the fault, so after
                // FOREIGN_RECORD the walk has no end of its own and the reader has to stop.
                if (m_left-- > 0) return m_inner->Next(key, value);
                if (m_walk == Faults::Walk::FAILS_STEP) return Status::STEP_FAILED;
                key.clear();
                value.clear();
                // A well-formed key of kind "name" with an empty value. The streams are cleared
                // first because writing appends to what they hold.
                key << std::string{"name"} << std::string{"foreign"};
                return Status::HAS_RECORD;
            }

        private:
            std::unique_ptr<wallet::DatabaseCursor> m_inner;
            Faults::Walk m_walk;
            int m_left;
        };

        std::unique_ptr<wallet::DatabaseBatch> m_inner;
        std::string m_last_error;
        std::shared_ptr<std::atomic<bool>> m_refuse;
        std::shared_ptr<Faults> m_faults;
    };

    std::unique_ptr<wallet::WalletDatabase> m_inner;
};

//! A master key from a fixed seed byte.
inline CExtPrivKey MasterKey(unsigned char seed_byte)
{
    // All 32 bytes are equal, so one seed byte gives the same keys on every run, and wallets that
    // need different keys need different bytes.
    const std::vector<std::byte> seed(32, std::byte{seed_byte});
    CExtPrivKey master;
    master.FromSeed(seed);
    return master;
}

//! Gives a descriptor wallet an active descriptor key manager per type and
//! chain over master, as a new wallet's default set-up does.
inline void AddDefaultKeyManagers(wallet::CWallet& wallet, const CExtPrivKey& master,
                                  const std::vector<OutputType>& types = {OUTPUT_TYPES.begin(), OUTPUT_TYPES.end()})
{
    MutexLockScope lock{wallet.cs_wallet};
    wallet::WalletBatch batch{wallet.Database()};
    for (OutputType type : types) {
        for (bool internal : {false, true}) {
            // The lookahead is taken from the wallet now, so a test that wants a small key pool
            // has to set m_lookahead_size before calling this.
            auto spkm{std::make_unique<wallet::DescriptorScriptPubKeyMan>(wallet, wallet.m_lookahead_size)};
            spkm->SetupDescriptorGeneration(batch, master, type, internal);
            // The id is taken after set-up and before the manager is moved into the wallet;
            // activation then refers to the stored manager by that id.
            const uint256 id{spkm->ManagerId()};
            wallet.StoreScriptPubKeyMan(id, std::move(spkm));
            wallet.AddActiveScriptPubKeyManWithDb(batch, id, type, internal);
        }
    }
}

//! The value stored under the key made of parts; false when absent.
template <typename... Parts>
bool ReadRecord(wallet::WalletDatabase& db, DataStream& value, const Parts&... parts)
{
    // The parts are serialized in order with nothing between them, so their types matter as much
    // as their values: the same number as a 32-bit and a 64-bit integer makes two different keys.
    DataStream key;
    (key << ... << parts);
    return db.NewBatch()->ReadKey(std::move(key), value);
}

template <typename... Parts>
bool HasRecord(wallet::WalletDatabase& db, const Parts&... parts)
{
    DataStream value;
    return ReadRecord(db, value, parts...);
}

//! How many records of the type (the first part of their key) db holds.
inline size_t CountRecords(wallet::WalletDatabase& db, const std::string& type)
{
    // Serializing the type puts its length in front, so "tx" becomes 2, 't', 'x' and cannot match
    // a longer type name.
    DataStream prefix;
    prefix << type;
    auto batch{db.NewBatch()};
    auto cursor{batch->GetPrefixCursor(std::span{prefix.data(), prefix.size()})};
    // Stays 0 when no cursor is given; otherwise the walk ends at the first status other than
    // HAS_RECORD.
    size_t count{0};
    DataStream key;
    DataStream value;
    while (cursor && cursor->Next(key, value) == wallet::DatabaseCursor::Status::HAS_RECORD) ++count;
    return count;
}

//! Writes count confirmed transaction records in one transaction, each
//! paying 1000 + i to scripts[i % size] (and 2000 + i to OP_TRUE), with
//! order counter and receive times, as a wallet file of that size holds.
inline void WriteConfirmedTxRecords(wallet::WalletBatch& batch, int count, const std::vector<CScript>& scripts)
{
    batch.TxnBegin();
    for (int i = 0; i < count; ++i) {
        CMutableTransaction mtx;
        uint256 prev;
        // Spreads the index over two bytes, so that each transaction spends a different outpoint:
        // 300 gives 44 and 1.
        prev.data()[0] = static_cast<uint8_t>(i);
        prev.data()[1] = static_cast<uint8_t>(i >> 8);
        mtx.vin.emplace_back(COutPoint{Txid::FromUint256(prev), 0});
        // The scripts are used in turn and must not be empty, as the index is taken modulo their
        // number. With 3 scripts, transaction 4 pays 1004 to scripts[1].
        mtx.vout.emplace_back(1000 + i, scripts[static_cast<size_t>(i) % scripts.size()]);
        mtx.vout.emplace_back(2000 + i, CScript() << OP_TRUE);
        wallet::CWalletTx wtx{MakeTransactionRef(std::move(mtx)), wallet::TxStateConfirmed{uint256::ONE, -1, i}};
        wtx.order_pos = i;
        wtx.time_received = 1700000000 + i;
        batch.WriteTxRecord(wtx);
    }
    // Positions 0 to count - 1 are taken, so count is the next free one.
    batch.WriteOrderPosNext(count);
    batch.TxnCommit();
}

} // namespace test

#endif // QUENDAL_TEST_UTIL_WALLET_TEST_UTIL_H
