#include <qt/guiutil.h>

#include <qt/platformstyle.h>
#include <util/check.h>
#include <util/exception.h>

#include <QAbstractButton>
#include <QAbstractItemView>
#include <QClipboard>
#include <QDialog>
#include <QGuiApplication>
#include <QItemSelectionModel>
#include <QKeyEvent>
#include <QKeySequence>
#include <QMenu>
#include <QMouseEvent>
#include <QProgressDialog>
#include <QShortcut>
#include <QTextDocument>
#include <QThread>
#include <QWidget>

#include <cassert>
#include <string>

namespace GUIUtil {

ThemedLabel::ThemedLabel(const PlatformStyle* platform_style, QWidget* parent)
    : QLabel{parent}, m_platform_style{platform_style}
{
    assert(m_platform_style);
}

void ThemedLabel::setIconPixmap(const QString& icon, int width, int height)
{
    m_icon = icon;
    m_width = width;
    m_height = height;
    refreshPixmap();
}

void ThemedLabel::refreshPixmap()
{
    setPixmap(m_platform_style->TintedIcon(m_icon).pixmap(m_width, m_height));
}

void ThemedLabel::changeEvent(QEvent* e)
{
    if (e->type() == QEvent::PaletteChange) refreshPixmap();
    QLabel::changeEvent(e);
}

ClickableLabel::ClickableLabel(const PlatformStyle* platform_style, QWidget* parent)
    : ThemedLabel{platform_style, parent}
{
}

void ClickableLabel::mouseReleaseEvent(QMouseEvent* event) { Q_EMIT clicked(event->position().toPoint()); }

void ClickableProgressBar::mouseReleaseEvent(QMouseEvent* event) { Q_EMIT clicked(event->position().toPoint()); }

LabelOutOfFocusEventFilter::LabelOutOfFocusEventFilter(QObject* parent) : QObject(parent) {}

bool LabelOutOfFocusEventFilter::eventFilter(QObject* watched, QEvent* event)
{
    if (event->type() == QEvent::FocusOut) {
        auto* focus_event{static_cast<QFocusEvent*>(event)};
        if (focus_event->reason() != Qt::PopupFocusReason) {
            if (auto* label{qobject_cast<QLabel*>(watched)}) {
                const auto flags{label->textInteractionFlags()};
                label->setTextInteractionFlags(Qt::NoTextInteraction);
                label->setTextInteractionFlags(flags);
            }
        }
    }
    return QObject::eventFilter(watched, event);
}

ToolTipToRichTextFilter::ToolTipToRichTextFilter(int size_threshold, QObject* parent)
    : QObject(parent), m_size_threshold(size_threshold)
{
}

bool ToolTipToRichTextFilter::eventFilter(QObject* obj, QEvent* evt)
{
    if (evt->type() == QEvent::ToolTipChange) {
        auto* widget{static_cast<QWidget*>(obj)};
        const QString tooltip{widget->toolTip()};
        if (tooltip.size() > m_size_threshold && !tooltip.startsWith("<qt") && !Qt::mightBeRichText(tooltip)) {
            // Rich text tool tips wrap; plain ones run off the screen.
            widget->setToolTip("<qt>" + EscapeHtmlText(tooltip, true) + "</qt>");
            return true;
        }
    }
    return QObject::eventFilter(obj, evt);
}

bool ItemDelegate::eventFilter(QObject* object, QEvent* event)
{
    if (event->type() == QEvent::KeyPress && static_cast<QKeyEvent*>(event)->key() == Qt::Key_Escape) {
        Q_EMIT keyEscapePressed();
    }
    return QItemDelegate::eventFilter(object, event);
}

void AddCloseShortcut(QWidget* widget)
{
    auto* shortcut{new QShortcut(QKeySequence(QObject::tr("Ctrl+W")), widget)};
    QObject::connect(shortcut, &QShortcut::activated, widget, &QWidget::close);
}

void AddButtonShortcut(QAbstractButton* button, const QKeySequence& shortcut)
{
    auto* sc{new QShortcut(shortcut, button)};
    QObject::connect(sc, &QShortcut::activated, button, [button] { button->animateClick(); });
}

void ShowApplicationModal(QDialog* dialog)
{
    dialog->setAttribute(Qt::WA_DeleteOnClose);
    dialog->setWindowModality(Qt::ApplicationModal);
    dialog->show();
}

void RaiseWindow(QWidget* widget)
{
    if (!widget) return;
    if (widget->isMinimized()) {
        widget->showNormal();
    } else {
        widget->show();
    }
    widget->activateWindow();
    widget->raise();
}

bool IsWindowCovered(QWidget* widget)
{
    const int w{widget->width()};
    const int h{widget->height()};
    const QPoint probes[]{{0, 0}, {w - 1, 0}, {0, h - 1}, {w - 1, h - 1}, {w / 2, h / 2}};
    for (const QPoint& p : probes) {
        QWidget* at{QApplication::widgetAt(widget->mapToGlobal(p))};
        if (!at || at->window() != widget) return true;
    }
    return false;
}

void ShowPopupMenu(QMenu* menu, const QPoint& point, QAction* at_action)
{
    // The minimal platform cannot show pop-ups; the menu would never return.
    if (QGuiApplication::platformName() == "minimal") return;
    menu->popup(point, at_action);
}

void PrepareProgressDialog(QProgressDialog* dialog) { dialog->setMinimumDuration(0); }

bool LabelHasPixmap(const QLabel* label) { return !label->pixmap().isNull(); }

void CopyToClipboard(const QString& text)
{
    QClipboard* clipboard{QGuiApplication::clipboard()};
    clipboard->setText(text, QClipboard::Clipboard);
    if (clipboard->supportsSelection()) clipboard->setText(text, QClipboard::Selection);
}

QModelIndexList SelectedRows(const QAbstractItemView* view, int column)
{
    if (!view || !view->selectionModel()) return {};
    return view->selectionModel()->selectedRows(column);
}

void CopySelectedColumn(const QAbstractItemView* view, int column, int role)
{
    const QModelIndexList selection{SelectedRows(view, column)};
    if (!selection.isEmpty()) CopyToClipboard(selection.at(0).data(role).toString());
}

bool SelectedColumnHasText(const QAbstractItemView* view, int column, int role)
{
    const QModelIndexList selection{SelectedRows(view, column)};
    return !selection.isEmpty() && !selection.at(0).data(role).toString().isEmpty();
}

Qt::ConnectionType GuiThreadBlockingConnection()
{
    return QThread::currentThread() == qApp->thread() ? Qt::DirectConnection : Qt::BlockingQueuedConnection;
}

void ReportSlotException(const std::exception* e, const QObject* sender, const QObject* receiver)
{
    const std::string description{std::string{sender->metaObject()->className()} + "->" +
                                  receiver->metaObject()->className()};
    PrintExceptionContinue(e, description);
}

void HandleSlotException(const QObject* sender, const QObject* receiver)
{
    const char* handler{"handleRunawayException"};
    QString message;
    try {
        throw;
    } catch (const NonFatalCheckError& e) {
        ReportSlotException(&e, sender, receiver);
        handler = "handleNonFatalException";
        message = QString::fromStdString(e.what());
    } catch (const std::exception& e) {
        ReportSlotException(&e, sender, receiver);
        message = QString::fromStdString(e.what());
    } catch (...) {
        ReportSlotException(nullptr, sender, receiver);
        message = "Unknown failure occurred.";
    }
    [[maybe_unused]] const bool ok{
        QMetaObject::invokeMethod(qApp, handler, GuiThreadBlockingConnection(), Q_ARG(QString, message))};
    assert(ok);
}

} // namespace GUIUtil
