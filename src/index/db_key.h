#ifndef QUENDAL_INDEX_DB_KEY_H
#define QUENDAL_INDEX_DB_KEY_H

#include <dbwrapper.h>
#include <logging/logging.h>
#include <serialize.h>
#include <uint256.h>

#include <cstdint>
#include <ios>
#include <string>

// Keys of the indexes that keep one entry per block: under the block's height
// on the chain the index follows, and, once a reorganisation removed the
// block, under its hash.

inline constexpr uint8_t DB_BLOCK_HASH{'s'};
inline constexpr uint8_t DB_BLOCK_HEIGHT{'t'};

/** "t" and the height, most significant byte first, so that keys sort by height. */
struct IndexHeightKey {
    int height{0};

    IndexHeightKey() = default;
    explicit IndexHeightKey(int h) : height{h} {}

    template <typename Stream>
    void Serialize(Stream& s) const
    {
        WriteLE<Stream, uint8_t>(s, DB_BLOCK_HEIGHT);
        WriteLE<Stream, uint32_t>(s, ser_detail::ByteSwap(static_cast<uint32_t>(height)));
    }
    template <typename Stream>
    void Unserialize(Stream& s)
    {
        if (ReadLE<uint8_t>(s) != DB_BLOCK_HEIGHT) {
            throw std::ios_base::failure("Invalid format for index DB height key");
        }
        height = static_cast<int>(ser_detail::ByteSwap(ReadLE<uint32_t>(s)));
    }
};

/** "s" and the 32 bytes of the block hash. */
struct IndexHashKey {
    uint256 hash;

    explicit IndexHashKey(const uint256& h) : hash{h} {}

    SERIALIZE_METHODS(IndexHashKey, obj)
    {
        uint8_t prefix{DB_BLOCK_HASH};
        READWRITE(prefix, obj.hash);
    }
};

/** The value under a height key: the block's hash, then the index's value. */
template <typename DBVal>
struct HeightEntry {
    uint256 hash;
    DBVal value;

    SERIALIZE_METHODS(HeightEntry, obj) { READWRITE(obj.hash, obj.value); }
};

namespace index_util {

/** Keeps the per-block value of the block block_hash at height under its
 *  hash, before a reorganisation overwrites its height entry. After an
 *  unclean stop the height entry may belong to a block of a fork the node
 *  forgot; the block's own value was then kept under its hash when that fork
 *  replaced it. False (logged) when neither is there or readable. */
template <typename DBVal>
bool CopyHeightIndexToHashIndex(CDBIterator& db_it, CDBBatch& batch, const std::string& index_name, int height,
                                const uint256& block_hash)
{
    IndexHeightKey key{height};
    db_it.SeekToKey(key);
    if (!db_it.ReadKey(key) || key.height != height) {
        LogError("unexpected key in %s: expected (%c, %d)", index_name, DB_BLOCK_HEIGHT, height);
        return false;
    }
    HeightEntry<DBVal> entry;
    if (!db_it.ReadValue(entry)) {
        LogError("unable to read value in %s at key (%c, %d)", index_name, DB_BLOCK_HEIGHT, height);
        return false;
    }
    if (entry.hash == block_hash) {
        batch.PutValue(IndexHashKey{entry.hash}, entry.value);
        return true;
    }
    db_it.SeekToKey(IndexHashKey{block_hash});
    IndexHashKey kept{uint256{}};
    DBVal value;
    if (!db_it.ReadKey(kept) || kept.hash != block_hash || !db_it.ReadValue(value)) {
        LogError("unable to read value in %s at key (%c, %s)", index_name, DB_BLOCK_HASH, block_hash.ToHexString());
        return false;
    }
    return true;
}

} // namespace index_util

#endif // QUENDAL_INDEX_DB_KEY_H
