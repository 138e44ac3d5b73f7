#ifndef QUENDAL_HEADERSSYNC_H
#define QUENDAL_HEADERSSYNC_H

// Low-work header pre-synchronisation with one peer. A header chain that does
// not yet claim enough work is downloaded twice: the first pass only adds up
// its work and keeps one salted bit per commitment_period headers; the second
// pass fetches the same chain again, checks it against those bits and hands
// the headers on once enough bits behind them have matched. Memory stays
// bounded whatever the peer sends.

#include <arith_uint256.h>
#include <chainparams.h>
#include <primitives/block.h>
#include <primitives/salted_hashers.h>
#include <uint256.h>

#include <bitset>
#include <cstdint>
#include <deque>
#include <memory>
#include <vector>

class CBlockIndex;
namespace Consensus {
struct Params;
}

/** A queue of bits in blocks of 32768, appended at the back and taken from
 *  the front. Not thread-safe. */
class CommitmentBitQueue
{
public:
    static constexpr size_t BLOCK_BITS{32768};

    void PushBack(bool bit);
    /** The front bit, removed; the queue must not be empty. */
    bool PopFront();
    uint64_t Size() const { return m_size; }
    /** Empties the queue and returns its memory. */
    void Release();
    /** Bytes held by the blocks. */
    size_t MemoryUsage() const { return m_blocks.size() * sizeof(std::bitset<BLOCK_BITS>); }

private:
    std::deque<std::unique_ptr<std::bitset<BLOCK_BITS>>> m_blocks;
    size_t m_front{0}; // position of the front bit in the first block
    uint64_t m_size{0};
};

/** A header without its previous-block hash (48 bytes); the redownload buffer
 *  implies it by its order. */
struct CompressedHeader {
    int32_t nVersion{0};
    uint256 hashMerkleRoot;
    uint32_t nTime{0};
    uint32_t nBits{0};
    uint32_t nNonce{0};

    CompressedHeader() = default;
    explicit CompressedHeader(const CBlockHeader& header)
        : nVersion{header.nVersion}, hashMerkleRoot{header.hashMerkleRoot}, nTime{header.nTime},
          nBits{header.nBits}, nNonce{header.nNonce}
    {
    }

    CBlockHeader GetFullHeader(const uint256& hash_prev_block) const;
};

/** The pre-synchronisation of one peer's header chain from chain_start.
 *  Owned by the peer manager's record of the peer and used under its
 *  headers-sync lock; not thread-safe. */
class HeadersSyncState
{
public:
    enum class State { Presync = 0, Redownload = 1, Final = 2 };

    struct ProcessingResult {
        //! Headers that have passed both passes, ready for normal processing.
        std::vector<CBlockHeader> headers;
        bool success{false};
        bool request_more{false};
    };

    /** chain_start is an entry of the block index and must outlive the
     *  object; params.commitment_period must be greater than zero. */
    HeadersSyncState(int64_t id, const Consensus::Params& consensus_params, const HeadersSyncParams& params,
                     const CBlockIndex& chain_start, const arith_uint256& minimum_required_work);

    HeadersSyncState(const HeadersSyncState&) = delete;
    HeadersSyncState& operator=(const HeadersSyncState&) = delete;

    /** Takes the next batch of the peer's chain (full: the message held the
     *  most headers a message may). headers must not be empty and the state
     *  must not be Final. A failure, the end of the peer's chain or the
     *  completion of the redownload ends in Final. */
    ProcessingResult ProcessNextHeaders(const std::vector<CBlockHeader>& headers, bool full);

    /** The locator for the next "getheaders"; empty in Final. */
    std::vector<uint256> NextRequestLocator() const;

    State GetState() const { return m_download_state; }
    const arith_uint256& GetPresyncWork() const { return m_current_chain_work; }
    int64_t GetPresyncHeight() const { return m_current_height; }
    uint32_t GetPresyncTime() const { return m_last_header_received.nTime; }

    /** Bytes held by the commitments and the redownload buffer. */
    size_t MemoryUsage() const;
    /** The most commitment bits this object will keep. */
    uint64_t MaxCommitments() const { return m_max_commitments; }

private:
    bool ValidateAndStoreHeadersCommitments(const std::vector<CBlockHeader>& headers);
    bool ValidateAndProcessSingleHeader(const CBlockHeader& current);
    bool ValidateAndStoreRedownloadedHeader(const CBlockHeader& header);
    std::vector<CBlockHeader> PopReadyHeaders();
    bool CommitmentBit(const uint256& hash) const { return m_hasher(hash) & 1; }
    void Finish();

    const uint64_t m_commit_offset;
    const int64_t m_id;
    const Consensus::Params& m_consensus_params;
    const HeadersSyncParams m_params;
    const CBlockIndex& m_chain_start;
    const arith_uint256 m_minimum_required_work;
    arith_uint256 m_current_chain_work;
    const Uint256MapHasher m_hasher;
    CommitmentBitQueue m_header_commitments;
    uint64_t m_max_commitments{0};
    CBlockHeader m_last_header_received;
    int64_t m_current_height{0};
    std::deque<CompressedHeader> m_redownloaded_headers;
    int64_t m_redownload_buffer_last_height{0};
    uint256 m_redownload_buffer_last_hash;
    uint256 m_redownload_buffer_first_prev_hash;
    arith_uint256 m_redownload_chain_work;
    bool m_process_all_remaining_headers{false};
    State m_download_state{State::Presync};
};

#endif // QUENDAL_HEADERSSYNC_H
