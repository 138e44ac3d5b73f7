/*
 * Tests how the peer address file and the anchors file are written, read back and refused, down to
 * their byte layout. Each test has its own scratch directory and a clock fixed at T0, and the
 * fixture's arguments make saving and loading meet at the same peers.dat. Several tests save a
 * good file, alter it or its surroundings from outside, then check both the loader's answer and
 * what is left on disk. A failed or killed writer must leave either the old file or a complete new
 * one.
 */
#include <addrdb.h>
#include <addrman.h>
#include <chainparams.h>
#include <chainparamsbase.h>
#include <common/args.h>
#include <hash.h>
#include <netbase.h>
#include <netgroup.h>
#include <random/random.h>
#include <test/util/args_test_util.h>
#include <util/strencodings.h>
#include <util/time.h>

#include <crypto/hex_base.h>

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <iterator>
#include <thread>

#include <csignal>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

constexpr int64_t T0{1'700'000'000};

// A file that cannot be opened reads as an empty string, so a missing file shows up as a failed
// comparison.
std::string ReadAll(const fs::path& p)
{
    std::ifstream f{p, std::ios::binary};
    return {std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>()};
}

void WriteAll(const fs::path& p, const std::string& data)
{
    std::ofstream f{p, std::ios::binary | std::ios::trunc};
    f << data;
}

// Returns the digest as 32 raw bytes, in the order in which both files store it at their end.
std::string DoubleSha(std::string_view data)
{
    HashWriter h;
    h.write(std::as_bytes(std::span{data}));
    const uint256 d{h.GetHash()};
    return {reinterpret_cast<const char*>(d.data()), 32};
}

// text must resolve, since the result is dereferenced at once. The service value 1 and the time T0
// appear again in the expected anchor bytes.
CAddress Addr(const std::string& text, uint16_t port = 8333)
{
    return CAddress{CService{*ResolveHost(text, false), port}, 1, T0};
}

// Sorted because directory iteration has no fixed order. Comparing the whole list is how the tests
// notice a temporary file left behind.
std::vector<std::string> DirectoryEntries(const fs::path& dir)
{
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator{dir}) names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

class AddrDbTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        SelectChainParams(ChainKind::MAIN);
        // The mock clock outlives the test, so TearDown has to reset it for the tests that follow.
        SetMockTimeSeconds(T0);
        m_args.AddArg("-datadir=<dir>", "", ArgsManager::ANY_VALUE, OptionsCategory::GENERAL);
        m_args.AddArg("-checkaddrman=<n>", "", ArgsManager::ANY_VALUE, OptionsCategory::TESTING);
        m_args.AddArg("-test=<option>", "", ArgsManager::ANY_VALUE, OptionsCategory::TESTING);
        ASSERT_EQ(ParseWords(m_args, {"-datadir=" + fs::PathToUtf8(m_dir.path()), "-test=addrman"}), "");
        ASSERT_EQ(m_args.DataDirectory(), fs::absolute(m_dir.path()));
    }
    void TearDown() override { SetMockTimeSeconds(0); }

    fs::path Peers() const { return m_dir.path() / "peers.dat"; }

    // A manager with addresses in both tables.
    std::unique_ptr<AddrMan> Filled(int count)
    {
        auto am{std::make_unique<AddrMan>(m_ngm, true, 0)};
        FastRandomContext rng{true};
        for (int i = 0; i < count; ++i) {
            const CAddress a{Addr(strprintf("%d.%d.%d.1", 11 + rng.UniformBelow(uint64_t{80}), rng.UniformBelow(uint64_t{256}),
                                            rng.UniformBelow(uint64_t{256})))};
            am->Add({a}, *ResolveHost(strprintf("%d.1.1.1", 11 + rng.UniformBelow(uint64_t{80})), false));
            // Every fourth address, starting with the first, is marked good, which is what fills
            // the tried table: 125 calls for a count of 500. Random addresses can repeat, so the
            // tests compare with Count() and not with count.
            if (i % 4 == 0) am->Good(a, T0);
        }
        return am;
    }

    ScratchDirectory m_dir{"addrdb"};
    ArgsManager m_args;
    NetGroupManager m_ngm{NetGroupManager::WithoutAsmap()};
};

} // namespace

TEST_F(AddrDbTest, MissingFileCreatesAnEmptyEnvelope)
{
    auto loaded{LoadAddrman(m_ngm, m_args)};
    ASSERT_TRUE(loaded);
    EXPECT_EQ((*loaded)->Count(), 0U);
    const std::string file{ReadAll(Peers())};
    const auto& magic{CurrentChainParams().MessageStart()};
    // Format, compat, secret, nNew, nTried and bucket count take 46 bytes, the 1024 buckets 4 each
    // and a last field 32: 4174 in all. Magic and checksum bring an empty file to 4210.
    const size_t body{1 + 1 + 32 + 4 + 4 + 4 + 1024 * 4 + 32};
    ASSERT_EQ(file.size(), 4 + body + 32);
    EXPECT_EQ(file.substr(0, 4), std::string(magic.begin(), magic.end()));
    EXPECT_EQ(file.substr(4 + body), DoubleSha(std::string_view{file}.substr(0, 4 + body)));
    EXPECT_EQ(DirectoryEntries(m_dir.path()), std::vector<std::string>{"peers.dat"});
}

TEST_F(AddrDbTest, RoundTripKeepsEverySlot)
{
    const auto am{Filled(500)};
    ASSERT_TRUE(SavePeerAddresses(m_args, *am));
    auto loaded{LoadAddrman(m_ngm, m_args)};
    ASSERT_TRUE(loaded);
    // false lists the new table, true the tried one. Entries are compared index by index, so their
    // order must survive as well, not just the set of addresses.
    for (bool tried : {false, true}) {
        const auto a{am->ListEntries(tried)}, b{(*loaded)->ListEntries(tried)};
        ASSERT_EQ(a.size(), b.size());
        for (size_t i = 0; i < a.size(); ++i) {
            EXPECT_EQ(a[i].first.FormatAddrPort(), b[i].first.FormatAddrPort());
            EXPECT_EQ(a[i].second, b[i].second);
        }
    }
    // Guards against a hollow pass: of the 125 addresses marked good, more than 50 must really be
    // in the tried table.
    EXPECT_GT(am->Count(std::nullopt, false), 50U);
    EXPECT_EQ(DirectoryEntries(m_dir.path()), std::vector<std::string>{"peers.dat"});
}

TEST_F(AddrDbTest, DamagedFilesAreRefusedAndLeftAlone)
{
    const auto am{Filled(50)};
    ASSERT_TRUE(SavePeerAddresses(m_args, *am));
    const std::string good{ReadAll(Peers())};
    // Works on a copy of the good file and leaves its checksum as it was, so a case that expects
    // some other error also shows that this error is found before the checksum is compared.
    const auto with = [&](size_t offset, char value) {
        std::string d{good};
        d[offset] = value;
        return d;
    };
    // Writes value low byte first: 65536 becomes 00 00 01 00. At 4 + 34 = 38 it replaces nNew, and
    // at 4 + 42 = 46 the bucket count, where a stored 0 reads as 2^30.
    const auto with_int = [&](size_t offset, uint32_t value) {
        std::string d{good};
        for (int i = 0; i < 4; ++i) d[offset + i] = static_cast<char>(value >> (8 * i));
        return d;
    };
    const struct {
        const char* name;
        std::string contents;
        std::string error; // a part of the error text; empty: loads
    } cases[]{
        {"another network's magic", with(0, static_cast<char>(good[0] ^ 0x55)), "Invalid network magic number"},
        {"a flipped secret byte", with(10, static_cast<char>(good[10] ^ 1)), "Checksum mismatch, data corrupted"},
        {"a flipped checksum byte", with(good.size() - 1, static_cast<char>(good.back() ^ 1)),
         "Checksum mismatch, data corrupted"},
        {"a cut checksum", good.substr(0, good.size() - 5), "Unexpected end of file"},
        // nNew sits after the magic, format, compat and secret; the bucket count after nTried.
        {"more records than the file holds", with_int(4 + 34, 65536), " address records need at least"},
        {"2^30 buckets", with_int(4 + 42, 0), "bucket count=1073741824, should be in [0, 1024]"},
        {"compat 31", with(5, 31), "The compat value (31) is lower"},
        // Bytes after the checksum are not read.
        {"trailing bytes", good + "trailing", ""},
        {"a trailing byte", good + std::string(1, '\0'), ""},
    };
    for (const auto& c : cases) {
        WriteAll(Peers(), c.contents);
        auto loaded{LoadAddrman(m_ngm, m_args)};
        if (c.error.empty()) {
            ASSERT_TRUE(loaded) << c.name << ": " << util::ResultErrorText(loaded).source_text;
            EXPECT_EQ((*loaded)->Count(), am->Count()) << c.name;
            continue;
        }
        ASSERT_FALSE(loaded) << c.name;
        const std::string text{util::ResultErrorText(loaded).source_text};
        EXPECT_NE(text.find(c.error), std::string::npos) << c.name << ": " << text;
        EXPECT_NE(text.find("Invalid or corrupt peers.dat ("), std::string::npos) << text;
        EXPECT_NE(text.find("\"" + fs::PathToUtf8(Peers()) + "\""), std::string::npos) << text;
        EXPECT_EQ(ReadAll(Peers()), c.contents) << c.name << ": the file stays as it was";
    }
}

TEST_F(AddrDbTest, UnreadableFileIsNotMistakenForAMissingOne)
{
    // A loop of symbolic links cannot be opened, yet it is there: the loader
    // must refuse it instead of writing an empty file over it.
    fs::create_symlink("peers.dat", Peers());
    auto loaded{LoadAddrman(m_ngm, m_args)};
    ASSERT_FALSE(loaded);
    EXPECT_NE(util::ResultErrorText(loaded).source_text.find("Invalid or corrupt peers.dat"), std::string::npos);
    EXPECT_TRUE(fs::is_symlink(Peers()));
    AddrMan am{m_ngm, true, 0};
    EXPECT_THROW(ReadFileDB(Peers(), am), std::runtime_error);
    // A file that is really absent gives DbNotFoundError, which keeps it apart from one that
    // exists but cannot be opened.
    EXPECT_THROW(ReadFileDB(m_dir.path() / "none.dat", am), DbNotFoundError);
}

TEST_F(AddrDbTest, NewerFormatIsBackedUpAndReplaced)
{
    const auto am{Filled(10)};
    ASSERT_TRUE(SavePeerAddresses(m_args, *am));
    std::string newer{ReadAll(Peers())};
    // 37 is 32 + 5. The checksum is not recomputed, so the version must be judged before the
    // checksum is compared, or the file would count as corrupt.
    newer[5] = 37; // compat byte: needs a format-5 reader
    WriteAll(Peers(), newer);
    WriteAll(m_dir.path() / "peers.dat.bak", "old backup");
    auto loaded{LoadAddrman(m_ngm, m_args)};
    ASSERT_TRUE(loaded);
    EXPECT_EQ((*loaded)->Count(), 0U);
    EXPECT_EQ(ReadAll(m_dir.path() / "peers.dat.bak"), newer);
    EXPECT_EQ(ReadAll(Peers()).size(), 4 + 4174 + 32U);
}

TEST_F(AddrDbTest, AnchorsThatCannotBeReadAreKeptAndDamagedOnesRemoved)
{
    const fs::path path{m_dir.path() / "anchors.dat"};
    DumpAnchors(path, {Addr("1.2.3.4", 8333)});
    std::string damaged{ReadAll(path)};
    damaged.back() ^= 1;
    // A file is removed once it has been read and found damaged; what cannot be read as a regular
    // file within the size limit stays. The FIFO has no writer and /dev/zero has no end, so a
    // reader that simply opened them and read to the end would hang.
    const struct {
        const char* name;
        std::function<void()> make;
        bool kept;
    } cases[]{
        {"an empty directory", [&] { fs::create_directory(path); }, true},
        {"a directory with a file", [&] { fs::create_directories(path / "sub"); }, true},
        {"a FIFO", [&] { ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0); }, true},
        {"a link to /dev/zero", [&] { fs::create_symlink("/dev/zero", path); }, true},
        {"too large", [&] { WriteAll(path, damaged); fs::resize_file(path, MAX_ANCHORS_FILE_SIZE + 1); }, true},
        {"unreadable", [&] { WriteAll(path, damaged); fs::permissions(path, fs::perms::none); }, true},
        {"a damaged file", [&] { WriteAll(path, damaged); }, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::error_code ec;
        fs::remove_all(path, ec);
        c.make();
        if (std::string_view{c.name} == "unreadable" && ::geteuid() == 0) continue; // root reads it anyway
        std::vector<CAddress> read;
        ASSERT_NO_THROW(read = ReadAnchors(path));
        EXPECT_TRUE(read.empty());
        EXPECT_EQ(fs::symlink_status(path).type() != fs::file_type::not_found, c.kept);
    }
    fs::remove_all(path);
}

TEST_F(AddrDbTest, FailedWritesLeaveTheOldFileAndNoTemporary)
{
    const auto am{Filled(10)};
    // The target is a directory that holds a file: the rename fails.
    fs::create_directories(m_dir.path() / "target" / "keep");
    // rename cannot put a file over a directory, so this failure comes after the temporary file
    // was written, and its cleanup is what is tested.
    EXPECT_FALSE(SerializeFileDB("peers", m_dir.path() / "target", *am));
    EXPECT_EQ(DirectoryEntries(m_dir.path()), std::vector<std::string>{"target"});
    // The directory is missing: the temporary file cannot be created.
    EXPECT_FALSE(SerializeFileDB("peers", m_dir.path() / "missing" / "peers.dat", *am));
    EXPECT_EQ(DirectoryEntries(m_dir.path()), std::vector<std::string>{"target"});
}

TEST_F(AddrDbTest, TemporaryFilesOfOtherWritersAreNeverReused)
{
    // Another writer holds most temporary names: a dump must pick a free one
    // and leave the others' files alone; with every name taken it fails. Some
    // names are links to a file of the user's, which is never written through.
    const auto am{Filled(10)};
    const fs::path dir{m_dir.path() / "busy"};
    fs::create_directories(dir);
    WriteAll(m_dir.path() / "users", "user's");
    for (int n = 0; n < 0x10000; ++n) {
        // Of the 65536 names, the 4096 multiples of 16 stay free, 4096 become links and 57344
        // become files holding "other".
        if (n % 16 == 0) continue;
        if (n % 16 == 1) {
            fs::create_symlink(m_dir.path() / "users", dir / strprintf("peers.%04x", n));
        } else {
            std::ofstream{dir / strprintf("peers.%04x", n)} << "other";
        }
    }
    ASSERT_TRUE(SerializeFileDB("peers", dir / "peers.dat", *am));
    AddrMan loaded{m_ngm, true, 0};
    ASSERT_NO_THROW(ReadFileDB(dir / "peers.dat", loaded));
    EXPECT_EQ(loaded.Count(), am->Count());
    // Steps of 7, and of 5 further down, are coprime to 16, so the sample still meets each
    // remainder without reading all the files.
    for (int n = 1; n < 0x10000; n += 7) {
        if (n % 16 > 1) {
            ASSERT_EQ(ReadAll(dir / strprintf("peers.%04x", n)), "other") << n;
        }
    }
    EXPECT_EQ(ReadAll(m_dir.path() / "users"), "user's");
    // Now the free names are taken too, so the next dump has nowhere to write and must fail
    // without touching peers.dat.
    for (int n = 0; n < 0x10000; n += 16) std::ofstream{dir / strprintf("peers.%04x", n)} << "other";
    const std::string before{ReadAll(dir / "peers.dat")};
    EXPECT_FALSE(SerializeFileDB("peers", dir / "peers.dat", *am));
    EXPECT_EQ(ReadAll(dir / "peers.dat"), before);
    for (int n = 0; n < 0x10000; n += 5) {
        if (n % 16 != 1) {
            ASSERT_EQ(ReadAll(dir / strprintf("peers.%04x", n)), "other") << n;
        }
    }
    EXPECT_EQ(ReadAll(m_dir.path() / "users"), "user's");
}

TEST_F(AddrDbTest, KilledWriterAlwaysLeavesALoadableFile)
{
    const auto am{Filled(3000)};
    ASSERT_TRUE(SavePeerAddresses(m_args, *am));
    FastRandomContext rng;
    for (int round = 0; round < 100; ++round) {
        // The child saves in a loop until it is killed and never returns into the test framework.
        // It saves the same am each time, so the old and the new file give the same Count() and
        // either one passes.
        const pid_t child{fork()};
        ASSERT_GE(child, 0);
        if (child == 0) {
            for (;;) SavePeerAddresses(m_args, *am);
        }
        std::this_thread::sleep_for(std::chrono::microseconds(rng.UniformBelow(uint64_t{20000})));
        kill(child, SIGKILL);
        int status{0};
        waitpid(child, &status, 0);
        AddrMan loaded{m_ngm, true, 0};
        ASSERT_NO_THROW(ReadFileDB(Peers(), loaded)) << "round " << round;
        ASSERT_EQ(loaded.Count(), am->Count());
    }
}

TEST_F(AddrDbTest, AnchorsLayoutRoundTripAndRemoval)
{
    const fs::path path{m_dir.path() / "anchors.dat"};
    const std::vector<CAddress> anchors{Addr("1.2.3.4", 8333), Addr("2a00:1::2", 18333)};
    DumpAnchors(path, anchors);
    const std::string file{ReadAll(path)};
    const auto& magic{CurrentChainParams().MessageStart()};
    // T0 is 0x6553f100, so low byte first this gives 00f15365.
    const std::string t{BytesToHex(std::vector<uint8_t>{uint8_t(T0), uint8_t(T0 >> 8), uint8_t(T0 >> 16), uint8_t(T0 >> 24)})};
    // A count of 2, then for each address the time, the service value 1, a network number, the
    // address length (4 or 16) and the address. The port comes high byte first: 8333 is 208d and
    // 18333 is 479d.
    const std::string body_hex{"02" "605b0320" + t + "01" "0104" "01020304" "208d" +
                               "605b0320" + t + "01" "0210" "2a000001000000000000000000000002" "479d"};
    EXPECT_EQ(BytesToHex(std::span{reinterpret_cast<const uint8_t*>(file.data()), file.size() - 32}),
              BytesToHex(magic) + body_hex);
    EXPECT_EQ(file.substr(file.size() - 32), DoubleSha(std::string_view{file}.substr(0, file.size() - 32)));

    const auto read{ReadAnchors(path)};
    ASSERT_EQ(read.size(), 2U);
    EXPECT_EQ(read[0].FormatAddrPort(), "1.2.3.4:8333");
    EXPECT_EQ(read[1].FormatAddrPort(), "[2a00:1::2]:18333");
    EXPECT_EQ(read[0].m_time, T0);
    EXPECT_FALSE(fs::exists(path)) << "read once, then removed";

    EXPECT_TRUE(ReadAnchors(path).empty()) << "missing";
    std::string bad{file};
    bad.back() ^= 1;
    WriteAll(path, bad);
    EXPECT_TRUE(ReadAnchors(path).empty()) << "bad checksum";
    EXPECT_FALSE(fs::exists(path));
}
