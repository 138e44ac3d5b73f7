#ifndef QUENDAL_QT_GUIUTIL_H
#define QUENDAL_QT_GUIUTIL_H

#ifndef Q_MOC_RUN // the node headers use language features moc cannot read
#include <consensus/amount.h>
#include <netaddress.h>
#include <util/fs.h>
#include <util/result.h>
#endif

#include <QApplication>
#include <QDateTime>
#include <QEvent>
#include <QFont>
#include <QItemDelegate>
#include <QLabel>
#include <QMetaObject>
#include <QModelIndexList>
#include <QProgressBar>
#include <QString>
#include <QUrl>

#include <cstdint>
#include <exception>
#include <functional>
#include <string>

class PlatformStyle;
class SendCoinsRecipient;
class QAbstractButton;
class QAbstractItemView;
class QAction;
class QIODevice;
class QKeySequence;
class QMenu;
class QProgressDialog;
class QSettings;
class QValidatedLineEdit;
class QWidget;

namespace interfaces {
class Node;
}
enum class ConnectionType : uint32_t;

/** Shared helpers of the graphical program: text forms, payment URIs,
 *  widgets, windows, files and diagnostics. GUI thread unless noted. */
namespace GUIUtil {

// Text and formatting (any thread).
QString FormatDateTime(const QDateTime& date);
QString FormatDateTimeSecs(int64_t secs);
QDateTime DayStart(const QDate& date);
QString FormatDurationText(int64_t secs);
QString FormatRoughDuration(int64_t secs);
QString FormatAgeText(int64_t time);
QString FormatByteCount(uint64_t bytes);
QString FormatPingText(int64_t ping_usec);
QString FormatSecondsOffset(int32_t secs);
QString ServiceFlagsText(uint64_t flags);
QString NetworkNameText(Network net);
QString ConnectionTypeText(ConnectionType type, bool prepend_direction);
QString EscapeHtmlText(const QString& text, bool multi_line = false);
QString EscapeHtmlText(const std::string& text, bool multi_line = false);
QString LinkifyText(const QString& source, const QString& link);
QString WalletTitle(const QString& name);
QString WalletTitle(const std::string& name);
QString PathToText(const fs::path& path);
fs::path TextToPath(const QString& text);
//! The family of the font compiled into the program.
inline constexpr const char* EMBEDDED_FONT_FAMILY{"DejaVu Sans Mono"};
QFont MonospaceFont(bool use_embedded);
void LoadEmbeddedFont(const QString& resource);
int TextPixelWidth(const QFontMetrics& metrics, const QString& text);
qreal FitFontSize(qreal width, const QString& text, QFont font, qreal min_point_size, qreal start_point_size);

// Payment URIs (any thread once the network is selected).
QString FormatPaymentUri(const SendCoinsRecipient& info);
//! out (may be null) is written only for a valid URI; the address is not checked.
bool ParsePaymentUri(const QUrl& uri, SendCoinsRecipient* out);
bool ParsePaymentUri(const QString& uri, SendCoinsRecipient* out);
bool IsDustAmount(interfaces::Node& node, const QString& address, CAmount amount);
//! An address-looking text that is no valid address of the selected network.
QString PlaceholderAddress();
//! An example legacy (P2PKH) address of the selected network that is not valid.
QString PlaceholderLegacyAddress();

// Widgets, windows and the clipboard.
class ThemedLabel : public QLabel
{
    Q_OBJECT
public:
    explicit ThemedLabel(const PlatformStyle* platform_style, QWidget* parent = nullptr);
    void setIconPixmap(const QString& icon, int width, int height);
    void refreshPixmap();

protected:
    void changeEvent(QEvent* e) override;

private:
    const PlatformStyle* m_platform_style;
    QString m_icon;
    int m_width{0};
    int m_height{0};
};

class ClickableLabel : public ThemedLabel
{
    Q_OBJECT
public:
    explicit ClickableLabel(const PlatformStyle* platform_style, QWidget* parent = nullptr);
Q_SIGNALS:
    void clicked(const QPoint& point);

protected:
    void mouseReleaseEvent(QMouseEvent* event) override;
};

class ClickableProgressBar : public QProgressBar
{
    Q_OBJECT
public:
    using QProgressBar::QProgressBar;
Q_SIGNALS:
    void clicked(const QPoint& point);

protected:
    void mouseReleaseEvent(QMouseEvent* event) override;
};

//! Clears a label's selection when it loses the focus.
class LabelOutOfFocusEventFilter : public QObject
{
    Q_OBJECT
public:
    explicit LabelOutOfFocusEventFilter(QObject* parent);
    bool eventFilter(QObject* watched, QEvent* event) override;
};

//! Makes long plain tool tips rich text, so that they wrap.
class ToolTipToRichTextFilter : public QObject
{
    Q_OBJECT
public:
    explicit ToolTipToRichTextFilter(int size_threshold, QObject* parent = nullptr);

protected:
    bool eventFilter(QObject* obj, QEvent* evt) override;

private:
    int m_size_threshold;
};

class ItemDelegate : public QItemDelegate
{
    Q_OBJECT
public:
    using QItemDelegate::QItemDelegate;
Q_SIGNALS:
    void keyEscapePressed();

protected:
    bool eventFilter(QObject* object, QEvent* event) override;
};

//! Makes the edit an address field of the selected network: the parent's
//! focus proxy, fixed-pitch font, placeholder and both address validators.
//! `legacy_example`: the placeholder shows a legacy address, for fields that
//! take only that kind.
void SetupAddressEntry(QValidatedLineEdit* widget, QWidget* parent, bool legacy_example = false);
void AddCloseShortcut(QWidget* widget);
void AddButtonShortcut(QAbstractButton* button, const QKeySequence& shortcut);
void ShowApplicationModal(QDialog* dialog);
void RaiseWindow(QWidget* widget);
bool IsWindowCovered(QWidget* widget);
void ShowPopupMenu(QMenu* menu, const QPoint& point, QAction* at_action = nullptr);
void PrepareProgressDialog(QProgressDialog* dialog);
bool LabelHasPixmap(const QLabel* label);
void CopyToClipboard(const QString& text);
QModelIndexList SelectedRows(const QAbstractItemView* view, int column);
void CopySelectedColumn(const QAbstractItemView* view, int column, int role = Qt::EditRole);
bool SelectedColumnHasText(const QAbstractItemView* view, int column, int role = Qt::EditRole);
//! Direct on the application's thread, blocking-queued from any other.
Qt::ConnectionType GuiThreadBlockingConnection();
void ReportSlotException(const std::exception* e, const QObject* sender, const QObject* receiver);
//! Hands an exception of the slot to the application object's handlers.
void HandleSlotException(const QObject* sender, const QObject* receiver);

/** connect() whose slot call reports an exception to the application:
 *  an internal check failure lets the program go on, anything else ends it. */
template <typename Sender, typename Signal, typename Receiver, typename R, typename... Args>
QMetaObject::Connection ExceptionGuardedConnect(Sender* sender, Signal signal, Receiver* receiver,
                                                R (Receiver::*method)(Args...),
                                                Qt::ConnectionType type = Qt::AutoConnection)
{
    return QObject::connect(
        sender, signal, receiver,
        [sender, receiver, method](Args... args) {
            try {
                (receiver->*method)(args...);
            } catch (...) {
                HandleSlotException(sender, receiver);
            }
        },
        type);
}

// Files, the desktop and diagnostics.
QString FileFilterSuffix(const QString& filter);
QString AskSaveFileName(QWidget* parent, const QString& caption, const QString& dir, const QString& filter,
                        QString* selected_suffix_out);
QString AskOpenFileName(QWidget* parent, const QString& caption, const QString& dir, const QString& filter,
                        QString* selected_suffix_out);
//! Writes the file the user chose (by its name, through a link as well)
//! with `write`, all or nothing: the bytes go to a new file beside it that
//! takes its place only when `write` returned true and every write, the
//! flush and the close succeeded. On failure that file is removed, whatever
//! stood at the name stays as it was, and `reason` says why in words. A
//! name that leads to anything but a regular file (a FIFO, a device, a
//! directory) is refused without waiting for a reader. In a folder that
//! takes no new file an existing file is written in place: a failure is
//! still reported, but may leave it partly written.
bool SaveUserFile(const QString& filename, const std::function<bool(QIODevice&)>& write, QString& reason);
//! A file name made of `stem` and `suffix` that a folder takes: a "/" in
//! the stem becomes "-", and the stem is cut, at a character's end, until
//! the name fits the longest name a file system takes (255 bytes).
QString FittingFileName(const QString& stem, const QString& suffix);
//! Writes what the Qt store `settings` was given to its file; whether all of
//! it is there. The store keeps a write it could not make and tries again
//! at its next write, so a caller that gives up must take its change back.
bool SyncSettings(QSettings& settings);
//! Why nothing could be written into the folder of the Qt store's file, in words.
QString SettingsWriteFailure(const QSettings& settings);
//! SyncSettings for what a window keeps of its look (its geometry, its
//! columns): losing it costs the look only, so a failure is only logged.
void SyncWindowSettings(QSettings& settings, const std::string& what);
//! Opens the debug log in the desktop's viewer when it exists; false, with
//! `error` naming the file and the reason, when it cannot be looked at.
bool OpenDebugLog(QString& error);
//! Makes sure `path` is a regular file the user can edit, creating it empty
//! when missing and leaving its content as it is; anything else there (a
//! FIFO, a directory, a device) is refused without waiting for a reader.
bool EnsureEditableFile(const fs::path& path);
//! Opens the configuration file in the desktop's editor, making it when
//! missing; on failure false, with `error` naming the file and the reason.
bool OpenConfigFile(QString& error);
//! The desktop's autostart entry that starts the program on the selected network.
fs::path StartupShortcutPath();
bool StartupShortcutExists();
//! Removes the entry and, when enabling, writes it anew; an error naming
//! the entry and the reason when it could not be removed or written.
util::Result<void> SetStartupShortcut(bool enable);
QString DefaultDataDirectoryText();
void LogQtInfo();

} // namespace GUIUtil

#endif // QUENDAL_QT_GUIUTIL_H
