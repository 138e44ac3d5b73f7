#ifndef QUENDAL_NODE_INTERFACE_UI_H
#define QUENDAL_NODE_INTERFACE_UI_H

#include <kernel/notifications_interface.h>
#include <util/translation.h>

#include <boost/signals2/connection.hpp>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

class CBlockIndex;

//! The node's hub of user-interface signals: eleven process-wide signals
//! that node code raises without knowing who listens. Emitting calls every
//! connected callback synchronously on the emitting thread, in connection
//! order; a callback must not take locks the raising code may hold.
//! Connecting, disconnecting and emitting are safe from any thread.
class NodeUiSignals
{
public:
    //! Bits of the style passed with the two message signals.
    enum MessageStyle : uint32_t {
        StyleIconWarning = 0x1,
        StyleIconError = 0x2, //!< wins over the warning bit; neither means information
        StyleButtonOk = 0x400,
        StyleButtonYes = 0x4000,
        StyleButtonNo = 0x10000,
        StyleButtonAbort = 0x40000,
        StyleButtonRetry = 0x80000,
        StyleButtonIgnore = 0x100000,
        StyleButtonClose = 0x200000,
        StyleButtonCancel = 0x400000,
        StyleButtonDiscard = 0x800000,
        StyleButtonHelp = 0x1000000,
        StyleButtonApply = 0x2000000,
        StyleButtonReset = 0x4000000,
        StyleButtonMask = 0x7FD4400,
        StyleModal = 0x10000000,  //!< a dialog rather than a passing notification
        StyleSecure = 0x40000000, //!< never written to the log
        StyleInformation = 0,
        StyleWarning = StyleIconWarning | StyleButtonOk | StyleModal,
        StyleError = StyleIconError | StyleButtonOk | StyleModal,
    };
    //! The styles of the start-up reports.
    static constexpr unsigned int STYLE_INIT_ERROR{StyleError};
    static constexpr unsigned int STYLE_INIT_WARNING{StyleWarning};

    using MessageBoxFn = std::function<bool(const bilingual_str& message, unsigned int style)>;
    using QuestionBoxFn = std::function<bool(const bilingual_str& message, const std::string& noninteractive_message,
                                             unsigned int style)>;
    using InitMessageFn = std::function<void(const std::string& message)>;
    using WalletsLoadingFn = std::function<void()>;
    using PeerCountChangedFn = std::function<void(int connections)>;
    using NetworkActiveChangedFn = std::function<void(bool network_active)>;
    using AlertChangedFn = std::function<void()>;
    using ProgressFn = std::function<void(const std::string& title, int percent, bool resume_possible)>;
    using BlockTipFn = std::function<void(SynchronizationState state, const CBlockIndex& tip, double progress)>;
    using HeaderTipFn = std::function<void(SynchronizationState state, int64_t height, int64_t time, bool presync)>;
    using BanListChangedFn = std::function<void()>;

    // Emitters. The two message signals answer the last callback's answer,
    // false without a callback.
    static bool ThreadSafeMessageBox(const bilingual_str& message, unsigned int style);
    //! noninteractive_message is what an interface that cannot ask shows instead.
    static bool ThreadSafeQuestionBox(const bilingual_str& message, const std::string& noninteractive_message,
                                      unsigned int style);
    //! Progress text of start-up.
    static void InitMessage(const std::string& message);
    //! Once per start-up, before the wallets load.
    static void WalletsLoading();
    static void PeerCountChanged(int connections);
    static void NetworkActiveChanged(bool network_active);
    //! The set of active warnings changed.
    static void NotifyAlertChanged();
    //! Progress of a long operation; title is the translated text.
    static void ProgressUpdate(const std::string& title, int percent, bool resume_possible);
    //! A new active tip, with the estimated share of the chain verified.
    static void NotifyBlockTip(SynchronizationState state, const CBlockIndex& tip, double verification_progress);
    //! A new best header, or a step of header pre-synchronisation.
    static void NotifyHeaderTip(SynchronizationState state, int64_t height, int64_t time, bool presync);
    static void BanListChanged();

    // Connectors: each appends fn to its signal's callbacks.
    static boost::signals2::connection ConnectThreadSafeMessageBox(MessageBoxFn fn);
    static boost::signals2::connection ConnectThreadSafeQuestionBox(QuestionBoxFn fn);
    static boost::signals2::connection ConnectInitMessage(InitMessageFn fn);
    static boost::signals2::connection ConnectWalletsLoading(WalletsLoadingFn fn);
    static boost::signals2::connection ConnectPeerCountChanged(PeerCountChangedFn fn);
    static boost::signals2::connection ConnectNetworkActiveChanged(NetworkActiveChangedFn fn);
    static boost::signals2::connection ConnectNotifyAlertChanged(AlertChangedFn fn);
    static boost::signals2::connection ConnectProgressUpdate(ProgressFn fn);
    static boost::signals2::connection ConnectNotifyBlockTip(BlockTipFn fn);
    static boost::signals2::connection ConnectNotifyHeaderTip(HeaderTipFn fn);
    static boost::signals2::connection ConnectBanListChanged(BanListChangedFn fn);

    //! Reports a start-up error to the user; always false, so callers can
    //! return its result.
    static bool InitError(const bilingual_str& message);
    //! InitError with the detail lines appended to both texts after ":\n",
    //! one per line; without details the same as InitError.
    static bool InitErrorWithDetails(const bilingual_str& message, const std::vector<std::string>& details);
    //! Reports a start-up warning to the user; the start goes on.
    static void InitWarning(const bilingual_str& message);
};

#endif // QUENDAL_NODE_INTERFACE_UI_H
