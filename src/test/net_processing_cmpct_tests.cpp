#include <net_processing.h>

#include <blockencodings.h>
#include <chain.h>
#include <consensus/validation.h>
#include <netmessagemaker.h>
#include <streams.h>
#include <test/util/peerman_direct.h>
#include <util/time.h>
#include <validation.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

using test::NetMsg;

namespace {

CService Ipv4(uint8_t last) { return CService{std::array<uint8_t, 4>{1, 2, 3, last}, 8333}; }

std::vector<test::SentMessage> OfType(const std::vector<test::SentMessage>& sent, const std::string& type)
{
    std::vector<test::SentMessage> found;
    std::ranges::copy_if(sent, std::back_inserter(found), [&](const test::SentMessage& m) { return m.type == type; });
    return found;
}

// A node past its initial download, so that new blocks are announced, with
// peers that asked for high-bandwidth compact blocks.
class CompactRelayTest : public test::DirectPeersTest
{
protected:
    void SetUp() override
    {
        test::DirectPeersTest::SetUp();
        EndInitialDownload();
    }

    CNode& HighBandwidthPeer(uint8_t last)
    {
        CNode& peer{AddPeer(Ipv4(last), ConnectionType::OUTBOUND_FULL_RELAY)};
        Deliver(peer, MakeSerializedNetMsg(NetMsgType::SENDCMPCT, true, uint64_t{2}));
        SendPass(peer);
        return peer;
    }

    //! A block on the tip known by its header only, as while it is still
    //! being checked; it becomes the most recent block, as a block with
    //! valid proof of work does.
    std::shared_ptr<CBlock> MostRecentUnstored()
    {
        auto block{node->chain.Mine()};
        BlockValidationState state;
        CBlockIndex* entry{nullptr};
        EXPECT_TRUE(node->chain.Manager().ProcessNewBlockHeaders({*block}, true, state, &entry));
        node->signals.NewPoWValidBlock(entry, block);
        return block;
    }

    //! Flips the version bytes of block's stored copy: it no longer reads back.
    void SpoilStored(const CBlockIndex& entry)
    {
        FlatFilePos pos;
        {
            MutexLockScope lock{cs_main};
            pos = entry.GetBlockPos();
        }
        const fs::path file{node->chain.harness.DataDir() / "blocks" / strprintf("blk%05u.dat", pos.nFile)};
        std::fstream f{file, std::ios::in | std::ios::out | std::ios::binary};
        f.seekg(pos.nPos);
        std::array<char, 4> bytes;
        f.read(bytes.data(), bytes.size());
        for (char& b : bytes) b = static_cast<char>(~b);
        f.seekp(pos.nPos);
        f.write(bytes.data(), bytes.size());
    }

    CSerializedNetMsg GetBlockTxn(const uint256& hash, std::vector<uint16_t> indexes)
    {
        return MakeSerializedNetMsg(NetMsgType::GETBLOCKTXN, BlockTransactionsRequest{hash, std::move(indexes)});
    }
};

} // namespace

// The most recent block answers "getblocktxn" before it is stored; a block
// known only by its header that is not the most recent one gets no answer.
TEST_F(CompactRelayTest, GetBlockTxnForTheMostRecentBlockIsServedBeforeItIsStored)
{
    CNode& peer{AddPeer(Ipv4(1), ConnectionType::OUTBOUND_FULL_RELAY)};
    SendPass(peer);
    auto sibling{node->chain.Mine(nullptr, {}, 0, /*salt=*/1)};
    BlockValidationState state;
    ASSERT_TRUE(node->chain.Manager().ProcessNewBlockHeaders({*sibling}, true, state));
    const auto recent{MostRecentUnstored()};
    {
        MutexLockScope lock{cs_main};
        ASSERT_FALSE(node->chain.Manager().m_blockman.LookupBlockIndex(recent->GetHash())->nStatus & BLOCK_HAVE_DATA);
    }

    Deliver(peer, GetBlockTxn(recent->GetHash(), {0}));
    const auto replies{OfType(TakeSent(peer), NetMsgType::BLOCKTXN)};
    ASSERT_EQ(replies.size(), 1u);
    DataStream s{replies[0].payload};
    BlockTransactions txs;
    s >> txs;
    EXPECT_EQ(txs.blockhash, recent->GetHash());
    ASSERT_EQ(txs.txn.size(), 1u);
    EXPECT_EQ(txs.txn[0]->GetHash(), recent->vtx[0]->GetHash());

    Deliver(peer, GetBlockTxn(sibling->GetHash(), {0}));
    EXPECT_TRUE(OfType(TakeSent(peer), NetMsgType::BLOCKTXN).empty());
    EXPECT_FALSE(peer.m_disconnect_requested);
}

// A new tip that a high-bandwidth peer did not get at once goes out as a
// compact block read from disk when it is no longer the most recent block.
// When that read fails, nothing is sent and the peer stays; it hears of the
// next block by "inv".
TEST_F(CompactRelayTest, AnnouncementReadFromDiskAndAFailedRead)
{
    for (const bool spoil : {false, true}) {
        SCOPED_TRACE(spoil);
        CNode& peer{HighBandwidthPeer(spoil ? 2 : 1)};
        const CBlockIndex* parent{node->chain.Tip()};
        // The peer does not know the parent yet, so the new block is not pushed to it at once.
        const auto block{node->chain.Mine()};
        ASSERT_TRUE(node->chain.Process(block));
        node->signals.SyncWithValidationInterfaceQueue();
        EXPECT_TRUE(OfType(TakeSent(peer), NetMsgType::CMPCTBLOCK).empty());
        Deliver(peer, MakeHeadersMsg({parent->GetBlockHeader()}));
        const auto next{MostRecentUnstored()};
        if (spoil) SpoilStored(*node->chain.Lookup(block->GetHash()));

        const auto sent{SendPass(peer)};
        const auto compact{OfType(sent, NetMsgType::CMPCTBLOCK)};
        EXPECT_FALSE(peer.m_disconnect_requested);
        if (!spoil) {
            ASSERT_EQ(compact.size(), 1u);
            DataStream s{compact[0].payload};
            CBlockHeaderAndShortTxIDs record;
            s >> record;
            EXPECT_EQ(record.header.GetHash(), block->GetHash());
            ASSERT_TRUE(node->chain.Process(next));
            node->signals.SyncWithValidationInterfaceQueue();
            TakeSent(peer);
            continue;
        }
        EXPECT_TRUE(compact.empty());
        EXPECT_TRUE(OfType(sent, NetMsgType::INV).empty());
        ASSERT_TRUE(node->chain.Process(next));
        node->signals.SyncWithValidationInterfaceQueue();
        const auto later{SendPass(peer)};
        EXPECT_TRUE(OfType(later, NetMsgType::CMPCTBLOCK).empty());
        const auto invs{OfType(later, NetMsgType::INV)};
        ASSERT_EQ(invs.size(), 1u);
        DataStream s{invs[0].payload};
        std::vector<CInv> inv;
        s >> inv;
        ASSERT_EQ(inv.size(), 1u);
        EXPECT_EQ(inv[0].m_hash, next->GetHash());
    }
}
