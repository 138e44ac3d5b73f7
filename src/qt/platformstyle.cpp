/*
 * Picks a fixed set of look-and-feel flags by platform name and recolours icons to suit the
 * current palette. The tinting methods go through TintColor and do nothing to the image when the
 * style does not colorize, while TextColoredIcon recolours regardless. Both paths end in
 * PaintSingleColour, which keeps only the shape held in the alpha channel.
 */
#include <qt/platformstyle.h>

#include <QApplication>
#include <QPalette>
#include <QPixmap>

#include <cstdlib>

namespace {

struct PlatformStyleRow {
    const char* name;
    bool images_on_buttons;
    bool colorize_icons;
    bool extra_spacing;
};

constexpr PlatformStyleRow PLATFORM_STYLES[]{
    {"macosx", false, true, true},
    {"windows", true, false, false},
    {"other", true, true, false},
};

// Rebuilds the icon size by size, from its normal, off-state pixmaps only. An icon that reports no
// sizes comes out empty.
QIcon RecolourIcon(const QIcon& icon, const QColor& colour)
{
    QIcon out;
    for (const QSize& size : icon.availableSizes(QIcon::Normal, QIcon::Off)) {
        QImage img{icon.pixmap(size).toImage()};
        PaintSingleColour(img, colour);
        out.addPixmap(QPixmap::fromImage(img), QIcon::Normal, QIcon::Off);
    }
    return out;
}

// A file that cannot be read gives a null image, which has no pixels to paint and is returned as
// null.
QImage RecolourImageFile(const QString& filename, const QColor& colour)
{
    QImage img{filename};
    PaintSingleColour(img, colour);
    return img;
}

} // namespace

void PaintSingleColour(QImage& img, const QColor& colour)
{
    // setPixel takes a palette index on indexed formats, so the image must be 32-bit first. An
    // image without transparency becomes a solid block of the colour.
    img = img.convertToFormat(QImage::Format_ARGB32);
    for (int x = img.width() - 1; x >= 0; --x) {
        for (int y = img.height() - 1; y >= 0; --y) {
            const QRgb rgb{img.pixel(x, y)};
            img.setPixel(x, y, qRgba(colour.red(), colour.green(), colour.blue(), qAlpha(rgb)));
        }
    }
}

PlatformStyle::PlatformStyle(const QString& name, bool images_on_buttons, bool colorize_icons, bool extra_spacing)
    : m_name(name), m_images_on_buttons(images_on_buttons), m_colorize_icons(colorize_icons),
      m_extra_spacing(extra_spacing)
{
}

// The name must match exactly, including case. The caller owns the returned object.
PlatformStyle* PlatformStyle::forPlatform(const QString& platform_id)
{
    for (const auto& row : PLATFORM_STYLES) {
        if (platform_id == row.name) {
            return new PlatformStyle(row.name, row.images_on_buttons, row.colorize_icons, row.extra_spacing);
        }
    }
    return nullptr;
}

// Read from the application palette at each call, so a changed palette affects icons made
// afterwards, not those already made.
QColor PlatformStyle::TextColor() const { return QApplication::palette().color(QPalette::WindowText); }

QColor PlatformStyle::TintColor() const
{
    if (!m_colorize_icons) return QColor(0, 0, 0, 255);
    const QPalette palette{QApplication::palette()};
    const QColor highlight{palette.color(QPalette::Highlight)};
    const QColor highlighted_text{palette.color(QPalette::HighlightedText)};
    const QColor text{palette.color(QPalette::WindowText)};
    const int text_l{text.lightness()};
    // The selection colour nearer in lightness to the text reads like text.
    if (std::abs(highlight.lightness() - text_l) < std::abs(highlighted_text.lightness() - text_l)) return highlight;
    return highlighted_text;
}

QImage PlatformStyle::TintedImage(const QString& filename) const
{
    if (!m_colorize_icons) return QImage(filename);
    return RecolourImageFile(filename, TintColor());
}

QIcon PlatformStyle::TintedIcon(const QString& filename) const
{
    if (!m_colorize_icons) return QIcon(filename);
    return QIcon(QPixmap::fromImage(RecolourImageFile(filename, TintColor())));
}

QIcon PlatformStyle::TintedIcon(const QIcon& icon) const
{
    if (!m_colorize_icons) return icon;
    return RecolourIcon(icon, TintColor());
}

QIcon PlatformStyle::TextColoredIcon(const QIcon& icon) const { return RecolourIcon(icon, TextColor()); }
