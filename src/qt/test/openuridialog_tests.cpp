/*
 * Drives the dialog that takes a payment URI through its own widgets, found by object name, and
 * checks what it accepts, how it marks a refused text and what it hands on. The slots share only
 * the style and address made in initTestCase, and each builds its own dialog. Most need no node;
 * the main window test starts one, opens the dialog through the window and reads the URI from the
 * signal the window emits.
 */
#include <qt/test/util.h>

#include <addresstype.h>
#include <chainparams.h>
#include <key_io.h>
#include <interfaces/node.h>
#include <qt/networklook.h>
#include <qt/openuridialog.h>
#include <qt/platformstyle.h>
#include <qt/quendalgui.h>
#include <qt/qvalidatedlineedit.h>

#include <QApplication>
#include <QClipboard>
#include <QDialogButtonBox>
#include <QPushButton>
#include <QSignalSpy>
#include <QTest>
#include <QTimer>
#include <QToolButton>

namespace {
// Compared with the field's style sheet as a string, so it has to match the widget's text
// character for character, spaces included.
const QString INVALID_STYLE{"QValidatedLineEdit { border: 3px solid #FF8080}"};
}

class OpenURIDialogTests : public QObject
{
    Q_OBJECT

    std::unique_ptr<const PlatformStyle> m_style;
    // Filled by initTestCase, which Qt Test runs before it asks a data function for its rows.
    QString m_address;

private Q_SLOTS:
    void initTestCase()
    {
        // Comes before FormatAddress, whose result depends on the selected chain.
        SelectChainParams(ChainKind::REGTEST);
        m_style.reset(PlatformStyle::forPlatform("other"));
        QVERIFY(m_style);
        m_address = QString::fromStdString(FormatAddress(PKHash{Blob160{}}));
    }

    // Rows come in contrasting pairs: an unknown parameter is refused with the "req-" prefix and
    // ignored without it, while label, message and amount are known and pass with the prefix too.
    // An amount of 1.5 passes, but nine decimals or a stray letter is refused.
    void acceptsOnlyPaymentUris_data()
    {
        QTest::addColumn<QString>("uri");
        QTest::addColumn<bool>("accepted");
        const QString a{m_address};
        QTest::newRow("amount and label") << "quendal:" + a + "?amount=1.5&label=Shop" << true;
        QTest::newRow("bare scheme") << "quendal:" << true;
        QTest::newRow("unknown required parameter") << "quendal:" + a + "?req-colour=red" << false;
        QTest::newRow("same parameter not required") << "quendal:" + a + "?colour=red" << true;
        QTest::newRow("required label") << "quendal:" + a + "?req-label=x" << true;
        QTest::newRow("required message") << "quendal:" + a + "?req-message=x" << true;
        QTest::newRow("required amount") << "quendal:" + a + "?req-amount=2" << true;
        QTest::newRow("nine decimals") << "quendal:" + a + "?amount=0.000000001" << false;
        QTest::newRow("letters in amount") << "quendal:" + a + "?amount=1x" << false;
        QTest::newRow("empty amount ignored") << "quendal:" + a + "?amount=" << true;
        QTest::newRow("web address") << "https://example.org/" << false;
        QTest::newRow("bare address") << a << false;
        QTest::newRow("empty") << "" << false;
        // The address is checked later, by the URI handling of the main window.
        QTest::newRow("address not examined") << "quendal:nonsense" << true;
    }
    void acceptsOnlyPaymentUris()
    {
        QFETCH(QString, uri);
        QFETCH(bool, accepted);
        OpenURIDialog dialog{m_style.get(), nullptr};
        dialog.show();
        auto* edit = dialog.findChild<QValidatedLineEdit*>("uriEdit");
        QVERIFY(edit);
        edit->setText(uri);
        edit->setFocus();
        // Return in the field presses the default button, OK.
        QTest::keyClick(edit, Qt::Key_Return);
        // A dialog's result is Rejected until it is accepted, so the result alone cannot tell a
        // refused OK from a closed dialog. The visibility check does: after a refusal the dialog
        // stays open with the text still in the field.
        QCOMPARE(dialog.result() == QDialog::Accepted, accepted);
        QCOMPARE(dialog.isVisible(), !accepted);
        QCOMPARE(edit->styleSheet(), accepted ? QString() : INVALID_STYLE);
        QCOMPARE(dialog.uriText(), uri);
        if (!accepted) {
            // Any change of the text removes the mark.
            QTest::keyClick(edit, Qt::Key_A);
            QCOMPARE(edit->styleSheet(), QString());
        }
    }

    void pasteInsertsAtCursor()
    {
        OpenURIDialog dialog{m_style.get(), nullptr};
        QCOMPARE(dialog.windowTitle(), QString("Open quendal URI"));
        auto* edit = dialog.findChild<QValidatedLineEdit*>("uriEdit");
        QCOMPARE(edit->placeholderText(), QString("quendal:"));
        edit->setText("quendal:?amount=1");
        // Position 8 is right after the eight characters of "quendal:". setText leaves the cursor
        // at the end, where the paste would land behind "?amount=1" instead of between the scheme
        // and the query.
        edit->setCursorPosition(8);
        QApplication::clipboard()->setText(m_address);
        dialog.findChild<QToolButton*>("pasteButton")->click();
        QCOMPARE(dialog.uriText(), "quendal:" + m_address + "?amount=1");
    }

    // The window lives in an inner block, so it is destroyed before the node it refers to shuts
    // down.
    void mainWindowReceivesTheUriUnchanged()
    {
        TestNodeSetup setup{{"-server=0"}};
        QVERIFY(setup.node().baseInitialize());
        interfaces::BlockAndHeaderTipInfo tip;
        QVERIFY(setup.node().runMainInit(&tip));
        std::unique_ptr<NetworkLook> look{NetworkLook::forChain(ChainKind::REGTEST)};
        {
            QuendalGUI window{setup.node(), m_style.get(), look.get()};
            QSignalSpy received{&window, &QuendalGUI::receivedURI};
            // The label carries a percent-encoded character, so decoding or re-encoding the URI on
            // the way would show in the comparison below.
            const QString uri{"quendal:" + m_address + "?amount=1.5&label=Caf%C3%A9"};
            // openClicked does not return while the modal dialog is open, so the answer is queued
            // first. The timer fires once the dialog's event loop runs, when the dialog is the
            // active modal widget.
            QTimer::singleShot(0, &window, [&] {
                auto* dialog = qobject_cast<OpenURIDialog*>(QApplication::activeModalWidget());
                QVERIFY(dialog);
                dialog->findChild<QValidatedLineEdit*>("uriEdit")->setText(uri);
                dialog->findChild<QDialogButtonBox*>("buttonBox")->button(QDialogButtonBox::Ok)->click();
            });
            window.openClicked();
            QCOMPARE(received.count(), 1);
            QCOMPARE(received.at(0).at(0).toString(), uri);
        }
        setup.node().startShutdown();
        setup.node().runShutdown();
    }

    void cancelRejects()
    {
        OpenURIDialog dialog{m_style.get(), nullptr};
        // Queued before exec for the same reason. The field holds an acceptable URI, so the
        // rejection can only come from the Cancel button.
        QTimer::singleShot(0, &dialog, [&] {
            dialog.findChild<QValidatedLineEdit*>("uriEdit")->setText("quendal:" + m_address);
            dialog.findChild<QDialogButtonBox*>("buttonBox")->button(QDialogButtonBox::Cancel)->click();
        });
        QCOMPARE(dialog.exec(), int(QDialog::Rejected));
    }
};

QUENDAL_QT_TEST(OpenURIDialogTests);
#include "openuridialog_tests.moc"
