/*
 * Builds the fixed parameter set of each of five networks: consensus heights, proof-of-work
 * limits, ports, address prefixes, seeds and a genesis block. Each set is a class whose
 * constructor fills in the inherited fields, builds its genesis block and asserts the resulting
 * hash and merkle root against constants. Command-line options are first parsed into plain option
 * structs, which only the signet and regtest constructors take. SelectChainParams runs that path
 * and keeps the result in one process-wide pointer, which CurrentChainParams reads, so selection
 * has to come first.
 */
#include <chainparams.h>

#include <arith_uint256.h>
#include <common/args.h>
#include <consensus/merkle.h>
#include <crypto/hex_base.h>
#include <hash.h>
#include <logging/logging.h>
#include <tinyformat/tinyformat.h>
#include <util/strencodings.h>

#include <cassert>
#include <stdexcept>

namespace {

// Chain constants of our own choosing. Every genesis nonce is the
// smallest from 0 whose block hash meets the genesis target (asserted by the
// tests), so each genesis block meets its own target.

//! Headline of the test networks' genesis coinbase (69 characters).
constexpr const char* DEFAULT_GENESIS_HEADLINE = "Tarnbek test networks: no value, may be reset at any time 16/Dec/2026";
//! The main network's genesis coinbase text.
constexpr const char* MAIN_GENESIS_TEXT = "Tarnbek genesis 21/Oct/2026";
//! The testnet4 genesis coinbase text (76 characters).
constexpr const char* TESTNET4_GENESIS_TEXT = "Tarnbek testnet4 genesis: a public test chain with no value, 18 Dec 2026, ok";
//! The genesis output key: 0x04 followed by 64 bytes that are no curve
//! point, so the genesis outputs can never be spent.
constexpr const char* DEFAULT_GENESIS_OUTPUT_KEY =
    "04d45b1b4cbe4614a78fb516788c48131ff6349f47b59b1a7f9dc3e1dd993848ff5f5fe96a72493b0d5147fcb10c6809f8143903915ef60cb4c56b98c6c0ed62d3";
//! Default signet challenge: bare 1-of-2 multisig over two compressed keys.
constexpr const char* DEFAULT_SIGNET_CHALLENGE =
    "5121026316f834ffbf856662f6ae5d04e545db8b5b2072c94748ea6749f61c2590cb51210394e23b3027cc29dacedda71451609d8c09e7c38e0374be8d3989505cb57415ad52ae";

// Each nonce fits just one combination of coinbase text, output script, reward, time, bits and
// version. Changing any of these means searching again with FindGenesisNonce and replacing the
// hash below, plus the merkle root if the coinbase changed. At the main network's 0x1f00ffff a
// search takes about 65537 attempts on average.
constexpr uint32_t MAIN_GENESIS_NONCE = 11923;
constexpr uint32_t TESTNET_GENESIS_NONCE = 364925679;
constexpr uint32_t TESTNET4_GENESIS_NONCE = 2015234742;
constexpr uint32_t SIGNET_GENESIS_NONCE = 8986781;
constexpr uint32_t REGTEST_GENESIS_NONCE = 1;

// Written most significant digit first, so the leading zeros can be compared with the target:
// 0x1f00ffff expands to 0000ffff followed by zeros, and 000052ed... lies below it.
constexpr uint256 MAIN_GENESIS_HASH{"000052ede8819c36abff20e0e469599993c8487d12011f3eab4ab21ad366283b"};
constexpr uint256 MAIN_GENESIS_MERKLE{"56dabffa2d6ece3a8f3ae5d8769438f636e8dc3fa44aaa4d7b5f26269c237663"};
constexpr uint256 TESTNET_GENESIS_HASH{"000000003b798ed897766e98cea46b4b14f63113df426ac87647a973b73c47c8"};
constexpr uint256 TESTNET4_GENESIS_HASH{"000000009eec9b8bd691867de5d9927977518db5460815162be942c57f59d1a5"};
constexpr uint256 TESTNET4_GENESIS_MERKLE{"64114e8a89c5a0aafec339bd79ff6fefd50ebbe7ac11e4048cfb37680db94984"};
constexpr uint256 SIGNET_GENESIS_HASH{"0000035e0de31b4e426693d0f2c57ac003be5198a214d4aff9b7a49a893ec26b"};
constexpr uint256 REGTEST_GENESIS_HASH{"1bde994c4322cc7fda74835706fb0b6f1f7948e19d771293a91d3f89306dc00f"};
//! Test, signet and regtest share the coinbase and so the merkle root.
constexpr uint256 DEFAULT_GENESIS_MERKLE{"70c1dade57c92a58f885752b2034efffa8c526bcc6a90639410a28162bed44a8"};

// For constants compiled into the program only: bad hex stops the process at the assert. Hex typed
// by a user goes through TryParseHexBytes in ReadSignetOptions instead, where it raises an error
// that can be reported.
std::vector<uint8_t> Hex(const char* text)
{
    auto bytes = TryParseHexBytes(text);
    assert(bytes);
    return *bytes;
}

// Pay-to-pubkey form: a length byte, the 65 key bytes and OP_CHECKSIG, 67 bytes in all. The script
// is part of the genesis coinbase, so every merkle root built from it depends on these exact
// bytes.
CScript DefaultOutputScript()
{
    CScript s;
    s << Hex(DEFAULT_GENESIS_OUTPUT_KEY) << OP_CHECKSIG;
    return s;
}

// Fills in one deployment completely. threshold is the number of signalling blocks needed within
// period blocks: 1815 of 2016 is about 90%, 1512 of 2016 and 108 of 144 are 75%. start and timeout
// are Unix times or one of the VB sentinels.
void SetVersionBits(Consensus::Params& c, Consensus::DeploymentPos pos, int bit, int64_t start, int64_t timeout,
                    int32_t threshold, int32_t period)
{
    auto& d = c.versionBitsDeployments[pos];
    d.bit = bit;
    d.nStartTime = start;
    d.nTimeout = timeout;
    // No caller needs a minimum height at this point; the regtest constructor can still replace it
    // afterwards from its overrides.
    d.min_activation_height = 0;
    d.threshold = threshold;
    d.period = period;
}

using VB = Consensus::VersionBitsDeployment;

// Shared by both testnets, signet and regtest, so a base58 address or key does not tell which of
// them it belongs to. Only the bech32 prefix sets regtest apart from the other three.
void SetTestBase58(std::array<std::vector<uint8_t>, CChainParams::MAX_BASE58_TYPES>& t)
{
    t[CChainParams::PUBKEY_ADDRESS] = {111};
    t[CChainParams::SCRIPT_ADDRESS] = {196};
    t[CChainParams::SECRET_KEY] = {239};
    t[CChainParams::EXT_PUBLIC_KEY] = {0x04, 0x35, 0x87, 0xcf};
    t[CChainParams::EXT_SECRET_KEY] = {0x04, 0x35, 0x83, 0x94};
}

// Expands a compact target, whose top byte is a length in bytes and whose rest is the mantissa.
// 0x2000ffff gives 0xffff * 2^232, which is 00ffff followed by zeros. The low bits are therefore
// zero, unlike in the limits written out as 2^224 - 1.
uint256 PowLimit(uint32_t compact)
{
    arith_uint256 v;
    v.FromCompact(compact);
    return FromArith(v);
}

/** The header hash and merkle root the constructor asserts against. */
void CheckGenesis(const CBlock& genesis, const uint256& hash, const uint256& merkle)
{
    // The merkle root is part of the hashed header, so a changed coinbase trips this assert first.
    // A changed time, nonce, bits or version leaves the root intact and fails here alone.
    assert(genesis.GetHash() == hash);
    assert(genesis.hashMerkleRoot == merkle);
}

// Main network parameters. The constructor takes no options, so every instance is identical, and
// creating one recomputes and checks the genesis block.
class CMainParams : public CChainParams
{
public:
    CMainParams()
    {
        chainType = ChainKind::MAIN;
        consensus.halvingInterval = 210000;
        // In the smallest units, like the 50 * COIN genesis reward. No other network here sets
        // this field.
        consensus.block1Subsidy = 1'000'000 * COIN;
        consensus.bip34ActivationHeight = 1;
        consensus.cltvActivationHeight = 1;
        consensus.dersigActivationHeight = 1;
        consensus.csvActivationHeight = 1;
        // Zero rather than 1, so the genesis block's own height already reaches it.
        consensus.segwitActivationHeight = 0;
        consensus.minVersionBitsWarningHeight = 0;
        // 256 times the genesis target of 0x1f00ffff, so the genesis block is harder than the
        // easiest block this limit admits.
        consensus.powLimit = PowLimit(0x2000ffff);
        consensus.nPowTargetSpacing = 600;
        // 1209600 seconds at 600 per block make 2016 blocks, the same length as the signalling
        // period passed to SetVersionBits below.
        consensus.powRetargetTimespan = 14 * 24 * 60 * 60;
        // The three heights rise: 17325, 18000, 19500. Apart from this network only regtest sets
        // them, and there only when an option asks for it.
        consensus.asertActivationHeight = 17325;
        consensus.asertHalfLife = 172800;
        consensus.rttActivationHeight = 18000;
        consensus.yespowerActivationHeight = 19500;
        // Expands to 0x02cbd3 * 2^216, about 23437 times smaller than powLimit. It goes with the
        // height above; regtest likewise sets the two together.
        consensus.yespowerAnchorBits = 0x1e02cbd3;
        SetVersionBits(consensus, Consensus::DEPLOYMENT_TESTDUMMY, 28, VB::NEVER_ACTIVE, VB::NO_TIMEOUT, 1815, 2016);
        SetVersionBits(consensus, Consensus::DEPLOYMENT_TAPROOT, 2, VB::ALWAYS_ACTIVE, VB::NO_TIMEOUT, 1815, 2016);
        // The chain does not exist yet: no pinned hashes, minimum work or
        // assumed-valid block until it does.

        messageStart = {0x54, 0x41, 0x52, 0x4e};
        // Repeated in the last two bytes of fixedSeeds, 0x20 0x92 = 8338, so a new port has to be
        // changed in both places.
        defaultPort = 8338;
        pruneAfterHeight = 100000;
        assumedBlockchainSizeGb = 1;
        assumedChainStateSizeGb = 1;
        // All five prefixes differ from those in SetTestBase58, which keeps main network addresses
        // and keys distinguishable from test ones.
        base58PrefixTable[PUBKEY_ADDRESS] = {25};
        base58PrefixTable[SCRIPT_ADDRESS] = {85};
        base58PrefixTable[SECRET_KEY] = {153};
        base58PrefixTable[EXT_PUBLIC_KEY] = {0x04, 0x88, 0xb2, 0x1e};
        base58PrefixTable[EXT_SECRET_KEY] = {0x04, 0x88, 0xad, 0xe4};
        bech32Hrp = "zvk";
        // One IPv4 seed (BIP155: network 1, length 4, address, port 8338 big-endian);
        // a documentation address until real peers exist.
        fixedSeeds = {0x01, 0x04, 192, 0, 2, 1, 0x20, 0x92};
        // The first number is the genesis time passed to CreateGenesisBlock below; the testnets
        // and signet repeat theirs in the same way.
        chainTxEstimate = {1792540800, 1, 0};
        headersSyncParams = {641, 15218};

        genesis = CreateGenesisBlock(MAIN_GENESIS_TEXT, DefaultOutputScript(), 1792540800, MAIN_GENESIS_NONCE,
                                     0x1f00ffff, 1, 50 * COIN);
        // The hash is computed from the finished block rather than copied from the constant, so
        // CheckGenesis compares two independent values.
        consensus.hashGenesisBlock = genesis.GetHash();
        CheckGenesis(genesis, MAIN_GENESIS_HASH, MAIN_GENESIS_MERKLE);
    }
};

// Unlike the other networks, this one activates its rules at heights spread over the chain, so
// blocks below each height have to be judged without the rule in question.
class CTestNetParams : public CChainParams
{
public:
    CTestNetParams()
    {
        chainType = ChainKind::TESTNET;
        consensus.halvingInterval = 210000;
        consensus.bip34ActivationHeight = 21111;
        consensus.cltvActivationHeight = 581885;
        consensus.dersigActivationHeight = 330776;
        consensus.csvActivationHeight = 770112;
        consensus.segwitActivationHeight = 834624;
        // One signalling period after segwit: 834624 + 2016 = 836640.
        consensus.minVersionBitsWarningHeight = 836640;
        consensus.powLimit = uint256{"00000000ffffffffffffffffffffffffffffffffffffffffffffffffffffffff"}; // 2^224 - 1
        consensus.nPowTargetSpacing = 600;
        consensus.powRetargetTimespan = 14 * 24 * 60 * 60;
        consensus.powAllowMinDifficulty = true;
        SetVersionBits(consensus, Consensus::DEPLOYMENT_TESTDUMMY, 28, VB::NEVER_ACTIVE, VB::NO_TIMEOUT, 1512, 2016);
        // The only deployment here with a real start and timeout instead of sentinels or a zero
        // start. The two lie 109 days apart, a little under eight periods of 2016 blocks at 600
        // seconds each.
        SetVersionBits(consensus, Consensus::DEPLOYMENT_TAPROOT, 2, 1619222400, 1628640000, 1512, 2016);
        // The block-21111 hash and the script-flag exception come from a chain
        // that does not exist yet.

        messageStart = {0x0b, 0x11, 0x09, 0x07};
        defaultPort = 18333;
        pruneAfterHeight = 1000;
        assumedBlockchainSizeGb = 245;
        assumedChainStateSizeGb = 19;
        dnsSeeds = {"seed1.testnet3.quendal.invalid", "seed2.testnet3.quendal.invalid",
                    "seed3.testnet3.quendal.invalid", "seed4.testnet3.quendal.invalid",
                    "seed5.testnet3.quendal.invalid"};
        SetTestBase58(base58PrefixTable);
        bech32Hrp = "tz";
        // Both entries carry a zero block hash, so AssumeutxoForHeight finds them but
        // AssumeutxoForBlockhash does not.
        assumeutxoEntries = {{2500000, uint256{}, 0, uint256{}}, {4840000, uint256{}, 0, uint256{}}};
        chainTxEstimate = {1296688602, 1, 0};
        headersSyncParams = {673, 14460};

        genesis = CreateGenesisBlock(1296688602, TESTNET_GENESIS_NONCE, 0x1d00ffff, 1, 50 * COIN);
        consensus.hashGenesisBlock = genesis.GetHash();
        CheckGenesis(genesis, TESTNET_GENESIS_HASH, DEFAULT_GENESIS_MERKLE);
    }
};

// Has its own coinbase text and output script, and therefore its own merkle root, while the base58
// prefixes and the bech32 prefix match the older testnet.
class CTestNet4Params : public CChainParams
{
public:
    CTestNet4Params()
    {
        chainType = ChainKind::TESTNET4;
        consensus.halvingInterval = 210000;
        consensus.bip34ActivationHeight = 1;
        consensus.cltvActivationHeight = 1;
        consensus.dersigActivationHeight = 1;
        consensus.csvActivationHeight = 1;
        consensus.segwitActivationHeight = 1;
        consensus.powLimit = uint256{"00000000ffffffffffffffffffffffffffffffffffffffffffffffffffffffff"}; // 2^224 - 1
        consensus.nPowTargetSpacing = 600;
        consensus.powRetargetTimespan = 14 * 24 * 60 * 60;
        consensus.powAllowMinDifficulty = true;
        consensus.enforceBip94 = true;
        SetVersionBits(consensus, Consensus::DEPLOYMENT_TESTDUMMY, 28, VB::NEVER_ACTIVE, VB::NO_TIMEOUT, 1512, 2016);
        SetVersionBits(consensus, Consensus::DEPLOYMENT_TAPROOT, 2, VB::ALWAYS_ACTIVE, VB::NO_TIMEOUT, 1512, 2016);

        messageStart = {0x1c, 0x16, 0x3f, 0x28};
        defaultPort = 48333;
        pruneAfterHeight = 1000;
        assumedBlockchainSizeGb = 31;
        assumedChainStateSizeGb = 2;
        dnsSeeds = {"seed1.testnet4.quendal.invalid", "seed2.testnet4.quendal.invalid"};
        SetTestBase58(base58PrefixTable);
        bech32Hrp = "tz";
        assumeutxoEntries = {{90000, uint256{}, 0, uint256{}}, {120000, uint256{}, 0, uint256{}}};
        chainTxEstimate = {1714777860, 1, 0};
        headersSyncParams = {606, 16092};

        CScript output;
        // A 33-byte push followed by OP_CHECKSIG, 35 bytes, in place of the 67-byte default
        // script. It feeds into TESTNET4_GENESIS_MERKLE.
        output << std::vector<uint8_t>(33, 0) << OP_CHECKSIG;
        genesis = CreateGenesisBlock(TESTNET4_GENESIS_TEXT, output, 1714777860, TESTNET4_GENESIS_NONCE, 0x1d00ffff, 1,
                                     50 * COIN);
        consensus.hashGenesisBlock = genesis.GetHash();
        CheckGenesis(genesis, TESTNET4_GENESIS_HASH, TESTNET4_GENESIS_MERKLE);
    }
};

// One class for the default signet and for custom ones. The challenge determines the message
// start, so networks with different challenges ignore each other's messages, although they share
// port, prefixes and genesis block.
class SigNetParams : public CChainParams
{
public:
    explicit SigNetParams(const SigNetOptions& options)
    {
        std::vector<uint8_t> challenge;
        // Both lists start out empty, so a custom challenge gets no built-in peers; only the
        // default branch below adds seeds.
        fixedSeeds.clear();
        dnsSeeds.clear();
        if (options.challengeScript) {
            challenge = *options.challengeScript;
            LogInfo("Signet with challenge %s", BytesToHex(std::span<const uint8_t>{challenge}));
        } else {
            challenge = Hex(DEFAULT_SIGNET_CHALLENGE);
            dnsSeeds = {"seed1.signet.quendal.invalid", "seed2.signet.quendal.invalid"};
            assumedBlockchainSizeGb = 24;
            assumedChainStateSizeGb = 4;
            chainTxEstimate = {1598918400, 1, 0};
            assumeutxoEntries = {{160000, uint256{}, 0, uint256{}}, {290000, uint256{}, 0, uint256{}}};
        }
        // Replaces the list rather than adding to it, and applies to either kind of challenge. It
        // has to follow the branch above, which would otherwise overwrite the user's seeds.
        if (options.seedNodes) dnsSeeds = *options.seedNodes;

        chainType = ChainKind::SIGNET;
        consensus.signetRules = true;
        consensus.signet_challenge = challenge;
        consensus.halvingInterval = 210000;
        consensus.bip34ActivationHeight = 1;
        consensus.cltvActivationHeight = 1;
        consensus.dersigActivationHeight = 1;
        consensus.csvActivationHeight = 1;
        consensus.segwitActivationHeight = 1;
        // The same compact value as the genesis bits below, so the genesis target sits exactly at
        // the limit.
        consensus.powLimit = PowLimit(0x1e0377ae);
        consensus.nPowTargetSpacing = 600;
        consensus.powRetargetTimespan = 14 * 24 * 60 * 60;
        SetVersionBits(consensus, Consensus::DEPLOYMENT_TESTDUMMY, 28, VB::NEVER_ACTIVE, VB::NO_TIMEOUT, 1815, 2016);
        SetVersionBits(consensus, Consensus::DEPLOYMENT_TAPROOT, 2, VB::ALWAYS_ACTIVE, VB::NO_TIMEOUT, 1815, 2016);

        // The message start is the head of SHA-256d of the challenge as a byte vector.
        HashWriter hw;
        // Serializing a vector puts its length in front, so the 71-byte default challenge is
        // hashed as 72 bytes. Hashing the bare script would give a different message start.
        hw << challenge;
        const uint256 h = hw.GetHash();
        // Takes the first four bytes in storage order, not the leading digits of the hash as it is
        // usually printed.
        std::copy(h.begin(), h.begin() + 4, messageStart.begin());
        defaultPort = 38333;
        pruneAfterHeight = 1000;
        SetTestBase58(base58PrefixTable);
        bech32Hrp = "tz";
        headersSyncParams = {620, 15724};

        // Nothing here depends on the challenge, which is why one hash constant covers every
        // signet.
        genesis = CreateGenesisBlock(1598918400, SIGNET_GENESIS_NONCE, 0x1e0377ae, 1, 50 * COIN);
        consensus.hashGenesisBlock = genesis.GetHash();
        CheckGenesis(genesis, SIGNET_GENESIS_HASH, DEFAULT_GENESIS_MERKLE);
    }
};

// Parameters for local testing. Defaults are set first and the options applied over them, so an
// option that is absent leaves its default in place.
class CRegTestParams : public CChainParams
{
public:
    explicit CRegTestParams(const RegTestOptions& opts)
    {
        chainType = ChainKind::REGTEST;
        consensus.halvingInterval = 150;
        consensus.bip34ActivationHeight = 1;
        consensus.cltvActivationHeight = 1;
        consensus.dersigActivationHeight = 1;
        consensus.csvActivationHeight = 1;
        consensus.segwitActivationHeight = 0;
        consensus.powLimit = uint256{"7fffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff"}; // 2^255 - 1
        consensus.nPowTargetSpacing = 600;
        // One day at 600 seconds per block is 144 blocks, matching the signalling period used
        // below.
        consensus.powRetargetTimespan = 24 * 60 * 60;
        consensus.powAllowMinDifficulty = true;
        consensus.powNoRetarget = true;
        consensus.enforceBip94 = opts.bip94;
        // A start time of 0 lets this deployment be signalled from the beginning; on the other
        // networks it is NEVER_ACTIVE.
        SetVersionBits(consensus, Consensus::DEPLOYMENT_TESTDUMMY, 28, 0, VB::NO_TIMEOUT, 108, 144);
        SetVersionBits(consensus, Consensus::DEPLOYMENT_TAPROOT, 2, VB::ALWAYS_ACTIVE, VB::NO_TIMEOUT, 108, 144);

        messageStart = {0xfa, 0xbf, 0xb5, 0xda};
        defaultPort = 18444;
        pruneAfterHeight = opts.fastPrune ? 100 : 1000;
        dnsSeeds = {"dummySeed.invalid."};
        SetTestBase58(base58PrefixTable);
        bech32Hrp = "qdrt";
        defaultConsistencyChecks = true;
        mockableChain = true;
        // The entry at 110 is the in-process test chain: coinbase-only blocks paying an
        // anyone-can-spend output, each 600 seconds after its predecessor. The
        // others belong to no chain yet.
        assumeutxoEntries = {{110, uint256{"b3ccd82229f5d6bcaae799083347f24207adbe91a4aae583d8ed79e6f678a3b9"}, 111,
                              uint256{"382257b065d294dc7488d61874fd342053dd1ec28a3c050cebf3683d6838bf7e"}},
                             {200, uint256{}, 201, uint256{}},
                             {299, uint256{}, 334, uint256{}}};
        chainTxEstimate = {0, 0, 0.001};
        headersSyncParams = {275, 7017};

        // Has to come after the default heights above, or those would overwrite what the user
        // asked for.
        for (const auto& [dep, height] : opts.buriedHeights) {
            switch (dep) {
            case Consensus::DEPLOYMENT_HEIGHTINCB: consensus.bip34ActivationHeight = height; break;
            case Consensus::DEPLOYMENT_CLTV: consensus.cltvActivationHeight = height; break;
            case Consensus::DEPLOYMENT_DERSIG: consensus.dersigActivationHeight = height; break;
            case Consensus::DEPLOYMENT_CSV: consensus.csvActivationHeight = height; break;
            case Consensus::DEPLOYMENT_SEGWIT: consensus.segwitActivationHeight = height; break;
            }
        }
        // Only the timing is replaced. The bit and the 108 of 144 rule from SetVersionBits stay as
        // they are.
        for (const auto& [pos, o] : opts.versionBitsOverrides) {
            auto& d = consensus.versionBitsDeployments[pos];
            d.nStartTime = o.nStartTime;
            d.nTimeout = o.nTimeout;
            d.min_activation_height = o.min_activation_height;
        }
        if (opts.asertHeight) consensus.asertActivationHeight = *opts.asertHeight;
        if (opts.rttHeight) consensus.rttActivationHeight = *opts.rttHeight;
        // The height brings its anchor along: 0x207fffff is also the genesis target, 0x7fffff *
        // 2^232, just under powLimit, so blocks stay cheap to find.
        if (opts.yespowerHeight) {
            consensus.yespowerActivationHeight = *opts.yespowerHeight;
            consensus.yespowerAnchorBits = 0x207fffff;
        }

        genesis = CreateGenesisBlock(1296688602, REGTEST_GENESIS_NONCE, 0x207fffff, 1, 50 * COIN);
        consensus.hashGenesisBlock = genesis.GetHash();
        CheckGenesis(genesis, REGTEST_GENESIS_HASH, DEFAULT_GENESIS_MERKLE);
    }
};

// Owns the selected parameters; null until SelectChainParams has run. A later selection destroys
// the old object, so references from CurrentChainParams must not be kept across it.
std::unique_ptr<const CChainParams> globalChainParams;

} // namespace

// Builds the whole block from its arguments without checking its proof of work, so it can also
// produce a candidate for FindGenesisNonce.
CBlock CreateGenesisBlock(const std::string& coinbase_text, const CScript& output_script, uint32_t time,
                          uint32_t nonce, uint32_t bits, int32_t version, CAmount reward)
{
    CMutableTransaction coinbase;
    coinbase.version = 1;
    // Streaming the integer 4 directly would write the opcode OP_4 instead of the bytes 01 04 and
    // change the merkle root. The numbers take 7 bytes; a text of 76 characters needs OP_PUSHDATA1
    // and adds 78, giving 85 of the 100 bytes a coinbase script may have.
    CScript sig;
    // Both numbers go in as data pushes: ff ff 00 1d, then the single byte 04.
    sig << EncodeScriptNum(486604799) << EncodeScriptNum(4)
        << std::vector<uint8_t>(coinbase_text.begin(), coinbase_text.end());
    // The null outpoint is what marks the transaction as a coinbase.
    coinbase.vin.emplace_back(COutPoint(), sig, CTxIn::SEQUENCE_FINAL);
    coinbase.vout.emplace_back(reward, output_script);
    coinbase.nLockTime = 0;

    CBlock genesis;
    genesis.nTime = time;
    genesis.nBits = bits;
    genesis.nNonce = nonce;
    genesis.nVersion = version;
    genesis.vtx.push_back(MakeTransactionRef(std::move(coinbase)));
    genesis.hashPrevBlock.SetNull();
    // Needs the transaction in vtx already. With a single transaction the root is simply its txid,
    // so time, nonce and bits have no influence on it.
    genesis.hashMerkleRoot = ComputeBlockMerkleRoot(genesis);
    return genesis;
}

// Fixes the text and script for testnet, signet and regtest. As they also pass the same reward,
// all three arrive at DEFAULT_GENESIS_MERKLE.
CBlock CreateGenesisBlock(uint32_t time, uint32_t nonce, uint32_t bits, int32_t version, CAmount reward)
{
    return CreateGenesisBlock(DEFAULT_GENESIS_HEADLINE, DefaultOutputScript(), time, nonce, bits, version, reward);
}

// Returns the smallest nonce whose hash is at or below the target from nBits, or nothing when all
// 2^32 fail; then another field such as the time must change. The block is a copy, so the caller's
// nonce is untouched, and its merkle root must already be set.
std::optional<uint32_t> FindGenesisNonce(CBlock block)
{
    arith_uint256 target;
    target.FromCompact(block.nBits);
    // The counter is 64 bits wide so that it can pass 0xffffffff and end the loop; a 32-bit one
    // would wrap to 0 and run forever.
    for (uint64_t nonce = 0; nonce <= 0xffffffff; ++nonce) {
        block.nNonce = static_cast<uint32_t>(nonce);
        if (ToArith(block.GetHash()) <= target) return block.nNonce;
    }
    return std::nullopt;
}

// Heights come in table order and include entries whose block hash is not yet known.
std::vector<int32_t> CChainParams::SnapshotHeights() const
{
    std::vector<int32_t> heights;
    for (const auto& e : assumeutxoEntries) heights.push_back(e.height);
    return heights;
}

// May return an entry with a zero block hash, so finding a height does not mean that the
// snapshot's block is known. The result is a copy.
std::optional<AssumeutxoEntry> CChainParams::AssumeutxoForHeight(int32_t height) const
{
    for (const auto& e : assumeutxoEntries) {
        if (e.height == height) return e;
    }
    return std::nullopt;
}

std::optional<AssumeutxoEntry> CChainParams::AssumeutxoForBlockhash(const uint256& blockhash) const
{
    // A zero hash stands for "not yet known" and matches no block.
    if (blockhash.IsNull()) return std::nullopt;
    for (const auto& e : assumeutxoEntries) {
        if (e.blockhash == blockhash) return e;
    }
    return std::nullopt;
}

std::unique_ptr<const CChainParams> CChainParams::ForMain() { return std::make_unique<const CMainParams>(); }
std::unique_ptr<const CChainParams> CChainParams::ForTestnet() { return std::make_unique<const CTestNetParams>(); }
std::unique_ptr<const CChainParams> CChainParams::ForTestnet4() { return std::make_unique<const CTestNet4Params>(); }
std::unique_ptr<const CChainParams> CChainParams::ForSignet(const SigNetOptions& options)
{
    return std::make_unique<const SigNetParams>(options);
}
std::unique_ptr<const CChainParams> CChainParams::ForRegtest(const RegTestOptions& options)
{
    return std::make_unique<const CRegTestParams>(options);
}

// Leaves options untouched for arguments that were not given, which is how SigNetParams tells a
// custom signet from the default one. Seeds may be repeated, the challenge may not.
void ReadSignetOptions(const ArgsManager& args, CChainParams::SigNetOptions& options)
{
    const auto seeds = args.OptionValues("-signetseednode");
    if (!seeds.empty()) options.seedNodes = seeds;
    const auto challenges = args.OptionValues("-signetchallenge");
    if (!challenges.empty()) {
        if (challenges.size() > 1) throw std::runtime_error("-signetchallenge cannot be multiple values.");
        const auto bytes = TryParseHexBytes(challenges[0]);
        if (!bytes) throw std::runtime_error(strprintf("-signetchallenge must be hex, not '%s'.", challenges[0]));
        options.challengeScript = *bytes;
    }
}

// Throws std::runtime_error at the first malformed value, by which time earlier arguments have
// already been written to options.
void ReadRegTestArgs(const ArgsManager& args, CChainParams::RegTestOptions& options)
{
    if (auto value = args.BoolOption("-fastprune")) options.fastPrune = *value;
    if (args.HasTestOption("bip94")) options.bip94 = true;

    for (const std::string& arg : args.OptionValues("-testactivationheight")) {
        // Splits at the first '@': "asert@200" gives the name asert and height 200, while
        // "asert@1@2" leaves "1@2", which is not a whole number and is rejected below.
        const auto found = arg.find('@');
        if (found == std::string::npos) {
            throw std::runtime_error(strprintf("Invalid format (%s) for -testactivationheight=name@height.", arg));
        }
        const auto value = arg.substr(found + 1);
        const auto height = ParseIntegerExact<int32_t>(value);
        // Accepts 0 to 2147483646; the largest int32_t value is refused.
        if (!height || *height < 0 || *height >= std::numeric_limits<int32_t>::max()) {
            throw std::runtime_error(strprintf("Invalid height value (%s) for -testactivationheight=name@height.", arg));
        }
        const auto name = arg.substr(0, found);
        // These three names have option fields of their own; any other name must be a buried
        // deployment. If a name is repeated, the last height wins.
        if (name == "asert") {
            options.asertHeight = *height;
        } else if (name == "rtt") {
            options.rttHeight = *height;
        } else if (name == "yespower") {
            options.yespowerHeight = *height;
        } else if (const auto dep = BuriedDeploymentFromName(name)) {
            options.buriedHeights[*dep] = *height;
        } else {
            throw std::runtime_error(strprintf("Invalid name (%s) for -testactivationheight=name@height.", arg));
        }
    }

    for (const std::string& arg : args.OptionValues("-vbparams")) {
        std::vector<std::string> parts;
        size_t start = 0;
        // Cuts at every colon and keeps empty pieces: "a:0:9" gives three parts, and "a:0:9:"
        // gives four, the last one empty.
        for (;;) {
            const size_t colon = arg.find(':', start);
            parts.push_back(arg.substr(start, colon == std::string::npos ? std::string::npos : colon - start));
            if (colon == std::string::npos) break;
            start = colon + 1;
        }
        if (parts.size() < 3 || parts.size() > 4) {
            throw std::runtime_error("Version bits parameters malformed, expecting deployment:start:end[:min_activation_height]");
        }
        const auto start_time = ParseIntegerExact<int64_t>(parts[1]);
        if (!start_time) throw std::runtime_error(strprintf("Invalid nStartTime (%s)", parts[1]));
        const auto timeout = ParseIntegerExact<int64_t>(parts[2]);
        if (!timeout) throw std::runtime_error(strprintf("Invalid nTimeout (%s)", parts[2]));
        // Stays 0 when the optional fourth part is left out.
        int32_t min_height = 0;
        if (parts.size() == 4) {
            const auto h = ParseIntegerExact<int32_t>(parts[3]);
            if (!h) throw std::runtime_error(strprintf("Invalid min_activation_height (%s)", parts[3]));
            min_height = *h;
        }
        bool found = false;
        // The index serves both the name table and the DeploymentPos enum, so the two must keep
        // the same order. Names have to match exactly.
        for (size_t j = 0; j < Consensus::MAX_VERSION_BITS_DEPLOYMENTS; ++j) {
            if (parts[0] == VersionBitsDeploymentInfos[j].name) {
                options.versionBitsOverrides[static_cast<Consensus::DeploymentPos>(j)] = {*start_time, *timeout,
                                                                                          min_height};
                found = true;
                LogInfo("Setting version bits activation parameters for %s to start=%ld, timeout=%ld, min_activation_height=%d",
                        parts[0], *start_time, *timeout, min_height);
                break;
            }
        }
        if (!found) throw std::runtime_error(strprintf("Invalid deployment (%s)", parts[0]));
    }
}

// Only signet and regtest look at args, so their options have no effect when another chain is
// chosen. Errors from the option readers pass through to the caller.
std::unique_ptr<const CChainParams> MakeChainParams(const ArgsManager& args, ChainKind chain)
{
    switch (chain) {
    case ChainKind::MAIN: return CChainParams::ForMain();
    case ChainKind::TESTNET: return CChainParams::ForTestnet();
    case ChainKind::TESTNET4: return CChainParams::ForTestnet4();
    case ChainKind::SIGNET: {
        CChainParams::SigNetOptions options;
        ReadSignetOptions(args, options);
        return CChainParams::ForSignet(options);
    }
    case ChainKind::REGTEST: {
        CChainParams::RegTestOptions options;
        ReadRegTestArgs(args, options);
        return CChainParams::ForRegtest(options);
    }
    }
    // Reached only if chain holds a value outside the five enumerators.
    assert(false);
    return nullptr;
}

const CChainParams& CurrentChainParams()
{
    assert(globalChainParams);
    return *globalChainParams;
}

void SelectChainParams(ChainKind chain)
{
    // The base selection comes first. If an option then proves malformed, MakeChainParams throws
    // before the assignment and the previously selected parameters remain in place.
    SelectBaseChainParams(chain);
    globalChainParams = MakeChainParams(g_option_store, chain);
}

// Builds all five parameter sets, genesis blocks included, on each call, so it is too costly for
// frequent use. Signet is built with default options, so the message start of a custom signet
// yields nothing.
std::optional<ChainKind> ChainKindForMessageStart(const MessageStartChars& message)
{
    const auto mainnet = CChainParams::ForMain();
    const auto testnet = CChainParams::ForTestnet();
    const auto testnet4 = CChainParams::ForTestnet4();
    const auto regtest = CChainParams::ForRegtest({});
    const auto signet = CChainParams::ForSignet({});
    // The raw pointers are valid because the owning pointers above live until the function
    // returns.
    for (const CChainParams* p : {mainnet.get(), testnet.get(), testnet4.get(), regtest.get(), signet.get()}) {
        if (p->MessageStart() == message) return p->GetChainType();
    }
    return std::nullopt;
}
