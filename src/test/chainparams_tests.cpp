/*
 * Checks the parameters of the five networks, the options that alter regtest and signet, and the
 * selection of the current network. Option tests pass words through a private ArgsManager into
 * ReadRegTestArgs or ReadSignetOptions, then build parameters from the filled option struct, or
 * compare the text of the exception. Genesis tests hash the real headers, both one at a time and
 * in ranges over several threads. The selection test instead edits the process-wide
 * g_option_store, so it removes its entries before it ends.
 */
#include <chainparams.h>

#include <arith_uint256.h>
#include <common/args.h>
#include <consensus/merkle.h>
#include <crypto/common.h>
#include <crypto/sha256.h>
#include <hash.h>
#include <streams.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace {

/** An option store with the chain options, filled from a command line. */
struct Options {
    ArgsManager args;
    // The options are registered before parsing, so that the parser knows them. The words are
    // taken by value because the program name is inserted in front.
    explicit Options(std::vector<std::string> words)
    {
        AddChainSelectionOptions(args);
        args.AddArg("-fastprune", "", ArgsManager::ANY_VALUE, OptionsCategory::NOT_LISTED);
        args.AddArg("-test=<option>", "", ArgsManager::ANY_VALUE, OptionsCategory::NOT_LISTED);
        // The first element of argv is the program name and not an option. It must be inserted
        // before the pointers are collected, since changing the vector later could leave them
        // dangling.
        words.insert(words.begin(), "quendald");
        std::vector<const char*> argv;
        for (const auto& w : words) argv.push_back(w.c_str());
        std::string error;
        EXPECT_TRUE(args.ParseCommandLine(static_cast<int>(argv.size()), argv.data(), error)) << error;
    }
};

// Returns the exception text, or an empty string when the options are accepted, so one comparison
// covers both outcomes. An exception not derived from std::runtime_error passes through and fails
// the calling test.
std::string RegtestError(const std::vector<std::string>& words)
{
    Options o(words);
    CChainParams::RegTestOptions opts;
    try {
        ReadRegTestArgs(o.args, opts);
    } catch (const std::runtime_error& e) {
        return e.what();
    }
    return "";
}

// Compares the hash as a number with the target expanded from the header's own nBits; a hash equal
// to the target passes.
bool MeetsTarget(const CBlockHeader& h)
{
    arith_uint256 target;
    target.FromCompact(h.nBits);
    return ToArith(h.GetHash()) <= target;
}

std::vector<std::unique_ptr<const CChainParams>> AllNetworks()
{
    std::vector<std::unique_ptr<const CChainParams>> v;
    v.push_back(CChainParams::ForMain());
    v.push_back(CChainParams::ForTestnet());
    v.push_back(CChainParams::ForTestnet4());
    v.push_back(CChainParams::ForSignet({}));
    v.push_back(CChainParams::ForRegtest({}));
    return v;
}

/** The smallest nonce below `limit` whose header hash meets `target`, or
 *  `limit` when none does. `prefix` is the header's first 76 bytes. Every
 *  nonce is hashed: the range is shared out in chunks over all threads. */
uint32_t SmallestNonceMeeting(const unsigned char* prefix, const arith_uint256& target, uint32_t limit)
{
    // A chunk is 256 batches. Threads meet at the shared counter only once per chunk, while the
    // early stop is checked once per batch.
    constexpr uint32_t CHUNK = 1 << 20, BATCH = 4096;
    const uint32_t target_top = static_cast<uint32_t>((target >> 224).GetLow64());
    // The counter is 64 bits wide because each thread adds one more chunk after the range is used
    // up. With a limit near 2^32 a 32-bit counter would wrap and hand out low nonces again.
    std::atomic<uint64_t> next{0};
    // Starting at the limit makes it the answer when nothing matches, and lets the batch loop
    // below run until a match is known.
    std::atomic<uint32_t> found{limit};
    auto work = [&] {
        std::vector<unsigned char> out(32 * BATCH);
        for (uint64_t start; (start = next.fetch_add(CHUNK)) < limit;) {
            const uint32_t end = static_cast<uint32_t>(std::min<uint64_t>(start + CHUNK, limit));
            // A chunk is dropped only once its next nonce is at or above the best match. Lower
            // chunks go on, so the result is the smallest match and not merely the first one
            // found.
            for (uint32_t first = static_cast<uint32_t>(start); first < end && first < found.load(); first += BATCH) {
                const uint32_t n = std::min(BATCH, end - first);
                SHA256DoubleHash80Nonces(out.data(), prefix, first, n);
                for (uint32_t i = 0; i < n; ++i) {
                    const unsigned char* h = out.data() + 32 * i;
                    // The hash is a little-endian number: its top word settles
                    // almost every comparison.
                    if (ReadLE32(h + 28) > target_top) continue;
                    // Reached when the top word is equal to or below the target's. Only the full
                    // comparison can decide the equal case.
                    if (ToArith(uint256(std::span<const uint8_t>(h, 32))) > target) continue;
                    uint32_t seen = found.load();
                    // Lowers the shared minimum without a lock. A failed exchange reloads seen, so
                    // the loop ends once this nonce is stored or a smaller one is there: with 500
                    // already stored, a thread holding 700 gives up.
                    while (first + i < seen && !found.compare_exchange_weak(seen, first + i)) {}
                    // Later nonces in this batch are larger and cannot improve the result. The
                    // next batch also starts above the match, so the chunk ends too.
                    break;
                }
            }
        }
    };
    // hardware_concurrency may return 0 when the count is unknown, and at least one thread has to
    // do the work.
    std::vector<std::thread> threads(std::max(1U, std::thread::hardware_concurrency()));
    for (auto& t : threads) t = std::thread(work);
    // Joining first makes the minimum final, and keeps the locals captured by reference alive
    // while threads use them.
    for (auto& t : threads) t.join();
    return found.load();
}

} // namespace

TEST(ChainParams, GenesisNoncesAreTheSmallestExhaustive)
{
    SelectSHA256Implementation();
    for (const auto& p : AllNetworks()) {
        const CBlock& g = p->GenesisBlock();
        const std::string net = p->GetChainTypeString();
        DataStream ss;
        // The cast selects the header's serialization, leaving out the transactions. The nonce is
        // its last field, so the first 76 bytes are the same for every nonce tried.
        ss << static_cast<const CBlockHeader&>(g);
        ASSERT_EQ(ss.size(), CBlockHeader::SIZE);
        const auto* prefix = reinterpret_cast<const unsigned char*>(ss.data());
        arith_uint256 target;
        target.FromCompact(g.nBits);

        // The range hashing is the header hash, bit for bit: at the genesis
        // nonce and at a spread of smaller ones.
        unsigned char hash[32];
        SHA256DoubleHash80Nonces(hash, prefix, g.nNonce, 1);
        EXPECT_EQ(uint256(hash), p->GetConsensus().hashGenesisBlock) << net;
        CBlockHeader h = g;
        for (uint32_t k = 0; k < 64; ++k) {
            // Spreads 64 probes over the range below the genesis nonce, with k % 7 varying the
            // spacing. For a nonce of 6400, k = 10 gives 1000 + 3 = 1003. The product is taken in
            // 64 bits because a nonce in the billions times 63 overflows 32.
            h.nNonce = static_cast<uint32_t>(uint64_t{g.nNonce} * k / 64 + k % 7);
            SHA256DoubleHash80Nonces(hash, prefix, h.nNonce, 1);
            ASSERT_EQ(uint256(hash), h.GetHash()) << net << " nonce " << h.nNonce;
        }

        EXPECT_LE(ToArith(p->GetConsensus().hashGenesisBlock), target) << net;
        // The limit itself is not searched, so getting it back means that no smaller nonce works.
        // The line above covers the genesis nonce.
        EXPECT_EQ(SmallestNonceMeeting(prefix, target, g.nNonce), g.nNonce) << net;
    }
}

TEST(ChainParams, GenesisBlocksMeetTheirTargetsWithTheSmallestNonce)
{
    for (const auto& p : AllNetworks()) {
        const CBlock& g = p->GenesisBlock();
        EXPECT_TRUE(MeetsTarget(g)) << p->GetChainTypeString();
        EXPECT_EQ(g.GetHash(), p->GetConsensus().hashGenesisBlock);
        EXPECT_EQ(g.hashMerkleRoot, ComputeBlockMerkleRoot(g));
        // With a single transaction the merkle root is that transaction's hash, with no further
        // hashing.
        EXPECT_EQ(g.hashMerkleRoot, g.vtx[0]->GetHash().ToUint256());
        // Every smaller nonce fails. Networks whose nonce runs into the millions
        // (signet) or billions (test, testnet4) are checked over their first
        // 200,000 nonces here, and over all of them by the exhaustive test.
        CBlockHeader h = g;
        const uint32_t stop = std::min<uint32_t>(g.nNonce, 200'000);
        for (h.nNonce = 0; h.nNonce < stop; ++h.nNonce) {
            ASSERT_FALSE(MeetsTarget(h)) << p->GetChainTypeString() << " nonce " << h.nNonce;
        }
    }
    const auto main = CChainParams::ForMain();
    EXPECT_EQ(main->GenesisBlock().nBits, 0x1f00ffffU);
    // Equal roots mean that the two networks share the same coinbase, even though their headers
    // may differ.
    EXPECT_EQ(CChainParams::ForTestnet()->GenesisBlock().hashMerkleRoot,
              CChainParams::ForRegtest({})->GenesisBlock().hashMerkleRoot);
}

TEST(ChainParams, GenesisCoinbaseLayout)
{
    const CBlock g = CreateGenesisBlock("Tarnbek genesis 21/Oct/2026", CScript() << OP_TRUE, 1, 2, 0x207fffff, 1,
                                        50 * COIN);
    const CScript& sig = g.vtx[0]->vin[0].scriptSig;
    // The script pushes four bytes, 0x1d00ffff in little-endian order, then the single byte 4,
    // then the text, whose length is 0x1b = 27. The first push stays the same although this
    // block's own bits are 0x207fffff.
    std::vector<uint8_t> expect{0x04, 0xff, 0xff, 0x00, 0x1d, 0x01, 0x04, 0x1b};
    const std::string text = "Tarnbek genesis 21/Oct/2026";
    expect.insert(expect.end(), text.begin(), text.end());
    EXPECT_EQ(std::vector<uint8_t>(sig.begin(), sig.end()), expect);
    EXPECT_TRUE(g.vtx[0]->IsCoinBase());
    EXPECT_EQ(g.vtx[0]->version, 1U);
    EXPECT_EQ(g.vtx[0]->vout[0].nValue, 50 * COIN);

    // A direct push covers at most 75 bytes, so 76 is the shortest text that needs OP_PUSHDATA1.
    // The earlier pushes take 5 + 2 bytes, which puts the opcode at index 7 and the length at
    // index 8. Both bytes happen to equal 76.
    const std::string long_text(76, 'x');
    const CBlock g4 = CreateGenesisBlock(long_text, CScript(), 1, 2, 0x207fffff, 1, 0);
    const CScript& sig4 = g4.vtx[0]->vin[0].scriptSig;
    EXPECT_EQ(sig4[7], 0x4c);
    EXPECT_EQ(sig4[8], 76);
}

TEST(ChainParams, NetworkValues)
{
    const auto main = CChainParams::ForMain();
    const auto& c = main->GetConsensus();
    EXPECT_EQ(c.asertActivationHeight, 17325);
    EXPECT_EQ(c.rttActivationHeight, 18000);
    EXPECT_EQ(c.yespowerActivationHeight, 19500);
    EXPECT_EQ(c.yespowerAnchorBits, 0x1e02cbd3U);
    EXPECT_EQ(c.DifficultyAdjustmentInterval(), 2016);
    EXPECT_EQ(main->MessageStart(), (MessageStartChars{'T', 'A', 'R', 'N'}));
    EXPECT_EQ(main->GetDefaultPort(), 8338);
    EXPECT_EQ(main->Bech32HRP(), "zvk");
    EXPECT_EQ(main->FixedSeeds().size(), 8U);
    EXPECT_TRUE(main->SnapshotHeights().empty());
    EXPECT_TRUE(c.pinnedBlockHashes.empty());

    const auto reg = CChainParams::ForRegtest({});
    const auto& r = reg->GetConsensus();
    EXPECT_EQ(r.DifficultyAdjustmentInterval(), 144);
    EXPECT_EQ(r.asertActivationHeight, Consensus::NEVER_ACTIVE_HEIGHT);
    EXPECT_EQ(r.rttActivationHeight, Consensus::NEVER_ACTIVE_HEIGHT);
    EXPECT_EQ(r.yespowerActivationHeight, Consensus::NEVER_ACTIVE_HEIGHT);
    EXPECT_EQ(r.yespowerAnchorBits, 0U);
    EXPECT_EQ(reg->SnapshotHeights(), (std::vector<int32_t>{110, 200, 299}));
    EXPECT_EQ(reg->PruneAfterHeight(), 1000U);
    EXPECT_TRUE(reg->IsMockableChain());
    CChainParams::RegTestOptions fast;
    fast.fastPrune = true;
    // Height 0 is a real activation height and not "unset": the anchor bits go from 0 in the
    // default regtest to 0x207fffff.
    fast.yespowerHeight = 0;
    const auto reg2 = CChainParams::ForRegtest(fast);
    EXPECT_EQ(reg2->PruneAfterHeight(), 100U);
    EXPECT_EQ(reg2->GetConsensus().yespowerAnchorBits, 0x207fffffU);
    EXPECT_EQ(reg2->GetConsensus().yespowerActivationHeight, 0);
}

TEST(ChainParams, SignetMessageStartComesFromTheChallenge)
{
    const auto def = CChainParams::ForSignet({});
    EXPECT_EQ(def->DNSSeeds().size(), 2U);
    EXPECT_EQ(def->GetConsensus().signet_challenge.size(), 71U);
    EXPECT_TRUE(def->GetConsensus().signetRules);
    CChainParams::SigNetOptions a, b;
    a.challengeScript = std::vector<uint8_t>{0x51};
    b.challengeScript = std::vector<uint8_t>{0x52};
    const auto pa = CChainParams::ForSignet(a), pb = CChainParams::ForSignet(b);
    EXPECT_NE(pa->MessageStart(), pb->MessageStart());
    EXPECT_NE(pa->MessageStart(), def->MessageStart());
    // The seeds, size estimate and minimum work describe the default signet, so a custom challenge
    // must not inherit them.
    EXPECT_TRUE(pa->DNSSeeds().empty());
    EXPECT_EQ(pa->AssumedBlockchainSize(), 0U);
    EXPECT_TRUE(pa->GetConsensus().nMinimumChainWork.IsNull());

    // The head of SHA-256d over the challenge as a byte vector.
    HashWriter hw;
    // Writing a vector puts its length first, so the hashed bytes are 01 51. Hashing the bare
    // script would give other message bytes.
    hw << std::vector<uint8_t>{0x51};
    const uint256 h = hw.GetHash();
    EXPECT_TRUE(std::equal(h.begin(), h.begin() + 4, pa->MessageStart().begin()));

    CChainParams::SigNetOptions seeds;
    seeds.seedNodes = std::vector<std::string>{"one.invalid:1234"};
    // Seed nodes replace the built-in list instead of adding to it, even when the challenge stays
    // the default.
    EXPECT_EQ(CChainParams::ForSignet(seeds)->DNSSeeds(), seeds.seedNodes);
}

TEST(ChainParams, MessageStartIdentifiesDefaultNetworks)
{
    EXPECT_EQ(ChainKindForMessageStart({0xfa, 0xbf, 0xb5, 0xda}), ChainKind::REGTEST);
    EXPECT_EQ(ChainKindForMessageStart({0x54, 0x41, 0x52, 0x4e}), ChainKind::MAIN);
    EXPECT_EQ(ChainKindForMessageStart(CChainParams::ForSignet({})->MessageStart()), ChainKind::SIGNET);
    CChainParams::SigNetOptions custom;
    custom.challengeScript = std::vector<uint8_t>{0x51};
    // A custom signet derives its own message bytes, so they match no default network and the
    // lookup returns nothing.
    EXPECT_EQ(ChainKindForMessageStart(CChainParams::ForSignet(custom)->MessageStart()), std::nullopt);
}

TEST(ChainParams, DeploymentNames)
{
    EXPECT_EQ(BuriedDeploymentName(Consensus::DEPLOYMENT_CLTV), "bip65");
    EXPECT_EQ(BuriedDeploymentName(Consensus::DEPLOYMENT_HEIGHTINCB), "bip34");
    // Display names and option names are separate sets: CLTV is shown as bip65 but is looked up as
    // cltv. The lookup is also case-sensitive.
    EXPECT_FALSE(BuriedDeploymentFromName("bip65"));
    EXPECT_EQ(BuriedDeploymentFromName("cltv"), Consensus::DEPLOYMENT_CLTV);
    EXPECT_FALSE(BuriedDeploymentFromName("Segwit"));
    EXPECT_EQ(BuriedDeploymentFromName("segwit"), Consensus::DEPLOYMENT_SEGWIT);
    EXPECT_STREQ(VersionBitsDeploymentInfos[Consensus::DEPLOYMENT_TAPROOT].name, "taproot");
}

TEST(ChainParams, TestActivationHeightOption)
{
    Options o({"-testactivationheight=segwit@0", "-testactivationheight=asert@5", "-testactivationheight=rtt@6",
               "-testactivationheight=yespower@0", "-fastprune", "-test=bip94"});
    CChainParams::RegTestOptions opts;
    ReadRegTestArgs(o.args, opts);
    // Buried deployments land in a map keyed by deployment, while asert, rtt and yespower each
    // have a field of their own.
    EXPECT_EQ(opts.buriedHeights.at(Consensus::DEPLOYMENT_SEGWIT), 0);
    EXPECT_EQ(opts.asertHeight, 5);
    EXPECT_EQ(opts.rttHeight, 6);
    EXPECT_EQ(opts.yespowerHeight, 0);
    EXPECT_TRUE(opts.fastPrune);
    EXPECT_TRUE(opts.bip94);
    EXPECT_EQ(CChainParams::ForRegtest(opts)->GetConsensus().yespowerAnchorBits, 0x207fffffU);

    // The cases fix the order of checks: the @ separator first, then the height, then the name.
    // That is why foo@x, wrong in both parts, reports its height. The largest int32_t is refused
    // as a height, and so is trailing text after the digits.
    const std::pair<std::string, std::string> bad[] = {
        {"segwit", "Invalid format (segwit) for -testactivationheight=name@height."},
        {"segwit@-1", "Invalid height value (segwit@-1) for -testactivationheight=name@height."},
        {"segwit@2147483647", "Invalid height value (segwit@2147483647) for -testactivationheight=name@height."},
        {"segwit@1x", "Invalid height value (segwit@1x) for -testactivationheight=name@height."},
        {"bip65@10", "Invalid name (bip65@10) for -testactivationheight=name@height."},
        {"foo@x", "Invalid height value (foo@x) for -testactivationheight=name@height."},
    };
    for (const auto& [value, text] : bad) EXPECT_EQ(RegtestError({"-testactivationheight=" + value}), text);
    EXPECT_EQ(RegtestError({"-testactivationheight=cltv@10"}), "");
}

TEST(ChainParams, VersionBitsOption)
{
    Options o({"-vbparams=taproot:1:2"});
    CChainParams::RegTestOptions opts;
    ReadRegTestArgs(o.args, opts);
    const auto& ov = opts.versionBitsOverrides.at(Consensus::DEPLOYMENT_TAPROOT);
    EXPECT_EQ(ov.nStartTime, 1);
    EXPECT_EQ(ov.nTimeout, 2);
    // The fourth field is optional, and leaving it out means a minimum activation height of 0.
    EXPECT_EQ(ov.min_activation_height, 0);
    const auto reg = CChainParams::ForRegtest(opts);
    // The period comes from regtest itself, as the option overrides only the times and the minimum
    // height.
    EXPECT_EQ(reg->GetConsensus().versionBitsDeployments[Consensus::DEPLOYMENT_TAPROOT].period, 144);
    EXPECT_EQ(reg->GetConsensus().versionBitsDeployments[Consensus::DEPLOYMENT_TAPROOT].nStartTime, 1);

    const std::string malformed = "Version bits parameters malformed, expecting deployment:start:end[:min_activation_height]";
    EXPECT_EQ(RegtestError({"-vbparams=taproot:1"}), malformed);
    EXPECT_EQ(RegtestError({"-vbparams=taproot:1:2:3:4"}), malformed);
    EXPECT_EQ(RegtestError({"-vbparams=unknown:1:2"}), "Invalid deployment (unknown)");
    // Two colons still make three fields, so the empty start time is reported as a bad value and
    // not as a malformed option.
    EXPECT_EQ(RegtestError({"-vbparams=taproot::2"}), "Invalid nStartTime ()");
    EXPECT_EQ(RegtestError({"-vbparams=taproot:1:x"}), "Invalid nTimeout (x)");
    EXPECT_EQ(RegtestError({"-vbparams=taproot:1:2:y"}), "Invalid min_activation_height (y)");
    // A negative start time is accepted, unlike a negative activation height above.
    EXPECT_EQ(RegtestError({"-vbparams=testdummy:-1:2:3"}), "");
}

TEST(ChainParams, SignetOptions)
{
    auto error = [](const std::vector<std::string>& words) -> std::string {
        Options o(words);
        CChainParams::SigNetOptions opts;
        try {
            ReadSignetOptions(o.args, opts);
        } catch (const std::runtime_error& e) {
            return e.what();
        }
        return "";
    };
    // Only one challenge can define the network, so a repeat is an error, while repeated seed
    // nodes below collect in the order given.
    EXPECT_EQ(error({"-signetchallenge=51", "-signetchallenge=52"}), "-signetchallenge cannot be multiple values.");
    EXPECT_EQ(error({"-signetchallenge=zz"}), "-signetchallenge must be hex, not 'zz'.");
    Options o({"-signetchallenge=5121", "-signetseednode=a.invalid", "-signetseednode=b.invalid:5"});
    CChainParams::SigNetOptions opts;
    ReadSignetOptions(o.args, opts);
    EXPECT_EQ(opts.challengeScript, (std::vector<uint8_t>{0x51, 0x21}));
    EXPECT_EQ(opts.seedNodes, (std::vector<std::string>{"a.invalid", "b.invalid:5"}));
}

TEST(ChainParams, SelectionBuildsTheChosenNetwork)
{
    // Writes the command-line layer of the shared store directly, since SelectChainParams reads
    // its options from there and takes only the network as an argument.
    g_option_store.WithLayersLocked([](common::SettingsLayers& layers) {
        layers.command_line["regtest"] = {common::SettingsValue{""}};
        layers.command_line["testactivationheight"] = {common::SettingsValue{"segwit@7"}};
    });
    SelectChainParams(g_option_store.SelectedChainType());
    EXPECT_EQ(CurrentChainParams().GetChainType(), ChainKind::REGTEST);
    EXPECT_EQ(CurrentChainParams().GetConsensus().segwitActivationHeight, 7);
    EXPECT_EQ(CurrentBaseChainParams().dataDir, "regtest");

    // A bad option leaves the previous full selection in place.
    g_option_store.WithLayersLocked([](common::SettingsLayers& layers) {
        layers.command_line["testactivationheight"] = {common::SettingsValue{"segwit"}};
    });
    // The value lacks @height, so reading the options throws. The old height 7 must survive, which
    // requires the new parameters to be built before the current ones are replaced.
    EXPECT_THROW(SelectChainParams(ChainKind::REGTEST), std::runtime_error);
    EXPECT_EQ(CurrentChainParams().GetConsensus().segwitActivationHeight, 7);

    // The regtest entries go first, so that the chain option alone decides the network.
    g_option_store.WithLayersLocked([](common::SettingsLayers& layers) {
        layers.command_line.erase("regtest");
        layers.command_line.erase("testactivationheight");
        layers.command_line["chain"] = {common::SettingsValue{"testnet4"}};
    });
    SelectChainParams(g_option_store.SelectedChainType());
    EXPECT_EQ(CurrentChainParams().GetChainType(), ChainKind::TESTNET4);
    // The store outlives this test, and a leftover entry would change the network that later tests
    // select.
    g_option_store.WithLayersLocked([](common::SettingsLayers& layers) { layers.command_line.erase("chain"); });
}

TEST(ChainParams, PowLimitsAreTheStatedValuesWithTheirCompactForms)
{
    const auto test = CChainParams::ForTestnet();
    const auto test4 = CChainParams::ForTestnet4();
    const auto reg = CChainParams::ForRegtest({});
    const uint256 limit224{"00000000ffffffffffffffffffffffffffffffffffffffffffffffffffffffff"};
    const uint256 limit255{"7fffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff"};
    EXPECT_EQ(test->GetConsensus().powLimit, limit224);
    EXPECT_EQ(test4->GetConsensus().powLimit, limit224);
    EXPECT_EQ(reg->GetConsensus().powLimit, limit255);
    // The compact form keeps three mantissa bytes, and the top bit is a sign. The leading ffffff
    // would read as negative, so it becomes 00ffff with the size raised from 28 to 29, or 0x1d.
    // 7fffff fits as it is, with size 32.
    EXPECT_EQ(ToArith(limit224).ToCompact(), 0x1d00ffffU);
    EXPECT_EQ(ToArith(limit255).ToCompact(), 0x207fffffU);
}
