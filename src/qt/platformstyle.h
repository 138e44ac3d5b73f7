#ifndef QUENDAL_QT_PLATFORMSTYLE_H
#define QUENDAL_QT_PLATFORMSTYLE_H

#include <QColor>
#include <QIcon>
#include <QImage>
#include <QString>

/** The look-and-feel choices that differ between desktops, and the
 *  recolouring of the program's single-colour icons. GUI thread only. */
class PlatformStyle
{
public:
    //! A new style of that exact name, or null for an unknown one.
    static PlatformStyle* forPlatform(const QString& platform_id);

    const QString& platformName() const { return m_name; }
    bool imagesOnButtons() const { return m_images_on_buttons; }
    bool extraSpacing() const { return m_extra_spacing; }

    QColor TextColor() const;
    QColor TintColor() const;
    QImage TintedImage(const QString& filename) const;
    QIcon TintedIcon(const QString& filename) const;
    QIcon TintedIcon(const QIcon& icon) const;
    QIcon TextColoredIcon(const QIcon& icon) const;

private:
    PlatformStyle(const QString& name, bool images_on_buttons, bool colorize_icons, bool extra_spacing);

    QString m_name;
    bool m_images_on_buttons;
    bool m_colorize_icons;
    bool m_extra_spacing;
};

//! Every pixel takes colour's red, green and blue and keeps its own alpha.
void PaintSingleColour(QImage& img, const QColor& colour);

#endif // QUENDAL_QT_PLATFORMSTYLE_H
