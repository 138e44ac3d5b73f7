/*
 * Builds a small chain, asks gettxoutproof for proofs of chosen transactions and feeds the hex
 * text to verifytxoutproof to see which ids come back. SetUp mines the chain anew before a test
 * body; Proof and Verify wrap the two calls, while ErrorOf is used where a call has to fail. The
 * tests name transactions by their place in a block, so they rest on SetUp having left block as
 * the tip.
 */
#include <rpc/net.h>

#include <chain.h>
#include <primitives/transaction.h>
#include <rpc/protocol.h>
#include <test/util/rpc_blockchain_fixture.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <memory>
#include <string>
#include <vector>

using test::ExpectError;
using test::RpcBlockchain;

namespace {

using test::Quoted;

// Gives the text of a JSON array with the ids in the given order. The comma is added once list has
// content, so an empty vector gives [].
std::string TxidList(const std::vector<Txid>& txids)
{
    std::string list;
    for (const Txid& txid : txids) list += (list.empty() ? "" : ",") + Quoted(txid.ToHexString());
    return "[" + list + "]";
}

// The hex text with one bit of byte index flipped.
std::string FlipBit(std::string hex, size_t index, int bit)
{
    // Digits are looked up in lower case, so the text must be lower-case hex. The high four bits
    // of a byte sit in its first digit: bit 5 of byte 102 changes digit 204 by 1 << 1, which turns
    // 'a' (10) into '8'.
    const std::string digits{"0123456789abcdef"};
    const size_t at{2 * index + (bit < 4 ? 1 : 0)};
    hex[at] = digits[digits.find(hex[at]) ^ (1U << (bit % 4))];
    return hex;
}

// Keeps the order of the array, which the block order test compares.
std::vector<std::string> Texts(const UniValue& array)
{
    std::vector<std::string> texts;
    for (const UniValue& v : array.element_values()) texts.push_back(v.get_str());
    return texts;
}

// 103 blocks, then one block that spends the first three coinbases.
class RpcTxOutProof : public RpcBlockchain
{
protected:
    void SetUp() override
    {
        RpcBlockchain::SetUp();
        blocks = chain.Extend(103);
        std::vector<CMutableTransaction> spends;
        for (int i = 0; i < 3; ++i) spends.push_back(test::TestChain::SpendCoinbase(*blocks[i], 1000));
        // The 3000 is the sum of the 1000 passed for the three spends, so the two figures belong
        // together.
        block = chain.Mine(nullptr, spends, 3000);
        ASSERT_TRUE(chain.Process(block));
        // Proofs asked for without a block hash need the outputs of this block in the UTXO set. A
        // failed assertion here keeps the test body from running.
        ASSERT_EQ(chain.Tip()->GetBlockHash(), block->GetHash());
    }

    Txid Id(const CBlock& b, size_t i) const { return b.vtx[i]->GetHash(); }
    std::string Proof(const std::vector<Txid>& txids, const std::string& blockhash = "")
    {
        // An empty blockhash leaves out the second parameter altogether, so the call has to find
        // the block itself.
        const std::string params{"[" + TxidList(txids) + (blockhash.empty() ? "" : "," + Quoted(blockhash)) + "]"};
        return Call("gettxoutproof", params).get_str();
    }
    std::vector<std::string> Verify(const std::string& proof) { return Texts(Call("verifytxoutproof", "[" + Quoted(proof) + "]")); }

    std::vector<std::shared_ptr<CBlock>> blocks;
    std::shared_ptr<CBlock> block;
};

TEST_F(RpcTxOutProof, ProofsRoundTripInBlockOrder)
{
    // Found through the UTXO set: every id of the request, returned in block order.
    const std::vector<Txid> request{Id(*block, 3), Id(*block, 1)};
    EXPECT_EQ(Verify(Proof(request)), (std::vector<std::string>{Id(*block, 1).ToHexString(), Id(*block, 3).ToHexString()}));
    EXPECT_EQ(Verify(Proof({Id(*block, 0)})), std::vector<std::string>{Id(*block, 0).ToHexString()});

    // A spent transaction is found only in a named block.
    const Txid spent_coinbase{Id(*blocks[0], 0)};
    ExpectError(ErrorOf("gettxoutproof", "[" + TxidList({spent_coinbase}) + "]"), RPC_INVALID_ADDRESS_OR_KEY,
                "Transaction not yet in block");
    EXPECT_EQ(Verify(Proof({spent_coinbase}, blocks[0]->GetHash().ToHexString())),
              std::vector<std::string>{spent_coinbase.ToHexString()});
    // The first id (in byte order) with an unspent output picks the block.
    ExpectError(ErrorOf("gettxoutproof", "[" + TxidList({Id(*block, 1), Id(*blocks[50], 0)}) + "]"),
                RPC_INVALID_ADDRESS_OR_KEY, "Not all transactions found in specified or retrieved block");
}

TEST_F(RpcTxOutProof, RequestErrors)
{
    std::string upper{Id(*block, 1).ToHexString()};
    // The lambda takes unsigned char because toupper is undefined for negative char values.
    std::transform(upper.begin(), upper.end(), upper.begin(), [](unsigned char c) { return std::toupper(c); });
    const std::string lower{Id(*block, 1).ToHexString()};
    struct Case {
        std::string params;
        int code;
        std::string message;
    };
    // The duplicate is the same id in two spellings, so ids are compared by value while the
    // message repeats the text as given. The 64 sevens are a well-formed hash of no block;
    // blocks[5] exists but lacks the transaction.
    const Case cases[] = {
        {"[[]]", RPC_INVALID_PARAMETER, "Parameter 'txids' cannot be empty"},
        {"[[" + Quoted(lower) + "," + Quoted(upper) + "]]", RPC_INVALID_PARAMETER,
         "Invalid parameter, duplicated txid: " + upper},
        {"[[\"abcd\"]]", RPC_INVALID_PARAMETER, "txid must be of length 64 (not 4, for 'abcd')"},
        {"[[" + Quoted(lower) + "]," + Quoted(std::string(64, '7')) + "]", RPC_INVALID_ADDRESS_OR_KEY,
         "Block not found"},
        {"[[" + Quoted(lower) + "]," + Quoted(blocks[5]->GetHash().ToHexString()) + "]", RPC_INVALID_ADDRESS_OR_KEY,
         "Not all transactions found in specified or retrieved block"},
    };
    for (const Case& c : cases) ExpectError(ErrorOf("gettxoutproof", c.params), c.code, c.message);
}

TEST_F(RpcTxOutProof, DamagedProofsGiveNothingAndShortOnesFailToRead)
{
    const std::string proof{Proof({Id(*block, 2)})};
    // The header takes 80 bytes, the transaction count 4, the hash count 1.
    EXPECT_TRUE(Verify(FlipBit(proof, 80 + 4 + 1 + 17, 5)).empty());
    // The first flag bit, in the last byte: the root stops being a parent of a match.
    EXPECT_TRUE(Verify(FlipBit(proof, proof.size() / 2 - 1, 0)).empty());
    std::string no_transactions{proof};
    // The count begins at byte 80, which is digit 160, and its 4 bytes are 8 digits.
    no_transactions.replace(160, 8, "00000000");
    EXPECT_TRUE(Verify(no_transactions).empty());

    // Dropping two digits leaves valid hex without the last byte, so the text passes the hex check
    // and the failure comes from reading the proof.
    ExpectError(ErrorOf("verifytxoutproof", "[" + Quoted(proof.substr(0, proof.size() - 2)) + "]"), RPC_MISC_ERROR,
                "SpanReader::read(): end of data");
    ExpectError(ErrorOf("verifytxoutproof", "[\"zz\"]"), RPC_INVALID_PARAMETER,
                "proof must be hexadecimal string (not 'zz')");
}

TEST_F(RpcTxOutProof, StaleBlockProofIsMadeButNotAccepted)
{
    // A sibling of block 100: less work than the active chain.
    const std::shared_ptr<CBlock> stale{chain.Mine(chain.Lookup(blocks[98]->GetHash()), {}, 0, /*salt=*/7)};
    ASSERT_TRUE(chain.Process(stale));
    ASSERT_EQ(chain.Tip()->GetBlockHash(), block->GetHash());
    // The block has to be named, since the outputs of a block off the active chain are not in the
    // UTXO set.
    const std::string proof{Proof({Id(*stale, 0)}, stale->GetHash().ToHexString())};
    ExpectError(ErrorOf("verifytxoutproof", "[" + Quoted(proof) + "]"), RPC_INVALID_ADDRESS_OR_KEY,
                "Block not found in chain");
}

} // namespace
