#include <node/utxo_snapshot.h>

#include <logging/logging.h>
#include <serialize.h>
#include <streams.h>
#include <tinyformat/tinyformat.h>
#include <util/chaintype.h>
#include <util/check.h>
#include <util/fs_helpers.h>
#include <validation.h>

#include <cstdio>
#include <system_error>

namespace node {

const fs::path SNAPSHOT_BLOCKHASH_FILENAME{fs::PathFromUtf8("base_blockhash")};

void SnapshotMetadata::CheckMagic(const std::array<uint8_t, 5>& magic)
{
    if (magic != SNAPSHOT_MAGIC_BYTES) {
        throw SnapshotFormatError{"Invalid UTXO set snapshot magic bytes. Please check if this is indeed a snapshot "
                                  "file or if you are using an outdated snapshot format."};
    }
}

void SnapshotMetadata::CheckVersion(uint16_t version) const
{
    if (!m_supported_versions.contains(version)) {
        throw SnapshotFormatError{
            strprintf("Version of snapshot %s does not match any of the supported versions.", version)};
    }
}

void SnapshotMetadata::CheckNetwork(const MessageStartChars& network_magic) const
{
    if (network_magic == m_network_magic) return;
    const std::optional<ChainKind> snapshot_network{ChainKindForMessageStart(network_magic)};
    if (snapshot_network) {
        throw SnapshotFormatError{strprintf("The network of the snapshot (%s) does not match the network of this node (%s).",
                                            ChainTypeName(*snapshot_network),
                                            ChainTypeName(*Assert(ChainKindForMessageStart(m_network_magic))))};
    }
    throw SnapshotFormatError{"This snapshot has been created for an unrecognized network. This could be a custom "
                              "signet, a new testnet or possibly caused by data corruption."};
}

void WriteSnapshotCoinGroup(AutoFile& file, const Txid& txid, const SnapshotCoins& coins)
{
    file << txid;
    EmitCompactSize(file, coins.size());
    for (const auto& [n, coin] : coins) {
        EmitCompactSize(file, n);
        file << coin;
    }
}

std::pair<Txid, uint64_t> ReadSnapshotCoinGroupHead(AutoFile& file)
{
    Txid txid;
    file >> txid;
    return {txid, ReadCompactSize(file)};
}

std::pair<uint32_t, Coin> ReadSnapshotCoin(AutoFile& file)
{
    const uint64_t n{ReadCompactSize(file)};
    Coin coin;
    file >> coin;
    return {static_cast<uint32_t>(n), std::move(coin)};
}

bool WriteSnapshotBaseBlockhash(Chainstate& snapshot_chainstate)
{
    const uint256& base{*Assert(snapshot_chainstate.m_from_snapshot_blockhash)};
    const fs::path path{snapshot_chainstate.DatabaseDirectory() / SNAPSHOT_BLOCKHASH_FILENAME};
    // Made afresh: a link or FIFO left at the name is replaced, not written through.
    const RegularFile fresh{OpenFreshFile(path)};
    AutoFile file{fresh.file};
    if (file.IsNull()) {
        LogError("[snapshot] failed to open base blockhash file for writing: %s: %s", fs::PathToUtf8(path), fresh.reason);
        return false;
    }
    file << base;
    if (file.Close() != 0) {
        LogError("[snapshot] failed to close base blockhash file %s after writing", fs::PathToUtf8(path));
        return false;
    }
    return true;
}

std::optional<uint256> ReadSnapshotBaseBlockhash(const fs::path& chaindir)
{
    if (!fs::exists(chaindir)) {
        LogWarning("[snapshot] cannot read base blockhash: no chainstate dir exists at path %s", fs::PathToUtf8(chaindir));
        return std::nullopt;
    }
    const fs::path path{chaindir / SNAPSHOT_BLOCKHASH_FILENAME};
    if (!fs::exists(path)) {
        LogWarning("[snapshot] snapshot chainstate dir is malformed! no base blockhash file exists at path %s. Try "
                   "deleting %s and calling loadtxoutset again?",
                   fs::PathToUtf8(chaindir), fs::PathToUtf8(path));
        return std::nullopt;
    }
    const RegularFile opened{OpenRegularFile(path)};
    AutoFile file{opened.file};
    if (file.IsNull()) {
        LogWarning("[snapshot] failed to open base blockhash file for reading: %s: %s", fs::PathToUtf8(path),
                   opened.reason);
        return std::nullopt;
    }
    uint256 base;
    try {
        file >> base;
    } catch (const std::ios_base::failure&) {
        LogWarning("[snapshot] failed to open base blockhash file for reading: %s", fs::PathToUtf8(path));
        return std::nullopt;
    }
    std::byte extra;
    if (file.detail_fread(std::span{&extra, 1}) != 0) {
        LogWarning("[snapshot] unexpected trailing data in %s", fs::PathToUtf8(path));
    }
    return base;
}

std::optional<fs::path> SnapshotChainstateDirectory(const fs::path& data_dir)
{
    const fs::path path{data_dir / fs::PathFromUtf8("chainstate_snapshot")};
    if (!fs::exists(path)) return std::nullopt;
    return path;
}

} // namespace node
