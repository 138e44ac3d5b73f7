/*
 * Checks the header of UTXO snapshot files, reads and writes their coin groups, and keeps small
 * helper files on disk. The marker in a snapshot chain state's directory holds the hash of its
 * base block. The records in unfinished_dumps name temporary dump files: RecordUnfinishedDump
 * comes before such a file is created, ForgetUnfinishedDump after it is gone or renamed, and
 * RemoveUnfinishedDumps clears what a crash left behind.
 */
#include <node/utxo_snapshot.h>

#include <crypto/sha256.h>
#include <logging/logging.h>
#include <random/random.h>
#include <serialize.h>
#include <streams.h>
#include <tinyformat/tinyformat.h>
#include <util/chaintype.h>
#include <util/check.h>
#include <util/fs_helpers.h>
#include <util/strencodings.h>
#include <validation.h>

#include <array>
#include <cstdio>
#include <fcntl.h>
#include <system_error>
#include <unistd.h>

namespace node {

const fs::path SNAPSHOT_BLOCKHASH_FILENAME{fs::PathFromUtf8("base_blockhash")};

// Unserialize calls this first, so a file of another kind is reported as such before its bytes are
// taken for a version or a network.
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
    // The lookup only shapes the message, since a differing magic is refused either way. When it
    // belongs to a known chain, the text can name both networks.
    const std::optional<ChainKind> snapshot_network{ChainKindForMessageStart(network_magic)};
    if (snapshot_network) {
        throw SnapshotFormatError{strprintf("The network of the snapshot (%s) does not match the network of this node (%s).",
                                            ChainTypeName(*snapshot_network),
                                            ChainTypeName(*Assert(ChainKindForMessageStart(m_network_magic))))};
    }
    throw SnapshotFormatError{"This snapshot has been created for an unrecognized network. This could be a custom "
                              "signet, a new testnet or possibly caused by data corruption."};
}

// Outputs 0 and 2 of one transaction are written as the 32-byte id, the count 2, index 0 and its
// coin, then index 2 and its coin. The coins keep the caller's order, and nothing marks the end of
// a group, so the count must match what follows.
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

// To be called exactly as often as the count from ReadSnapshotCoinGroupHead says; the bytes after
// the last coin belong to the next group.
std::pair<uint32_t, Coin> ReadSnapshotCoin(AutoFile& file)
{
    const uint64_t n{ReadCompactSize(file)};
    Coin coin;
    file >> coin;
    return {static_cast<uint32_t>(n), std::move(coin)};
}

bool WriteSnapshotBaseBlockhash(Chainstate& snapshot_chainstate)
{
    // Only a chain state built from a snapshot has this hash; calling this for another one trips
    // the Assert.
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
    // The hash may still sit in the stdio buffer until now, so a full disk can first show up as a
    // failed close.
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
    // Tries to read one byte past the hash. A 33-byte file gets a warning but still yields its
    // first 32 bytes, whereas a 31-byte file has already failed above.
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

namespace {

const fs::path UNFINISHED_DUMPS_DIR{fs::PathFromUtf8("unfinished_dumps")};
constexpr uint64_t MAX_DUMP_RECORD_SIZE{4096};
// Start-up cleanup deletes a recorded file only if its path ends with this, so the paths given to
// RecordUnfinishedDump must carry it.
constexpr std::string_view DUMP_TEMP_SUFFIX{".incomplete"};

//! A record is named after the hash of what it holds, so that a record cut
//! by a crash is never taken for one naming a file.
std::string DumpRecordHash(const std::string& text)
{
    uint256 hash;
    SHA256Hasher{}.Write(reinterpret_cast<const unsigned char*>(text.data()), text.size()).Finalize(hash.data());
    return hash.ToHexString();
}

// Syncing a new file does not make its directory entry durable; that takes a sync of the directory
// itself.
void SyncDirectory(const fs::path& dir)
{
    const int fd{::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)};
    if (fd < 0 || ::fsync(fd) != 0) {
        // Saved before close, which may change errno.
        const int err{errno};
        if (fd >= 0) ::close(fd);
        throw std::runtime_error(strprintf("Cannot sync %s: %s", fs::PathToUtf8(dir), ErrnoMessage(err)));
    }
    ::close(fd);
}

} // namespace

// The record must be on disk before the caller creates temp_path; in the other order, a crash in
// between would leave a file that no record names.
fs::path RecordUnfinishedDump(const fs::path& data_dir, const fs::path& temp_path)
{
    const fs::path dir{data_dir / UNFINISHED_DUMPS_DIR};
    if (const auto problem{CreateDirectoriesProblem(dir)}) throw std::runtime_error("Cannot create directory " + *problem);
    std::error_code ec;
    // symlink_status does not follow links, so a link at this name is refused even if it leads to
    // a directory.
    if (fs::symlink_status(dir, ec).type() != fs::file_type::directory) {
        throw std::runtime_error("Cannot create directory " + fs::PathToUtf8(dir) + ": not a directory");
    }
    const std::string text{fs::PathToUtf8(temp_path)};
    // A suffix of its own per dump: another dump of the same path forgets only its own record.
    std::array<unsigned char, 8> nonce;
    RandomBytes(nonce);
    const fs::path record{dir / fs::PathFromUtf8(DumpRecordHash(text) + "." + BytesToHex(nonce))};
    const RegularFile fresh{OpenFreshFile(record)};
    if (!fresh.file) throw std::runtime_error("Cannot write " + fs::PathToUtf8(record) + ": " + fresh.reason);
    bool written{std::fwrite(text.data(), 1, text.size(), fresh.file) == text.size() && FileCommit(fresh.file)};
    // Taken before fclose, which may overwrite errno. The file is closed even after a failed
    // write, but a close error counts only if everything before it worked.
    int err{errno};
    if (std::fclose(fresh.file) != 0 && written) {
        written = false;
        err = errno;
    }
    if (!written) {
        ForgetUnfinishedDump(record);
        throw std::runtime_error("Cannot write " + fs::PathToUtf8(record) + ": " + ErrnoMessage(err));
    }
    SyncDirectory(dir);
    return record;
}

void ForgetUnfinishedDump(const fs::path& record)
{
    std::error_code ec;
    // With an error code the call does not throw, and a record that is already gone is not an
    // error.
    fs::remove(record, ec);
    if (ec) LogWarning("Could not remove %s: %s", fs::PathToUtf8(record), ec.message());
}

// Must run while no dump is under way, because the record of a running dump looks just like one
// left by a crash.
void RemoveUnfinishedDumps(const fs::path& data_dir)
{
    const fs::path dir{data_dir / UNFINISHED_DUMPS_DIR};
    std::error_code ec;
    if (fs::symlink_status(dir, ec).type() != fs::file_type::directory) return;
    // Paths are collected first and removed afterwards, so the directory does not change while it
    // is being iterated. An error during iteration ends the loop, and the records found so far are
    // still handled.
    std::vector<fs::path> records;
    for (fs::directory_iterator it{dir, ec}; !ec && it != fs::directory_iterator{}; it.increment(ec)) {
        const std::string name{fs::PathToUtf8(it->path().filename())};
        std::error_code status_ec;
        // 64 hex digits of the hash, a dot and 16 digits for the 8-byte nonce: 81 characters.
        // Entries of another length are left alone.
        if (name.size() == 64 + 1 + 16 && IsHexString(name.substr(0, 64)) &&
            fs::symlink_status(it->path(), status_ec).type() == fs::file_type::regular) {
            records.push_back(it->path());
        }
    }
    for (const fs::path& record : records) {
        const RegularFileContent content{ReadRegularFile(record, MAX_DUMP_RECORD_SIZE)};
        const std::string name{fs::PathToUtf8(record.filename())};
        // The hash is recomputed from the content, so a truncated record does not match its own
        // name and no path is taken from it.
        if (content.bytes && DumpRecordHash(*content.bytes) == name.substr(0, 64) &&
            content.bytes->ends_with(DUMP_TEMP_SUFFIX)) {
            const fs::path temp{fs::PathFromUtf8(*content.bytes)};
            // If the path is now missing or a link, only the record goes. That also covers two
            // records of one path: the first removes the file, the second finds nothing.
            if (fs::symlink_status(temp, ec).type() == fs::file_type::regular) {
                if (fs::remove(temp, ec)) {
                    LogInfo("Removed %s, left by a dumptxoutset that did not finish", *content.bytes);
                } else {
                    // Kept, so that the next start tries again.
                    LogWarning("Could not remove %s: %s", *content.bytes, ec.message());
                    continue;
                }
            }
        }
        // A record cut short was written before its file was made: no file is behind it.
        ForgetUnfinishedDump(record);
    }
}

} // namespace node
