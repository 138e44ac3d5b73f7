// Following the node: what the wallet does with each chain event, the last
// block it processed and its stored copy, and attaching a wallet to the
// chain with the rescan of what it missed.

#include <wallet/wallet.h>

#include <chain.h>
#include <common/args.h>
#include <common/system.h>
#include <logging/logging.h>
#include <node/abort.h>
#include <node/context.h>
#include <node/transaction.h>
#include <primitives/block.h>
#include <util/check.h>
#include <util/time.h>
#include <util/translation.h>
#include <wallet/walletconstants.h>
#include <wallet/logname.h>
#include <wallet/walletdb.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <exception>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace wallet {

using interfaces::FoundBlock;

namespace {

//! The wallet transactions spending outpoint, copied, since walks from them
//! may change the index.
std::vector<Txid> SpendersOf(const CWallet& wallet, const COutPoint& outpoint)
{
    std::vector<Txid> spenders;
    const auto [first, last]{wallet.m_outpoint_spenders.equal_range(outpoint)};
    for (auto it{first}; it != last; ++it) spenders.push_back(it->second);
    return spenders;
}

} // namespace

//! Starts a load's held -walletnotify commands in order, each on its own, on
//! a thread of its own. At most HELD_COMMANDS_RUNNING of all starters' count
//! as running at once, so that commands that call the node leave room in its
//! RPC work queue; one counts until it exits, or HELD_COMMAND_COUNTED at the
//! most, so that slow or hung ones hold those behind them back only that long.
//! A starter holds no reference to its wallet: at an unload it is handed over
//! (HandOver) and keeps its pace after the wallet is gone. From the start of a
//! stop (BeginStop) every starter starts commands until the stop's deadline
//! only. Thread-safe.
class HeldCommandStarter
{
public:
    static constexpr size_t HELD_COMMANDS_RUNNING{8};
    static constexpr std::chrono::milliseconds HELD_COMMAND_COUNTED{1000};
    //! How long a stop goes on starting held commands: it never waits long
    //! for the user's commands.
    static constexpr std::chrono::milliseconds HELD_COMMANDS_AT_STOP{3000};

    HeldCommandStarter(std::string wallet_name, std::vector<std::string> commands)
        : m_wallet_name{std::move(wallet_name)}, m_commands{std::move(commands)}
    {
        m_thread = std::thread{[this] { Run(); }};
    }
    ~HeldCommandStarter() { Finish(End::DROP); }
    HeldCommandStarter(const HeldCommandStarter&) = delete;
    HeldCommandStarter& operator=(const HeldCommandStarter&) = delete;

    //! Queues commands behind those not started yet.
    void Append(std::vector<std::string>& commands)
    {
        {
            MutexLockScope lock{Slots().mutex};
            for (std::string& command : commands) m_commands.push_back(std::move(command));
        }
        Slots().changed.notify_all();
    }
    //! Returns once no command is left to start, those not started yet
    //! dropped; how many that was.
    size_t Drop() { return Finish(End::DROP); }
    //! How many are not started yet.
    size_t Left()
    {
        MutexLockScope lock{Slots().mutex};
        return m_commands.size() - m_next;
    }
    //! For a stop: returns once the rest are started, or the stop's deadline
    //! has passed; how many were not started.
    size_t FinishForStop()
    {
        BeginStop();
        return Finish(End::DRAIN);
    }

    //! The wallet goes: the rest keep their pace here, the starter held by
    //! the process until they are all started or a stop ends it.
    static void HandOver(std::shared_ptr<HeldCommandStarter> starter)
    {
        {
            MutexLockScope lock{Slots().mutex};
            if (starter->m_end == End::NONE) starter->m_end = End::DRAIN;
        }
        Slots().changed.notify_all();
        std::vector<std::shared_ptr<HeldCommandStarter>> done;
        MutexLockScope lock{HandedOver().mutex};
        auto& list{HandedOver().starters};
        for (auto it{list.begin()}; it != list.end();) {
            if ((*it)->Done()) {
                done.push_back(std::move(*it));
                it = list.erase(it);
            } else {
                ++it;
            }
        }
        list.push_back(std::move(starter));
    }

    //! The end of a stop: every starter handed over ends by the stop's
    //! deadline; those it could not start are counted in the log under
    //! their wallet's name. The next stop (of a test) gets a deadline of
    //! its own.
    static void FinishHandedOver()
    {
        BeginStop();
        std::vector<std::shared_ptr<HeldCommandStarter>> starters;
        {
            MutexLockScope lock{HandedOver().mutex};
            starters = std::move(HandedOver().starters);
            HandedOver().starters.clear();
        }
        for (const auto& starter : starters) {
            if (const size_t left{starter->Finish(End::DRAIN)}) LogNotStarted(starter->m_wallet_name, left, "the node is stopping");
        }
        MutexLockScope lock{Slots().mutex};
        Slots().stop_deadline.reset();
    }

    static void LogNotStarted(const std::string& wallet_name, size_t count, const char* why)
    {
        // A location of its own: a load's own lines may have used up the
        // budget of the wallet's usual one.
        LogWalletLine(wallet_name,
                      strprintf("%u -walletnotify commands held since the load were not started: %s\n", count, why),
                      QDLOG_SOURCE_LOCATION);
    }

private:
    //! The slots all starters share; never destroyed, since a command's
    //! thread may return its slot while the process exits.
    struct CommandSlots {
        Mutex mutex;
        std::condition_variable changed;
        //! The commands counted as running, by id, with when each stops counting.
        std::map<uint64_t, SteadyTimePoint> counted;
        uint64_t next_id{0};
        //! Set from the start of a stop: no starter starts a command after it.
        std::optional<SteadyTimePoint> stop_deadline;
    };
    static CommandSlots& Slots()
    {
        static CommandSlots* const slots{new CommandSlots};
        return *slots;
    }
    //! The starters of wallets that are gone; never destroyed, so that no
    //! thread is joined while the process exits.
    struct HandedOverStarters {
        Mutex mutex;
        std::vector<std::shared_ptr<HeldCommandStarter>> starters;
    };
    static HandedOverStarters& HandedOver()
    {
        static HandedOverStarters* const handed_over{new HandedOverStarters};
        return *handed_over;
    }

    static void BeginStop()
    {
        {
            MutexLockScope lock{Slots().mutex};
            if (!Slots().stop_deadline) Slots().stop_deadline = SteadyNow() + HELD_COMMANDS_AT_STOP;
        }
        Slots().changed.notify_all();
    }

    //! NONE: more may come; DRAIN: none comes, the thread ends once the rest
    //! are started; DROP: none is started any more.
    enum class End { NONE, DRAIN, DROP };

    size_t Finish(End end)
    {
        {
            MutexLockScope lock{Slots().mutex};
            if (m_end != End::DROP) m_end = end;
        }
        Slots().changed.notify_all();
        if (m_thread.joinable()) m_thread.join();
        MutexLockScope lock{Slots().mutex};
        return m_commands.size() - m_next;
    }

    bool Done()
    {
        MutexLockScope lock{Slots().mutex};
        return m_done;
    }

    //! The next command to start once a slot is free; none when the thread ends.
    std::optional<std::pair<std::string, uint64_t>> Next()
    {
        CommandSlots& slots{Slots()};
        MutexLockScope lock{slots.mutex};
        for (;;) {
            const SteadyTimePoint now{SteadyNow()};
            if (m_end == End::DROP || (slots.stop_deadline && now >= *slots.stop_deadline)) break;
            if (m_next == m_commands.size()) {
                if (m_end == End::DRAIN) break;
                slots.changed.wait(lock);
                continue;
            }
            std::erase_if(slots.counted, [&](const auto& entry) { return entry.second <= now; });
            if (slots.counted.size() < HELD_COMMANDS_RUNNING) {
                const uint64_t slot{slots.next_id++};
                slots.counted.emplace(slot, now + HELD_COMMAND_COUNTED);
                return std::make_pair(std::move(m_commands[m_next++]), slot);
            }
            // A copy: the entry may be erased while this waits.
            SteadyTimePoint wake{std::ranges::min_element(slots.counted, {}, [](const auto& entry) {
                                     return entry.second;
                                 })->second};
            if (slots.stop_deadline) wake = std::min(wake, *slots.stop_deadline);
            slots.changed.wait_until(lock, wake);
        }
        m_done = true;
        return std::nullopt;
    }

    void Run()
    {
        while (const auto next{Next()}) {
            StartWatchedCommand(next->first, [slot = next->second] {
                CommandSlots& s{Slots()};
                {
                    MutexLockScope lock{s.mutex};
                    s.counted.erase(slot);
                }
                s.changed.notify_all();
            });
        }
    }

    const std::string m_wallet_name;
    // Guarded by the slots' mutex.
    std::vector<std::string> m_commands;
    size_t m_next{0};
    End m_end{End::NONE};
    bool m_done{false};
    std::thread m_thread;
};

void FinishHandedOverTxNotifyCommands() { HeldCommandStarter::FinishHandedOver(); }

void CWallet::RunChainEvent(const char* event, const std::function<void()>& handle)
{
    {
        MutexLockScope lock{cs_wallet};
        // Delivered after a failed attach: the wallet is being dropped, and
        // must store nothing past the blocks it never scanned.
        if (m_attach_failed) return;
    }
    try {
        handle();
    } catch (const std::exception& e) {
        // Left to the notification thread, the error would end the process
        // without a shutdown or a flush. The best block stays where it was
        // before, so that the next start rescans what was lost here.
        m_chain_event_failed = true;
        LogError("[%s] %s: %s\n", EscapeLogField(DisplayName()), event, e.what());
        const bilingual_str message{BilingualFromString(
            strprintf("Wallet %s could not store the changes of a chain event: %s", DisplayName(), e.what()))};
        if (node::NodeContext* ctx{chain().nodeContext()}) {
            node::AbortNode(ctx->shutdown_request, ctx->exit_code, message, ctx->warnings.get());
        }
    }
}

bool CWallet::DropPoolEvent()
{
    MutexLockScope lock{m_attach_mutex};
    if (m_attaching) m_pool_events_dropped = true;
    return m_attaching;
}

bool CWallet::HandingOver()
{
    MutexLockScope lock{m_attach_mutex};
    return m_handing_over;
}

bool CWallet::DeferBlockEvent(bool connected, const interfaces::BlockInfo& block)
{
    MutexLockScope lock{m_attach_mutex};
    if (!m_attaching) return false;
    m_deferred_blocks.push_back({connected, block.hash, block.height});
    return true;
}

void CWallet::EndAttaching()
{
    MutexLockScope lock{m_attach_mutex};
    m_attaching = false;
    m_handing_over = false;
    m_deferred_blocks.clear();
}

void CWallet::HoldTxNotifyCommands()
{
    MutexLockScope lock{m_held_commands_mutex};
    if (!m_held_commands) m_held_commands.emplace();
}

void CWallet::ReleaseTxNotifyCommands()
{
    MutexLockScope lock{m_held_commands_mutex};
    if (!m_held_commands) return;
    std::vector<std::string> commands{std::move(*m_held_commands)};
    m_held_commands.reset();
    if (commands.empty()) return;
    // Held again by a second attach while the first load's are still being
    // started: these queue behind them, at the same pace.
    if (m_held_command_starter) {
        m_held_command_starter->Append(commands);
    } else {
        m_held_command_starter = std::make_shared<HeldCommandStarter>(DisplayName(), std::move(commands));
    }
}

void CWallet::EndTxNotifyCommands(bool start_all)
{
    std::vector<std::string> held;
    std::shared_ptr<HeldCommandStarter> starter;
    {
        MutexLockScope lock{m_held_commands_mutex};
        // Never released: the attach failed, or the wallet was never listed.
        if (m_held_commands) held = std::move(*m_held_commands);
        m_held_commands.reset();
        starter = std::move(m_held_command_starter);
    }
    if (!start_all) {
        const size_t left{(starter ? starter->Drop() : 0) + held.size()};
        if (left > 0) HeldCommandStarter::LogNotStarted(DisplayName(), left, "its load did not complete");
        return;
    }
    if (!held.empty()) {
        if (starter) {
            starter->Append(held);
        } else {
            starter = std::make_shared<HeldCommandStarter>(DisplayName(), std::move(held));
        }
    }
    if (!starter) return;
    if (HaveChain() && chain().shutdownRequested()) {
        if (const size_t left{starter->FinishForStop()}) {
            HeldCommandStarter::LogNotStarted(DisplayName(), left, "the node is stopping");
        }
        return;
    }
    if (const size_t left{starter->Left()}) {
        LogWalletLine(DisplayName(),
                      strprintf("%u -walletnotify commands held since the load are started after the unload\n", left),
                      QDLOG_SOURCE_LOCATION);
    }
    HeldCommandStarter::HandOver(std::move(starter));
}

void CWallet::transactionAddedToMempool(const CTransactionRef& tx)
{
    // The pool is replayed once the noted blocks are applied.
    if (DropPoolEvent()) return;
    RunChainEvent("transactionAddedToMempool", [&] { MempoolTxAdded(tx); });
}

void CWallet::MempoolTxAdded(const CTransactionRef& tx)
{
    MutexLockScope lock{cs_wallet};
    const Txid& txid{tx->GetHash()};
    SyncWalletTx(tx, TxStateInMempool{}, /*update=*/true, /*rescanning_old_block=*/false);
    if (const auto it{mapWallet.find(txid)}; it != mapWallet.end()) RefreshMempoolState(it->second);
    // A notice that comes after the transaction left the pool (replaced by
    // one the wallet just committed, or mined) conflicts nothing: what took
    // its place holds the inputs, and the notice of its removal follows.
    if (!chain().inMempool(txid)) return;

    for (const CTxIn& in : tx->vin) {
        for (const Txid& spender : SpendersOf(*this, in.prevout)) {
            if (spender == txid) continue;
            UpdateTxStateRecursively(nullptr, spender, [&](CWalletTx& wtx) {
                return wtx.mempool_conflicts.insert(txid).second ? TxUpdate::CHANGED : TxUpdate::NO_CHANGE;
            });
        }
    }

    if (tx->version != 3) return;
    for (const CTxIn& in : tx->vin) {
        const auto parent{mapWallet.find(in.prevout.hash)};
        if (parent == mapWallet.end() || !parent->second.isUnconfirmed()) continue;
        parent->second.truc_child = txid;
        UpdateTrucSiblingConflicts(parent->second, txid, /*add=*/true);
    }
}

void CWallet::transactionRemovedFromMempool(const CTransactionRef& tx, MemPoolRemovalReason reason)
{
    if (DropPoolEvent()) return;
    RunChainEvent("transactionRemovedFromMempool", [&] { MempoolTxRemoved(tx, reason); });
}

void CWallet::MempoolTxRemoved(const CTransactionRef& tx, MemPoolRemovalReason reason)
{
    MutexLockScope lock{cs_wallet};
    const Txid& txid{tx->GetHash()};
    if (const auto it{mapWallet.find(txid)}; it != mapWallet.end()) RefreshMempoolState(it->second);
    // Only a conflict removal means the transaction can no longer confirm
    // as it is; the other reasons leave its record as it was.
    if (reason == MemPoolRemovalReason::CONFLICT) {
        SyncWalletTx(tx, TxStateInactive{}, /*update=*/true, /*rescanning_old_block=*/false);
    }

    for (const CTxIn& in : tx->vin) {
        for (const Txid& spender : SpendersOf(*this, in.prevout)) {
            UpdateTxStateRecursively(nullptr, spender, [&](CWalletTx& wtx) {
                return wtx.mempool_conflicts.erase(txid) > 0 ? TxUpdate::CHANGED : TxUpdate::NO_CHANGE;
            });
        }
    }

    if (tx->version != 3) return;
    for (const CTxIn& in : tx->vin) {
        const auto parent{mapWallet.find(in.prevout.hash)};
        if (parent == mapWallet.end() || parent->second.truc_child != txid) continue;
        parent->second.truc_child.reset();
        UpdateTrucSiblingConflicts(parent->second, txid, /*add=*/false);
    }
}

void CWallet::blockConnected(const kernel::ChainstateRole& role, const interfaces::BlockInfo& block)
{
    // Old blocks downloaded to validate a snapshot: the wallet has seen the
    // snapshot chain's blocks already.
    if (role.background) return;
    if (DeferBlockEvent(/*connected=*/true, block)) return;
    RunChainEvent("blockConnected",
                  [&] { ConnectBlock(block.hash, block.height, block.chain_time_max, *Assert(block.data)); });
}

void CWallet::ConnectBlock(const uint256& hash, int height, unsigned chain_time_max, const CBlock& data)
{
    MutexLockScope lock{cs_wallet};
    // First: marking conflicts below needs the new height.
    SetLastBlockProcessed(hash, height, /*save=*/false);
    if (static_cast<int64_t>(chain_time_max) < m_birthtime - BLOCK_TIME_GRACE) return;
    bool found{false};
    {
        WriteGroup group{Database()};
        for (size_t i = 0; i < data.vtx.size(); ++i) {
            found |= SyncWalletTx(data.vtx[i], TxStateConfirmed{hash, height, static_cast<int32_t>(i)},
                                  /*update=*/true, /*rescanning_old_block=*/false);
            MempoolTxRemoved(data.vtx[i], MemPoolRemovalReason::BLOCK);
        }
        // As a failed write of a transaction record would.
        if (!group.Commit()) throw std::runtime_error("DB error adding transaction to wallet, write failed");
    }
    if (found || height % BEST_BLOCK_SAVE_PERIOD == 0) SaveBestBlock();
}

void CWallet::blockDisconnected(const interfaces::BlockInfo& block)
{
    if (DeferBlockEvent(/*connected=*/false, block)) return;
    RunChainEvent("blockDisconnected",
                  [&] { DisconnectBlock(*Assert(block.prev_hash), block.height, *Assert(block.data)); });
}

void CWallet::DisconnectBlock(const uint256& prev_hash, int height, const CBlock& data)
{
    MutexLockScope lock{cs_wallet};
    const int disconnect_height{height};
    for (size_t i = 0; i < data.vtx.size(); ++i) {
        // A coinbase out of the chain never comes back.
        SyncWalletTx(data.vtx[i], TxStateInactive{.abandoned = i == 0}, /*update=*/true,
                     /*rescanning_old_block=*/false);
        for (const CTxIn& in : data.vtx[i]->vin) {
            for (const Txid& spender : SpendersOf(*this, in.prevout)) {
                if (!mapWallet.at(spender).isBlockConflicted()) continue;
                UpdateTxStateRecursively(spender, [&](CWalletTx& wtx) {
                    const auto* conflicted{wtx.state<TxStateBlockConflicted>()};
                    if (!conflicted || conflicted->conflicting_block_height < disconnect_height) {
                        return TxUpdate::NO_CHANGE;
                    }
                    wtx.m_state = TxStateInactive{};
                    return TxUpdate::CHANGED;
                });
            }
        }
    }
    SetLastBlockProcessed(prev_hash, height - 1, /*save=*/true);
}

void CWallet::updatedBlockTip()
{
    m_tip_received_time = NodeClock::Current();
    RetryAwaitingChain();
}

void CWallet::chainStateFlushed(const kernel::ChainstateRole&, const CBlockLocator&) {}

void CWallet::SaveBestBlock()
{
    MutexLockScope lock{cs_wallet};
    if (m_last_block_processed_hash.IsNull() || m_chain_event_failed) return;
    CBlockLocator locator;
    if (m_scan_hold_height && *m_scan_hold_height < m_last_block_processed_height) {
        chain().findAncestorByHeight(m_last_block_processed_hash, *m_scan_hold_height, FoundBlock().locator(locator));
    } else {
        chain().findBlock(m_last_block_processed_hash, FoundBlock().locator(locator));
    }
    if (locator.vHave.empty()) return;
    WalletBatch batch{Database()};
    batch.WriteBestBlock(locator);
}

void CWallet::SetLastBlockProcessed(const uint256& hash, int height, bool save)
{
    MutexLockScope lock{cs_wallet};
    m_last_block_processed_hash = hash;
    m_last_block_processed_height = height;
    if (save) SaveBestBlock();
}

bool CWallet::AttachToChain(const std::shared_ptr<CWallet>& wallet, interfaces::Chain& chain, bool rescan_required,
                            bilingual_str& error)
{
    // Events for blocks connected meanwhile are noted, not waited on, and
    // applied after the scan by the notification thread, or dropped when it
    // failed: the node, its peers and the other wallets go on while this one
    // scans, and the load answers once the scan is done.
    {
        MutexLockScope lock{wallet->m_attach_mutex};
        wallet->m_attaching = true;
        wallet->m_handing_over = false;
        wallet->m_pool_events_dropped = false;
        wallet->m_deferred_blocks.clear();
    }
    // Run before the wallet is listed, a command would not find it.
    wallet->HoldTxNotifyCommands();
    bool attached{false};
    try {
        attached = SubscribeAndRescan(wallet, chain, rescan_required, error);
    } catch (const std::exception& e) {
        // A record of the rescan that could not be written.
        error = BilingualFromString(e.what());
    }
    if (!attached) {
        {
            MutexLockScope lock{wallet->cs_wallet};
            wallet->m_attach_failed = true;
        }
        wallet->EndAttaching();
        // Left subscribed, the wallet would live on unseen, holding its file
        // and following blocks.
        wallet->DetachFromChain();
        return false;
    }
    bool replay{false};
    {
        MutexLockScope lock{wallet->m_attach_mutex};
        if (wallet->m_deferred_blocks.empty()) {
            // Nothing to apply: the events from here on reach the wallet as usual.
            wallet->m_attaching = false;
            replay = wallet->m_pool_events_dropped;
            wallet->m_pool_events_dropped = false;
        } else {
            wallet->m_handing_over = true;
        }
    }
    if (replay) wallet->ReplayPool();
    // Behind the events delivered so far, which were noted, and ahead of
    // those queued later, which then reach the wallet as usual.
    if (wallet->HandingOver()) {
        chain.callAfterQueuedNotifications([weak = std::weak_ptr{wallet}] { HandOverDeferredBlocks(weak); });
    }
    return true;
}

void CWallet::ReplayPool()
{
    // The scan's own look at the pool came while pool events were dropped:
    // it is taken again now that they are not.
    RunChainEvent("transactionAddedToMempool", [&] {
        MutexLockScope lock{cs_wallet};
        chain().replayMempoolTransactions(*this);
    });
}

void CWallet::HandOverDeferredBlocks(const std::weak_ptr<CWallet>& weak)
{
    const std::shared_ptr<CWallet> wallet{weak.lock()};
    if (!wallet) return;
    CWallet& w{*wallet};
    // A part at a time, so that the other subscribers' events are not held
    // up behind a long list.
    constexpr size_t PART{64};
    // Left noted at a shutdown: the unload stores the last block applied,
    // and the next load scans on from there.
    if (w.chain().shutdownRequested()) return;
    std::vector<DeferredBlockEvent> events;
    bool last{false};
    bool replay{false};
    {
        MutexLockScope lock{w.m_attach_mutex};
        // Detached or failed meanwhile.
        if (!w.m_handing_over) return;
        const size_t count{std::min(PART, w.m_deferred_blocks.size())};
        events.assign(w.m_deferred_blocks.begin(), w.m_deferred_blocks.begin() + count);
        w.m_deferred_blocks.erase(w.m_deferred_blocks.begin(), w.m_deferred_blocks.begin() + count);
        // The events queued from here on come after this part: they are
        // applied as they arrive.
        last = w.m_deferred_blocks.empty();
        if (last) {
            replay = w.m_pool_events_dropped;
            w.m_attaching = false;
            w.m_pool_events_dropped = false;
        }
    }
    for (const DeferredBlockEvent& event : events) {
        w.RunChainEvent(event.connected ? "blockConnected" : "blockDisconnected",
                        [&] { w.ApplyDeferredBlock(event); });
    }
    if (!last) {
        w.chain().callAfterQueuedNotifications([weak] { HandOverDeferredBlocks(weak); });
        return;
    }
    if (replay) w.ReplayPool();
    MutexLockScope lock{w.m_attach_mutex};
    w.m_handing_over = false;
}

void CWallet::ApplyDeferredBlock(const DeferredBlockEvent& event)
{
    if (event.connected) {
        uint256 last_hash;
        int last_height;
        {
            MutexLockScope lock{cs_wallet};
            last_hash = m_last_block_processed_hash;
            last_height = m_last_block_processed_height;
        }
        // Connected before the scan read the tip, and scanned: applied
        // again, it would take the last processed block back for a while.
        uint256 ancestor;
        if (event.height <= last_height &&
            chain().findAncestorByHeight(last_hash, event.height, FoundBlock().hash(ancestor)) &&
            ancestor == event.hash) {
            return;
        }
    }
    // Blocks stay on disk after they are disconnected.
    CBlock data;
    int64_t max_time{0};
    uint256 prev_hash;
    if (!chain().findBlock(event.hash, FoundBlock().blockData(data).maxTime(max_time)) || data.IsNull() ||
        (event.height > 0 &&
         !chain().findAncestorByHeight(event.hash, event.height - 1, FoundBlock().hash(prev_hash)))) {
        throw std::runtime_error(
            strprintf("block %s, connected during the load, cannot be read", event.hash.ToHexString()));
    }
    if (event.connected) {
        ConnectBlock(event.hash, event.height, static_cast<unsigned>(max_time), data);
    } else {
        DisconnectBlock(prev_hash, event.height, data);
    }
}

bool CWallet::SubscribeAndRescan(const std::shared_ptr<CWallet>& wallet, interfaces::Chain& chain,
                                 bool rescan_required, bilingual_str& error)
{
    CWallet& w{*wallet};
    Assert(!w.m_chain || w.m_chain == &chain);
    w.m_chain = &chain;

    if (!g_option_store.BoolOptionOr("-walletcrosschain", DEFAULT_WALLET_CROSSCHAIN)) {
        WalletBatch batch{w.Database()};
        CBlockLocator locator;
        if (batch.ReadBestBlockLocator(locator) && !locator.vHave.empty() && chain.tipHeight() &&
            chain.getBlockHash(0) != locator.vHave.back()) {
            error = BilingualFromString("Wallet files should not be reused across chains. Restart quendald with "
                                        "-walletcrosschain to override.");
            return false;
        }
    }

    // Before the rescan, so that no block falls between the two.
    w.m_chain_handler = chain.handleChainNotifications(wallet);

    int rescan_height{0};
    if (!rescan_required) {
        WalletBatch batch{w.Database()};
        CBlockLocator locator;
        if (batch.ReadBestBlockLocator(locator)) {
            if (const std::optional<int> fork{chain.locatorForkHeight(locator)}) rescan_height = *fork;
        }
    }
    {
        // Records whose blocks the node connected only after they loaded
        // were taken as inactive: the blocks from there are scanned again,
        // though the best-block record lies beyond them.
        MutexLockScope lock{w.cs_wallet};
        if (w.m_rescan_floor) rescan_height = std::max(0, std::min(rescan_height, *w.m_rescan_floor));
        w.m_rescan_floor.reset();
    }

    const std::optional<int> tip{chain.tipHeight()};
    if (tip) {
        w.SetLastBlockProcessed(chain.getBlockHash(*tip), *tip, /*save=*/false);
    } else {
        w.SetLastBlockProcessed(uint256{}, -1, /*save=*/false);
    }
    if (!tip || *tip == rescan_height) return true;

    // Blocks from well before the wallet's first key cannot pay it.
    if (!chain.findEarliestBlockAtLeast(w.m_birthtime - TIMESTAMP_WINDOW, rescan_height,
                                        FoundBlock().height(rescan_height))) {
        rescan_height = *tip;
    }

    const bool pruned{chain.blockFilesPruned()};
    if (pruned || chain.snapshotChainActive()) {
        int h{*tip};
        while (h > 0 && chain.blockDataPresent(h - 1) && h != rescan_height) --h;
        if (h != rescan_height) {
            error = pruned ? TranslateToBilingual(TranslatableText{
                                 "Prune: last wallet synchronisation goes beyond pruned data. You need to -reindex "
                                 "(download the whole blockchain again in case of a pruned node)"})
                           : FormatBilingual(TranslatableText{
                                 "Error loading wallet. Wallet requires blocks to be downloaded, and software does "
                                 "not currently support loading wallets while blocks are being downloaded out of "
                                 "order when using assumeutxo snapshots. Wallet should be able to load successfully "
                                 "after node sync reaches height %s"},
                                             h);
            return false;
        }
    }

    chain.reportInitMessage(TranslateLiteral(TranslatableText{"Rescanning…"}));
    w.WalletLogPrintf("Rescanning last %i blocks (from block %i)...\n", *tip - rescan_height, rescan_height);
    WalletRescanReserver reserver{w};
    if (!reserver.reserve()) {
        error = TranslateToBilingual(TranslatableText{"Failed to acquire rescan reserver during wallet initialization"});
        return false;
    }
    const ScanResult result{w.ScanForWalletTransactions(chain.getBlockHash(rescan_height), rescan_height,
                                                        std::nullopt, reserver, /*update=*/true,
                                                        /*save_progress=*/true)};
    // A scan that ended before its first block (a shutdown under way) has
    // nothing to store: taking the tip as processed would skip the range.
    if (result.status != ScanResult::SCAN_OK || !result.last_scanned_height) {
        error = TranslateToBilingual(TranslatableText{"Failed to rescan the wallet during initialization"});
        return false;
    }
    w.SetLastBlockProcessed(result.last_scanned_block, *result.last_scanned_height, /*save=*/true);
    return true;
}

void CWallet::SyncWithMempoolAfterLoad(CWallet& wallet)
{
    // Whatever fell out of the pool while the wallet was closed goes back in
    // first, unannounced, so that the replay below sees it there.
    wallet.ResubmitWalletTransactions(node::BroadcastMethod::PoolOnly, /*force=*/true);
    MutexLockScope lock{wallet.cs_wallet};
    wallet.chain().replayMempoolTransactions(wallet);
}

} // namespace wallet
