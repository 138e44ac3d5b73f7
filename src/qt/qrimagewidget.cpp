/*
 * Turns a text into a black-and-white picture on a label and lets the user take that picture away.
 * showQRCode checks the text, has moduleImage encode it, scales the result up and, given a
 * caption, paints both on a larger canvas. The label's own pixmap is the only copy kept: saving,
 * copying, dragging and the context menu test hasImage first, so a blank label or an error text
 * offers nothing to export.
 */
#include <qt/qrimagewidget.h>

#include <qt/guiutil.h>

#include <QApplication>
#include <QClipboard>
#include <QContextMenuEvent>
#include <QDrag>
#include <QFileInfo>
#include <QFont>
#include <QIODevice>
#include <QMenu>
#include <QMimeData>
#include <QMouseEvent>
#include <QPainter>

#include <qrencode.h>

#include <memory>

QRImageWidget::QRImageWidget(QWidget* parent) : QLabel(parent), contextMenu(new QMenu(this))
{
    contextMenu->addAction(tr("&Save Image…"), this, &QRImageWidget::saveImage);
    contextMenu->addAction(tr("&Copy Image"), this, &QRImageWidget::copyImage);
}

QRImageWidget::~QRImageWidget() = default;

QImage QRImageWidget::moduleImage(const QString& data)
{
    const QByteArray utf8{data.toUtf8()};
    // Version 0 lets libqrencode pick the smallest symbol that fits, and the final 1 keeps upper
    // and lower case apart. The unique_ptr frees the code on each way out.
    const std::unique_ptr<QRcode, decltype(&QRcode_free)> code{
        QRcode_encodeString(utf8.constData(), 0, QR_ECLEVEL_L, QR_MODE_8, 1), &QRcode_free};
    if (!code) return {};

    // A symbol 21 modules wide, the smallest, gives a side of 21 + 2 * 4 = 29 pixels.
    const int side{code->width + 2 * QR_QUIET_ZONE};
    QImage image(side, side, QImage::Format_RGB32);
    image.fill(0xffffff);
    const unsigned char* module{code->data};
    for (int y = 0; y < code->width; ++y) {
        for (int x = 0; x < code->width; ++x, ++module) {
            // Only the lowest bit tells black from white; libqrencode keeps other marks in the
            // higher ones. Rows follow each other without padding, so one pointer walks through
            // them all.
            image.setPixel(x + QR_QUIET_ZONE, y + QR_QUIET_ZONE, (*module & 1) ? 0x000000 : 0xffffff);
        }
    }
    return image;
}

bool QRImageWidget::showQRCode(const QString& data, const QString& caption)
{
    // Not setText(""): that keeps a shown picture when the text is already empty.
    clear();
    if (data.isEmpty()) return false;
    if (data.size() > MAX_QR_DATA_LENGTH) {
        setText(tr("Resulting URI too long, try to reduce the text for label / message."));
        return false;
    }
    const QImage modules{moduleImage(data)};
    if (modules.isNull()) {
        setText(tr("Error encoding URI into QR Code."));
        return false;
    }

    // Nearest-pixel scaling blends no greys, so edges stay sharp even where 300 is no multiple of
    // the side, as with 29.
    const QImage code{modules.scaled(QR_IMAGE_SIZE, QR_IMAGE_SIZE, Qt::IgnoreAspectRatio, Qt::FastTransformation)};
    if (caption.isEmpty()) {
        // Without a caption the code alone makes the picture.
        setPixmap(QPixmap::fromImage(code));
        return true;
    }

    const int canvas_side{QR_IMAGE_SIZE + QR_IMAGE_MARGIN * 2};
    QImage canvas(canvas_side, canvas_side, QImage::Format_RGB32);
    canvas.fill(0xffffff);
    QPainter painter(&canvas);
    painter.drawImage(QR_IMAGE_MARGIN, 0, code);

    QFont font{GUIUtil::MonospaceFont(false)};
    font.setStretch(QFont::SemiCondensed);
    font.setLetterSpacing(QFont::AbsoluteSpacing, 1);
    font.setPointSizeF(GUIUtil::FitFontSize(canvas_side - 2 * QR_IMAGE_TEXT_MARGIN, caption, font, 4.0, 14.0));
    painter.setFont(font);
    // The canvas is 340 pixels square and the code covers y = 0 to 299; the caption is aligned to
    // the bottom of a 310-pixel-high area.
    const QRect caption_area(0, 0, canvas_side, QR_IMAGE_SIZE + QR_IMAGE_TEXT_MARGIN);
    painter.drawText(caption_area, Qt::AlignBottom | Qt::AlignCenter, caption);
    painter.end();

    setPixmap(QPixmap::fromImage(canvas));
    return true;
}

bool QRImageWidget::hasImage() const
{
    return GUIUtil::LabelHasPixmap(this);
}

QImage QRImageWidget::exportImage() const
{
    return pixmap().toImage();
}

void QRImageWidget::saveImage()
{
    if (!hasImage()) return;
    const QString name{GUIUtil::AskSaveFileName(this, tr("Save QR Code"), QString(), tr("PNG Image") + " (*.png)",
                                                nullptr)};
    if (name.isEmpty()) return;
    // The format follows the suffix; a failed save changes nothing the user
    // could act on, and leaves what stood at the name.
    const QByteArray suffix{QFileInfo{name}.suffix().toLatin1()};
    QString reason;
    GUIUtil::SaveUserFile(name, [&](QIODevice& file) {
        return exportImage().save(&file, suffix.isEmpty() ? "PNG" : suffix.constData());
    }, reason);
}

void QRImageWidget::copyImage()
{
    if (!hasImage()) return;
    QApplication::clipboard()->setImage(exportImage());
}

void QRImageWidget::mousePressEvent(QMouseEvent* event)
{
    if (event->button() == Qt::LeftButton && hasImage()) {
        event->accept();
        auto* mime{new QMimeData};
        mime->setImageData(exportImage());
        auto* drag{new QDrag(this)};
        drag->setMimeData(mime);
        // Returns only once the drag is over. The drag owns the mime data and Qt disposes of the
        // drag, so neither is deleted here.
        drag->exec(Qt::MoveAction);
        return;
    }
    QLabel::mousePressEvent(event);
}

void QRImageWidget::contextMenuEvent(QContextMenuEvent* event)
{
    if (!hasImage()) return;
    contextMenu->exec(event->globalPos());
}
