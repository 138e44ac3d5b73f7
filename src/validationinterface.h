#ifndef QUENDAL_VALIDATIONINTERFACE_H
#define QUENDAL_VALIDATIONINTERFACE_H

#include <kernel/chainstate_role.h>
#include <kernel/mempool_removal_reason.h>
#include <primitives/transaction.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

class BlockValidationState;
class CBlock;
class CBlockIndex;
struct CBlockLocator;
struct NewMempoolTransactionInfo;
struct RemovedMempoolTransactionInfo;
class ValidationSignals;
class ValidationSignalsImpl;

namespace util {
class TaskRunnerInterface;
}

/** A subscriber to the events of chain validation and the memory pool.
 *  Override the events of interest; each does nothing by default. Queued
 *  events arrive one at a time on the scheduler thread, in the order raised;
 *  ActiveTipChange, BlockChecked and NewPoWValidBlock arrive at once on the
 *  raising thread, which may hold cs_main. */
class CValidationInterface
{
public:
    // Subscribers are co-owned through shared pointers to this base.
    virtual ~CValidationInterface() = default;

protected:
    /** Queued. The active tip moved to new_tip; fork is where the old and new
     *  chains meet (null when there was no tip before). */
    virtual void UpdatedBlockTip(const CBlockIndex* new_tip, const CBlockIndex* fork, bool initial_download)
    {
        (void)new_tip;
        (void)fork;
        (void)initial_download;
    }
    /** At once. The active tip changed, also in the middle of a reorganisation. */
    virtual void ActiveTipChange(const CBlockIndex& new_tip, bool initial_download)
    {
        (void)new_tip;
        (void)initial_download;
    }
    /** Queued. A transaction entered the memory pool. */
    virtual void TransactionAddedToMempool(const NewMempoolTransactionInfo& tx, uint64_t mempool_sequence)
    {
        (void)tx;
        (void)mempool_sequence;
    }
    /** Queued. A transaction left the memory pool for a reason other than a
     *  connected block. */
    virtual void TransactionRemovedFromMempool(const CTransactionRef& tx, MemPoolRemovalReason reason,
                                               uint64_t mempool_sequence)
    {
        (void)tx;
        (void)reason;
        (void)mempool_sequence;
    }
    /** Queued. The transactions a connected block took out of the pool. */
    virtual void MempoolTransactionsRemovedForBlock(const std::vector<RemovedMempoolTransactionInfo>& txs_removed,
                                                    unsigned int block_height)
    {
        (void)txs_removed;
        (void)block_height;
    }
    /** Queued. A block was connected to the chain of the chain state in role. */
    virtual void BlockConnected(const kernel::ChainstateRole& role, const std::shared_ptr<const CBlock>& block,
                                const CBlockIndex* index)
    {
        (void)role;
        (void)block;
        (void)index;
    }
    /** Queued. A block was disconnected from the active chain. */
    virtual void BlockDisconnected(const std::shared_ptr<const CBlock>& block, const CBlockIndex* index)
    {
        (void)block;
        (void)index;
    }
    /** Queued. The chain state was written to disk with its tip at locator. */
    virtual void ChainStateFlushed(const kernel::ChainstateRole& role, const CBlockLocator& locator)
    {
        (void)role;
        (void)locator;
    }
    /** At once. A block was fully checked, with the outcome in state. */
    virtual void BlockChecked(const std::shared_ptr<const CBlock>& block, const BlockValidationState& state)
    {
        (void)block;
        (void)state;
    }
    /** At once. A block with valid proof of work extends the best header chain. */
    virtual void NewPoWValidBlock(const CBlockIndex* index, const std::shared_ptr<const CBlock>& block)
    {
        (void)index;
        (void)block;
    }

    friend class ValidationSignals;
    friend class ValidationSignalsImpl;
};

/** The bus that delivers validation events to the registered subscribers.
 *  Every operation is safe from any thread, registration and removal also
 *  from inside a subscriber's callback: no lock of the bus is held while a
 *  subscriber runs.
 *
 *  A removal holds for deliveries that reach the subscriber afterwards,
 *  except while another delivery is still calling it: until that call
 *  returns, further deliveries may call it too. Owners of plain-pointer
 *  subscribers therefore remove them, then drain or stop the queue, and only
 *  then destroy them. */
class ValidationSignals
{
public:
    /** task_runner must not be null; the bus owns it. */
    explicit ValidationSignals(std::unique_ptr<util::TaskRunnerInterface> task_runner);
    /** Drops queued events unrun. */
    ~ValidationSignals();

    ValidationSignals(const ValidationSignals&) = delete;
    ValidationSignals& operator=(const ValidationSignals&) = delete;

    /** Registers a subscriber the caller owns and keeps alive. Registering
     *  an address again keeps its one entry in place. */
    void RegisterValidationInterface(CValidationInterface* subscriber);
    /** Registers a subscriber the bus co-owns. */
    void AddSharedSubscriber(std::shared_ptr<CValidationInterface> subscriber);
    /** Removal by address; an unknown address does nothing. */
    void RemoveSharedSubscriber(const std::shared_ptr<CValidationInterface>& subscriber);
    void RemoveSubscriber(CValidationInterface* subscriber);
    void RemoveAllSubscribers();

    /** Queued events not yet started. */
    size_t PendingCallbackCount();
    /** Runs the queued events on the calling thread; only while no thread
     *  serves the scheduler (at shutdown). */
    void RunPendingCallbacks();
    /** Returns once every event queued before the call was delivered. Never
     *  call it on the scheduler thread or with a lock queued events need
     *  (cs_main): it would wait for itself. */
    void SyncWithValidationInterfaceQueue();
    /** Queues func behind every event queued so far, to run on the thread
     *  that delivers them, before any event queued later. */
    void CallFunctionInValidationInterfaceQueue(std::function<void()> func);

    void UpdatedBlockTip(const CBlockIndex* new_tip, const CBlockIndex* fork, bool initial_download);
    void ActiveTipChange(const CBlockIndex& new_tip, bool initial_download);
    void TransactionAddedToMempool(const NewMempoolTransactionInfo& tx, uint64_t mempool_sequence);
    void TransactionRemovedFromMempool(const CTransactionRef& tx, MemPoolRemovalReason reason,
                                       uint64_t mempool_sequence);
    void MempoolTransactionsRemovedForBlock(const std::vector<RemovedMempoolTransactionInfo>& txs_removed,
                                            unsigned int block_height);
    void BlockConnected(const kernel::ChainstateRole& role, const std::shared_ptr<const CBlock>& block,
                        const CBlockIndex* index);
    void BlockDisconnected(const std::shared_ptr<const CBlock>& block, const CBlockIndex* index);
    void ChainStateFlushed(const kernel::ChainstateRole& role, const CBlockLocator& locator);
    void BlockChecked(const std::shared_ptr<const CBlock>& block, const BlockValidationState& state);
    void NewPoWValidBlock(const CBlockIndex* index, const std::shared_ptr<const CBlock>& block);

private:
    const std::unique_ptr<ValidationSignalsImpl> m_internals;
};

/** More queued events than this and a producer waits for the queue first. */
constexpr size_t MAX_PENDING_VALIDATION_CALLBACKS{10};

/** The producers' back-pressure, called before each step of best-chain
 *  activation and of invalidation without cs_main or the pool's lock held:
 *  drains the queue when more than MAX_PENDING_VALIDATION_CALLBACKS wait, so
 *  a fast producer cannot run far ahead of the subscribers. */
void LimitValidationInterfaceQueue(ValidationSignals& signals);

#endif // QUENDAL_VALIDATIONINTERFACE_H
