#include <index/disktxpos.h>

#include <chain.h>
#include <node/blockstorage.h>
#include <primitives/block.h>
#include <streams.h>

#include <cstdio>
#include <exception>

util::Expected<TxAtPos, std::string> ReadTxAtPos(const node::BlockManager& blockman, const TxFilePos& pos)
{
    AutoFile file{blockman.OpenBlockFile(pos, /*read_only=*/true)};
    if (file.IsNull()) return util::Unexpected{std::string{CANNOT_OPEN_BLOCK}};
    try {
        CBlockHeader header;
        file >> header;
        file.seek(pos.nTxOffset, SEEK_CUR);
        TxAtPos result;
        file >> TX_WITH_WITNESS(result.tx);
        result.block_hash = header.GetHash();
        return result;
    } catch (const std::exception& e) {
        return util::Unexpected{std::string{e.what()}};
    }
}

std::optional<uint256> ReadBlockHashAtPos(const node::BlockManager& blockman, const FlatFilePos& pos)
{
    AutoFile file{blockman.OpenBlockFile(pos, /*read_only=*/true)};
    if (file.IsNull()) return std::nullopt;
    try {
        CBlockHeader header;
        file >> header;
        return header.GetHash();
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

const CBlockIndex* BlockStoredAt(const node::BlockManager& blockman, const uint256& block_hash,
                                 const FlatFilePos& pos)
{
    const CBlockIndex* block{blockman.LookupBlockIndex(block_hash)};
    return block && block->GetBlockPos() == pos ? block : nullptr;
}
