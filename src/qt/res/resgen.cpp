// Paints the program's icons, busy-animation frames and application icon
// into PNG files and writes the resource list that rcc compiles. Every
// picture is drawn here from simple shapes.

#include <QDir>
#include <QFile>
#include <QGuiApplication>
#include <QImage>
#include <QPainter>
#include <QPainterPath>
#include <QTextStream>

#include <cmath>
#include <cstdio>
#include <functional>
#include <map>
#include <string>
#include <vector>

namespace {

// Draws black shapes on transparent canvases of 64 by 64 pixels, the size S that the painters'
// coordinates assume. Icons() pairs each icon name with a painter, and main runs every painter on
// a fresh canvas, saves the PNG and notes a line for the resource list. The application icon and
// the spinner frames have their own functions and follow the same path. The list is written last,
// and only when all pictures were saved.
constexpr int S{64};
using Painter = std::function<void(QPainter&)>;

// Round caps reach half the pen width beyond the end points: the lines of Plus, drawn from 12 to
// 52 with width 7, cover 8.5 to 55.5.
QPen Stroke(qreal width = 5) { return QPen(Qt::black, width, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin); }

void Plus(QPainter& p)
{
    p.setPen(Stroke(7));
    p.drawLine(32, 12, 32, 52);
    p.drawLine(12, 32, 52, 32);
}
void Minus(QPainter& p)
{
    p.setPen(Stroke(7));
    p.drawLine(12, 32, 52, 32);
}
// A negative mode adds a slash, a positive one a small plus at the top right, and 0 leaves the
// plain eye. The curves pass halfway to their control points, so the lids peak at y 19 and y 45,
// not at 6 and 58.
void Eye(QPainter& p, int mode)
{
    p.setPen(Stroke(4));
    QPainterPath path;
    path.moveTo(6, 32);
    path.quadTo(32, 6, 58, 32);
    path.quadTo(32, 58, 6, 32);
    p.drawPath(path);
    // The brush comes after the outline, which therefore stays hollow while the pupil is filled.
    p.setBrush(Qt::black);
    p.drawEllipse(QPointF(32, 32), 7, 7);
    if (mode < 0) p.drawLine(10, 54, 54, 10);
    if (mode > 0) {
        p.drawLine(46, 6, 46, 20);
        p.drawLine(39, 13, 53, 13);
    }
}
void Pencil(QPainter& p)
{
    p.setPen(Stroke(4));
    p.drawPolygon(QPolygonF{{QPointF(12, 52), QPointF(16, 40), QPointF(44, 12), QPointF(52, 20), QPointF(24, 48)}});
}
// Draws an arrow pointing right around the centre, turned clockwise by the angle in degrees, so
// -45 points up and to the right. The painter stays moved and turned afterwards; a caller that
// draws more has to reset it.
void Arrow(QPainter& p, qreal angle)
{
    p.translate(32, 32);
    p.rotate(angle);
    p.setPen(Stroke(6));
    p.drawLine(-20, 0, 20, 0);
    p.drawLine(20, 0, 6, -14);
    p.drawLine(20, 0, 6, 14);
}
// Fills the first level of four bars, from 0 for none to 4 for all. The heights are 10, 22, 34 and
// 46, and subtracting them from 56 puts all bars on one base line.
void Bars(QPainter& p, int level)
{
    for (int i = 0; i < 4; ++i) {
        const int h{10 + 12 * i};
        const QRectF bar(8 + i * 13, 56 - h, 9, h);
        p.setPen(Stroke(2));
        p.setBrush(i < level ? QBrush(Qt::black) : QBrush(Qt::NoBrush));
        p.drawRect(bar);
    }
}
void Lock(QPainter& p, bool open)
{
    p.setPen(Stroke(5));
    // Arc angles count in sixteenths of a degree, so this is the upper half of the ellipse. It
    // ends at half the height, y 23 when closed and y 19 when open, where the legs begin.
    p.drawArc(QRectF(18, open ? 4 : 8, 28, 30), 0, 180 * 16);
    p.drawLine(18, open ? 19 : 23, 18, 30);
    // An open lock lacks the right leg, so the shackle hangs free on that side.
    if (!open) p.drawLine(46, 23, 46, 30);
    p.setBrush(Qt::black);
    p.drawRoundedRect(QRectF(12, 30, 40, 26), 4, 4);
}
void Clock(QPainter& p, int part)
{
    p.setPen(Stroke(4));
    p.drawEllipse(QPointF(32, 32), 24, 24);
    p.setBrush(Qt::black);
    // The pie starts at twelve o'clock, and the negative span runs clockwise in steps of 72
    // degrees: part 2 covers 144 degrees and part 5 the whole face. Part 0 leaves the face empty.
    if (part > 0) p.drawPie(QRectF(8, 8, 48, 48), 90 * 16, -part * 72 * 16);
}
void Check(QPainter& p)
{
    p.setPen(Stroke(8));
    p.drawLine(10, 34, 26, 50);
    p.drawLine(26, 50, 54, 14);
}
void Cross(QPainter& p)
{
    p.setPen(Stroke(7));
    p.drawLine(14, 14, 50, 50);
    p.drawLine(50, 14, 14, 50);
}
void Book(QPainter& p)
{
    p.setPen(Stroke(4));
    p.drawRoundedRect(QRectF(14, 8, 36, 48), 3, 3);
    p.drawLine(22, 8, 22, 56);
    p.drawLine(28, 22, 44, 22);
    p.drawLine(28, 30, 44, 30);
}
void Pages(QPainter& p)
{
    p.setPen(Stroke(4));
    p.drawRect(QRectF(10, 16, 30, 38));
    p.drawRect(QRectF(24, 8, 30, 38));
}
void Letter(QPainter& p, const char* text)
{
    QFont font;
    // A size in pixels keeps the letter in proportion to the canvas whatever the screen
    // resolution.
    font.setPixelSize(44);
    font.setBold(true);
    p.setFont(font);
    p.setPen(Qt::black);
    p.drawText(QRectF(0, 0, S, S), Qt::AlignCenter, text);
}
void Warning(QPainter& p)
{
    p.setPen(Stroke(4));
    p.drawPolygon(QPolygonF{{QPointF(32, 6), QPointF(58, 54), QPointF(6, 54)}});
    p.setPen(Stroke(6));
    p.drawLine(32, 22, 32, 38);
    // A single point drawn with a round pen becomes the dot of the exclamation mark.
    p.drawPoint(32, 47);
}
void Globe(QPainter& p, bool disabled)
{
    p.setPen(Stroke(4));
    p.drawEllipse(QPointF(32, 32), 24, 24);
    p.drawEllipse(QRectF(22, 8, 20, 48));
    p.drawLine(8, 32, 56, 32);
    if (disabled) {
        p.setPen(Stroke(6));
        p.drawLine(10, 54, 54, 10);
    }
}
void House(QPainter& p)
{
    p.setPen(Stroke(5));
    p.drawPolyline(QPolygonF{{QPointF(8, 32), QPointF(32, 10), QPointF(56, 32)}});
    p.drawRect(QRectF(16, 30, 32, 24));
}
void Pickaxe(QPainter& p)
{
    p.setPen(Stroke(5));
    // The arc starts at 20 degrees and spans 140, so it ends at 160 and the head is symmetric
    // about the handle.
    p.drawArc(QRectF(8, 8, 48, 30), 20 * 16, 140 * 16);
    p.drawLine(32, 10, 32, 58);
}
void Key(QPainter& p, bool enabled)
{
    p.setPen(Stroke(5));
    p.drawEllipse(QPointF(20, 32), 10, 10);
    p.drawLine(30, 32, 56, 32);
    p.drawLine(50, 32, 50, 42);
    if (!enabled) p.drawLine(10, 54, 54, 10);
}
void Node(QPainter& p)
{
    p.setPen(Stroke(4));
    p.drawLine(16, 16, 48, 48);
    p.drawLine(48, 16, 16, 48);
    p.setBrush(Qt::black);
    for (const QPointF c : {QPointF(16, 16), QPointF(48, 48), QPointF(48, 16), QPointF(16, 48)}) p.drawEllipse(c, 6, 6);
}
void FontSize(QPainter& p, bool bigger)
{
    Letter(p, "A");
    // Letter leaves its own thin pen behind, so the stroke for the sign is set after it.
    p.setPen(Stroke(4));
    p.drawLine(48, 10, 60, 10);
    if (bigger) p.drawLine(54, 4, 54, 16);
}
void Pickable(QPainter& p)
{
    p.setPen(Stroke(4));
    p.drawRect(QRectF(14, 12, 36, 44));
    p.drawRect(QRectF(24, 6, 16, 10));
}
void Bubble(QPainter& p)
{
    p.setPen(Stroke(4));
    p.drawRoundedRect(QRectF(6, 8, 52, 36), 8, 8);
    p.drawLine(18, 44, 14, 58);
    p.drawLine(14, 58, 30, 44);
}
// Kind 0 draws the right arrow, 1 the left one, and 2 both on top of each other as a double arrow.
void Inout(QPainter& p, int kind)
{
    if (kind != 1) Arrow(p, 0);
    // Arrow leaves its transform in place; without the reset the second arrow would start from the
    // moved origin and miss the centre.
    p.resetTransform();
    if (kind != 0) Arrow(p, 180);
}

// The name becomes both the file name and the resource alias, so renaming an entry breaks the code
// that loads ":/icons/" with the old name. Several names may share one painter.
const std::vector<std::pair<std::string, Painter>>& Icons()
{
    static const std::vector<std::pair<std::string, Painter>> icons{
        {"add", Plus},
        {"eye", [](QPainter& p) { Eye(p, 0); }},
        {"edit", Pencil},
        {"send", [](QPainter& p) { Arrow(p, -45); }},
        {"hd_disabled", [](QPainter& p) { Key(p, false); }},
        {"proxy", Node},
        {"editpaste", Pickable},
        {"prompticon", [](QPainter& p) { Letter(p, ">"); }},
        {"connect_0", [](QPainter& p) { Bars(p, 0); }},
        {"connect_1", [](QPainter& p) { Bars(p, 1); }},
        {"connect_2", [](QPainter& p) { Bars(p, 2); }},
        {"connect_3", [](QPainter& p) { Bars(p, 3); }},
        {"connect_4", [](QPainter& p) { Bars(p, 4); }},
        {"lock_closed", [](QPainter& p) { Lock(p, false); }},
        {"tx_output", [](QPainter& p) { Arrow(p, 0); }},
        {"transaction_abandoned", Cross},
        {"export", [](QPainter& p) { Arrow(p, -45); }},
        {"address-book", Book},
        {"transaction_confirmed", Check},
        {"remove", Minus},
        {"synced", Check},
        {"receiving_addresses", Book},
        {"lock_open", [](QPainter& p) { Lock(p, true); }},
        {"fontbigger", [](QPainter& p) { FontSize(p, true); }},
        {"fontsmaller", [](QPainter& p) { FontSize(p, false); }},
        {"editcopy", Pages},
        {"eye_minus", [](QPainter& p) { Eye(p, -1); }},
        {"hd_enabled", [](QPainter& p) { Key(p, true); }},
        {"network_disabled", [](QPainter& p) { Globe(p, true); }},
        {"overview", House},
        {"warning", Warning},
        {"transaction_0", [](QPainter& p) { Clock(p, 0); }},
        {"transaction_1", [](QPainter& p) { Clock(p, 1); }},
        {"transaction_2", [](QPainter& p) { Clock(p, 2); }},
        {"transaction_3", [](QPainter& p) { Clock(p, 3); }},
        {"transaction_4", [](QPainter& p) { Clock(p, 4); }},
        {"transaction_5", [](QPainter& p) { Clock(p, 5); }},
        {"tx_input", [](QPainter& p) { Arrow(p, 180); }},
        {"tx_inout", [](QPainter& p) { Inout(p, 2); }},
        {"tx_mined", Pickaxe},
        {"history", Bubble},
        {"transaction_conflicted", Warning},
        {"eye_plus", [](QPainter& p) { Eye(p, 1); }},
    };
    return icons;
}

QImage Canvas(int size)
{
    QImage img(size, size, QImage::Format_ARGB32_Premultiplied);
    // A new QImage has undefined pixels, so the fill is what makes the background transparent.
    img.fill(Qt::transparent);
    return img;
}

bool Save(const QImage& img, const QString& path)
{
    if (img.save(path, "PNG")) return true;
    std::fprintf(stderr, "cannot write %s\n", qPrintable(path));
    return false;
}

QImage AppIcon()
{
    constexpr int N{1024};
    QImage img{Canvas(N)};
    QPainter p(&img);
    p.setRenderHint(QPainter::Antialiasing);
    QRadialGradient fill(N * 0.4, N * 0.35, N * 0.6);
    fill.setColorAt(0, QColor(90, 200, 170));
    fill.setColorAt(1, QColor(20, 120, 110));
    p.setPen(Qt::NoPen);
    p.setBrush(fill);
    p.drawEllipse(QRectF(32, 32, N - 64, N - 64));
    // A ring with a tail: the letter Q.
    p.setPen(QPen(QColor(250, 250, 245), 96, Qt::SolidLine, Qt::RoundCap));
    // The gradient brush is still set here and would fill the inside of the ring.
    p.setBrush(Qt::NoBrush);
    p.drawEllipse(QRectF(262, 232, 500, 500));
    p.drawLine(QPointF(600, 600), QPointF(780, 800));
    return img;
}

// Twelve spokes stand 30 degrees apart, each fainter than the one before: opacity falls from 255
// by 18 a step to 57. Drawing them counterclockwise makes the tail trail behind a clockwise turn.
// A frame adds 10 degrees, so 36 frames close the circle and frame 35 leads smoothly back to 0.
QImage SpinnerFrame(int frame)
{
    QImage img{Canvas(S)};
    QPainter p(&img);
    p.setRenderHint(QPainter::Antialiasing);
    p.translate(32, 32);
    p.rotate(frame * 10.0);
    for (int i = 0; i < 12; ++i) {
        p.setPen(QPen(QColor(0, 0, 0, 255 - i * 18), 6, Qt::SolidLine, Qt::RoundCap));
        p.drawLine(0, -26, 0, -16);
        p.rotate(-30);
    }
    return img;
}

} // namespace

int main(int argc, char* argv[])
{
    if (argc != 3) {
        std::fprintf(stderr, "usage: resgen OUTPUT_DIR FONT_FILE\n");
        return 1;
    }
    // The platform is chosen while QGuiApplication is constructed, so this must come first.
    // Offscreen drawing needs no display, yet the application object is still required for fonts.
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QGuiApplication app(argc, argv);
    const QString out{QString::fromLocal8Bit(argv[1])};
    QDir{}.mkpath(out + "/icons");
    QDir{}.mkpath(out + "/animation");
    QStringList entries;
    bool ok{true};
    for (const auto& [name, paint] : Icons()) {
        QImage img{Canvas(S)};
        QPainter p(&img);
        p.setRenderHint(QPainter::Antialiasing);
        paint(p);
        // Painting is finished before the image is saved.
        p.end();
        const QString file{QString("icons/%1.png").arg(QString::fromStdString(name))};
        // Failures are collected instead of ending the loop, so one run names every file that
        // could not be written.
        ok &= Save(img, out + "/" + file);
        entries << QString("<file alias=\"icons/%1\">%2</file>").arg(QString::fromStdString(name), file);
    }
    ok &= Save(AppIcon(), out + "/icons/quendal.png");
    entries << "<file alias=\"icons/quendal\">icons/quendal.png</file>";
    for (int i = 0; i < 36; ++i) {
        // Three digits padded with zeros give spinner-000 to spinner-035.
        const QString file{QString("animation/spinner-%1.png").arg(i, 3, 10, QChar('0'))};
        ok &= Save(SpinnerFrame(i), out + "/" + file);
        entries << QString("<file alias=\"animation/spinner-%1\">%2</file>").arg(i, 3, 10, QChar('0')).arg(file);
    }
    // The font is listed by the path given, not copied. For a relative path rcc starts from the
    // directory of the list, which is OUTPUT_DIR.
    entries << QString("<file alias=\"fonts/monospace\">%1</file>").arg(QString::fromLocal8Bit(argv[2]));
    QFile qrc{out + "/quendal.qrc"};
    // After a failed picture the list is not even opened, so an earlier one stays as it was, and
    // the exit code stops the build step.
    if (!ok || !qrc.open(QIODevice::WriteOnly | QIODevice::Truncate)) return 1;
    QTextStream ts(&qrc);
    ts << "<!DOCTYPE RCC><RCC version=\"1.0\">\n<qresource prefix=\"/\">\n";
    for (const QString& e : entries) ts << e << "\n";
    ts << "</qresource>\n</RCC>\n";
    return 0;
}
