/*
 * Delivers validation events to registered subscribers, either through a task runner's queue or
 * straight on the raising thread. A queued event is copied into a closure; when the runner reaches
 * it, the closure walks the subscriber list and calls the matching operation on the entries.
 * Events delivered at once walk the same list without the queue. One mutex guards the list and its
 * address index but is released around each subscriber call, so a use count keeps an entry in
 * place while it is being called.
 */
#include <validationinterface.h>

#include <chain.h>
#include <consensus/validation.h>
#include <kernel/mempool_entry.h>
#include <logging/logging.h>
#include <primitives/block.h>
#include <util/check.h>
#include <util/sync.h>
#include <util/task_runner.h>

#include <future>
#include <list>
#include <string>
#include <unordered_map>
#include <utility>

/** The subscriber list and the task runner behind ValidationSignals. */
class ValidationSignalsImpl
{
public:
    // A null runner is caught here, since later uses dereference the pointer without a test.
    explicit ValidationSignalsImpl(std::unique_ptr<util::TaskRunnerInterface> task_runner)
        : m_task_runner{std::move(Assert(task_runner))}
    {
    }

    util::TaskRunnerInterface& TaskRunner() { return *m_task_runner; }

    // An address maps to at most one entry. A first registration appends an entry with use count
    // 1; a repeated one finds the old entry, keeps its position and count, and only swaps the
    // shared pointer.
    void AddEntry(std::shared_ptr<CValidationInterface> subscriber)
    {
        MutexLockScope lock{m_mutex};
        auto [pos, inserted] = m_index.try_emplace(subscriber.get());
        if (inserted) pos->second = m_list.emplace(m_list.end(), SubscriberEntry{nullptr, 1});
        pos->second->subscriber = std::move(subscriber);
    }

    // Gives up the registration's share of the entry. With no delivery running, the count goes
    // from 1 to 0 and the entry is erased; during one call it goes from 2 to 1, and the delivery
    // erases the entry when the call returns. The index forgets the address in both cases, so
    // registering it again makes a new entry at the end of the list.
    void RemoveEntry(const CValidationInterface* subscriber)
    {
        MutexLockScope lock{m_mutex};
        const auto pos = m_index.find(subscriber);
        if (pos == m_index.end()) return;
        Release(pos->second);
        m_index.erase(pos);
    }

    void RemoveAll()
    {
        MutexLockScope lock{m_mutex};
        // Releasing may erase list entries but leaves the index untouched, so this iteration stays
        // valid; the stale iterators go with the clear below.
        for (const auto& [subscriber, entry] : m_index) Release(entry);
        m_index.clear();
    }

    /** Calls f on every subscriber in registration order, without the mutex
     *  held during a call. The successor is read after the call, so entries
     *  appended meanwhile are reached too. */
    template <typename F>
    void ForEachSubscriber(F f)
    {
        MutexLockScope lock{m_mutex};
        for (auto it = m_list.begin(); it != m_list.end();) {
            // Counted before the mutex is dropped, so that a removal during the call cannot erase
            // the entry and invalidate `it`.
            ++it->use_count;
            // A copy: registering the address again replaces the entry's pointer.
            std::shared_ptr<CValidationInterface> subscriber{it->subscriber};
            try {
                // The mutex is free only within this scope and is taken again on leaving it, also
                // by an exception; the handler below therefore edits the list under the lock.
                ReverseLock unlocked{lock, m_mutex};
                f(*subscriber);
            } catch (...) {
                // Give the entry back, or a removed subscriber would stay
                // listed and be called after its owner freed it.
                Release(it);
                throw;
            }
            // The successor must be read before Release, which may erase this entry, and after the
            // call, during which the neighbour may have been removed.
            const auto next = std::next(it);
            Release(it);
            it = next;
        }
    }

private:
    struct SubscriberEntry {
        std::shared_ptr<CValidationInterface> subscriber;
        //! 1 while registered, plus 1 per delivery calling it now.
        int use_count;
    };
    using EntryList = std::list<SubscriberEntry>;

    //! Caller holds m_mutex.
    void Release(EntryList::iterator entry)
    {
        // The entry goes with its last holder, and `entry` must not be used afterwards. Erasing
        // from a std::list leaves iterators to other entries valid, which the index and running
        // deliveries depend on.
        if (--entry->use_count == 0) m_list.erase(entry);
    }

    // Destroyed in reverse order: the task runner, dropping queued events, first.
    Mutex m_mutex;
    EntryList m_list;
    std::unordered_map<const CValidationInterface*, EntryList::iterator> m_index;
    const std::unique_ptr<util::TaskRunnerInterface> m_task_runner;
};

ValidationSignals::ValidationSignals(std::unique_ptr<util::TaskRunnerInterface> task_runner)
    : m_internals{std::make_unique<ValidationSignalsImpl>(std::move(task_runner))}
{
}

ValidationSignals::~ValidationSignals() = default;

void ValidationSignals::RegisterValidationInterface(CValidationInterface* subscriber)
{
    // The caller owns it: share it without a deleter.
    m_internals->AddEntry(std::shared_ptr<CValidationInterface>{subscriber, [](CValidationInterface*) {}});
}

void ValidationSignals::AddSharedSubscriber(std::shared_ptr<CValidationInterface> subscriber)
{
    m_internals->AddEntry(std::move(subscriber));
}

void ValidationSignals::RemoveSharedSubscriber(const std::shared_ptr<CValidationInterface>& subscriber)
{
    m_internals->RemoveEntry(subscriber.get());
}

void ValidationSignals::RemoveSubscriber(CValidationInterface* subscriber)
{
    m_internals->RemoveEntry(subscriber);
}

void ValidationSignals::RemoveAllSubscribers()
{
    m_internals->RemoveAll();
}

size_t ValidationSignals::PendingCallbackCount()
{
    return m_internals->TaskRunner().PendingCount();
}

void ValidationSignals::RunPendingCallbacks()
{
    m_internals->TaskRunner().RunPendingNow();
}

void ValidationSignals::SyncWithValidationInterfaceQueue()
{
    // Callbacks run strictly in order, so the marker runs after all before it.
    std::promise<void> promise;
    // The lambda refers to a local promise; that holds because this function does not return until
    // the marker has run. With a runner that nobody serves, the wait would not end.
    m_internals->TaskRunner().Post([&promise] { promise.set_value(); });
    promise.get_future().wait();
}

void ValidationSignals::CallFunctionInValidationInterfaceQueue(std::function<void()> func)
{
    m_internals->TaskRunner().Post(std::move(func));
}

void LimitValidationInterfaceQueue(ValidationSignals& signals)
{
    // With the limit at 10, a count of 10 passes straight through, while 11 makes the caller wait
    // until everything queued so far has run, not just until the count is back at 10.
    if (signals.PendingCallbackCount() > MAX_PENDING_VALIDATION_CALLBACKS) {
        signals.SyncWithValidationInterfaceQueue();
    }
}

// Log lines are formatted only with the validation category on at debug level.
#define LOG_EVENT(fmt, ...) LogDebug(QDLog::VALIDATION, fmt, __VA_ARGS__)

// Logs the enqueue line and queues the delivery of `call` (an operation of
// the subscriber with its arguments) behind the delivery line. The closure
// copies the arguments once; the log arguments are evaluated again on the
// scheduler thread from those copies.
#define ENQUEUE_AND_LOG_EVENT(call, fmt, name, ...)                                               \
    do {                                                                                          \
        LOG_EVENT("Enqueuing " fmt, name, __VA_ARGS__);                                           \
        m_internals->TaskRunner().Post([=, this] {                                                \
            LOG_EVENT(fmt, name, __VA_ARGS__);                                                    \
            m_internals->ForEachSubscriber([&](CValidationInterface& subscriber) { subscriber.call; }); \
        });                                                                                       \
    } while (0)

namespace {
std::string HashOrNull(const CBlockIndex* index)
{
    return index ? index->GetBlockHash().ToHexString() : "null";
}

std::string FirstHashOrNull(const std::vector<uint256>& hashes)
{
    // front() on an empty vector is undefined, so an empty locator is logged as "null".
    return hashes.empty() ? "null" : hashes.front().ToHexString();
}
} // namespace

void ValidationSignals::UpdatedBlockTip(const CBlockIndex* new_tip, const CBlockIndex* fork, bool initial_download)
{
    // Only the pointers are copied into the closure, so the block index entries must still exist
    // when the event is delivered. new_tip is dereferenced for the log and must not be null; fork
    // may be.
    ENQUEUE_AND_LOG_EVENT(UpdatedBlockTip(new_tip, fork, initial_download),
                          "%s: new block hash=%s fork block hash=%s (in IBD=%s)\n", "UpdatedBlockTip",
                          new_tip->GetBlockHash().ToHexString(), HashOrNull(fork), initial_download ? 1 : 0);
}

void ValidationSignals::ActiveTipChange(const CBlockIndex& new_tip, bool initial_download)
{
    LOG_EVENT("%s: new block hash=%s block height=%d\n", "ActiveTipChange", new_tip.GetBlockHash().ToHexString(),
              new_tip.nHeight);
    // No copy is made: subscribers get the caller's own reference and have returned by the time
    // this function does.
    m_internals->ForEachSubscriber([&](CValidationInterface& s) { s.ActiveTipChange(new_tip, initial_download); });
}

void ValidationSignals::TransactionAddedToMempool(const NewMempoolTransactionInfo& tx, uint64_t mempool_sequence)
{
    ENQUEUE_AND_LOG_EVENT(TransactionAddedToMempool(tx, mempool_sequence), "%s: txid=%s wtxid=%s\n",
                          "TransactionAddedToMempool", tx.m_tx->GetHash().ToHexString(),
                          tx.m_tx->GetWitnessHash().ToHexString());
}

void ValidationSignals::TransactionRemovedFromMempool(const CTransactionRef& tx, MemPoolRemovalReason reason,
                                                      uint64_t mempool_sequence)
{
    ENQUEUE_AND_LOG_EVENT(TransactionRemovedFromMempool(tx, reason, mempool_sequence),
                          "%s: txid=%s wtxid=%s reason=%s\n", "TransactionRemovedFromMempool",
                          tx->GetHash().ToHexString(), tx->GetWitnessHash().ToHexString(), RemovalReasonName(reason));
}

void ValidationSignals::MempoolTransactionsRemovedForBlock(
    const std::vector<RemovedMempoolTransactionInfo>& txs_removed, unsigned int block_height)
{
    ENQUEUE_AND_LOG_EVENT(MempoolTransactionsRemovedForBlock(txs_removed, block_height),
                          "%s: block height=%s txs removed=%s\n", "MempoolTransactionsRemovedForBlock", block_height,
                          txs_removed.size());
}

void ValidationSignals::BlockConnected(const kernel::ChainstateRole& role, const std::shared_ptr<const CBlock>& block,
                                       const CBlockIndex* index)
{
    // The copied shared pointer keeps the block in memory until the delivery is over, whereas
    // index is a plain pointer.
    ENQUEUE_AND_LOG_EVENT(BlockConnected(role, block, index), "%s: block hash=%s block height=%d\n", "BlockConnected",
                          block->BlockHash().ToHexString(), index->nHeight);
}

void ValidationSignals::BlockDisconnected(const std::shared_ptr<const CBlock>& block, const CBlockIndex* index)
{
    ENQUEUE_AND_LOG_EVENT(BlockDisconnected(block, index), "%s: block hash=%s block height=%d\n",
                          "BlockDisconnected", block->BlockHash().ToHexString(), index->nHeight);
}

void ValidationSignals::ChainStateFlushed(const kernel::ChainstateRole& role, const CBlockLocator& locator)
{
    ENQUEUE_AND_LOG_EVENT(ChainStateFlushed(role, locator), "%s: block hash=%s\n", "ChainStateFlushed",
                          FirstHashOrNull(locator.vHave));
}

void ValidationSignals::BlockChecked(const std::shared_ptr<const CBlock>& block, const BlockValidationState& state)
{
    LOG_EVENT("%s: block hash=%s state=%s\n", "BlockChecked", block->BlockHash().ToHexString(), state.Describe());
    m_internals->ForEachSubscriber([&](CValidationInterface& s) { s.BlockChecked(block, state); });
}

void ValidationSignals::NewPoWValidBlock(const CBlockIndex* index, const std::shared_ptr<const CBlock>& block)
{
    LOG_EVENT("%s: block hash=%s\n", "NewPoWValidBlock", block->BlockHash().ToHexString());
    m_internals->ForEachSubscriber([&](CValidationInterface& s) { s.NewPoWValidBlock(index, block); });
}
