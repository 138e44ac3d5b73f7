#include <index/disktxpos.h>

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
