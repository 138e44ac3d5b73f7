/*
 * Tests the scantxoutset command, which walks the UTXO set for coins paying to given descriptors.
 * Coins come from mined blocks where amounts, heights and confirmations matter, and from
 * AddFillerCoins where the walk just has to be long. To watch a running walk, BackgroundCall moves
 * it to a second thread while the main thread asks for status or aborts. It is kept running either
 * by WalkGate, which parks it in the node's interruption callback, or by a descriptor range that
 * takes long to expand.
 */
#include <rpc/blockchain_scan.h>

#include <addresstype.h>
#include <chainparamsbase.h>
#include <coins.h>
#include <key.h>
#include <key_io.h>
#include <primitives/transaction.h>
#include <rpc/protocol.h>
#include <rpc/request.h>
#include <script/descriptor.h>
#include <test/util/key_context.h>
#include <test/util/rpc_blockchain_fixture.h>
#include <util/strencodings.h>
#include <util/sync.h>
#include <validation.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <string>
#include <thread>
#include <vector>

namespace {

using test::KeyFromByte;

std::string KeyHex(const CPubKey& key) { return BytesToHex(std::span{key.data(), key.size()}); }

/** Runs a call on a thread of its own, as a second client would. */
class BackgroundCall
{
public:
    // The call is moved into the thread's lambda, so the thread does not depend on the caller's
    // function object. What that function refers to must still live until the call ends;
    // destroying this object waits for it.
    explicit BackgroundCall(std::function<UniValue()> call)
        : m_result{std::async(std::launch::async, [call = std::move(call)] { return call(); })}
    {
    }
    // Can be called once, as the future is empty afterwards. An exception thrown by the call comes
    // out here.
    UniValue Get() { return m_result.get(); }

private:
    std::future<UniValue> m_result;
};

/** An interruption callback that stops the walk at its first call until released. */
class WalkGate
{
public:
    std::function<void()> Callback()
    {
        // The callback holds a pointer to the gate, so the gate must live as long as the node may
        // use it.
        return [this] {
            // exchange returns the old value: the first caller gets true and goes on to park, and
            // later callers get false and return. This also keeps the promise from being set
            // twice, which would throw.
            if (!m_first.exchange(false)) return;
            m_reached.set_value();
            m_release.wait();
        };
    }
    void WaitReached() { m_reached_future.wait(); }
    // To be called once. Without it the parked thread never ends, and neither does the destructor
    // that waits for it.
    void Release() { m_go.set_value(); }

private:
    std::atomic<bool> m_first{true};
    std::promise<void> m_reached;
    // Initialized from m_reached, so it must be declared after it; the same holds for m_release
    // and m_go.
    std::future<void> m_reached_future{m_reached.get_future()};
    std::promise<void> m_go;
    std::shared_future<void> m_release{m_go.get_future().share()};
};

class RpcScanTxOutSet : public test::RpcBlockchain
{
protected:
    void SetUp() override
    {
        test::EnsureKeyContext();
        SelectChainParams(ChainKind::REGTEST);
        RpcBlockchain::SetUp();
    }

    /** Puts n coins paying OP_2 into the chain state, as if old blocks had made them. */
    void AddFillerCoins(int n)
    {
        // The chain state's coins may be touched only under cs_main, which is held for the whole
        // loop.
        MutexLockScope lock{cs_main};
        CCoinsViewCache& tip{chain.State().CoinsTip()};
        for (int i = 0; i < n; ++i) {
            uint256 hash;
            // Writes i in the first four bytes, lowest byte first, so no two coins share an
            // outpoint: i = 258 gives 02 01 00 00.
            for (int b = 0; b < 4; ++b) hash.data()[b] = static_cast<uint8_t>(i >> (8 * b));
            // A fixed last byte, so that even i = 0 does not give an all-zero id.
            hash.data()[31] = 0xee;
            tip.AddCoin(COutPoint{Txid::FromUint256(hash), 0}, Coin{CTxOut{1000, CScript() << OP_2}, 1, false},
                        false);
        }
    }

    /** Mines a block whose one transaction spends the coinbase of funding to script. */
    CMutableTransaction PayTo(const CBlock& funding, const CScript& script)
    {
        // The fee of 1000 satoshis leaves 50 - 0.00001 = 49.99999 coins, the amount the tests
        // expect. Mine is given the same 1000.
        CMutableTransaction tx{test::TestChain::SpendCoinbase(funding, 1000)};
        tx.vout[0].scriptPubKey = script;
        EXPECT_TRUE(chain.Process(chain.Mine(nullptr, {tx}, 1000)));
        return tx;
    }
};

} // namespace

TEST_F(RpcScanTxOutSet, ActionsWithoutAWalk)
{
    EXPECT_TRUE(Call("scantxoutset", R"(["status"])").is_null());
    EXPECT_FALSE(Call("scantxoutset", R"(["abort"])").as_bool());
    // Action names are case-sensitive.
    test::ExpectError(ErrorOf("scantxoutset", R"(["Start", []])"), -8, "Invalid action 'Start'");
    test::ExpectError(ErrorOf("scantxoutset", R"(["start"])"), -1,
                      "scanobjects argument is required for the start action");
    // An explicit null is reported as a type error, unlike the argument left out above.
    EXPECT_EQ(ErrorOf("scantxoutset", R"(["start", null])").at_key("code").AsInteger<int>(), -3);
    // A fresh chain: the genesis output is no coin.
    const UniValue empty{Call("scantxoutset", R"(["start", []])")};
    EXPECT_TRUE(empty.at_key("success").as_bool());
    EXPECT_EQ(empty.at_key("txouts").AsInteger<int>(), 0);
    EXPECT_EQ(empty.at_key("unspents").element_count(), 0u);
    EXPECT_EQ(empty.at_key("total_amount").raw_text(), "0.00000000");
    // The walk left the reservation free.
    EXPECT_TRUE(Call("scantxoutset", R"(["status"])").is_null());
}

TEST_F(RpcScanTxOutSet, FindsCoinsWithAmountsHeightsAndConfirmations)
{
    // Each coinbase pays 50 coins to OP_TRUE, the single byte 0x51, so three blocks give three
    // coins and a total of 150.
    chain.Extend(3);
    const UniValue result{Call("scantxoutset", R"j(["start", ["raw(51)"]])j")};
    EXPECT_TRUE(result.at_key("success").as_bool());
    EXPECT_EQ(result.at_key("txouts").AsInteger<int>(), 3);
    EXPECT_EQ(result.at_key("height").AsInteger<int>(), 3);
    EXPECT_EQ(result.at_key("bestblock").get_str(), chain.Tip()->GetBlockHash().ToHexString());
    EXPECT_EQ(result.at_key("total_amount").raw_text(), "150.00000000");
    const UniValue& unspents{result.at_key("unspents")};
    ASSERT_EQ(unspents.element_count(), 3u);
    std::optional<uint256> previous;
    for (const UniValue& unspent : unspents.element_values()) {
        const int height{unspent.at_key("height").AsInteger<int>()};
        // The tip is at 3 and a coin in the tip has one confirmation: 3 - height + 1, so the coin
        // at height 1 has 3.
        EXPECT_EQ(unspent.at_key("confirmations").AsInteger<int>(), 4 - height);
        EXPECT_EQ(unspent.at_key("blockhash").get_str(), chain.Manager().ActiveChain()[height]->GetBlockHash().ToHexString());
        EXPECT_TRUE(unspent.at_key("coinbase").as_bool());
        EXPECT_EQ(unspent.at_key("amount").raw_text(), "50.00000000");
        EXPECT_EQ(unspent.at_key("desc").get_str(), AppendDescriptorChecksum("raw(51)"));
        EXPECT_EQ(unspent.at_key("scriptPubKey").get_str(), "51");
        // Ordered by the stored bytes of the transaction id.
        const uint256 txid{*ParseUint256Hex(unspent.at_key("txid").get_str())};
        if (previous) {
            // Strictly less, so a coin listed twice would fail as well.
            EXPECT_LT(*previous, txid);
        }
        previous = txid;
    }
}

TEST_F(RpcScanTxOutSet, FindsKeysDerivedFromAnExtendedKeyAndNamesEachScriptOnce)
{
    std::vector<std::byte> seed(32, std::byte{7});
    CExtPrivKey master;
    master.FromSeed(seed);
    const std::string xpub{FormatExtPubKey(master.ToPublic())};
    // Coinbases need 100 blocks before they can be spent. The first payment is mined at height 103
    // and spends the coinbase of height 1, and the later ones keep the same distance.
    const auto funding{chain.Extend(102)};
    // Positions 2 and 5 of three ranged descriptors, and a fixed key.
    std::vector<std::string> expected_desc;
    const std::string kinds[]{"pkh", "wpkh", "tr"};
    for (const std::string& kind : kinds) {
        for (const int pos : {2, 5}) {
            FlatSigningProvider keys;
            std::string error;
            const auto desc{ParseDescriptorString(kind + "(" + xpub + "/0/*)", keys, error)};
            std::vector<CScript> scripts;
            FlatSigningProvider out;
            ASSERT_TRUE(desc.at(0)->ExpandAt(pos, keys, scripts, out)) << error;
            // The number of descriptors recorded so far picks the coinbase, so each payment spends
            // a fresh one: 0 to 5 in this loop and 6 for the fixed key.
            PayTo(*funding[expected_desc.size()], scripts.at(0));
            // The scan reports the descriptor of the single script found, not the ranged one it
            // was asked for, so the expected text is built from the script and its expanded keys.
            expected_desc.push_back(DescriptorFromScript(scripts[0], out)->ToText());
        }
    }
    const CPubKey key{KeyFromByte(1).DerivePubKey()};
    const CScript p2wpkh{ScriptForDestination(WitnessV0KeyHash{key})};
    PayTo(*funding[expected_desc.size()], p2wpkh);
    {
        FlatSigningProvider keys;
        std::string error;
        const auto desc{ParseDescriptorString("wpkh(" + KeyHex(key) + ")", keys, error)};
        std::vector<CScript> scripts;
        ASSERT_TRUE(desc.at(0)->ExpandAt(0, keys, scripts, keys));
        expected_desc.push_back(DescriptorFromScript(p2wpkh, keys)->ToText());
    }

    // Covers the three ways to give a range: an end of 10, none at all, and a pair whose two ends
    // are exactly the positions paid. The last two objects name the same script, once by key and
    // once by address.
    const std::string objects{"[{\"desc\": \"pkh(" + xpub + "/0/*)\", \"range\": 10}, \"wpkh(" + xpub +
                              "/0/*)\", {\"desc\": \"tr(" + xpub + "/0/*)\", \"range\": [2, 5]}, \"wpkh(" +
                              KeyHex(key) + ")\", \"addr(" + FormatAddress(WitnessV0KeyHash{key}) + ")\"]"};
    const UniValue result{Call("scantxoutset", "[\"start\", " + objects + "]")};
    const UniValue& unspents{result.at_key("unspents")};
    // 3 kinds x 2 positions + 1 fixed key = 7. The script named twice must not add an eighth.
    ASSERT_EQ(unspents.element_count(), 7u);
    std::vector<std::string> found;
    for (const UniValue& unspent : unspents.element_values()) {
        EXPECT_FALSE(unspent.at_key("coinbase").as_bool());
        EXPECT_EQ(unspent.at_key("amount").raw_text(), "49.99999000");
        EXPECT_GE(unspent.at_key("height").AsInteger<int>(), 103);
        found.push_back(unspent.at_key("desc").get_str());
    }
    // The scan orders coins by transaction id and the expected list is in order of payment, so
    // both are sorted before comparing.
    std::sort(found.begin(), found.end());
    std::sort(expected_desc.begin(), expected_desc.end());
    EXPECT_EQ(found, expected_desc);

    // The same script named by the address first: the first object decides.
    const UniValue by_address{Call("scantxoutset", "[\"start\", [\"addr(" + FormatAddress(WitnessV0KeyHash{key}) +
                                                       ")\", \"wpkh(" + KeyHex(key) + ")\"]]")};
    ASSERT_EQ(by_address.at_key("unspents").element_count(), 1u);
    // An address does not tell the key, so the reported descriptor stays the addr form although
    // the second object knows the key.
    EXPECT_EQ(by_address.at_key("unspents").at_index(0).at_key("desc").get_str(),
              AppendDescriptorChecksum("addr(" + FormatAddress(WitnessV0KeyHash{key}) + ")"));
}

TEST_F(RpcScanTxOutSet, StatusAndAbortFromASecondClientDuringALongWalk)
{
    chain.Extend(1);
    // Far more coins than the 8192 after which the abort is noticed, so the walk cannot end by
    // itself first.
    AddFillerCoins(50000);
    WalkGate gate;
    // Set before the thread starts, so that its first interruption check already meets the gate.
    node.rpc_interrupt_check = gate.Callback();
    BackgroundCall walk{[this] { return Call("scantxoutset", R"j(["start", ["raw(51)"]])j"); }};
    gate.WaitReached();

    const UniValue status{Call("scantxoutset", R"(["status"])")};
    ASSERT_TRUE(status.is_object());
    const int progress{status.at_key("progress").AsInteger<int>()};
    // The exact figure depends on where the walk stands, so just the range is checked.
    EXPECT_GE(progress, 0);
    EXPECT_LE(progress, 100);
    test::ExpectError(ErrorOf("scantxoutset", R"(["start", []])"), -8,
                      "Scan already in progress, use action \"abort\" or \"status\"");
    // The abort is recorded while the walk is parked. Releasing first would let the walk race
    // against it.
    EXPECT_TRUE(Call("scantxoutset", R"(["abort"])").as_bool());
    gate.Release();

    const UniValue result{walk.Get()};
    EXPECT_FALSE(result.at_key("success").as_bool());
    // The walk stops at a check after 8192 coins and reports the count reached, with success
    // false.
    EXPECT_EQ(result.at_key("txouts").AsInteger<int>(), 8192);
    EXPECT_TRUE(Call("scantxoutset", R"(["status"])").is_null());
}

TEST_F(RpcScanTxOutSet, AbortWhileTheScanObjectsAreExpandedIsHonoured)
{
    // Must exceed 8192 too: a smaller set would be walked to its end without a check that could
    // see the abort.
    AddFillerCoins(20000);
    std::vector<std::byte> seed(32, std::byte{9});
    CExtPrivKey master;
    master.FromSeed(seed);
    // The wide range makes the expansion slow, so the abort can arrive before the walk has begun.
    const std::string slow{"[\"start\", [{\"desc\": \"wpkh(" + FormatExtPubKey(master.ToPublic()) +
                           "/0/*)\", \"range\": 20000}]]"};
    BackgroundCall walk{[&] {
        // A status call holds the free reservation for an instant: try again.
        return test::RetryWhileFailingWith(RPC_INVALID_PARAMETER, [&] { return Call("scantxoutset", slow); });
    }};
    // The reservation is held from the first moment; the expansion takes a while.
    const auto deadline{std::chrono::steady_clock::now() + std::chrono::seconds{60}};
    // Status is null until the scan holds the reservation. The deadline bounds the wait if that is
    // never seen.
    while (Call("scantxoutset", R"(["status"])").is_null() && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::yield();
    }
    ASSERT_TRUE(Call("scantxoutset", R"(["abort"])").as_bool());
    const UniValue result{walk.Get()};
    EXPECT_FALSE(result.at_key("success").as_bool());
    // The abort came before the walk, yet it is not forgotten when the walk starts: it takes
    // effect at the first check.
    EXPECT_EQ(result.at_key("txouts").AsInteger<int>(), 8192);
}

TEST_F(RpcScanTxOutSet, ShutdownEndsTheWalk)
{
    // Enough coins to pass 8192, where the callback gets called; with no scan objects there is no
    // expansion to call it.
    AddFillerCoins(10000);
    node.rpc_interrupt_check = [] { throw MakeRPCErrorObject(RPC_CLIENT_NOT_CONNECTED, "Shutting down"); };
    test::ExpectError(ErrorOf("scantxoutset", R"(["start", []])"), -9, "Shutting down");
    // The exception left the command midway, and the reservation must be free again all the same.
    EXPECT_TRUE(Call("scantxoutset", R"(["status"])").is_null());
}
