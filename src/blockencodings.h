#ifndef QUENDAL_BLOCKENCODINGS_H
#define QUENDAL_BLOCKENCODINGS_H

// Compact blocks: a block announced as its header, a nonce and 6-byte short
// ids of its transactions, with a few transactions in full; the requests and
// replies that fill in what the receiver lacks; and the reconstruction of the
// block from the memory pool and recently seen transactions. The records are
// plain values; one thread uses an object at a time.

#include <crypto/siphash.h>
#include <primitives/block.h>
#include <primitives/transaction.h>
#include <primitives/transaction_identifier.h>
#include <serialize.h>
#include <uint256.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <limits>
#include <optional>
#include <utility>
#include <vector>

class CTxMemPool;

/** Short transaction ids as 6 little-endian bytes. */
struct ShortTxIdField {
    static constexpr uint64_t LIMIT{uint64_t{1} << 48};

    template <typename Stream>
    void Ser(Stream& s, uint64_t v)
    {
        if (v >= LIMIT) ser_detail::Fail("CustomUintFormatter value out of range");
        unsigned char bytes[6];
        for (int i = 0; i < 6; ++i) bytes[i] = static_cast<unsigned char>(v >> (8 * i));
        s.write(std::as_bytes(std::span{bytes}));
    }
    template <typename Stream>
    void Unser(Stream& s, uint64_t& v)
    {
        unsigned char bytes[6];
        s.read(std::as_writable_bytes(std::span{bytes}));
        v = 0;
        for (int i = 0; i < 6; ++i) v |= uint64_t{bytes[i]} << (8 * i);
    }
};

/** Increasing 16-bit positions, each written as its distance from the one
 *  before plus one (the first as itself). One object per vector: it keeps
 *  the running position. */
struct DifferentialIndexField {
    uint64_t m_next{0}; // the smallest position the next element may take

    template <typename Stream>
    void Ser(Stream& s, uint16_t v)
    {
        if (v < m_next) ser_detail::Fail("differential value overflow");
        EmitCompactSize(s, v - m_next);
        m_next = uint64_t{v} + 1;
    }
    template <typename Stream>
    void Unser(Stream& s, uint16_t& v)
    {
        const uint64_t position{m_next + ReadCompactSize(s)};
        if (position > std::numeric_limits<uint16_t>::max()) ser_detail::Fail("differential value overflow");
        v = static_cast<uint16_t>(position);
        m_next = position + 1;
    }
};

/** A "getblocktxn" payload: the positions of the transactions wanted from a block. */
struct BlockTransactionsRequest {
    uint256 blockhash;
    std::vector<uint16_t> indexes; // increasing

    SERIALIZE_METHODS(BlockTransactionsRequest, obj)
    {
        READWRITE(obj.blockhash, Using<VectorField<DifferentialIndexField>>(obj.indexes));
    }
};

/** A "blocktxn" payload: the transactions of a request, in its order. */
struct BlockTransactions {
    uint256 blockhash;
    std::vector<CTransactionRef> txn;

    BlockTransactions() = default;
    /** An answer to req with one empty slot per position asked for. */
    explicit BlockTransactions(const BlockTransactionsRequest& req) : blockhash{req.blockhash}, txn(req.indexes.size())
    {
    }

    SERIALIZE_METHODS(BlockTransactions, obj) { READWRITE(obj.blockhash, TX_WITH_WITNESS(obj.txn)); }
};

/** A transaction sent in full inside a compact block. index is differential,
 *  as on the wire: the first is the block position, each later one its
 *  position minus the previous prefilled position minus one. InitData turns
 *  them into positions. */
struct PrefilledTx {
    uint16_t index{0};
    CTransactionRef tx;

    SERIALIZE_METHODS(PrefilledTx, obj) { READWRITE(Using<CompactSizeField>(obj.index), TX_WITH_WITNESS(obj.tx)); }
};

/** A "cmpctblock" payload. Built from a block, or read from a peer; either
 *  way its short-id hasher is set. */
class CBlockHeaderAndShortTxIDs
{
public:
    static constexpr int SHORTTXIDS_LENGTH{6};

    CBlockHeader header;
    std::vector<uint64_t> shorttxids;
    std::vector<PrefilledTx> prefilledtxn;

    /** An empty record to read into. */
    CBlockHeaderAndShortTxIDs() = default;
    /** The record of block: its coinbase prefilled, every other transaction
     *  by short id in block order. */
    CBlockHeaderAndShortTxIDs(const CBlock& block, uint64_t nonce);

    /** The 48-bit short id of a witness id; the hasher must be set. */
    uint64_t GetShortID(const Wtxid& wtxid) const;
    /** The number of transactions of the block. */
    size_t BlockTxCount() const { return shorttxids.size() + prefilledtxn.size(); }
    uint64_t Nonce() const { return m_nonce; }

    SERIALIZE_METHODS(CBlockHeaderAndShortTxIDs, obj)
    {
        READWRITE(obj.header, obj.m_nonce, Using<VectorField<ShortTxIdField>>(obj.shorttxids), obj.prefilledtxn);
        if constexpr (ser_action.ForRead()) {
            if (obj.BlockTxCount() > std::numeric_limits<uint16_t>::max()) {
                ser_detail::Fail("indexes overflowed 16 bits");
            }
            obj.FillShortTxIDSelector();
        }
    }

private:
    void FillShortTxIDSelector();

    uint64_t m_nonce{0};
    std::optional<SipHashPresalted> m_hasher;
};

/** Outcome of reading or completing a compact block. */
enum class ReadStatus_t {
    Ok = 0,      //!< done
    Invalid = 1, //!< the peer sent something invalid
    Failed = 2,  //!< no proof of fault, such as a short-id collision: fetch the full block
};

/** The most positions one compact block may have (the weight limit over the
 *  smallest transaction's weight). */
inline constexpr size_t MAX_COMPACT_BLOCK_TXS{4'000'000 / 40};

/** A block being rebuilt from a compact record: InitData places what the
 *  record, the memory pool and the extra transactions give; FillBlock takes
 *  the rest from the peer's reply. Each succeeds at most once; after
 *  FillBlock the object is spent. One thread at a time. */
class PartiallyDownloadedBlock
{
public:
    using MutationCheck = std::function<bool(const CBlock& block, bool check_witness_root)>;

    /** Over pool, which may be null (nothing is taken from a pool then) and
     *  must outlive the object. */
    explicit PartiallyDownloadedBlock(const CTxMemPool* pool);

    /** Places the prefilled transactions and every pool or extra transaction
     *  whose short id the record names. Invalid for a malformed record or a
     *  second call; Failed when short ids collide or cluster. Holds the
     *  pool's lock while scanning it. */
    ReadStatus_t InitData(const CBlockHeaderAndShortTxIDs& cmpctblock,
                          const std::vector<std::pair<Wtxid, CTransactionRef>>& extra_txn);
    /** Whether the transaction at position is known; false before InitData
     *  and after FillBlock. position must be below the block's count. */
    bool HasTransaction(size_t position) const;
    /** Builds block from the known transactions and missing (in position
     *  order), which must fill the gaps exactly (Invalid otherwise). Failed
     *  when the result is mutated, which a short-id collision can cause. */
    ReadStatus_t FillBlock(CBlock& block, const std::vector<CTransactionRef>& missing, bool witness_active);

    /** Decides whether a block is mutated; tests replace it. */
    MutationCheck m_mutation_check;
    /** Zero compact target: not initialised, or already used. */
    CBlockHeader header;

private:
    //! Clears the header and slots: the object cannot be used again.
    ReadStatus_t Spend(ReadStatus_t status);

    std::vector<CTransactionRef> m_available;
    size_t m_prefilled_count{0};
    size_t m_mempool_count{0};
    size_t m_extra_count{0};
    const CTxMemPool* m_pool;
};

#endif // QUENDAL_BLOCKENCODINGS_H
