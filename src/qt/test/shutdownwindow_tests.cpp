/*
 * Checks the notice that ShutdownWindow::showOver puts up in place of a main window: first its
 * title, text and position, then that neither closing it nor Ctrl+W makes it go. Each test makes
 * its own main window and owns the notice through a unique_ptr, so nothing is shared between them.
 */
#include <qt/test/util.h>

#include <qt/utilitydialog.h>

#include <QLabel>
#include <QMainWindow>
#include <QShortcut>
#include <QSignalSpy>
#include <QTest>

#include <memory>

/** The notice shown while the node shuts down. */
class ShutdownWindowTests : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void shownOverTheWindowWithItsText()
    {
        QMainWindow main;
        main.setWindowTitle("Zolta Core - [regtest]");
        main.setGeometry(200, 150, 640, 400);
        main.show();
        QVERIFY(QTest::qWaitForWindowExposed(&main));
        // The application hides its windows before the notice comes.
        main.hide();
        const std::unique_ptr<QWidget> notice{ShutdownWindow::showOver(&main)};
        QVERIFY(notice->isVisible() && notice->isWindow());
        QCOMPARE(notice->windowTitle(), main.windowTitle());
        const auto* label{notice->findChild<QLabel*>()};
        QVERIFY(label);
        QCOMPARE(label->text(), QString{"Zolta Core is shutting down…<br /><br />"
                                        "Do not shut down the computer until this window disappears."});
        const QPoint centre{main.mapToGlobal(main.rect().center())};
        const QPoint offset{notice->geometry().center() - centre};
        // QRect::center() rounds down to whole pixels: 640 pixels counted from 0 have their centre
        // at 319, not 319.5. Two pixels over both axes together allow for that.
        QVERIFY2(offset.manhattanLength() <= 2, qPrintable(QString{"%1,%2"}.arg(offset.x()).arg(offset.y())));
    }

    void closingDoesNothing()
    {
        QMainWindow main;
        main.show();
        const std::unique_ptr<QWidget> notice{ShutdownWindow::showOver(&main)};
        QVERIFY(QTest::qWaitForWindowExposed(notice.get()));
        QVERIFY(!notice->close());
        QVERIFY(notice->isVisible());
        // The key press below triggers a shortcut only in an active window.
        notice->activateWindow();
        QVERIFY(QTest::qWaitForWindowActive(notice.get()));
        auto* shortcut{notice->findChild<QShortcut*>()};
        QVERIFY(shortcut);
        // The spy shows that Ctrl+W reached the shortcut, so a notice still visible afterwards is
        // no missed key.
        QSignalSpy pressed{shortcut, &QShortcut::activated};
        QTest::keyClick(notice.get(), Qt::Key_W, Qt::ControlModifier);
        QCOMPARE(pressed.count(), 1);
        QVERIFY(notice->isVisible());
    }
};

QUENDAL_QT_TEST(ShutdownWindowTests);
#include "shutdownwindow_tests.moc"
