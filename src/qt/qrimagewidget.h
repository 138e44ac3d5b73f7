#ifndef QUENDAL_QT_QRIMAGEWIDGET_H
#define QUENDAL_QT_QRIMAGEWIDGET_H

#include <QImage>
#include <QLabel>

class QMenu;

//! The longest text, in UTF-16 code units, that is turned into a QR code.
inline constexpr int MAX_QR_DATA_LENGTH{255};
//! Blank modules around the code on each side.
inline constexpr int QR_QUIET_ZONE{4};
//! Side of the drawn code, in pixels.
inline constexpr int QR_IMAGE_SIZE{300};
//! Room beside the code and below it for the caption, in pixels.
inline constexpr int QR_IMAGE_TEXT_MARGIN{10};
inline constexpr int QR_IMAGE_MARGIN{2 * QR_IMAGE_TEXT_MARGIN};

/** A label showing a payment URI as a QR code with its address below; the
 *  user can save, copy or drag the picture. Shows an explanation instead
 *  when the text cannot be encoded. GUI thread only. */
class QRImageWidget : public QLabel
{
    Q_OBJECT

public:
    explicit QRImageWidget(QWidget* parent = nullptr);
    ~QRImageWidget() override;

    //! True when data became an image; otherwise the label holds the reason
    //! (nothing for empty data).
    bool showQRCode(const QString& data, const QString& caption = {});

    /** The code's modules, one pixel each, black on white, with the quiet
     *  zone; the null image when libqrencode refuses data. */
    static QImage moduleImage(const QString& data);

public Q_SLOTS:
    void saveImage();
    void copyImage();

protected:
    void mousePressEvent(QMouseEvent* event) override;
    void contextMenuEvent(QContextMenuEvent* event) override;

private:
    bool hasImage() const;
    QImage exportImage() const;

    QMenu* contextMenu;
};

#endif // QUENDAL_QT_QRIMAGEWIDGET_H
