/*
 * Picks a network's row from a fixed table and builds its application name, recoloured icons and
 * title suffix from it. forChain looks up the row and the constructor loads the base icon and
 * passes it through ShiftImageColours before making both icons.
 */
#include <qt/networklook.h>

#include <QColor>
#include <QCoreApplication>
#include <QPixmap>

#include <string>

void ShiftImageColours(QImage& img, int hue_shift, int saturation_reduction)
{
    if (hue_shift == 0 || saturation_reduction == 0) return;
    // The loop below reads each scan line as QRgb values, which needs this 32-bit format.
    img = img.convertToFormat(QImage::Format_ARGB32);
    for (int y = 0; y < img.height(); ++y) {
        QRgb* line{reinterpret_cast<QRgb*>(img.scanLine(y))};
        for (int x = 0; x < img.width(); ++x) {
            const QColor colour{QColor::fromRgba(line[x])};
            int h, s, l, a;
            // A turned hue wraps round the circle: 300 shifted by 70 is 370, which becomes 10.
            colour.getHsl(&h, &s, &l, &a);
            // An achromatic pixel has hue -1 and keeps its grey.
            if (h >= 0) h = (h + hue_shift) % 360;
            // With a reduction of 30, a saturation of 31 becomes 1 while 30 stays 30, so the
            // result is never negative.
            if (s > saturation_reduction) s -= saturation_reduction;
            line[x] = QColor::fromHsl(h, s, l, a).rgba();
        }
    }
}

NetworkLook::NetworkLook(const QString& app_name, int hue_shift, int saturation_reduction, const char* title_suffix)
    : m_app_name(app_name), m_title_suffix(QCoreApplication::translate("SplashScreen", title_suffix))
{
    QImage img{":/icons/quendal"};
    ShiftImageColours(img, hue_shift, saturation_reduction);
    m_app_icon = QIcon(QPixmap::fromImage(img));
    m_window_icon = QIcon(QPixmap::fromImage(img.scaled(256, 256, Qt::IgnoreAspectRatio, Qt::FastTransformation)));
}

NetworkLook* NetworkLook::forChain(ChainKind chain)
{
    struct Row {
        ChainKind chain;
        const char* app_name;
        int hue_shift;
        int saturation_reduction;
    };
    // The zeros for MAIN leave its icon unchanged.
    static const Row rows[]{
        {ChainKind::MAIN, "Quendal-Qt", 0, 0},
        {ChainKind::TESTNET, "Quendal-Qt-testnet", 70, 30},
        {ChainKind::TESTNET4, "Quendal-Qt-testnet4", 70, 30},
        {ChainKind::SIGNET, "Quendal-Qt-signet", 35, 15},
        {ChainKind::REGTEST, "Quendal-Qt-regtest", 160, 30},
    };
    for (const Row& row : rows) {
        if (row.chain != chain) continue;
        const std::string suffix{chain == ChainKind::MAIN ? "" : "[" + ChainTypeName(chain) + "]"};
        // The caller owns the result. suffix may end here, because the constructor keeps a
        // translated QString and not the pointer.
        return new NetworkLook(row.app_name, row.hue_shift, row.saturation_reduction, suffix.c_str());
    }
    return nullptr;
}
