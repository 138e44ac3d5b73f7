/*
 * Checks that a mempool written to disk comes back with its transactions, arrival times, fee
 * deltas and unbroadcast set, and that damaged, truncated or missing files are handled
 * predictably. The fixture fills a source pool, dumps it, and loads the bytes into a fresh pool
 * through a small acceptance function instead of full validation. Several tests cut, splice or
 * hand-build the bytes, so they depend on the exact record layout. Log messages are matched in
 * child processes. The last test uses a real chain and the real acceptance path.
 */
#include <node/mempool_persist.h>

#include <crypto/sha256.h>
#include <streams.h>
#include <test/util/args_test_util.h>
#include <test/util/chainstate_harness.h>
#include <test/util/log_to_stderr.h>
#include <test/util/pool_test_util.h>
#include <txmempool.h>
#include <util/signalinterrupt.h>
#include <util/sync.h>
#include <util/time.h>
#include <validation.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

#include <sys/stat.h>

namespace {

// The fixture freezes the clock here. Arrival times are written as offsets from it, so ages and
// expiry come out the same on each run.
constexpr int64_t NOW{1'800'000'000};

/** A pool to dump, a second pool to load into, and an acceptance stand-in
 *  that takes a transaction whose inputs are confirmed or in the pool. */
class MempoolFile : public PoolFixture
{
protected:
    MempoolFile() : m_dir{"mempool_persist"} { SetMockTimeSeconds(NOW); }
    // Undoes the constructor's setting, so that the frozen time does not carry over into later
    // tests in the same process.
    ~MempoolFile() override { SetMockTimeSeconds(0); }

    // The returned function holds references to the fixture and the pool, so it must not outlive
    // either. It takes the pool's lock for each transaction and returns false for a duplicate or
    // for an input with an unknown parent.
    node::MempoolSubmitFn SubmitTo(CTxMemPool& pool)
    {
        return [this, &pool](const CTransactionRef& tx, int64_t time) {
            MutexLockScope lock{pool.cs};
            if (pool.exists(tx->GetHash())) return false;
            for (const CTxIn& in : tx->vin) {
                // Looks at the parent's txid alone, not at the output index. One unknown parent is
                // enough to refuse, which is why a child must come after its parent.
                if (!m_confirmed.contains(in.prevout.hash) && !pool.exists(in.prevout.hash)) return false;
            }
            auto changeset{pool.OpenChangeSet()};
            // The fee is fixed at 1000 whatever the outputs say; checks of modified fees build on
            // that number.
            changeset->StageEntry(tx, 1000, time, 1, pool.GetSequence(), false, 0, LockPoints{});
            changeset->Commit();
            return true;
        };
    }

    // It is the spent coin that counts as confirmed, not the transaction returned. Without the
    // entry in m_confirmed, SubmitTo would refuse this transaction on loading.
    CTransactionRef Confirmed(uint32_t i, const std::vector<CAmount>& outs = {5000})
    {
        const COutPoint coin{TestOutPoint(i)};
        m_confirmed.insert(coin.hash);
        return MakePoolTx({coin}, outs);
    }

    //! A parent and child, a lone transaction with a delta, a delta of a
    //! transaction not in the pool, and the parent waiting for broadcast.
    void FillSourcePool()
    {
        m_parent = Confirmed(1, {5000, 5000});
        m_child = MakePoolTx({OutOf(m_parent)}, {4000});
        m_lone = Confirmed(2);
        // Three different ages, 30, 20 and 10 seconds, let an expiry setting separate the
        // transactions.
        Add(m_parent, 1000, NOW - 30);
        Add(m_child, 1000, NOW - 20);
        Add(m_lone, 1000, NOW - 10);
        m_pool->PrioritiseTransaction(m_lone->GetHash(), 500);
        m_pool->PrioritiseTransaction(m_absent, -300);
        m_pool->AddToUnbroadcastSet(m_parent->GetHash());
    }

    // FillSourcePool works on m_pool, so a new pool is swapped in while it is filled and swapped
    // out again before the dump. Afterwards m_pool is the fixture's earlier pool, and the filled
    // one is destroyed on return. The members m_parent, m_child and m_lone keep the transactions
    // for later comparison.
    fs::path Dump(bool v1 = false)
    {
        kernel::MemPoolOptions opts;
        opts.write_v1_file = v1;
        auto source{MakePool(opts)};
        std::swap(source, m_pool);
        FillSourcePool();
        std::swap(source, m_pool);
        const fs::path path{m_dir.path() / "mempool.dat"};
        EXPECT_TRUE(node::DumpMempool(*source, path));
        return path;
    }

    bool Load(CTxMemPool& pool, const fs::path& path, const node::ImportMempoolOptions& opts = {})
    {
        return node::LoadMempool(pool, path, SubmitTo(pool), nullptr, opts);
    }

    //! Loads bytes, served from memory, into a fresh pool; the pool afterwards.
    std::pair<bool, std::unique_ptr<CTxMemPool>> LoadBytes(std::string bytes)
    {
        auto pool{MakePool({})};
        node::ImportMempoolOptions opts;
        // The stream reads straight from the parameter's buffer, which lives until LoadBytes
        // returns. The path is ignored here, and "mempool.dat" serves merely as the name seen in
        // log messages.
        opts.open_file = [&bytes](const fs::path&, const char* mode) { return fmemopen(bytes.data(), bytes.size(), mode); };
        const bool ok{Load(*pool, "mempool.dat", opts)};
        return {ok, std::move(pool)};
    }

    // Takes no lock itself; the tests hold pool.cs around the call. The same goes for Deltas and
    // Untouched, whereas Infos and Size lock for themselves.
    static std::map<Txid, int64_t> Times(const CTxMemPool& pool)
    {
        std::map<Txid, int64_t> times;
        for (const auto& info : pool.AllTransactionInfos()) times.emplace(info.shared_tx->GetHash(), info.arrival_time);
        return times;
    }
    static std::map<Txid, CAmount> Deltas(const CTxMemPool& pool)
    {
        std::map<Txid, CAmount> deltas;
        for (const auto& record : pool.PrioritisedList()) deltas.emplace(record.txid, record.delta);
        return deltas;
    }
    // The order of the result matters to callers: they walk it to work out where each record ends
    // in the file.
    static std::vector<PoolTransactionInfo> Infos(const CTxMemPool& pool)
    {
        MutexLockScope lock{pool.cs};
        return pool.AllTransactionInfos();
    }
    static size_t Size(const CTxMemPool& pool)
    {
        MutexLockScope lock{pool.cs};
        return pool.size();
    }
    static bool Untouched(const CTxMemPool& pool)
    {
        return pool.size() == 0 && pool.PrioritisedList().empty() && pool.CopyUnbroadcastSet().empty();
    }

    ScratchDirectory m_dir;
    std::set<Txid> m_confirmed;
    CTransactionRef m_parent, m_child, m_lone;
    // No transaction here has this id, so its delta can reach the file through the separate delta
    // list alone.
    const Txid m_absent{TestOutPoint(99).hash};
};

std::string Bytes(const fs::path& path)
{
    const auto [ok, bytes]{ReadBinaryFile(path)};
    EXPECT_TRUE(ok);
    return bytes;
}

} // namespace

TEST_F(MempoolFile, RoundTripsPoolDeltasAndUnbroadcastSetInBothFormats)
{
    for (const bool v1 : {false, true}) {
        const fs::path path{Dump(v1)};
        // The file opens with a little-endian 64-bit version, so its first byte tells the formats
        // apart.
        EXPECT_EQ(static_cast<uint8_t>(Bytes(path)[0]), v1 ? 1 : 2);
        // The dump is written under this temporary name first; a successful one leaves nothing
        // behind there.
        EXPECT_FALSE(fs::exists(m_dir.path() / "mempool.dat.new"));
        auto loaded{MakePool({})};
        ASSERT_TRUE(Load(*loaded, path));
        MutexLockScope lock{loaded->cs};
        EXPECT_EQ(Times(*loaded), (std::map<Txid, int64_t>{{m_parent->GetHash(), NOW - 30},
                                                           {m_child->GetHash(), NOW - 20},
                                                           {m_lone->GetHash(), NOW - 10}}));
        EXPECT_EQ(Deltas(*loaded), (std::map<Txid, CAmount>{{m_lone->GetHash(), 500}, {m_absent, -300}}));
        // The base fee of 1000 from SubmitTo plus the saved delta of 500.
        EXPECT_EQ(loaded->GetEntry(m_lone->GetHash())->GetModifiedFee(), 1500);
        EXPECT_EQ(loaded->CopyUnbroadcastSet(), std::set<Txid>{m_parent->GetHash()});
    }
}

TEST_F(MempoolFile, ImportOptionsAndExpiry)
{
    const fs::path path{Dump()};
    const Txid parent{m_parent->GetHash()}, child{m_child->GetHash()}, lone{m_lone->GetHash()};
    // Under the current time each age is 0, so an expiry of 1 second keeps everything, while an
    // expiry of 0 drops everything. With saved times and an expiry of 20, the parent (30 seconds)
    // and the child (exactly 20) go and the lone one (10) stays. Once the parent has expired, its
    // unbroadcast mark is gone as well.
    const struct {
        node::ImportMempoolOptions opts;
        int64_t expiry;
        std::map<Txid, int64_t> times;
        std::map<Txid, CAmount> deltas;
        std::set<Txid> unbroadcast;
    } cases[]{
        {{.use_current_time = true}, 1, {{parent, NOW}, {child, NOW}, {lone, NOW}}, {{lone, 500}, {m_absent, -300}}, {parent}},
        {{.use_current_time = true}, 0, {}, {{lone, 500}, {m_absent, -300}}, {}},
        // Arrival exactly at now - expiry has expired; expired deltas stay.
        {{}, 20, {{lone, NOW - 10}}, {{lone, 500}, {m_absent, -300}}, {}},
        {{.apply_fee_delta_priority = false}, 3600, {{parent, NOW - 30}, {child, NOW - 20}, {lone, NOW - 10}}, {}, {parent}},
        {{.apply_unbroadcast_set = false}, 3600, {{parent, NOW - 30}, {child, NOW - 20}, {lone, NOW - 10}},
         {{lone, 500}, {m_absent, -300}}, {}},
    };
    for (size_t i = 0; i < std::size(cases); ++i) {
        kernel::MemPoolOptions pool_opts;
        pool_opts.entry_expiry = cases[i].expiry;
        auto loaded{MakePool(pool_opts)};
        EXPECT_TRUE(Load(*loaded, path, cases[i].opts)) << i;
        MutexLockScope lock{loaded->cs};
        EXPECT_EQ(Times(*loaded), cases[i].times) << i;
        EXPECT_EQ(Deltas(*loaded), cases[i].deltas) << i;
        EXPECT_EQ(loaded->CopyUnbroadcastSet(), cases[i].unbroadcast) << i;
    }
}

TEST_F(MempoolFile, EmptyPoolLayoutInBothFormats)
{
    const fs::path path{m_dir.path() / "mempool.dat"};
    ASSERT_TRUE(node::DumpMempool(*m_pool, path, OpenPathFile, true));
    const std::string v2{Bytes(path)};
    // 8 bytes of version, 1 of key length, 8 of key, 8 of transaction count, and 1 each for the
    // empty delta and unbroadcast lists.
    ASSERT_EQ(v2.size(), 27u);
    // The explicit length is needed because the literal contains zero bytes, at which a plain C
    // string would end.
    EXPECT_EQ(v2.substr(0, 9), std::string("\x02\0\0\0\0\0\0\0\x08", 9));
    // Eight zero count bytes and two zero compact sizes, each XORed with the
    // key byte of its offset modulo 8.
    for (size_t offset = 17; offset < 27; ++offset) EXPECT_EQ(v2[offset], v2[9 + offset % 8]) << offset;

    kernel::MemPoolOptions opts;
    opts.write_v1_file = true;
    ASSERT_TRUE(node::DumpMempool(*MakePool(opts), path, OpenPathFile, true));
    // Format 1 has no key, so the same empty pool takes 9 bytes less: 8 + 8 + 2 = 18, all of them
    // zero but the version.
    EXPECT_EQ(Bytes(path), std::string("\x01\0\0\0\0\0\0\0" "\0\0\0\0\0\0\0\0" "\0\0", 18));
}

TEST_F(MempoolFile, EveryTruncationKeepsTheRecordsReadBeforeTheCut)
{
    for (const bool v1 : {true, false}) {
        SCOPED_TRACE(v1 ? "format 1" : "format 2");
        const std::string bytes{Bytes(Dump(v1))};
        const auto [full_ok, full]{LoadBytes(bytes)};
        ASSERT_TRUE(full_ok);
        // Where each record ends, in the file's (the pool's mining) order.
        std::vector<std::pair<size_t, Txid>> ends;
        // Offset of the first record: version and count make 16 bytes, and format 2 adds 9 for the
        // key and its length.
        size_t end{v1 ? 16u : 25u};
        for (const auto& info : Infos(*full)) {
            // Each record is the transaction with its witness, then 8 bytes of arrival time and 8
            // of fee delta.
            end += GetSerializeSize(TX_WITH_WITNESS(*info.shared_tx)) + 16;
            ends.emplace_back(end, info.shared_tx->GetHash());
        }
        ASSERT_EQ(ends.size(), 3u);
        // One byte for the list's count, then a single entry of 32 bytes of txid and 8 of delta.
        // The lone transaction's delta is not in this list, since it travels in that transaction's
        // own record.
        const size_t deltas_end{end + 1 + 40};
        // Covers each shorter length, from an empty file to one missing its last byte, and all of
        // them must be reported as failures.
        for (size_t length = 0; length < bytes.size(); ++length) {
            const auto [ok, pool]{LoadBytes(bytes.substr(0, length))};
            EXPECT_FALSE(ok) << length;
            MutexLockScope lock{pool->cs};
            size_t whole{0};
            for (const auto& [record_end, txid] : ends) {
                // The ends are ascending, so the first record reaching past the cut means that the
                // later ones do too.
                if (record_end > length) break;
                ++whole;
                EXPECT_TRUE(pool->exists(txid)) << length;
            }
            EXPECT_EQ(pool->size(), whole) << length;
            // The delta of a transaction not in the pool, read whole before
            // the cut in the unbroadcast list, stays applied.
            EXPECT_EQ(Deltas(*pool).contains(m_absent), length >= deltas_end) << length;
            // The unbroadcast list comes last, so each cut leaves it incomplete, and an incomplete
            // list must not be applied in part.
            EXPECT_TRUE(pool->CopyUnbroadcastSet().empty()) << length;
        }
    }
}

TEST_F(MempoolFile, DamagedFilesKeepWhatWasReadBeforeTheDamage)
{
    // Format 1 stores the bytes without a key, so pieces of this file can be joined to
    // hand-written headers and still mean the same.
    const std::string bytes{Bytes(Dump(true))};
    const auto [full_ok, full]{LoadBytes(bytes)};
    ASSERT_TRUE(full_ok);
    std::vector<std::pair<size_t, Txid>> records; // end of each record
    size_t end{16};
    for (const auto& info : Infos(*full)) {
        end += GetSerializeSize(TX_WITH_WITNESS(*info.shared_tx)) + 16;
        records.emplace_back(end, info.shared_tx->GetHash());
    }
    // A flipped bit cannot cost the records before it.
    for (size_t bit = 16 * 8; bit < end * 8; ++bit) {
        std::string damaged{bytes};
        damaged[bit / 8] ^= static_cast<char>(1 << (bit % 8));
        const auto [ok, pool]{LoadBytes(damaged)};
        MutexLockScope lock{pool->cs};
        for (const auto& [record_end, txid] : records) {
            // A record ending exactly at the damaged byte's offset lies wholly before it and must
            // survive. For bit 800, in byte 100, that means records ending at 100 or earlier.
            if (record_end > bit / 8) break;
            EXPECT_TRUE(pool->exists(txid)) << bit;
        }
    }

    const std::string v1_header("\x01\0\0\0\0\0\0\0", 8);
    const std::string zero_count(8, '\0');
    // The list counts are compact sizes: fe announces four little-endian bytes and ff eight. So fe
    // 00 00 00 01 is 16,777,216 and fe 01 00 00 02 is 33,554,433, one more than 32 times
    // 1,048,576. The transaction count is a plain 64-bit number whose byte 15 is the highest, so
    // flipping its top bit turns 3 into 2^63 + 3.
    const struct {
        std::string name;
        std::string bytes;
        size_t loaded;
    } refused[]{
        {"unknown version", std::string("\x03\0\0\0\0\0\0\0", 8) + bytes.substr(8), 0},
        {"key of 7 bytes", std::string("\x02\0\0\0\0\0\0\0\x07", 9) + std::string(7, '\x11') + zero_count + std::string(2, '\0'), 0},
        {"key of 4 GB", std::string("\x02\0\0\0\0\0\0\0\xfe\xff\xff\xff\xff", 13) + std::string(16, '\0'), 0},
        {"2^63 transactions", v1_header + std::string("\0\0\0\0\0\0\0\x80", 8) + std::string(2, '\0'), 0},
        // The three records are there; what follows them is no fourth.
        {"flipped top bit of the count", bytes.substr(0, 15) + static_cast<char>(bytes[15] ^ 0x80) + bytes.substr(16), 3},
        {"16 M fee deltas", v1_header + zero_count + std::string("\xfe\0\0\0\x01", 5) + std::string(40, '\0'), 0},
        {"2^40 fee deltas", v1_header + zero_count + std::string("\xff\0\0\0\0\0\x01\0\0", 9), 0},
        {"over 32 M unbroadcast", v1_header + zero_count + std::string("\0\xfe\x01\0\0\x02", 6) + std::string(32, '\0'), 0},
        {"a 4 GB script", bytes.substr(0, 16) + std::string("\x02\0\0\0\x01", 5) + std::string(36, '\0') +
                              std::string("\xfe\xff\xff\xff\xff", 5) + std::string(100, '\0'), 0},
    };
    for (const auto& c : refused) {
        const auto [ok, pool]{LoadBytes(c.bytes)};
        EXPECT_FALSE(ok) << c.name;
        MutexLockScope lock{pool->cs};
        EXPECT_TRUE(pool->CopyUnbroadcastSet().empty()) << c.name;
        // Zero demands a pool with no trace of the file, deltas included. Any other value demands
        // the three original transactions without limiting the pool's size.
        if (c.loaded == 0) {
            EXPECT_TRUE(Untouched(*pool)) << c.name;
        } else {
            // What the damaged count makes of the bytes after them may load too.
            for (const auto& tx : {m_parent, m_child, m_lone}) EXPECT_TRUE(pool->exists(tx->GetHash())) << c.name;
        }
    }
}

TEST_F(MempoolFile, BytesAfterTheUnbroadcastSetAreNotRead)
{
    const std::string bytes{Bytes(Dump())};
    std::string random(1000, '\0');
    // A fixed formula rather than real randomness keeps the tail identical on each run; the bytes
    // range from 0 to 250.
    for (size_t i = 0; i < random.size(); ++i) random[i] = static_cast<char>((i * 7919 + 13) % 251);
    for (const std::string& tail : {std::string(1, '\0'), random}) {
        const auto [ok, pool]{LoadBytes(bytes + tail)};
        EXPECT_TRUE(ok) << tail.size();
        MutexLockScope lock{pool->cs};
        EXPECT_EQ(pool->size(), 3u) << tail.size();
        EXPECT_EQ(Deltas(*pool).size(), 2u) << tail.size();
        EXPECT_EQ(pool->CopyUnbroadcastSet(), std::set<Txid>{m_parent->GetHash()}) << tail.size();
    }
    // The statement runs in a child process, whose stderr is matched against the pattern; what it
    // does to pools or settings in memory does not reach this process. Ending with _Exit skips
    // exit handlers and static destructors, so they cannot add output or change the exit code.
    EXPECT_EXIT(
        {
            StartLoggingToStderr();
            LoadBytes(bytes + random);
            std::_Exit(0);
        },
        ::testing::ExitedWithCode(0),
        "Mempool file mempool\\.dat has 1000 bytes after its records; they are not read\\.\n.*"
        "Imported mempool transactions from file: 3 succeeded, 0 failed, 0 expired, 0 already there, 1 waiting for "
        "initial broadcast");
}

TEST_F(MempoolFile, ChildListedBeforeItsParentIsRefusedByAcceptance)
{
    const auto parent{Confirmed(5)};
    const auto child{MakePoolTx({OutOf(parent)}, {4000})};
    kernel::MemPoolOptions opts;
    opts.write_v1_file = true;
    auto source{MakePool(opts)};
    std::swap(source, m_pool);
    Add(parent, 1000, NOW);
    Add(child, 1000, NOW);
    std::swap(source, m_pool);
    std::string bytes{Bytes([&] {
        const fs::path path{m_dir.path() / "mempool.dat"};
        EXPECT_TRUE(node::DumpMempool(*source, path));
        return path;
    }())};
    // Swap the two records: both have the same length.
    const size_t record{(bytes.size() - 16 - 2) / 2};
    ASSERT_EQ(bytes.size(), 16 + 2 * record + 2);
    bytes = bytes.substr(0, 16) + bytes.substr(16 + record, record) + bytes.substr(16, record) + bytes.substr(16 + 2 * record);
    const auto [ok, pool]{LoadBytes(bytes)};
    // A refused transaction is not a damaged file, so the load as a whole still succeeds.
    EXPECT_TRUE(ok);
    MutexLockScope lock{pool->cs};
    EXPECT_TRUE(pool->exists(parent->GetHash()));
    // At the child's turn the parent was neither in the pool nor in m_confirmed, and the child is
    // not tried again once the parent has arrived.
    EXPECT_FALSE(pool->exists(child->GetHash()));
}

TEST_F(MempoolFile, FailedDumpLeavesTheOldFile)
{
    const fs::path path{m_dir.path() / "mempool.dat"};
    // An opener that returns null stands for a file that cannot be created.
    EXPECT_FALSE(node::DumpMempool(*m_pool, path, [](const fs::path&, const char*) { return nullptr; }));
    EXPECT_FALSE(fs::exists(path));
    // A directory in the file's place cannot be renamed over.
    fs::create_directory(path);
    EXPECT_FALSE(node::DumpMempool(*m_pool, path));
    EXPECT_TRUE(fs::is_directory(path));
    EXPECT_FALSE(node::LoadMempool(*m_pool, "", SubmitTo(*m_pool), nullptr));
}

TEST_F(MempoolFile, TemporaryFileIsMadeAfreshNotWrittenThroughALink)
{
    const fs::path outside{m_dir.Write("outside", "the user's own")};
    // The link sits at the temporary name. Opening it for writing would follow it and overwrite
    // the file outside.
    fs::create_symlink(outside, m_dir.path() / "mempool.dat.new");
    const fs::path path{Dump()};
    EXPECT_EQ(Bytes(outside), "the user's own");
    // symlink_status does not follow links, so this shows that the dump itself is a regular file
    // and not the planted link renamed into place.
    EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(path)));
    auto loaded{MakePool({})};
    EXPECT_TRUE(Load(*loaded, path));
}

TEST_F(MempoolFile, FileThatCouldNotBeReadIsKeptFromDumpsWhileItIsThere)
{
    const std::string good{Bytes(Dump())};
    // The inner function keeps its own copy of the bytes, so the table can hold it after the
    // temporary strings are gone.
    const auto prepare_file{[](const std::string& bytes) {
        return [bytes](const fs::path& path) { ASSERT_TRUE(WriteBinaryFile(path, bytes)); };
    }};
    const struct {
        std::string name;
        std::function<void(const fs::path&)> prepare;
    } cases[]{
        {"unknown version", prepare_file(std::string("\x03\0\0\0\0\0\0\0", 8) + good.substr(8))},
        {"truncated", prepare_file(good.substr(0, good.size() - 1))},
        {"directory", [](const fs::path& path) { fs::create_directories(path / "inside"); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path dir{m_dir.path() / "kept"};
        fs::remove_all(dir);
        fs::create_directories(dir);
        const fs::path path{dir / "mempool.dat"};
        c.prepare(path);
        // Left empty for the directory case, which has no content to compare; the check after the
        // refused dump is then skipped.
        const auto before{fs::is_directory(path) ? std::string{} : Bytes(path)};
        auto pool{MakePool({})};
        EXPECT_FALSE(Load(*pool, path));
        FillSourcePool();
        // The failed load went into another pool than the one dumped here, so the refusal hangs on
        // the path and not on the pool.
        EXPECT_FALSE(node::DumpMempool(*m_pool, path));
        if (!before.empty()) {
            EXPECT_EQ(Bytes(path), before);
        }
        EXPECT_FALSE(fs::exists(dir / "mempool.dat.new"));
        // Once the user has moved it away, the pool is saved again.
        fs::rename(path, dir / "moved");
        EXPECT_TRUE(node::DumpMempool(*m_pool, path));
        EXPECT_TRUE(Load(*MakePool({}), path));
        // Gives the next round an empty pool, since FillSourcePool adds its transactions to m_pool
        // again.
        m_pool = MakePool({});
    }
    // A missing file is no reason to keep anything.
    const fs::path missing{m_dir.path() / "missing.dat"};
    EXPECT_FALSE(Load(*MakePool({}), missing));
    EXPECT_TRUE(node::DumpMempool(*m_pool, missing));
}

TEST_F(MempoolFile, UnreadableFileIsSetAsideAndThePoolSavedAgain)
{
    const std::string good{Bytes(Dump())};
    const auto prepare_file{[](const std::string& bytes) {
        return [bytes](const fs::path& path) { ASSERT_TRUE(WriteBinaryFile(path, bytes)); };
    }};
    const struct {
        std::string name;
        std::function<void(const fs::path&)> prepare;
        size_t loaded;
    } cases[]{
        {"unknown version", prepare_file(std::string("\x03\0\0\0\0\0\0\0", 8) + good.substr(8)), 0},
        {"cut in the unbroadcast list", prepare_file(good.substr(0, good.size() - 1)), 3},
        {"cut after the header", prepare_file(good.substr(0, 30)), 0},
        {"directory", [](const fs::path& path) { fs::create_directories(path / "inside"); }, 0},
        {"FIFO", [](const fs::path& path) { ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0); }, 0},
    };
    node::ImportMempoolOptions opts;
    opts.set_aside_unreadable = true;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path dir{m_dir.path() / "aside"};
        fs::remove_all(dir);
        fs::create_directories(dir);
        const fs::path path{dir / "mempool.dat"};
        c.prepare(path);
        // Taken before the load, from the directory entry alone. Opening the FIFO to look at it
        // would block until a writer came.
        const auto kind{fs::symlink_status(path).type()};
        const std::string before{kind == fs::file_type::regular ? Bytes(path) : std::string{}};
        auto pool{MakePool({})};
        EXPECT_FALSE(Load(*pool, path, opts));
        // What was read before the damage stays in the pool: all three when the cut is in the last
        // list, none when it falls at byte 30, five bytes into the first record.
        EXPECT_EQ(Size(*pool), c.loaded);
        // Beside it, under a name that says so, as it was.
        std::vector<fs::path> entries;
        for (const auto& e : fs::directory_iterator{dir}) entries.push_back(e.path());
        // A single entry means that the old name is free again and no temporary file is left over.
        ASSERT_EQ(entries.size(), 1u);
        EXPECT_TRUE(entries[0].filename().string().starts_with("mempool.dat.unreadable-")) << entries[0];
        EXPECT_EQ(fs::symlink_status(entries[0]).type(), kind);
        if (!before.empty()) {
            EXPECT_EQ(Bytes(entries[0]), before);
        }
        // The pool is saved again, and the file it writes loads whole.
        EXPECT_TRUE(node::DumpMempool(*pool, path));
        auto reloaded{MakePool({})};
        EXPECT_TRUE(Load(*reloaded, path, opts));
        EXPECT_EQ(Size(*reloaded), c.loaded);
    }
}

TEST_F(MempoolFile, CountBeyondTheFileReadsTheRecordsThereAndStopsAtItsEnd)
{
    // Zeros: each 26 zero bytes read as an empty record; the file ends six
    // bytes into the next one.
    const fs::path path{m_dir.path() / "huge.dat"};
    {
        std::FILE* f{std::fopen(path.c_str(), "wb")};
        ASSERT_NE(f, nullptr);
        // Eight ff bytes make the count 2^64 - 1, far more than the file can hold.
        const std::string header{std::string("\x01\0\0\0\0\0\0\0", 8) + std::string(8, '\xff')};
        std::fwrite(header.data(), 1, header.size(), f);
        std::fclose(f);
        // Grows the file to 1,048,576 bytes, the new part reading as zeros. An empty transaction
        // takes 10 bytes, and time and delta 16 more. After the header, 40,329 records of 26 bytes
        // end at 16 + 1,048,554 = 1,048,570, leaving 6. Their arrival time is 0, so they count as
        // expired.
        fs::resize_file(path, uint64_t{1} << 20);
    }
    EXPECT_EXIT(
        {
            StartLoggingToStderr();
            Load(*m_pool, path);
            std::_Exit(0);
        },
        ::testing::ExitedWithCode(0),
        "Failed to deserialize mempool data on file .*huge\\.dat: it claims 18446744073709551615 transactions, but "
        "only 6 bytes remain for transaction 40330; 40329 of 18446744073709551615 transactions were read, the file is "
        "unreadable from byte 1048570\\. Continuing anyway\\.\n.*"
        "Imported mempool transactions from file: 0 succeeded, 0 failed, 40329 expired, 0 already there, 0 waiting");
    fs::remove(path);
}

TEST_F(MempoolFile, RaisedInterruptStopsTheLoad)
{
    const fs::path path{Dump()};
    util::SignalInterrupt interrupt;
    // Raised before the load begins, so not even the first record may reach the pool.
    interrupt.SignalShutdownRequest();
    auto loaded{MakePool({})};
    EXPECT_FALSE(node::LoadMempool(*loaded, path, SubmitTo(*loaded), &interrupt));
    MutexLockScope lock{loaded->cs};
    EXPECT_TRUE(Untouched(*loaded));
}

TEST_F(MempoolFile, RefusalsAreLogged)
{
    const std::string truncated{Bytes(Dump()).substr(0, 30)};
    EXPECT_EXIT(
        {
            StartLoggingToStderr();
            LoadBytes(truncated);
            std::_Exit(0);
        },
        ::testing::ExitedWithCode(0), "Failed to deserialize mempool data on file mempool\\.dat: .*\\. Continuing anyway\\.");
    EXPECT_EXIT(
        {
            StartLoggingToStderr();
            Load(*m_pool, m_dir.path() / "missing.dat");
            std::_Exit(0);
        },
        ::testing::ExitedWithCode(0),
        "Failed to open mempool file .*missing\\.dat: No such file or directory \\(2\\)\\. Continuing anyway\\.");
    // The version alone, with nothing after it: the message must name the version rather than
    // complain of a short file.
    const std::string newer{std::string("\x03\0\0\0\0\0\0\0", 8)};
    EXPECT_EXIT(
        {
            StartLoggingToStderr();
            LoadBytes(newer);
            std::_Exit(0);
        },
        ::testing::ExitedWithCode(0),
        "Failed to deserialize mempool data on file mempool\\.dat: version 3 is not one this node can read\\. "
        "Continuing anyway\\.");
    // A directory gives two messages in this order, the error itself and then the notice that it
    // is kept. The numbers 21 and 2 in these patterns are Linux's error codes.
    const fs::path directory{m_dir.path() / "directory.dat"};
    fs::create_directories(directory);
    EXPECT_EXIT(
        {
            StartLoggingToStderr();
            Load(*m_pool, directory);
            std::_Exit(0);
        },
        ::testing::ExitedWithCode(0),
        "Failed to open mempool file .*directory\\.dat: Is a directory \\(21\\)\\. Continuing anyway\\.\n.*"
        "Mempool file .*directory\\.dat could not be read; it is kept, and the mempool will not be saved over it "
        "while it is there\\.");
}

TEST_F(MempoolFile, MissingFileOfANewDataDirectoryIsOnlyADebugLine)
{
    node::ImportMempoolOptions opts;
    opts.missing_file_expected = true;
    EXPECT_EXIT(
        {
            StartLoggingToStderr();
            LoggerInstance().SwitchOnCategory("mempool");
            Load(*m_pool, m_dir.path() / "missing.dat", opts);
            std::_Exit(0);
        },
        ::testing::ExitedWithCode(0), "\\[mempool\\] Failed to open mempool file .*missing\\.dat: No such file or directory \\(2\\)\\. Continuing anyway\\.");
    // The mempool category is not switched on in this child, so the two markers must follow each
    // other directly. The closing $ rules out output after them.
    EXPECT_EXIT(
        {
            StartLoggingToStderr();
            std::fputs("begin\n", stderr);
            Load(*m_pool, m_dir.path() / "missing.dat", opts);
            std::fputs("end\n", stderr);
            std::_Exit(0);
        },
        ::testing::ExitedWithCode(0), "begin\nend\n$");
}

TEST(MempoolFileOnChain, TransactionsComeBackThroughAcceptance)
{
    // Outputs pay to the witness script OP_TRUE: standard, spendable unsigned.
    const std::vector<unsigned char> witness_script{OP_TRUE};
    std::vector<unsigned char> hash(32);
    // A version 0 witness program for a script is a single SHA-256 of it, 32 bytes long. To spend
    // it, the witness stack holds just the script, which leaves a true value by itself.
    SHA256Hasher().Write(witness_script.data(), witness_script.size()).Finalize(hash.data());
    const CScript p2wsh{CScript() << OP_0 << hash};
    const auto spend{[&](const COutPoint& in, const std::vector<CAmount>& outs) {
        CMutableTransaction tx;
        tx.version = 2;
        tx.vin.emplace_back(in);
        tx.vin.back().scriptWitness.stack = {witness_script};
        for (const CAmount value : outs) tx.vout.emplace_back(value, p2wsh);
        return MakeTransactionRef(std::move(tx));
    }};

    // Both pools outlive the chain state that points at them.
    bilingual_str error;
    CTxMemPool pool{{}, error};
    CTxMemPool reloaded{{}, error};
    test::TestChain chain{"mempool_persist_chain"};
    chain.State().m_mempool = &pool;
    // A coinbase needs 100 blocks on top before the next block may spend it, so 101 blocks make
    // the first one's usable.
    const auto blocks{chain.Extend(101)};
    const CMutableTransaction from_coinbase{test::TestChain::SpendCoinbase(*blocks.front(), 0)};
    CMutableTransaction fanout;
    fanout.version = 2;
    fanout.vin = from_coinbase.vin;
    // Leaves 10,000 as the fee and splits the rest into two equal outputs, one for the parent and
    // one for the lone transaction.
    const CAmount each{(from_coinbase.vout[0].nValue - 10'000) / 2};
    fanout.vout.assign(2, CTxOut{each, p2wsh});
    ASSERT_TRUE(chain.Process(chain.Mine(nullptr, {fanout}, 0)));

    const Txid fanout_id{CTransaction{fanout}.GetHash()};
    // Each of the three pays a fee of 5000; the child's output is 10,000 below the original
    // because its parent has already paid 5000.
    const auto parent{spend({fanout_id, 0}, {each - 5000})};
    const auto child{spend({parent->GetHash(), 0}, {each - 10000})};
    const auto lone{spend({fanout_id, 1}, {each - 5000})};
    const int64_t now{NodeClock::Current()};
    {
        MutexLockScope lock{cs_main};
        // The parent goes first, since the child spends an output that exists nowhere but in the
        // pool.
        for (const auto& tx : {parent, child, lone}) {
            const auto result{AcceptToMemoryPool(chain.State(), tx, now, false, false)};
            ASSERT_EQ(result.m_result_type, MempoolAcceptResult::ResultType::ACCEPTED) << result.m_tx_state.Describe();
        }
    }
    pool.PrioritiseTransaction(lone->GetHash(), 700);
    const fs::path path{chain.harness.DataDir() / "mempool.dat"};
    ASSERT_TRUE(node::DumpMempool(pool, path));

    // Acceptance works on the pool attached to the chain state. Without this switch it would meet
    // the original pool, which already holds these transactions.
    chain.State().m_mempool = &reloaded;
    EXPECT_TRUE(node::LoadMempool(reloaded, path, chain.State()));
    MutexLockScope lock{reloaded.cs};
    EXPECT_EQ(reloaded.size(), 3u);
    for (const auto& tx : {parent, child, lone}) EXPECT_TRUE(reloaded.exists(tx->GetHash()));
    // The fee of 5000, worked out anew by acceptance, plus the saved delta of 700.
    EXPECT_EQ(reloaded.GetEntry(lone->GetHash())->GetModifiedFee(), 5700);
}
