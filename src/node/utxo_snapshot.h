#ifndef QUENDAL_NODE_UTXO_SNAPSHOT_H
#define QUENDAL_NODE_UTXO_SNAPSHOT_H

// The UTXO snapshot file, written by dumptxoutset and read by snapshot
// activation: a 51-byte header, then one group of coins per transaction.
// Both sides use the definitions here, so the format has one home.

#include <chainparams.h>
#include <coins.h>
#include <primitives/transaction.h>
#include <uint256.h>
#include <util/fs.h>

#include <array>
#include <cstdint>
#include <ios>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

class AutoFile;
class Chainstate;

namespace node {

//! "utxo" and 0xFF open every snapshot file.
inline constexpr std::array<uint8_t, 5> SNAPSHOT_MAGIC_BYTES{'u', 't', 'x', 'o', 0xff};
//! The only format version written and read; every other one is refused.
inline constexpr uint16_t SNAPSHOT_VERSION{2};
inline constexpr size_t SNAPSHOT_HEADER_SIZE{51};

/** A refused or unreadable snapshot header; what() is the user's message. */
class SnapshotFormatError : public std::ios_base::failure
{
public:
    explicit SnapshotFormatError(const std::string& message) : std::ios_base::failure{message}, m_message{message} {}
    const char* what() const noexcept override { return m_message.c_str(); }

private:
    std::string m_message;
};

/** The snapshot header. A reader sets the expected network and versions
 *  before reading; reading checks them and fills the rest. */
class SnapshotMetadata
{
public:
    explicit SnapshotMetadata(const MessageStartChars& network_magic) : m_network_magic{network_magic} {}
    SnapshotMetadata(const MessageStartChars& network_magic, const uint256& base_blockhash, uint64_t coins_count)
        : m_network_magic{network_magic}, m_base_blockhash{base_blockhash}, m_coins_count{coins_count}
    {
    }

    MessageStartChars m_network_magic;
    std::set<uint16_t> m_supported_versions{SNAPSHOT_VERSION};
    uint256 m_base_blockhash{};
    uint64_t m_coins_count{0};

    template <typename Stream>
    void Serialize(Stream& s) const
    {
        s << SNAPSHOT_MAGIC_BYTES << SNAPSHOT_VERSION << m_network_magic << m_base_blockhash << m_coins_count;
    }

    /** Throws SnapshotFormatError for a wrong magic, version or network, and
     *  the stream's own error on a short file. */
    template <typename Stream>
    void Unserialize(Stream& s)
    {
        std::array<uint8_t, 5> magic;
        s >> magic;
        CheckMagic(magic);
        uint16_t version;
        s >> version;
        CheckVersion(version);
        MessageStartChars network_magic;
        s >> network_magic;
        CheckNetwork(network_magic);
        s >> m_base_blockhash >> m_coins_count;
    }

private:
    static void CheckMagic(const std::array<uint8_t, 5>& magic);
    void CheckVersion(uint16_t version) const;
    void CheckNetwork(const MessageStartChars& network_magic) const;
};

using SnapshotCoins = std::vector<std::pair<uint32_t, Coin>>;

/** Writes one group: the transaction id, the number of coins, then each
 *  coin's output index and stored form. */
void WriteSnapshotCoinGroup(AutoFile& file, const Txid& txid, const SnapshotCoins& coins);
/** Reads a group's transaction id and (range-checked) number of coins. */
std::pair<Txid, uint64_t> ReadSnapshotCoinGroupHead(AutoFile& file);
/** Reads one coin of a group: its output index and the coin. */
std::pair<uint32_t, Coin> ReadSnapshotCoin(AutoFile& file);

/** The marker file in a snapshot chain state's directory that holds the
 *  hash of the snapshot's base block. */
extern const fs::path SNAPSHOT_BLOCKHASH_FILENAME;

/** Writes the base hash of a snapshot chain state into its directory; false
 *  after logging when the file cannot be written. */
bool WriteSnapshotBaseBlockhash(Chainstate& snapshot_chainstate);
/** The base hash in chaindir's marker file; nothing (after a warning) when
 *  the directory or the file is missing or unreadable. */
std::optional<uint256> ReadSnapshotBaseBlockhash(const fs::path& chaindir);
/** data_dir/"chainstate_snapshot" when it exists. */
std::optional<fs::path> SnapshotChainstateDirectory(const fs::path& data_dir);

/** Records in data_dir, durably, that dumptxoutset is about to create
 *  temp_path, so that a crash before its rename does not leave the file in
 *  the way of the next dump. The record's path, to forget once the file is
 *  gone or renamed; throws std::runtime_error when it cannot be written. */
fs::path RecordUnfinishedDump(const fs::path& data_dir, const fs::path& temp_path);
/** Removes the record; a failure is logged. */
void ForgetUnfinishedDump(const fs::path& record);
/** At start-up: removes each temporary file recorded in data_dir, and the
 *  records. Only files the records name are touched, and no link. */
void RemoveUnfinishedDumps(const fs::path& data_dir);

} // namespace node

#endif // QUENDAL_NODE_UTXO_SNAPSHOT_H
