#ifndef QUENDAL_QT_NETWORKLOOK_H
#define QUENDAL_QT_NETWORKLOOK_H

#include <util/chaintype.h>

#include <QIcon>
#include <QImage>
#include <QString>

/** The selected network's application name, icon and window-title marker;
 *  the application name keeps each network's GUI settings apart. */
class NetworkLook
{
public:
    //! A new look for the chain, or null for one outside the table.
    static NetworkLook* forChain(ChainKind chain);

    NetworkLook(const QString& app_name, int hue_shift, int saturation_reduction, const char* title_suffix);

    const QString& appName() const { return m_app_name; }
    const QIcon& appIcon() const { return m_app_icon; }
    const QIcon& windowIcon() const { return m_window_icon; }
    const QString& titleSuffix() const { return m_title_suffix; }

private:
    QString m_app_name;
    QIcon m_app_icon;
    QIcon m_window_icon;
    QString m_title_suffix;
};

//! Turns every pixel's hue by hue_shift and lowers its saturation by
//! reduction where it exceeds it; both must be non-zero to change anything.
void ShiftImageColours(QImage& img, int hue_shift, int saturation_reduction);

#endif // QUENDAL_QT_NETWORKLOOK_H
