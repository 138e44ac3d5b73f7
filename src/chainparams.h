#ifndef QUENDAL_CHAINPARAMS_H
#define QUENDAL_CHAINPARAMS_H

#include <chainparamsbase.h>
#include <consensus/params.h>
#include <primitives/block.h>
#include <script/script.h>
#include <uint256.h>
#include <util/chaintype.h>

#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

class ArgsManager;

/** A snapshot (assumeutxo) this network accepts. */
struct AssumeutxoEntry {
    int32_t height;
    uint256 hash_serialized; //!< hash of the serialized UTXO set the snapshot must match
    uint64_t m_chain_tx_count;
    uint256 blockhash;
};

/** Data for estimating verification progress. */
struct ChainTxEstimate {
    int64_t nTime{0};
    uint64_t tx_count{0};
    double dTxRate{0};
};

/** Header pre-synchronisation parameters. */
struct HeadersSyncParams {
    uint64_t commitment_period{0};
    uint64_t redownload_holdback{0};
};

using MessageStartChars = std::array<uint8_t, 4>;

/** One network's parameters: built once by its factory and never changed,
 *  so any thread may read them without locking. */
class CChainParams
{
public:
    enum Base58Type {
        PUBKEY_ADDRESS,
        SCRIPT_ADDRESS,
        SECRET_KEY,
        EXT_PUBLIC_KEY,
        EXT_SECRET_KEY,
        MAX_BASE58_TYPES
    };

    struct VersionBitsOverride {
        int64_t nStartTime;
        int64_t nTimeout;
        int32_t min_activation_height;
    };

    /** Options shaping the regression-test network. */
    struct RegTestOptions {
        std::map<Consensus::DeploymentPos, VersionBitsOverride> versionBitsOverrides;
        std::map<Consensus::BuriedDeployment, int32_t> buriedHeights;
        std::optional<int32_t> asertHeight;
        std::optional<int32_t> rttHeight;
        std::optional<int32_t> yespowerHeight;
        bool fastPrune{false};
        bool bip94{false};
    };

    /** Options shaping the signet network. */
    struct SigNetOptions {
        std::optional<std::vector<uint8_t>> challengeScript;
        std::optional<std::vector<std::string>> seedNodes;
    };

    const Consensus::Params& GetConsensus() const { return consensus; }
    const MessageStartChars& MessageStart() const { return messageStart; }
    uint16_t GetDefaultPort() const { return defaultPort; }
    uint64_t PruneAfterHeight() const { return pruneAfterHeight; }
    uint64_t AssumedBlockchainSize() const { return assumedBlockchainSizeGb; }
    uint64_t AssumedChainStateSize() const { return assumedChainStateSizeGb; }
    const std::vector<std::string>& DNSSeeds() const { return dnsSeeds; }
    const std::vector<uint8_t>& Base58Prefix(Base58Type type) const { return base58PrefixTable[type]; }
    const std::string& Bech32HRP() const { return bech32Hrp; }
    ChainKind GetChainType() const { return chainType; }
    std::string GetChainTypeString() const { return ChainTypeName(chainType); }
    const CBlock& GenesisBlock() const { return genesis; }
    const std::vector<uint8_t>& FixedSeeds() const { return fixedSeeds; }
    bool DefaultConsistencyChecks() const { return defaultConsistencyChecks; }
    bool IsMockableChain() const { return mockableChain; }
    const std::vector<AssumeutxoEntry>& AssumeutxoEntries() const { return assumeutxoEntries; }
    const ChainTxEstimate& TxData() const { return chainTxEstimate; }
    const HeadersSyncParams& HeadersSync() const { return headersSyncParams; }

    /** Heights of the accepted snapshots, in list order. */
    std::vector<int32_t> SnapshotHeights() const;
    std::optional<AssumeutxoEntry> AssumeutxoForHeight(int32_t height) const;
    std::optional<AssumeutxoEntry> AssumeutxoForBlockhash(const uint256& blockhash) const;

    static std::unique_ptr<const CChainParams> ForMain();
    static std::unique_ptr<const CChainParams> ForTestnet();
    static std::unique_ptr<const CChainParams> ForTestnet4();
    static std::unique_ptr<const CChainParams> ForSignet(const SigNetOptions& options);
    static std::unique_ptr<const CChainParams> ForRegtest(const RegTestOptions& options);

protected:
    CChainParams() = default;

    Consensus::Params consensus;
    MessageStartChars messageStart{};
    uint16_t defaultPort{0};
    uint64_t pruneAfterHeight{0};
    uint64_t assumedBlockchainSizeGb{0};
    uint64_t assumedChainStateSizeGb{0};
    std::vector<std::string> dnsSeeds;
    std::array<std::vector<uint8_t>, MAX_BASE58_TYPES> base58PrefixTable;
    std::string bech32Hrp;
    ChainKind chainType{ChainKind::MAIN};
    CBlock genesis;
    std::vector<uint8_t> fixedSeeds;
    bool defaultConsistencyChecks{false};
    bool mockableChain{false};
    std::vector<AssumeutxoEntry> assumeutxoEntries;
    ChainTxEstimate chainTxEstimate;
    HeadersSyncParams headersSyncParams;
};

/** The genesis coinbase: script number 486604799, script number 4 and the text,
 *  paying reward to the output script; the block holds it alone. */
CBlock CreateGenesisBlock(const std::string& coinbase_text, const CScript& output_script, uint32_t time,
                          uint32_t nonce, uint32_t bits, int32_t version, CAmount reward);
/** The same with the default headline and output script. */
CBlock CreateGenesisBlock(uint32_t time, uint32_t nonce, uint32_t bits, int32_t version, CAmount reward);

/** The smallest nonce from 0 whose block hash meets the block's target, or nothing. */
std::optional<uint32_t> FindGenesisNonce(CBlock block);

/** New parameters of a network; option errors raise std::runtime_error. */
std::unique_ptr<const CChainParams> MakeChainParams(const ArgsManager& args, ChainKind chain);

/** The selected network's parameters; asserts that a network was selected. */
const CChainParams& CurrentChainParams();

/** Regression-test options from the option store; raises std::runtime_error on bad values. */
void ReadRegTestArgs(const ArgsManager& args, CChainParams::RegTestOptions& options);
/** Signet options from the option store; raises std::runtime_error on bad values. */
void ReadSignetOptions(const ArgsManager& args, CChainParams::SigNetOptions& options);

/** The network whose message start these bytes are (default signet only). */
std::optional<ChainKind> ChainKindForMessageStart(const MessageStartChars& message);

#endif // QUENDAL_CHAINPARAMS_H
