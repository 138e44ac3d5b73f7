/*
 * Calls the wallet's transaction, rescan and import commands through the RPC table, against an
 * in-process node and a wallet stored in SQLite. Blocks are mined on the node and reach the wallet
 * through validation signals, so tests wait with SyncWithSignals before reading wallet state that
 * depends on them. Replies are compared as serialized JSON, which fixes the number of decimals
 * too. The last test gives up that waiting on purpose and reads from several threads while blocks
 * are still arriving.
 */
#include <wallet/rpc/wallet.h>

#include <core_io.h>
#include <key_io.h>
#include <merkleblock.h>
#include <outputtype.h>
#include <primitives/transaction.h>
#include <rpc/server.h>
#include <streams.h>
#include <test/util/wallet_chain.h>
#include <test/util/wallet_rpc.h>
#include <univalue/univalue.h>
#include <util/strencodings.h>
#include <util/sync.h>
#include <wallet/context.h>
#include <wallet/crypter.h>
#include <wallet/registry.h>
#include <wallet/wallet.h>

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

using namespace wallet;

namespace {

UniValue Str(const std::string& text) { return UniValue{text}; }
UniValue Num(int64_t n) { return UniValue{n}; }

// Outputs to this script count as payments out of the wallet. It is the hash of a script that is
// just OP_TRUE, and the payment test rebuilds the same destination to compare addresses.
const CScript PAY_TO{ScriptForDestination(WitnessV0ScriptHash{CScript() << OP_TRUE})};

//! The wallet command table over an in-process node, for one attached
//! wallet over a real SQLite file.
class WalletRpcTransactionsTest : public test::WalletChainTest
{
protected:
    WalletContext m_context;
    std::unique_ptr<test::WalletRpcRegistration> m_rpc;
    std::shared_ptr<CWallet> m_wallet;

    void SetUp() override
    {
        // The context gets its chain and arguments before the commands are registered with it, and
        // the wallet is attached to the chain before it is registered. Registration comes last
        // because the commands find the wallet through the context.
        m_node.node.args = &g_option_store;
        m_context.chain = &m_node.Chain();
        m_context.args = &g_option_store;
        m_rpc = std::make_unique<test::WalletRpcRegistration>(m_node.Chain(), m_context);
        m_wallet = Open("w");
        ASSERT_EQ(Attach(m_wallet), "");
        ASSERT_TRUE(RegisterWallet(m_context, m_wallet));
    }
    // Takes the commands out of the table while the context, wallet and node they refer to still
    // exist.
    void TearDown() override { m_rpc.reset(); }
    UniValue Call(const std::string& method, std::vector<UniValue> params = {})
    {
        // The path selects the wallet by name and must match the name given to Open in SetUp.
        return test::CallWalletRpc("/wallet/w", method, std::move(params));
    }
    std::pair<int, std::string> Error(const std::string& method, std::vector<UniValue> params = {})
    {
        return test::WalletRpcError("/wallet/w", method, std::move(params));
    }
    //! A mature coinbase of the wallet.
    COutPoint MatureCoin()
    {
        // The first block pays the wallet and the next 100 bury its coinbase, which reaches the
        // maturity depth of 100. Without the wait for signals the wallet might not know the coin
        // yet, and a lookup by its hash would find nothing.
        const auto blocks{m_node.MineBlocks(1, NewScript(*m_wallet))};
        m_node.MineBlocks(100);
        m_node.SyncWithSignals();
        return COutPoint{blocks[0]->vtx[0]->GetHash(), 0};
    }
};

// Builds the hex proof that importprunedfunds takes next to the raw transaction: the block header
// with a Merkle branch for this one txid. The null argument means that the match is made by the
// set of ids and not by a Bloom filter.
std::string ProofHex(const CBlock& block, const Txid& txid)
{
    const std::set<Txid> ids{txid};
    FilteredBlock proof{block, nullptr, &ids};
    DataStream stream;
    stream << proof;
    return BytesToHex(std::span<const uint8_t>{reinterpret_cast<const uint8_t*>(stream.data()), stream.size()});
}

} // namespace

// A payment out with change and a null-data output: the amounts and fee of
// gettransaction, send entries without change, the null-data entry without
// an address, and change entries only when asked for.
TEST_F(WalletRpcTransactionsTest, PaymentOutReportsFeeSendEntriesAndChange)
{
    const COutPoint coin{MatureCoin()};
    CScript change_script;
    CMutableTransaction mtx;
    CAmount in_value{0};
    {
        MutexLockScope lock{m_wallet->cs_wallet};
        in_value = m_wallet->FindWalletTx(coin.hash)->tx->vout[0].nValue;
        change_script = ScriptForDestination(*m_wallet->NewChangeDestination(OutputType::BECH32));
        mtx.version = 2;
        mtx.vin.emplace_back(coin);
        mtx.vout.emplace_back(1 * COIN, PAY_TO);
        mtx.vout.emplace_back(0, CScript() << OP_RETURN << std::vector<unsigned char>{1, 2, 3});
        // Change is whatever keeps the fee at 10000, whatever the coinbase was worth. That is the
        // 0.00010000 expected below, reported as negative because it leaves the wallet.
        mtx.vout.emplace_back(in_value - 1 * COIN - 10000, change_script);
        ASSERT_TRUE(m_wallet->SignWalletTransaction(mtx));
    }
    const CTransactionRef tx{MakeTransactionRef(std::move(mtx))};
    ASSERT_TRUE(m_node.SubmitToPool(tx).m_result_type == MempoolAcceptResult::ResultType::ACCEPTED);
    m_node.SyncWithSignals();

    const UniValue got{Call("gettransaction", {Str(tx->GetHash().ToHexString()), UniValue{false}, UniValue{true}})};
    // The amount excludes the fee: the wallet loses 1.0001 in all, reported as -1 here and -0.0001
    // under fee.
    EXPECT_EQ(got.find_member("amount").serialize(), "-1.00000000");
    EXPECT_EQ(got.find_member("fee").serialize(), "-0.00010000");
    EXPECT_EQ(got.find_member("confirmations").serialize(), "0");
    // Trusted with no confirmations, since the transaction spends the wallet's own coin and sits
    // in the node's pool.
    EXPECT_TRUE(got.find_member("trusted").as_bool());
    const UniValue& details{got.find_member("details")};
    // Three outputs but two entries: the payment at 0 and the null-data output at 1. The change at
    // 2 is left out here and shows up in the decoded outputs, marked ischange.
    ASSERT_EQ(details.element_count(), 2u);
    EXPECT_EQ(details.at_index(0).find_member("category").get_str(), "send");
    EXPECT_EQ(details.at_index(0).find_member("amount").serialize(), "-1.00000000");
    EXPECT_EQ(details.at_index(0).find_member("fee").serialize(), "-0.00010000");
    EXPECT_EQ(details.at_index(0).find_member("address").get_str(), FormatAddress(WitnessV0ScriptHash{CScript() << OP_TRUE}));
    EXPECT_EQ(details.at_index(1).find_member("vout").serialize(), "1");
    EXPECT_TRUE(details.at_index(1).find_member("address").is_null());
    EXPECT_FALSE(details.at_index(0).find_member("abandoned").as_bool());
    const UniValue& vouts{got.find_member("decoded").find_member("vout")};
    ASSERT_EQ(vouts.element_count(), 3u);
    EXPECT_TRUE(vouts.at_index(0).find_member("ischange").is_null());
    EXPECT_TRUE(vouts.at_index(2).find_member("ischange").as_bool());

    // listsinceblock with include_change: the change output as send and receive.
    const UniValue since{Call("listsinceblock", {Str(""), Num(1), UniValue{false}, UniValue{true}, UniValue{true}})};
    int change_entries{0};
    for (const UniValue& entry : since.find_member("transactions").element_values()) {
        // Output 2 is the change. Matching on the txid as well keeps entries of the mined
        // coinbases out of the count.
        if (entry.find_member("txid").get_str() == tx->GetHash().ToHexString() &&
            entry.find_member("vout").serialize() == "2") {
            ++change_entries;
        }
    }
    EXPECT_EQ(change_entries, 2);
    // With a label filter no send entry is listed.
    const UniValue labelled{Call("listtransactions", {Str("x"), Num(100)})};
    for (const UniValue& entry : labelled.element_values()) {
        EXPECT_NE(entry.find_member("category").get_str(), "send");
    }
}

// A rescan whose abort is asked for after the reservation, before the first
// block, still ends as aborted; only the first request answers true.
TEST_F(WalletRpcTransactionsTest, AbortBeforeTheFirstBlockIsKept)
{
    m_node.MineBlocks(3);
    m_node.SyncWithSignals();
    // With no scan reserved there is nothing to abort, so the answer is false.
    EXPECT_FALSE(Call("abortrescan").as_bool());
    // Holding the reservation by hand opens the gap between reserving and scanning, which a plain
    // RPC call would pass through too quickly to test.
    WalletRescanReserver reserver{*m_wallet};
    ASSERT_TRUE(reserver.reserve());
    EXPECT_EQ(Error("rescanblockchain"),
              std::make_pair(-4, std::string{"Wallet is currently rescanning. Abort existing rescan or wait."}));
    EXPECT_TRUE(Call("abortrescan").as_bool());
    EXPECT_FALSE(Call("abortrescan").as_bool());
    // The scan starts at height 1 with blocks ahead of it, so it would have work to do. Ending as
    // aborted shows that starting a scan does not clear a request made earlier.
    const CWallet::ScanResult result{m_wallet->ScanForWalletTransactions(
        m_node.At(1)->GetBlockHash(), 1, std::nullopt, reserver, /*update=*/true, /*save_progress=*/false)};
    EXPECT_EQ(result.status, CWallet::ScanResult::SCAN_ABORTED);
}

// A locked wallet refuses rescanblockchain and leaves no reservation.
TEST_F(WalletRpcTransactionsTest, LockedWalletRescanLeavesNoReservation)
{
    {
        MutexLockScope lock{m_wallet->cs_wallet};
        m_wallet->m_master_keys.emplace(1, CMasterKey{});
    }
    EXPECT_EQ(Error("rescanblockchain"),
              std::make_pair(-13, std::string{"Error: Please enter the wallet passphrase with walletpassphrase first."}));
    // A reservation left behind would make later rescans fail with the "currently rescanning"
    // error, even after the wallet is unlocked.
    EXPECT_FALSE(m_wallet->m_scan_running);
}

// importprunedfunds reports a transaction it could not write instead of
// answering success; once writable, the import confirms it where the proof says.
TEST_F(WalletRpcTransactionsTest, ImportPrunedFundsReportsAFailedWrite)
{
    const auto blocks{m_node.MineBlocks(1, NewScript(*m_wallet))};
    m_node.SyncWithSignals();
    const CBlock& block{*blocks[0]};
    const Txid txid{block.vtx[0]->GetHash()};
    const std::string raw{TransactionToHex(*block.vtx[0])};
    const std::string proof{ProofHex(block, txid)};

    // Removes the coinbase that the wallet picked up from the block, so that the import has
    // something to restore. The second removal fails, which proves that the transaction is really
    // gone.
    EXPECT_TRUE(Call("removeprunedfunds", {Str(txid.ToHexString())}).is_null());
    EXPECT_EQ(Error("removeprunedfunds", {Str(txid.ToHexString())}),
              std::make_pair(-4, "Transaction " + txid.ToHexString() + " does not belong to this wallet"));

    // While writes to the wallet's database are refused, the import must report the failure. The
    // same call succeeds once writing is allowed again, so the failed attempt does not block a
    // retry.
    Refuse("w", true);
    EXPECT_EQ(Error("importprunedfunds", {Str(raw), Str(proof)}),
              std::make_pair(-4, "Error: Could not write transaction " + txid.ToHexString() + " to the wallet"));
    Refuse("w", false);
    EXPECT_TRUE(Call("importprunedfunds", {Str(raw), Str(proof)}).is_null());
    const UniValue got{Call("gettransaction", {Str(txid.ToHexString())})};
    EXPECT_EQ(got.find_member("blockhash").get_str(), block.GetHash().ToHexString());
    // A coinbase is the first transaction of its block, hence index 0.
    EXPECT_EQ(got.find_member("blockindex").serialize(), "0");
}

// Listings answered while blocks paying the wallet arrive: each reader sees
// the history only grow and every reply whole; once the signals are through,
// every coinbase is listed. (Run under ThreadSanitizer for the races.)
TEST_F(WalletRpcTransactionsTest, ListingsWhileBlocksArrive)
{
    constexpr int BLOCKS{40};
    const CScript payee{NewScript(*m_wallet)};
    // Shared by the miner and the readers without a lock, so it has to be atomic.
    std::atomic<bool> mining{true};
    std::thread miner{[&] {
        for (int i = 0; i < BLOCKS; ++i) m_node.MineBlocks(1, payee);
        mining = false;
    }};
    const auto read{[&](int which) {
        size_t seen{0};
        int calls{0};
        // At least a few calls each, also when the miner is done first.
        while (mining || calls < 3) {
            ++calls;
            switch (which) {
            case 0: {
                const UniValue list{Call("listtransactions", {Str("*"), Num(1000)})};
                // The request allows 1000 entries and at most 40 coinbases arrive, so the list is
                // never cut off and a smaller count would mean lost history.
                EXPECT_GE(list.element_count(), seen);
                seen = list.element_count();
                for (const UniValue& entry : list.element_values()) {
                    EXPECT_GE(entry.find_member("confirmations").AsInteger<int>(), 1);
                }
                break;
            }
            case 1: {
                const UniValue since{Call("listsinceblock")};
                const size_t count{since.find_member("transactions").element_count()};
                EXPECT_GE(count, seen);
                seen = count;
                EXPECT_EQ(since.find_member("lastblock").get_str().size(), 64u);
                break;
            }
            default: {
                const UniValue balances{Call("getbalances")};
                const UniValue& mine{balances.find_member("mine")};
                // Fewer than 100 blocks are mined, so no coinbase matures during the test and the
                // trusted balance has to stay at zero.
                EXPECT_EQ(mine.find_member("trusted").serialize(), "0.00000000");
                EXPECT_GE(balances.find_member("lastprocessedblock").find_member("height").AsInteger<int>(), 0);
                // The reply is not examined; the call is there to walk the wallet's coins while
                // blocks come in.
                Call("listunspent", {Num(0)});
                break;
            }
            }
        }
    }};
    std::vector<std::thread> readers;
    for (int which = 0; which < 3; ++which) readers.emplace_back(read, which);
    // The miner clears the flag as its last step, which lets the readers leave their loops. The
    // threads refer to locals of this function, so all of them must be joined before it returns.
    miner.join();
    for (std::thread& t : readers) t.join();

    // Joining the miner does not mean that the wallet has handled the last blocks. After this wait
    // the count can be exact: one coinbase for each of the 40 blocks.
    m_node.SyncWithSignals();
    const UniValue list{Call("listtransactions", {Str("*"), Num(1000)})};
    ASSERT_EQ(list.element_count(), size_t{BLOCKS});
    for (const UniValue& entry : list.element_values()) EXPECT_EQ(entry.find_member("category").get_str(), "immature");
}
