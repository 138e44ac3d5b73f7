#ifndef QUENDAL_TXREQUEST_H
#define QUENDAL_TXREQUEST_H

#include <primitives/gentxid.h>
#include <uint256.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <utility>
#include <vector>

using NodeId = int64_t;

/** Tracks which peers announced which transaction hashes, picks the one peer
 *  to ask for each hash, and follows each request until it is answered,
 *  expires or becomes pointless. Preferred peers come first; among equals a
 *  salted hash of (hash, peer) decides. At most one peer is asked for a hash
 *  at a time.
 *
 *  Not thread-safe: the owner serialises every call. Times are the caller's
 *  clock in microseconds. A txid and a wtxid with equal bytes are the same
 *  hash to the table. */
class TxRequestTable
{
public:
    /** A deterministic table salts its priorities with zeros (for tests). */
    explicit TxRequestTable(bool deterministic = false);
    ~TxRequestTable();
    TxRequestTable(const TxRequestTable&) = delete;
    TxRequestTable& operator=(const TxRequestTable&) = delete;

    /** Adds a delayed candidate unless the (peer, hash) pair exists already;
     *  an existing pair is never updated. */
    void AddAnnouncement(NodeId peer, const GenTxid& gtxid, bool preferred, std::chrono::microseconds reqtime);

    /** Advances the clock to now and returns the peer's chosen hashes in
     *  announcement order. Requests of any peer that expired meanwhile are
     *  appended to expired when given (it is cleared first). The caller must
     *  follow each returned hash with MarkRequested or ForgetHash. */
    std::vector<GenTxid> TakeRequestable(NodeId peer, std::chrono::microseconds now,
                                         std::vector<std::pair<NodeId, GenTxid>>* expired = nullptr);

    /** Marks the peer's candidate for hash as in flight until expiry. */
    void MarkRequested(NodeId peer, const uint256& hash, std::chrono::microseconds expiry);

    /** The peer answered (or refused) hash. */
    void MarkResponded(NodeId peer, const uint256& hash);

    /** Removes every announcement of the peer. */
    void DropPeer(NodeId peer);

    /** Removes every announcement of hash. */
    void ForgetHash(const uint256& hash);

    /** Appends the peers with an open (not completed) announcement of hash. */
    void CollectCandidatePeers(const uint256& hash, std::vector<NodeId>& out) const;

    /** Announcements of the peer, in any state. */
    size_t Count(NodeId peer) const;
    /** Requests in flight to the peer. */
    size_t InFlightCount(NodeId peer) const;
    /** All announcements. */
    size_t Size() const;

    /** Recomputes the per-peer counters and per-hash invariants and stops
     *  the program when one is broken. For tests. */
    void CheckConsistency() const;

    /** The priority an announcement would have, for tests. */
    uint64_t ComputePriority(const uint256& hash, NodeId peer, bool preferred) const;

    class Impl;

private:
    std::unique_ptr<Impl> m_impl;
};

#endif // QUENDAL_TXREQUEST_H
