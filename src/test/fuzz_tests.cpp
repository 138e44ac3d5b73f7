#include <test/fuzz/fuzz.h>
#include <test/util/key_context.h>

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

namespace {

struct Target {
    const char* name;
    bool (*body)(fuzz::Input);
};

const Target TARGETS[]{
    {"address", fuzz::Address}, {"block", fuzz::Block},         {"config", fuzz::Config},
    {"dbvalue", fuzz::DbValue}, {"hex_decode", fuzz::HexDecode}, {"json", fuzz::Json},
    {"miniscript", fuzz::Miniscript},
    {"pow", fuzz::Pow},         {"pubkey", fuzz::PubKey},       {"script", fuzz::Script},
    {"streams", fuzz::Streams}, {"transaction", fuzz::Transaction},
    {"transport", fuzz::Transport}, {"p2p_address", fuzz::P2PAddress},
    {"net_text", fuzz::NetText},     {"legacy_wallet", fuzz::LegacyWallet},
    {"wallet_record", fuzz::WalletRecord}, {"psbt", fuzz::Psbt},
    {"descriptor", fuzz::Descriptor}, {"undo", fuzz::Undo},
    {"cmpctblock", fuzz::CompactBlock}, {"jsonrpc", fuzz::JsonRpc},
    {"merkle_proof", fuzz::MerkleProof},
    // Last: the peer manager's node selects the regression-test network.
    {"peerman", fuzz::PeerMessages}, {"rawhttp", fuzz::RawHttp},
};

class FuzzTargets : public test::KeyContextTest
{
protected:
    void TearDown() override
    {
        fuzz::StopRawHttpServer();
        fuzz::StopPeerMessagesNode();
    }
};

} // namespace

// Every seed is an input its decoder accepts, so the fuzzer starts from the
// decoders' working paths rather than from their first length check.
TEST_F(FuzzTargets, EverySeedDecodes)
{
    const auto corpora = fuzz::SeedCorpora();
    EXPECT_EQ(corpora.size(), std::size(TARGETS));
    for (const Target& t : TARGETS) {
        ASSERT_TRUE(corpora.count(t.name)) << t.name;
        ASSERT_FALSE(corpora.at(t.name).empty()) << t.name;
        const auto& seeds = corpora.at(t.name);
        for (size_t i = 0; i < seeds.size(); ++i) EXPECT_TRUE(t.body(seeds[i])) << t.name << " seed " << i;
    }
}

// A bounded run of what the fuzzer does: mutated seeds and random bytes
// through every body, whose own checks end the program on a fault.
TEST_F(FuzzTargets, BodiesHoldOnMutatedSeeds)
{
    const auto corpora = fuzz::SeedCorpora();
    std::mt19937_64 rng{2026};
    for (const Target& t : TARGETS) {
        const auto& seeds = corpora.at(t.name);
        for (int i = 0; i < 400; ++i) {
            std::vector<uint8_t> input;
            if (i % 4 == 0) {
                input.resize(rng() % 64);
                for (auto& b : input) b = static_cast<uint8_t>(rng());
            } else {
                input = seeds[rng() % seeds.size()];
                const int edits = 1 + static_cast<int>(rng() % 4);
                for (int e = 0; e < edits && !input.empty(); ++e) {
                    const size_t pos = rng() % input.size();
                    switch (rng() % 4) {
                    case 0: input[pos] = static_cast<uint8_t>(rng()); break;
                    case 1: input.erase(input.begin() + pos); break;
                    case 2: input.insert(input.begin() + pos, static_cast<uint8_t>(rng())); break;
                    default: input.resize(pos); break;
                    }
                }
            }
            t.body(input);
        }
    }
}
