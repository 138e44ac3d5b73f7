/*
 * Checks the QR code widget by sampling its picture at the centre of the modules and comparing
 * them with a matrix produced separately for the same text. It also covers the texts it refuses
 * and its context menu, copy and save actions. The menu and the file dialogs block their caller,
 * so a zero timer queued beforehand answers them from inside their own event loop. Each slot
 * builds its own widget, so the order of the slots does not matter.
 */
#include <qt/test/addrtestutil.h>
#include <qt/test/util.h>

#include <qt/qrimagewidget.h>

#include <QAction>
#include <QApplication>
#include <QClipboard>
#include <QContextMenuEvent>
#include <QFileDialog>
#include <QMenu>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>

#include <qrencode.h>

#include <memory>

namespace {

//! A payment URI of exactly length characters.
QString UriOfLength(int length)
{
    // This start is 59 characters long. Filler letters follow from their position: the first is at
    // 59, and 59 % 26 = 7 gives "h".
    QString uri{"quendal:bcrt1qw508d6qejxtdg4y5r3zarvary0c5xw7kygt080?label="};
    while (uri.size() < length) uri += QChar(static_cast<char16_t>('a' + uri.size() % 26));
    // Matters for lengths below 59, such as 40, where the loop adds nothing and the start itself
    // has to be cut.
    return uri.left(length);
}

} // namespace

class QRImageWidgetTests : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void modulesReadBack_data()
    {
        QTest::addColumn<int>("length");
        QTest::addColumn<QString>("caption");
        QTest::newRow("short, captioned") << 40 << "bcrt1qw508d6qejxtdg4y5r3zarvary0c5xw7kygt080";
        // 255 is the longest text accepted; refusedData holds the other side of the limit, 256.
        QTest::newRow("longest, captioned") << 255 << "bcrt1qw508d6qejxtdg4y5r3zarvary0c5xw7kygt080";
        QTest::newRow("longest, no caption") << 255 << "";
    }
    void modulesReadBack()
    {
        QFETCH(int, length);
        QFETCH(QString, caption);
        const QString data{UriOfLength(length)};
        QRImageWidget widget;
        QVERIFY(widget.showQRCode(data, caption));
        QVERIFY(widget.text().isEmpty());

        const QImage image{widget.pixmap().toImage()};
        // A caption adds 40 pixels in both directions: a band of 20 on either side of the 300
        // pixel code, and room for the text below it.
        const int side{caption.isEmpty() ? 300 : 340};
        QCOMPARE(image.size(), QSize(side, side));
        const int left{caption.isEmpty() ? 0 : 20};

        const auto matrix{EncoderMatrix(data)};
        const int n{static_cast<int>(matrix.size())};
        // 21 modules is the side of the smallest QR code, so less would mean that the encoder gave
        // no usable matrix.
        QVERIFY(n >= 21);
        // The 8 stands for a quiet zone of 4 modules on both sides. With n = 21 a module is 300 /
        // 29, about 10.34 pixels, so positions are computed in floating point and cut only at the
        // end.
        const double module{300.0 / (n + 8)};
        // The centre of each module, and of each quiet-zone module on the top and left edges.
        for (int y = -4; y < n; ++y) {
            for (int x = -4; x < n; ++x) {
                // The added 0.5 aims at the middle of a module, away from edges blurred by
                // rounding. For n = 21 with a caption, x = 0 gives 20 + 46 = 66.
                const int px{left + static_cast<int>((x + 4 + 0.5) * module)};
                const int py{static_cast<int>((y + 4 + 0.5) * module)};
                // The sign tests come first, so the matrix is never indexed with the negative
                // positions of the quiet zone, which have to be white.
                const bool dark{x >= 0 && y >= 0 && matrix[y][x]};
                // The mask drops the alpha byte, so just the colour is compared.
                QCOMPARE(image.pixel(px, py) & 0xffffff, dark ? 0x000000u : 0xffffffu);
            }
        }
        // White bands beside the code, the caption below it.
        if (!caption.isEmpty()) {
            for (int y = 0; y < 280; y += 7) {
                QCOMPARE(image.pixel(5, y) & 0xffffff, 0xffffffu);
                QCOMPARE(image.pixel(335, y) & 0xffffff, 0xffffffu);
            }
            // One pixel that is not white in rows 300 to 310 is enough. The exact look of the text
            // depends on the font and is not checked.
            bool ink_below{false};
            for (int y = 300; y < 311 && !ink_below; ++y) {
                for (int x = 0; x < 340 && !ink_below; ++x) ink_below = (image.pixel(x, y) & 0xffffff) != 0xffffff;
            }
            QVERIFY(ink_below);
        }
        // The unscaled picture has one pixel per module, quiet zone included.
        QCOMPARE(QRImageWidget::moduleImage(data).size(), QSize(n + 8, n + 8));
    }

    void refusedData_data()
    {
        QTest::addColumn<QString>("data");
        QTest::addColumn<QString>("text");
        // An empty text is refused without a message, unlike the other two rows.
        QTest::newRow("empty") << QString() << QString();
        QTest::newRow("256 characters") << UriOfLength(256)
                                        << "Resulting URI too long, try to reduce the text for label / message.";
        // The encoder takes a C string: one that ends at once gives it nothing to encode.
        QTest::newRow("encoder refuses") << QString(QChar(0)) + "quendal:x" << "Error encoding URI into QR Code.";
    }
    void refusedData()
    {
        QFETCH(QString, data);
        QFETCH(QString, text);
        QRImageWidget widget;
        // A valid code is shown first, so the checks below also prove that a refusal removes the
        // previous picture.
        QVERIFY(widget.showQRCode(UriOfLength(40), "caption"));
        QVERIFY(!widget.showQRCode(data, "caption"));
        QCOMPARE(widget.text(), text);
        QVERIFY(widget.pixmap().isNull());

        // Without a picture the menu, the copy and the save do nothing.
        QApplication::clipboard()->setText("before");
        widget.copyImage();
        QCOMPARE(QApplication::clipboard()->text(), QString("before"));
        QContextMenuEvent menu_event(QContextMenuEvent::Mouse, QPoint(1, 1), QPoint(1, 1));
        // The event is delivered before this returns. Nothing is queued to close a menu or a
        // dialog here, so one that opened would hold up the test.
        QApplication::sendEvent(&widget, &menu_event);
        QVERIFY(!QApplication::activePopupWidget());
        widget.saveImage();
        QVERIFY(!QApplication::activeModalWidget());
    }

    void menuCopyAndSave()
    {
        QRImageWidget widget;
        widget.show();
        QVERIFY(widget.showQRCode(UriOfLength(80), "bcrt1qw508d6qejxtdg4y5r3zarvary0c5xw7kygt080"));
        const QImage shown{widget.pixmap().toImage()};

        QStringList entries;
        // Has to be queued before the event is sent: it runs inside the menu's loop, and closing
        // the menu is what lets sendEvent return.
        QTimer::singleShot(0, [&] {
            if (auto* menu = qobject_cast<QMenu*>(QApplication::activePopupWidget())) {
                for (QAction* a : menu->actions()) entries << a->text();
                menu->close();
            }
        });
        QContextMenuEvent menu_event(QContextMenuEvent::Mouse, QPoint(5, 5), widget.mapToGlobal(QPoint(5, 5)));
        QApplication::sendEvent(&widget, &menu_event);
        QCOMPARE(entries, (QStringList{QString::fromUtf8("&Save Image…"), "&Copy Image"}));

        widget.copyImage();
        // QImage's comparison takes the pixel format into account, and the clipboard may hand back
        // another one, hence the conversion.
        QCOMPARE(QApplication::clipboard()->image().convertToFormat(QImage::Format_RGB32), shown);

        // A name without a suffix gets ".png".
        QTemporaryDir dir;
        QString title;
        QTimer::singleShot(0, [&] {
            auto* dialog{qobject_cast<QFileDialog*>(QApplication::activeModalWidget())};
            if (!dialog) return;
            title = dialog->windowTitle();
            ChooseFile(dialog, dir.path(), "request");
            QMetaObject::invokeMethod(dialog, "accept");
        });
        widget.saveImage();
        QCOMPARE(title, QString("Save QR Code"));
        QImage saved;
        // Naming the format makes the load depend on the content being PNG and not on the suffix.
        QVERIFY(saved.load(dir.filePath("request.png"), "PNG"));
        QCOMPARE(saved.convertToFormat(QImage::Format_RGB32), shown);

        // A cancelled dialog writes nothing.
        QTimer::singleShot(0, [] {
            if (auto* dialog = qobject_cast<QFileDialog*>(QApplication::activeModalWidget())) dialog->reject();
        });
        widget.saveImage();
        QCOMPARE(QDir(dir.path()).entryList(QDir::Files), QStringList{"request.png"});

        // A format no writer knows: no file, not an empty one.
        QTimer::singleShot(0, [&] {
            if (auto* dialog = qobject_cast<QFileDialog*>(QApplication::activeModalWidget())) {
                ChooseFile(dialog, dir.path(), "request.nosuchformat");
                QMetaObject::invokeMethod(dialog, "accept");
            }
        });
        widget.saveImage();
        // With hidden files listed, a temporary file left by the failed save would show up as
        // well.
        QCOMPARE(QDir(dir.path()).entryList(QDir::Files | QDir::Hidden), QStringList{"request.png"});

        // A long name the folder takes, 240 bytes, is saved as well.
        const QString long_name{QString(236, 'h') + ".png"};
        // 240 bytes leave 15 up to the usual limit of 255, so a temporary name that adds more than
        // that to the final one would not fit.
        QTimer::singleShot(0, [&] {
            if (auto* dialog = qobject_cast<QFileDialog*>(QApplication::activeModalWidget())) {
                ChooseFile(dialog, dir.path(), long_name);
                QMetaObject::invokeMethod(dialog, "accept");
            }
        });
        widget.saveImage();
        QVERIFY(saved.load(dir.filePath(long_name), "PNG"));
        QCOMPARE(saved.convertToFormat(QImage::Format_RGB32), shown);
    }
};

QUENDAL_QT_TEST(QRImageWidgetTests);
#include "qrimagewidget_tests.moc"
