#include <rpc/blockchain.h>

#include <addrman.h>
#include <chain.h>
#include <chainparams.h>
#include <chainparamsbase.h>
#include <consensus/validation.h>
#include <primitives/block.h>
#include <common/args.h>
#include <net.h>
#include <netgroup.h>
#include <rpc/blockchain_internal.h>
#include <rpc/protocol.h>
#include <streams.h>
#include <test/util/args_test_util.h>
#include <test/util/log_to_stderr.h>
#include <test/util/rpc_blockchain_fixture.h>
#include <util/fs.h>
#include <util/sync.h>
#include <validation.h>

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdint>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

using test::ExpectError;
using test::RpcBlockchain;

namespace {

std::string ReadText(const fs::path& path)
{
    std::ifstream in{path, std::ios::binary};
    return std::string{std::istreambuf_iterator<char>{in}, {}};
}

void WriteText(const fs::path& path, const std::string& text) { std::ofstream{path, std::ios::binary} << text; }

/** Reads a snapshot file by the format alone, independent of the node's code. */
class IndependentReader
{
public:
    explicit IndependentReader(std::string bytes) : m_bytes{std::move(bytes)} {}

    uint8_t Byte() { return static_cast<uint8_t>(m_bytes.at(m_pos++)); }
    std::string Take(size_t n)
    {
        std::string out{m_bytes.substr(m_pos, n)};
        if (out.size() != n) throw std::out_of_range{"short"};
        m_pos += n;
        return out;
    }
    uint64_t LittleEndian(int n)
    {
        uint64_t v{0};
        for (int i = 0; i < n; ++i) v |= uint64_t{Byte()} << (8 * i);
        return v;
    }
    uint64_t CompactSize()
    {
        const uint8_t first{Byte()};
        if (first < 253) return first;
        return LittleEndian(first == 253 ? 2 : first == 254 ? 4 : 8);
    }
    uint64_t VarInt()
    {
        uint64_t n{0};
        while (true) {
            const uint8_t b{Byte()};
            n = (n << 7) | (b & 0x7f);
            if (!(b & 0x80)) return n;
            ++n;
        }
    }
    void Script()
    {
        const uint64_t kind{VarInt()};
        Take(kind < 2 ? 20 : kind < 6 ? 32 : kind - 6);
    }
    bool AtEnd() const { return m_pos == m_bytes.size(); }

private:
    std::string m_bytes;
    size_t m_pos{0};
};

class RpcSnapshot : public RpcBlockchain
{
protected:
    void SetUp() override
    {
        RpcBlockchain::SetUp();
        // Paths are resolved against the network's data directory.
        SelectChainParams(ChainKind::REGTEST);
        args.OverrideOption("-datadir", fs::PathToUtf8(dir.path()));
        node.args = &args;
        // Not started: the dump only switches its network activity off and on.
        node.connman = std::make_unique<CConnman>(1, 2, addrman, netgroupman, chain.Params());
        chain.Extend(8);
    }
    void TearDown() override
    {
        node.connman.reset();
        RpcBlockchain::TearDown();
    }
    std::string Dump(const fs::path& path, const std::string& more = ",\"latest\"")
    {
        return "[\"" + fs::PathToUtf8(path) + "\"" + more + "]";
    }

    ArgsManager args;
    const NetGroupManager netgroupman{NetGroupManager::WithoutAsmap()};
    AddrMan addrman{netgroupman, /*deterministic=*/true, 0};
    ScratchDirectory dir{"rpc_snapshot"};
    fs::path path{dir.path() / "utxo.dat"};
    fs::path temp{dir.path() / "utxo.dat.incomplete"};
};

} // namespace

TEST_F(RpcSnapshot, DumpWritesAFileThatTheFormatAloneDescribes)
{
    const UniValue result{Call("dumptxoutset", Dump(path))};
    EXPECT_EQ(result.at_key("base_height").AsInteger<int>(), 8);
    EXPECT_EQ(result.at_key("path").get_str(), fs::PathToUtf8(path));
    EXPECT_EQ(result.at_key("nchaintx").AsInteger<int>(), 9);
    EXPECT_EQ(result.at_key("txoutset_hash").get_str(),
              Call("gettxoutsetinfo").at_key("hash_serialized_3").get_str());
    EXPECT_FALSE(fs::exists(temp));

    IndependentReader reader{ReadText(path)};
    EXPECT_EQ(reader.Take(5), std::string("utxo\xff", 5));
    EXPECT_EQ(reader.LittleEndian(2), 2u);
    const MessageStartChars magic{chain.Params().MessageStart()};
    EXPECT_EQ(reader.Take(4), std::string(magic.begin(), magic.end()));
    const std::string base{reader.Take(32)};
    EXPECT_EQ(base, std::string(reinterpret_cast<const char*>(chain.Tip()->GetBlockHash().data()), 32));
    const uint64_t coins{reader.LittleEndian(8)};
    uint64_t seen{0};
    while (seen < coins) {
        reader.Take(32);
        const uint64_t in_group{reader.CompactSize()};
        ASSERT_GE(in_group, 1u);
        for (uint64_t i = 0; i < in_group; ++i, ++seen) {
            reader.CompactSize();
            reader.VarInt();
            reader.VarInt();
            reader.Script();
        }
    }
    EXPECT_TRUE(reader.AtEnd());
    EXPECT_EQ(static_cast<int64_t>(seen), result.at_key("coins_written").AsInteger<int64_t>());
}

TEST_F(RpcSnapshot, DumpNeverTouchesWhatIsAlreadyThere)
{
    const fs::path victim{dir.path() / "victim"};
    const auto already{[](const fs::path& p) {
        return fs::PathToUtf8(p) + " already exists. If you are sure this is what you want, move it out of the way first";
    }};
    struct Case {
        std::string name;
        std::function<void()> plant;
        fs::path named;
    };
    const std::vector<Case> cases{
        {"file at the path", [&] { WriteText(path, "keep"); }, path},
        {"temporary file", [&] { WriteText(temp, "keep"); }, temp},
        {"link at the temporary path", [&] { fs::create_symlink(victim, temp); }, temp},
        {"link at the path", [&] { fs::create_symlink(victim, path); }, path},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        WriteText(victim, "precious");
        c.plant();
        ExpectError(ErrorOf("dumptxoutset", Dump(path)), RPC_INVALID_PARAMETER, already(c.named));
        EXPECT_EQ(ReadText(victim), "precious");
        if (!fs::is_symlink(c.named)) {
            EXPECT_EQ(ReadText(c.named), "keep");
        }
        fs::remove(path);
        fs::remove(temp);
    }
}

TEST_F(RpcSnapshot, DumpRefusesUnknownTypes)
{
    const std::vector<std::pair<std::string, std::string>> cases{
        {"", "Invalid snapshot type \"\" specified. Please specify \"rollback\" or \"latest\""},
        {",\"newest\"", "Invalid snapshot type \"newest\" specified. Please specify \"rollback\" or \"latest\""},
        {",\"latest\",{\"rollback\":3}", "Invalid snapshot type \"latest\" specified with rollback option"},
    };
    for (const auto& [more, message] : cases) {
        SCOPED_TRACE(more);
        ExpectError(ErrorOf("dumptxoutset", Dump(path, more)), RPC_INVALID_PARAMETER, message);
        EXPECT_FALSE(fs::exists(temp));
    }
}

TEST_F(RpcSnapshot, RollbackDumpIsTakenAtTheTargetAndTheTipComesBack)
{
    const uint256 tip{chain.Tip()->GetBlockHash()};
    const std::string latest_hash{Call("gettxoutsetinfo").at_key("hash_serialized_3").get_str()};
    const UniValue result{Call("dumptxoutset", Dump(path, ",\"rollback\",{\"rollback\":5}"))};
    EXPECT_EQ(result.at_key("base_height").AsInteger<int>(), 5);
    EXPECT_NE(result.at_key("txoutset_hash").get_str(), latest_hash);
    EXPECT_EQ(chain.Tip()->GetBlockHash(), tip);
    EXPECT_EQ(Call("gettxoutsetinfo").at_key("hash_serialized_3").get_str(), latest_hash);
    EXPECT_TRUE(node.connman->NetworkActive());

    // Network activity that was off stays off; without a connection manager nothing is dumped.
    fs::remove(path);
    node.connman->SetNetworkActive(false);
    Call("dumptxoutset", Dump(path, ",\"rollback\",{\"rollback\":5}"));
    EXPECT_FALSE(node.connman->NetworkActive());
    fs::remove(path);
    node.connman.reset();
    ExpectError(ErrorOf("dumptxoutset", Dump(path)), RPC_CLIENT_P2P_DISABLED,
                "Error: Peer-to-peer functionality missing or disabled");
    EXPECT_FALSE(fs::exists(path));
}

TEST_F(RpcSnapshot, InterruptedDumpLeavesNoTemporaryFile)
{
    node.rpc_interrupt_check = [] { throw MakeRPCErrorObject(RPC_CLIENT_NOT_CONNECTED, "Shutting down"); };
    ExpectError(ErrorOf("dumptxoutset", Dump(path)), RPC_CLIENT_NOT_CONNECTED, "Shutting down");
    EXPECT_FALSE(fs::exists(temp));
    EXPECT_FALSE(fs::exists(path));
}

TEST_F(RpcSnapshot, DumpThatCannotWriteNamesTheFileAndTheReason)
{
    const fs::path missing{dir.path() / "missing" / "utxo.dat"};
    ExpectError(ErrorOf("dumptxoutset", Dump(missing)), RPC_INVALID_PARAMETER,
                "Couldn't open file " + fs::PathToUtf8(missing) + ".incomplete for writing: No such file or directory "
                "(2).");

    // A full disk, met by the writes themselves (unbuffered) or only when
    // the buffer is flushed at the close; the log never says completed.
    for (const bool unbuffered : {true, false}) {
        SCOPED_TRACE(unbuffered ? "unbuffered" : "buffered");
        EXPECT_EXIT(
            {
                StartLoggingToStderr();
                MutexLockScope lock{cs_main};
                Chainstate& chainstate{chain.Manager().CurrentChainstate()};
                UTXOSnapshotPreparation prepared{PrepareUTXOSnapshot(chainstate, {})};
                std::FILE* full{std::fopen("/dev/full", "wb")};
                if (!full) std::_Exit(3);
                if (unbuffered) std::setvbuf(full, nullptr, _IONBF, 0);
                try {
                    WriteUTXOSnapshot(chainstate, *prepared.cursor, prepared.stats, *prepared.base, AutoFile{full},
                                      path, temp, {});
                } catch (const UniValue& error) {
                    std::cerr << "answer: " << error.at_key("message").get_str() << "\n";
                    std::_Exit(0);
                }
                std::_Exit(2);
            },
            ::testing::ExitedWithCode(0),
            "WriteUTXOSnapshot: writing UTXO snapshot at height 8 [^\n]* started\n"
            "[^\n]*WriteUTXOSnapshot: writing UTXO snapshot at height 8 [^\n]* failed: No space left on device "
            "\\(28\\)\n"
            "answer: Unable to write UTXO snapshot to [^\n]*utxo\\.dat: No space left on device \\(28\\)\n");
    }
}

TEST_F(RpcSnapshot, LoadRefusesBadHeadersAndUnknownBases)
{
    const fs::path bad{dir.path() / "bad.dat"};
    WriteText(bad, std::string("utxo\xfe", 5) + std::string(46, '\0'));
    ExpectError(ErrorOf("loadtxoutset", "[\"" + fs::PathToUtf8(bad) + "\"]"), RPC_DESERIALIZATION_ERROR,
                "Unable to parse metadata: Invalid UTXO set snapshot magic bytes. Please check if this is indeed a "
                "snapshot file or if you are using an outdated snapshot format.");
    // Only a regular file is read: a FIFO would hold the call until a writer came.
    const fs::path missing{dir.path() / "missing.dat"}, directory{dir.path() / "directory.dat"}, fifo{dir.path() / "fifo.dat"};
    fs::create_directories(directory);
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    for (const auto& [named, reason] : {std::pair{missing, std::string{"No such file or directory (2)"}},
                                        std::pair{directory, std::string{"Is a directory (21)"}},
                                        std::pair{fifo, std::string{"Not a regular file"}}}) {
        ExpectError(ErrorOf("loadtxoutset", "[\"" + fs::PathToUtf8(named) + "\"]"), RPC_INVALID_PARAMETER,
                    "Couldn't open file " + fs::PathToUtf8(named) + " for reading: " + reason + ".");
    }

    Call("dumptxoutset", Dump(path));
    ExpectError(ErrorOf("loadtxoutset", "[\"" + fs::PathToUtf8(path) + "\"]"), RPC_INTERNAL_ERROR,
                "Unable to load UTXO snapshot: assumeutxo block hash in snapshot metadata not recognized (hash: " +
                    chain.Tip()->GetBlockHash().ToHexString() +
                    "). The following snapshot heights are available: 110, 200, 299. (" + fs::PathToUtf8(path) + ")");
    EXPECT_EQ(chain.Manager().m_chainstates.size(), 1u);
}

TEST_F(RpcSnapshot, LoadSwitchesTheAdvertisedServiceToLimited)
{
    // A chain reaching the network's snapshot height, dumped through the command.
    test::TestChain source{"rpc_snapshot_source"};
    const std::vector<std::shared_ptr<CBlock>> blocks{source.Extend(110)};
    SetChainman(&source.Manager());
    const fs::path file{dir.path() / "source.dat"};
    Call("dumptxoutset", Dump(file));

    // A fresh node that knows the headers only loads it.
    test::TestChain target{"rpc_snapshot_target"};
    std::vector<CBlockHeader> headers;
    for (const auto& block : blocks) headers.push_back(*block);
    BlockValidationState state;
    ASSERT_TRUE(target.Manager().ProcessNewBlockHeaders(headers, true, state)) << state.Describe();
    SetChainman(&target.Manager());
    node.connman->AddLocalServices(NODE_NETWORK);
    ASSERT_TRUE(node.connman->OurServices() & NODE_NETWORK);

    const UniValue result{Call("loadtxoutset", "[\"" + fs::PathToUtf8(file) + "\"]")};
    EXPECT_EQ(result.at_key("base_height").AsInteger<int>(), 110);
    EXPECT_EQ(result.at_key("tip_hash").get_str(), blocks.back()->GetHash().ToHexString());
    EXPECT_FALSE(node.connman->OurServices() & NODE_NETWORK);
    EXPECT_TRUE(node.connman->OurServices() & NODE_NETWORK_LIMITED);
    SetChainman(&chain.Manager());
}
