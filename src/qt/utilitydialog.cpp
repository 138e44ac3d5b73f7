/*
 * Holds the window for the about text and the command-line options, the notice shown during
 * shutdown, and the link between the end of a desktop session and the node's shutdown. The help
 * dialog builds the widgets for both of its uses, then fills one set and hides the other, and
 * keeps a plain-text version in m_plain_text. The shutdown notice refuses to be closed, so the
 * code that shows it has to take it away.
 */
#include <qt/utilitydialog.h>

#include <common/args.h>
#include <common/clientversion.h>
#include <qt/guiutil.h>

#include <QClipboard>
#include <QCloseEvent>
#include <QDebug>
#include <QDialogButtonBox>
#include <QFrame>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QLabel>
#include <QMimeData>
#include <QRegularExpression>
#include <QScrollArea>
#include <QSessionManager>
#include <QTextCursor>
#include <QTextEdit>
#include <QTextTable>
#include <QVBoxLayout>

namespace {
const char* const HELP_HEADER{
    "The quendal-qt application provides a graphical interface for interacting with Zolta Core.\n\n"
    "It combines the core functionalities of quendald with a user-friendly interface for wallet management, "
    "transaction history, and network statistics.\n\n"
    "It is suitable for users who prefer a graphical over a command-line interface.\n\n"
    "You can optionally specify a payment [URI], in e.g. the BIP21 URI format.\n\n"
    "Usage: quendal-qt [options] [URI]\n\n"};

// Sorts the help text by indentation: "  -" starts an option, three blanks start its description,
// and other text is a group title. A title opens a new table, each option appends a row to it, and
// the description goes into the second cell. The cursor carries the place between lines and is
// left wherever the last insertion ended.
void FillOptionTable(QTextCursor& cursor, const QString& options)
{
    QTextTableFormat table_format;
    table_format.setBorder(0);
    table_format.setCellPadding(2);
    table_format.setColumnWidthConstraints(
        {QTextLength(QTextLength::PercentageLength, 35), QTextLength(QTextLength::PercentageLength, 65)});
    QTextCharFormat bold;
    bold.setFontWeight(QFont::Bold);
    QTextTable* table{nullptr};
    for (const QString& line : options.split("\n")) {
        if (line.startsWith("  -")) {
            // An option ahead of the first group title has no table to go into and is left out.
            if (!table) continue;
            table->appendRows(1);
            const int row{table->rows() - 1};
            cursor = table->cellAt(row, 0).firstCursorPosition();
            cursor.insertText(line.trimmed());
            // Left in the right-hand cell, so that the description lines that follow land there.
            cursor = table->cellAt(row, 1).firstCursorPosition();
        } else if (line.startsWith("   ")) {
            // The added blank keeps a description that runs over several lines from joining its
            // words.
            cursor.insertText(line.trimmed() + ' ');
        } else if (!line.isEmpty()) {
            // Leaves the previous group's table first; otherwise the title and the new table would
            // be nested in its last cell.
            cursor.movePosition(QTextCursor::End);
            cursor.insertBlock();
            cursor.insertText(line.trimmed(), bold);
            table = cursor.insertTable(1, 2, table_format);
        }
    }
}
} // namespace

// Both uses share one layout: the about text goes into a label that can open links, the options
// into a read-only text edit.
HelpMessageDialog::HelpMessageDialog(QWidget* parent, bool about)
    : QDialog(parent, Qt::WindowTitleHint | Qt::WindowSystemMenuHint | Qt::WindowCloseButtonHint)
{
    setObjectName("HelpMessageDialog");
    resize(780, 400);
    auto* outer{new QHBoxLayout(this)};
    outer->setObjectName("horizontalLayout_2");
    outer->setSpacing(0);
    outer->setContentsMargins(12, 12, 12, 12);
    auto* logo_layout{new QVBoxLayout};
    logo_layout->setObjectName("verticalLayoutLogo");
    logo_layout->setContentsMargins(0, 4, 0, -1);
    auto* logo{new QLabel(this)};
    logo->setObjectName("aboutLogo");
    logo->setPixmap(QPixmap(":/icons/quendal"));
    logo->setScaledContents(true);
    logo->setMaximumSize(100, 100);
    logo->setAlignment(Qt::AlignLeft | Qt::AlignTop);
    logo->setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Ignored);
    logo_layout->addWidget(logo);
    auto* frame{new QFrame(this)};
    frame->setObjectName("frame");
    frame->setFrameShape(QFrame::NoFrame);
    frame->setFrameShadow(QFrame::Raised);
    logo_layout->addWidget(frame);
    outer->addLayout(logo_layout);
    auto* main_layout{new QVBoxLayout};
    main_layout->setObjectName("verticalLayout");
    auto* help_message{new QTextEdit(this)};
    help_message->setObjectName("helpMessage");
    help_message->setReadOnly(true);
    main_layout->addWidget(help_message);
    auto* scroll{new QScrollArea(this)};
    scroll->setObjectName("scrollArea");
    scroll->setFrameShape(QFrame::NoFrame);
    scroll->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    // Lets the label follow the width of the scroll area, which the word wrap of the about text
    // relies on.
    scroll->setWidgetResizable(true);
    auto* contents{new QWidget};
    contents->setObjectName("scrollAreaWidgetContents");
    auto* contents_layout{new QVBoxLayout(contents)};
    contents_layout->setObjectName("verticalLayout_2");
    auto* about_message{new QLabel(contents)};
    about_message->setObjectName("aboutMessage");
    about_message->setCursor(Qt::IBeamCursor);
    about_message->setAlignment(Qt::AlignLeft | Qt::AlignTop);
    about_message->setOpenExternalLinks(true);
    about_message->setTextInteractionFlags(Qt::LinksAccessibleByMouse | Qt::TextSelectableByKeyboard |
                                           Qt::TextSelectableByMouse);
    contents_layout->addWidget(about_message);
    scroll->setWidget(contents);
    main_layout->addWidget(scroll);
    main_layout->addSpacing(4);
    auto* buttons{new QDialogButtonBox(QDialogButtonBox::Ok, this)};
    buttons->setObjectName("okButton");
    connect(buttons, &QDialogButtonBox::accepted, this, &QDialog::accept);
    connect(buttons, &QDialogButtonBox::rejected, this, &QDialog::reject);
    connect(buttons, &QDialogButtonBox::accepted, this, &HelpMessageDialog::on_okButton_accepted);
    main_layout->addWidget(buttons);
    outer->addLayout(main_layout);

    const QString version{QString(CLIENT_PRODUCT_NAME) + " " + tr("version") + " " +
                          QString::fromStdString(FullVersionString())};
    if (about) {
        setWindowTitle(tr("About %1").arg(CLIENT_PRODUCT_NAME));
        const QString licence{QString::fromStdString(LicenseText())};
        QString html{licence};
        // The inverted greediness makes ".*" stop at the first ">": "<a> and <b>" gives "a" and
        // "b" rather than one match from the first bracket to the last.
        static const QRegularExpression brackets{"<(.*)>", QRegularExpression::InvertedGreedinessOption};
        // A web address is never wrapped (a break after "https://" reads as two
        // texts): a word joiner after each slash and hyphen of the shown text
        // takes away the places a line could break; the link itself is as written.
        for (auto it{brackets.globalMatch(licence)}; it.hasNext();) {
            const QRegularExpressionMatch m{it.next()};
            QString shown{m.captured(1)};
            shown.replace("/", QString{"/"} + QChar{0x2060}).replace("-", QString{"-"} + QChar{0x2060});
            html.replace(m.captured(0), "<a href=\"" + m.captured(1) + "\">" + shown + "</a>");
        }
        // Rich text treats a newline as a blank, so the breaks have to be written as tags.
        html.replace("\n", "<br>");
        about_message->setTextFormat(Qt::RichText);
        scroll->setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
        about_message->setText(version + "<br><br>" + html);
        about_message->setWordWrap(true);
        // The word joiners are for the layout only: a copy of the text holds
        // each web address as written, whatever way it was copied.
        connect(QGuiApplication::clipboard(), &QClipboard::changed, this, [about_message](QClipboard::Mode mode) {
            QClipboard* clipboard{QGuiApplication::clipboard()};
            const QMimeData* data{clipboard->mimeData(mode)};
            // Leaves the clipboard alone unless this label has a selection and the text contains a
            // joiner. It also ends the chain: setMimeData below emits changed again, and the
            // cleaned text then returns here.
            if (!about_message->hasSelectedText() || !data || !data->text().contains(QChar{0x2060})) return;
            auto* copied{new QMimeData};
            copied->setText(data->text().remove(QChar{0x2060}));
            if (data->hasHtml()) copied->setHtml(data->html().remove(QChar{0x2060}));
            // The clipboard takes ownership of copied. The old data is read before this call, as
            // it may not outlive it.
            clipboard->setMimeData(copied, mode);
        });
        help_message->setVisible(false);
        // Built from the text as written, without tags or word joiners.
        m_plain_text = version + "\n\n" + licence + "\n";
    } else {
        setWindowTitle(tr("Command-line options"));
        const QString options{QString::fromStdString(g_option_store.BuildHelpMessage())};
        QTextCursor cursor{help_message->document()};
        cursor.insertText(version);
        cursor.insertBlock();
        cursor.insertText(HELP_HEADER);
        cursor.insertBlock();
        FillOptionTable(cursor, options);
        // Inserting the text moved the cursor along; this brings the view back to the top.
        help_message->moveCursor(QTextCursor::Start);
        scroll->setVisible(false);
        logo->setVisible(false);
        m_plain_text = version + "\n\n" + HELP_HEADER + options;
    }
    GUIUtil::AddCloseShortcut(this);
}

// Runs its own event loop and returns only when the dialog is closed.
void HelpMessageDialog::showModal() { exec(); }

void HelpMessageDialog::on_okButton_accepted() { close(); }

ShutdownWindow::ShutdownWindow()
{
    setObjectName("ShutdownWindow");
    auto* layout{new QVBoxLayout(this)};
    // The break tags make QLabel treat the string as rich text.
    layout->addWidget(new QLabel(tr("%1 is shutting down…").arg(CLIENT_PRODUCT_NAME) + "<br /><br />" +
                                 tr("Do not shut down the computer until this window disappears.")));
    GUIUtil::AddCloseShortcut(this);
}

// Centres a new notice on the given window, which must not be null, and takes over its title. The
// notice has no parent, so the caller holds the only pointer given out for removing it later.
QWidget* ShutdownWindow::showOver(QWidget* window)
{
    assert(window);
    auto* shutdown_window{new ShutdownWindow};
    shutdown_window->setWindowTitle(window->windowTitle());
    const QPoint global{window->mapToGlobal(window->rect().center())};
    // The size has to be settled before the move, which depends on it: with the centre at (800,
    // 600) and a size of 400 by 100, the corner goes to (600, 550).
    shutdown_window->adjustSize();
    shutdown_window->move(global - QPoint(shutdown_window->width() / 2, shutdown_window->height() / 2));
    shutdown_window->show();
    return shutdown_window;
}

// Keeps the notice on screen when the user tries to close it; hiding or deleting it from code
// still works.
void ShutdownWindow::closeEvent(QCloseEvent* event) { event->ignore(); }

// The callback must not be empty, as it is called without a test.
WinShutdownMonitor::WinShutdownMonitor(std::function<void()> on_session_end)
    : m_on_session_end{std::move(on_session_end)}
{
    // The session manager asks each program to save its state before the
    // session ends; the node's shutdown is that for this program.
    QObject::connect(qApp, &QGuiApplication::commitDataRequest, this, [this](QSessionManager&) { m_on_session_end(); },
                     Qt::DirectConnection);
}

// Returning false passes each native event on to Qt's normal handling.
bool WinShutdownMonitor::nativeEventFilter(const QByteArray&, void*, qintptr*) { return false; }

// Only logs the reason; the second argument is ignored.
void registerShutdownBlockReason(const QString& reason, quintptr)
{
    qInfo() << "registerShutdownBlockReason: this platform cannot hold back the end of a session:" << reason;
}
