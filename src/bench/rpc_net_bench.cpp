/*
 * Times the work behind several network and proof commands: listing a nearly full address manager,
 * building and checking a transaction proof for a stored block, and rendering peer statistics. The
 * address listing goes through a command table like a real request, while the others run the same
 * steps directly. The costly data is prepared before the timed loops; the address manager is kept
 * for the whole process, whereas the stored block is rebuilt for each run.
 */
#include <addrman.h>
#include <bench/block_store.h>
#include <chain.h>
#include <chainparams.h>
#include <chainparamsbase.h>
#include <consensus/merkle.h>
#include <crypto/sha256.h>
#include <merkleblock.h>
#include <net.h>
#include <net_processing.h>
#include <netgroup.h>
#include <node/context.h>
#include <random/random.h>
#include <rpc/net.h>
#include <rpc/request.h>
#include <rpc/server.h>
#include <streams.h>
#include <util/strencodings.h>
#include <util/sync.h>
#include <util/time.h>
#include <validation.h>

#include <benchmark/benchmark.h>

#include <memory>
#include <set>
#include <vector>

namespace {

constexpr int64_t T0{1'700'000'000};

// An address manager filled until almost every slot of both tables is taken,
// behind a node context and a table with the network commands. Built once:
// filling takes a few seconds.
struct FullAddrman {
    node::NodeContext node;
    CRPCTable table;

    FullAddrman()
    {
        if (InWarmup()) EndWarmup();
        // Comes before CurrentChainParams is read for the connection manager below.
        SelectChainParams(ChainKind::REGTEST);
        // The clock is held at T0, the time stamped on every address, so that they count as fresh
        // while the tables fill.
        SetMockTimeSeconds(T0);
        node.netgroupman = std::make_unique<NetGroupManager>(NetGroupManager::WithoutAsmap());
        // Deterministic, like the generator below, so that every process fills the tables in the
        // same way.
        node.addrman = std::make_unique<AddrMan>(*node.netgroupman, /*deterministic=*/true, 0);
        node.connman = std::make_unique<CConnman>(1, 2, *node.addrman, *node.netgroupman, CurrentChainParams());
        FastRandomContext rng{/*deterministic=*/true};
        const auto random_address = [&] {
            // The first byte runs from 11 to 90 and the last from 1 to 254, which avoids the
            // private 10 and loopback 127 ranges.
            const std::array<uint8_t, 4> b{static_cast<uint8_t>(11 + rng.UniformBelow(uint64_t{80})),
                                           static_cast<uint8_t>(rng.UniformBelow(uint64_t{256})),
                                           static_cast<uint8_t>(rng.UniformBelow(uint64_t{256})),
                                           static_cast<uint8_t>(1 + rng.UniformBelow(uint64_t{254}))};
            return CAddress{CService{std::span<const uint8_t, 4>{b}, 8338}, 9, T0};
        };
        // This offers 4,000 * 250 = 1,000,000 addresses, far more than there are slots, because
        // many land in slots already taken. Each batch has a random source of its own, which
        // spreads the new entries over more buckets.
        for (int round = 0; round < 4000; ++round) {
            std::vector<CAddress> batch;
            for (int i = 0; i < 250; ++i) batch.push_back(random_address());
            node.addrman->Add(batch, random_address());
            // Every fourth address, 63 per batch, is reported as reachable, which is what moves
            // entries from the new table to the tried one.
            for (size_t i = 0; i < batch.size(); i += 4) node.addrman->Good(batch[i], T0);
        }
        AppendNetworkCommands(table);
        // Zero hands the clock back to real time, for the benchmarks that follow in this process.
        SetMockTimeSeconds(0);
    }
};

// getrawaddrman over (nearly) full tables of 65,536 new and 16,384 tried slots.
void GetRawAddrmanFull(benchmark::State& state)
{
    // Static because the framework may call this function several times while it settles on an
    // iteration count.
    static FullAddrman full;
    JSONRPCRequest request;
    request.method = "getrawaddrman";
    request.params = UniValue{UniValue::VARR};
    request.context = &full.node;
    for (auto _ : state) benchmark::DoNotOptimize(full.table.Dispatch(request));
    state.counters["new"] = static_cast<double>(full.node.addrman->Count(std::nullopt, true));
    state.counters["tried"] = static_cast<double>(full.node.addrman->Count(std::nullopt, false));
}
BENCHMARK(GetRawAddrmanFull)->Unit(benchmark::kMillisecond);

// A stored block of 4,000 small transactions and the id of one of them.
struct StoredBlock4000 {
    bench::BlockStore store;
    CBlock block;
    uint256 hash;
    CBlockIndex entry;
    std::set<Txid> wanted;

    StoredBlock4000()
    {
        SelectSHA256Implementation();
        for (uint32_t i = 0; i < 4000; ++i) {
            CMutableTransaction mtx;
            mtx.vin.emplace_back(COutPoint(Txid{}, i));
            mtx.vout.emplace_back(i, CScript() << OP_TRUE);
            block.vtx.push_back(MakeTransactionRef(std::move(mtx)));
        }
        // The root has to be in the header before the block is hashed, as the block hash covers
        // it.
        block.hashMerkleRoot = ComputeBlockMerkleRoot(block);
        hash = block.GetHash();
        // The index entry points at the member beside it, so an object of this type has to stay
        // where it was built: in a copy, the pointer would still lead to the first object.
        entry.phashBlock = &hash;
        entry.nHeight = 1;
        entry.nTx = 4000;
        // The tree is 12 levels deep, as 2^12 = 4,096 covers 4,000 leaves. A proof for this one
        // transaction carries 12 sibling hashes and its own.
        wanted.insert(block.vtx[2345]->GetHash());
        MutexLockScope lock{cs_main};
        const FlatFilePos pos{store.manager->WriteBlock(block, 1)};
        // ReadBlock finds the block through this file number and offset, so they must be those
        // WriteBlock returned.
        entry.nFile = pos.nFile;
        entry.nBlockDataPos = pos.nPos;
        entry.nStatus |= BLOCK_HAVE_DATA;
    }

    // What gettxoutproof does once it knows the block: read it, check the
    // ids, build and write the proof.
    std::string Proof() const
    {
        CBlock read;
        // Failures throw instead of returning an empty string, so a broken set-up cannot pass for
        // a fast proof.
        if (!store.manager->ReadBlock(read, entry)) throw std::runtime_error{"block read failed"};
        size_t found{0};
        for (const CTransactionRef& tx : read.vtx) found += wanted.contains(tx->GetHash()) ? 1 : 0;
        if (found != wanted.size()) throw std::runtime_error{"transaction missing"};
        DataStream s;
        // With no bloom filter given, the set of wanted ids alone decides which leaves are
        // matched.
        s << FilteredBlock{read, nullptr, &wanted};
        return BytesToHex(std::span<const std::byte>{s.UnreadSpan()});
    }
};

void GetTxOutProof(benchmark::State& state)
{
    StoredBlock4000 stored;
    for (auto _ : state) benchmark::DoNotOptimize(stored.Proof());
}
BENCHMARK(GetTxOutProof)->Unit(benchmark::kMicrosecond);

// What verifytxoutproof does before its block lookup: decode, read and walk the proof.
void VerifyTxOutProof(benchmark::State& state)
{
    StoredBlock4000 stored;
    const std::string hex{stored.Proof()};
    for (auto _ : state) {
        // The optional is dereferenced directly, as the text was produced by Proof just before and
        // is valid hex.
        const std::vector<uint8_t> bytes{*TryParseHexBytes(hex)};
        SpanReader reader{bytes};
        FilteredBlock proof;
        reader >> proof;
        std::vector<Txid> matched;
        std::vector<unsigned int> positions;
        // CollectMatches recomputes the root from the partial tree, and only equality with the
        // header's root shows that the matched ids belong to the block.
        if (proof.txn.CollectMatches(matched, positions) != proof.header.hashMerkleRoot) state.SkipWithError("bad proof");
    }
}
BENCHMARK(VerifyTxOutProof)->Unit(benchmark::kMicrosecond);

// The statistics of 125 peers as getpeerinfo gives them: each peer's record
// filled as a busy connection fills it, turned into the JSON array and its text.
void GetPeerInfo125(benchmark::State& state)
{
    const std::vector<std::string> types{"addrv2", "block", "cmpctblock", "feefilter", "getdata", "getheaders",
                                         "headers", "inv", "notfound", "ping", "pong", "sendcmpct", "tx", "verack",
                                         "version", "wtxidrelay"};
    std::vector<std::pair<NodeStatsRecord, PeerStateStats>> peers(125);
    for (size_t i = 0; i < peers.size(); ++i) {
        // The names are references into the vector, so the assignments fill the stored records.
        auto& [stats, peer] = peers[i];
        stats.m_peer_id = static_cast<NodeId>(i);
        stats.m_peer_name = strprintf("10.0.%d.%d:8338", i / 250, 1 + i % 250);
        stats.m_addr = CAddress{CService{std::span<const uint8_t, 4>{std::array<uint8_t, 4>{10, 0, 0, 1}}, 8338}, 9, T0};
        stats.m_network = NET_IPV4;
        stats.m_user_agent = "/Quendal:1.0.0/";
        stats.m_peer_version = 70016;
        // Every third peer is outbound, which makes 42 outbound and 83 inbound.
        stats.m_inbound = i % 3 != 0;
        stats.m_connection_type = stats.m_inbound ? ConnectionType::INBOUND : ConnectionType::OUTBOUND_FULL_RELAY;
        stats.m_transport_type = TransportProtocolType::V2;
        stats.m_session_id_hex = std::string(64, 'a');
        stats.m_last_ping_rtt = std::chrono::microseconds{1000 + static_cast<int64_t>(i)};
        stats.m_min_ping_rtt = std::chrono::microseconds{900};
        for (size_t t = 0; t < types.size(); ++t) {
            // The byte counts differ by type and peer: for peer 5 the first type has 1,005 bytes
            // sent and 2,005 received. With 16 types, a peer has 32 such entries.
            stats.mapSendBytesPerMsgType[types[t]] = 1000 * (t + 1) + i;
            stats.mapRecvBytesPerMsgType[types[t]] = 2000 * (t + 1) + i;
        }
        peer.their_services = static_cast<ServiceFlags>(NODE_NETWORK | NODE_WITNESS | NODE_NETWORK_LIMITED);
        peer.heights_in_flight = {100, 101, 102};
        peer.relay_txs = true;
        peer.fee_filter_received = 1000;
    }
    size_t bytes{0};
    for (auto _ : state) {
        UniValue result{UniValue::VARR};
        for (const auto& [stats, peer] : peers) result.append(PeerInfoJson(stats, peer));
        // Rendering the text belongs to the measured work. Its length is kept both to make the
        // compiler do it and to report the size.
        bytes = result.serialize().size();
        benchmark::DoNotOptimize(bytes);
    }
    state.counters["json_bytes"] = static_cast<double>(bytes);
}
BENCHMARK(GetPeerInfo125)->Unit(benchmark::kMicrosecond);

} // namespace
