#ifndef QUENDAL_TEST_UTIL_WALLET_TEST_UTIL_H
#define QUENDAL_TEST_UTIL_WALLET_TEST_UTIL_H

#include <streams.h>
#include <util/fs.h>
#include <wallet/db.h>
#include <wallet/sqlite.h>

#include <atomic>
#include <memory>
#include <span>

namespace test {

//! A wallet database over a real SQLite file that refuses every write and
//! erase while `refuse` is set, as a full or failing disk would.
class RefusingDatabase : public wallet::WalletDatabase
{
public:
    explicit RefusingDatabase(const fs::path& dir)
        : m_inner{std::make_unique<wallet::SQLiteDatabase>(dir, dir / "wallet.dat", wallet::DatabaseOptions{})}
    {
    }

    std::shared_ptr<std::atomic<bool>> refuse{std::make_shared<std::atomic<bool>>(false)};

    void Open() override { m_inner->Open(); }
    bool Compact() override { return m_inner->Compact(); }
    bool Backup(const std::string& dest) const override { return m_inner->Backup(dest); }
    void CloseConnection() override { m_inner->CloseConnection(); }
    std::string DataFilePath() const override { return m_inner->DataFilePath(); }
    std::vector<fs::path> ListFiles() const override { return m_inner->ListFiles(); }
    std::string Format() const override { return m_inner->Format(); }
    std::unique_ptr<wallet::DatabaseBatch> NewBatch() override
    {
        return std::make_unique<Batch>(m_inner->NewBatch(), refuse);
    }

private:
    class Batch : public wallet::DatabaseBatch
    {
    public:
        Batch(std::unique_ptr<wallet::DatabaseBatch> inner, std::shared_ptr<std::atomic<bool>> refuse)
            : m_inner{std::move(inner)}, m_refuse{std::move(refuse)}
        {
        }
        bool ReadKey(DataStream&& key, DataStream& value) override { return m_inner->ReadKey(std::move(key), value); }
        bool WriteKey(DataStream&& key, DataStream&& value, bool overwrite) override
        {
            return !*m_refuse && m_inner->WriteKey(std::move(key), std::move(value), overwrite);
        }
        bool DeleteKey(DataStream&& key) override { return !*m_refuse && m_inner->DeleteKey(std::move(key)); }
        bool KeyExists(DataStream&& key) override { return m_inner->KeyExists(std::move(key)); }
        void Close() override { m_inner->Close(); }
        bool DeletePrefix(std::span<const std::byte> prefix) override
        {
            return !*m_refuse && m_inner->DeletePrefix(prefix);
        }
        std::unique_ptr<wallet::DatabaseCursor> GetNewCursor() override { return m_inner->GetNewCursor(); }
        std::unique_ptr<wallet::DatabaseCursor> GetPrefixCursor(std::span<const std::byte> prefix) override
        {
            return m_inner->GetPrefixCursor(prefix);
        }
        bool TxnBegin() override { return m_inner->TxnBegin(); }
        bool TxnCommit() override { return m_inner->TxnCommit(); }
        bool TxnAbort() override { return m_inner->TxnAbort(); }
        bool HasActiveTxn() override { return m_inner->HasActiveTxn(); }

    private:
        std::unique_ptr<wallet::DatabaseBatch> m_inner;
        std::shared_ptr<std::atomic<bool>> m_refuse;
    };

    std::unique_ptr<wallet::WalletDatabase> m_inner;
};

} // namespace test

#endif // QUENDAL_TEST_UTIL_WALLET_TEST_UTIL_H
