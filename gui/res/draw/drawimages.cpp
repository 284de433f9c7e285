// Draws the program's own pictures, all plain shapes: the login window's
// and the settings centre's icons, arrows, boxes and backgrounds, the window
// and tray icons, the tools dialog's page and row icons, the verification
// dialog's logo, the SMS dialog's envelope, the initial-configuration and
// WiFi pictures, the white glyphs and emblem of the dark title bars (the
// panel's menu and close buttons among them), and the panel's page icons,
// work-mode button and application tiles' pictures. Their PNG (and ICO) renders are kept
// beside the other resources; run after changing a drawing, from the
// checkout:
//   qg_draw_images gui
#include <QBuffer>
#include <QByteArray>
#include <QCoreApplication>
#include <QDataStream>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QImage>
#include <QLinearGradient>
#include <QPainter>
#include <QPainterPath>
#include <QString>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <functional>
#include <vector>

namespace {

const QColor kNavy(46, 62, 89);
const QColor kBlue(46, 124, 246);
const QColor kLightBlue(233, 240, 252);
const QColor kOrange(247, 133, 60);

// The product's shield, in r.
QPainterPath ShieldPath(const QRectF& r)
{
    QPainterPath path;
    const qreal w = r.width();
    const qreal h = r.height();
    path.moveTo(r.left() + w / 2, r.top());
    path.lineTo(r.right(), r.top() + h * 0.18);
    path.cubicTo(r.right(), r.top() + h * 0.62, r.left() + w * 0.78, r.top() + h * 0.86, r.left() + w / 2, r.bottom());
    path.cubicTo(r.left() + w * 0.22, r.top() + h * 0.86, r.left(), r.top() + h * 0.62, r.left(), r.top() + h * 0.18);
    path.closeSubpath();
    return path;
}

// The key slot of the shield in r.
QPainterPath KeySlot(const QRectF& r)
{
    const qreal w = r.width();
    const qreal h = r.height();
    QPainterPath slot;
    slot.addEllipse(QPointF(r.left() + w / 2, r.top() + h * 0.40), w * 0.13, w * 0.13);
    slot.addRect(QRectF(r.left() + w * 0.45, r.top() + h * 0.40, w * 0.10, h * 0.30));
    return slot.simplified();
}

// A rounded shield with a key slot.
void Shield(QPainter& p, const QRectF& r, const QColor& fill)
{
    p.fillPath(ShieldPath(r), fill);
    p.fillPath(KeySlot(r), Qt::white);
}

// The emblem of the dark title bars (settings, editors, tools, panel): a
// white shield whose key slot lets the bar show through.
void TitleEmblem(QPainter& p, const QSize& s)
{
    const QRectF r(1, 0.5, s.width() - 2, s.height() - 1);
    p.fillPath(ShieldPath(r), Qt::white);
    p.setCompositionMode(QPainter::CompositionMode_Clear);
    p.fillPath(KeySlot(r), Qt::transparent);
}

void Logo(QPainter& p, const QSize& s)
{
    Shield(p, QRectF(2, 1, s.width() - 4, s.height() - 2), kBlue);
}

void Envelope(QPainter& p, const QSize& s)
{
    const QRectF body(4, 8, s.width() - 8, s.height() - 16);
    p.setPen(QPen(kBlue, 3));
    p.setBrush(kLightBlue);
    p.drawRoundedRect(body, 6, 6);
    QPainterPath flap;
    flap.moveTo(body.topLeft() + QPointF(4, 4));
    flap.lineTo(body.center().x(), body.center().y() + 4);
    flap.lineTo(body.topRight() + QPointF(-4, 4));
    p.setBrush(Qt::NoBrush);
    p.drawPath(flap);
    p.setPen(Qt::NoPen);
    p.setBrush(kOrange);
    p.drawEllipse(QPointF(body.right() - 4, body.top() + 2), 9, 9);
}

// A computer fetching its configuration from the centre.
void Download(QPainter& p, const QSize& s)
{
    const QRectF screen(s.width() * 0.18, s.height() * 0.12, s.width() * 0.64, s.height() * 0.62);
    p.setPen(QPen(kNavy, 4));
    p.setBrush(Qt::white);
    p.drawRoundedRect(screen, 8, 8);
    p.setPen(QPen(kNavy, 6, Qt::SolidLine, Qt::RoundCap));
    p.drawLine(QPointF(s.width() / 2.0, screen.bottom()), QPointF(s.width() / 2.0, s.height() * 0.86));
    p.drawLine(QPointF(s.width() * 0.36, s.height() * 0.88), QPointF(s.width() * 0.64, s.height() * 0.88));
    p.setPen(QPen(kOrange, 8, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
    const QPointF c = screen.center();
    p.drawLine(QPointF(c.x(), screen.top() + 14), QPointF(c.x(), screen.bottom() - 18));
    p.drawPolyline(QPolygonF({QPointF(c.x() - 18, screen.bottom() - 36), QPointF(c.x(), screen.bottom() - 18),
                              QPointF(c.x() + 18, screen.bottom() - 36)}));
    Shield(p, QRectF(screen.right() - 22, screen.top() - 14, 36, 42), kBlue);
}

// A hotspot's waves over a laptop.
void Wifi(QPainter& p, const QSize& s)
{
    const QPointF base(s.width() / 2.0, s.height() * 0.62);
    p.setBrush(Qt::NoBrush);
    for (int i = 1; i <= 3; ++i) {
        p.setPen(QPen(i == 1 ? kOrange : kBlue, 7, Qt::SolidLine, Qt::RoundCap));
        const qreal r = 16.0 * i + 4;
        p.drawArc(QRectF(base.x() - r, base.y() - r - 12, 2 * r, 2 * r), 45 * 16, 90 * 16);
    }
    p.setPen(Qt::NoPen);
    p.setBrush(kOrange);
    p.drawEllipse(QPointF(base.x(), base.y() - 10), 6, 6);
    p.setBrush(kNavy);
    p.drawRoundedRect(QRectF(s.width() * 0.22, s.height() * 0.80, s.width() * 0.56, 10), 4, 4);
}

void TitleMinimise(QPainter& p, const QSize& s)
{
    p.setPen(QPen(Qt::white, 2, Qt::SolidLine, Qt::RoundCap));
    p.drawLine(QPointF(s.width() * 0.28, s.height() * 0.55), QPointF(s.width() * 0.72, s.height() * 0.55));
}

void TitleClose(QPainter& p, const QSize& s)
{
    p.setPen(QPen(Qt::white, 2, Qt::SolidLine, Qt::RoundCap));
    p.drawLine(QPointF(s.width() * 0.3, s.height() * 0.3), QPointF(s.width() * 0.7, s.height() * 0.7));
    p.drawLine(QPointF(s.width() * 0.7, s.height() * 0.3), QPointF(s.width() * 0.3, s.height() * 0.7));
}

void Background(QPainter& p, const QSize& s)
{
    QLinearGradient g(0, 0, 0, s.height());
    g.setColorAt(0, kLightBlue);
    g.setColorAt(1, Qt::white);
    p.fillRect(QRect(QPoint(0, 0), s), g);
    p.setPen(QPen(QColor(200, 210, 228), 1));
    p.setBrush(Qt::NoBrush);
    p.drawRect(QRect(0, 0, s.width() - 1, s.height() - 1));
}

// The white glyphs of the panel's dark header: three bars for the menu, a
// cross for closing.
void MenuBars(QPainter& p, const QSize& s, const QColor& colour)
{
    p.setPen(QPen(colour, 2, Qt::SolidLine, Qt::RoundCap));
    for (qreal y : {0.32, 0.5, 0.68}) {
        p.drawLine(QPointF(s.width() * 0.26, s.height() * y), QPointF(s.width() * 0.74, s.height() * y));
    }
}

// The panel's page icons, grey on the dark header, white for the page shown.
void HomeIcon(QPainter& p, const QSize& s, const QColor& c)
{
    const qreal w = s.width();
    const qreal h = s.height();
    p.setPen(QPen(c, 1.6, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
    p.drawPolyline(QPolygonF({QPointF(w * 0.1, h * 0.5), QPointF(w / 2, h * 0.08), QPointF(w * 0.9, h * 0.5)}));
    p.drawPolyline(QPolygonF({QPointF(w * 0.24, h * 0.42), QPointF(w * 0.24, h - 1), QPointF(w * 0.76, h - 1),
                              QPointF(w * 0.76, h * 0.42)}));
    p.fillRect(QRectF(w * 0.43, h * 0.62, w * 0.14, h * 0.38 - 1), c);
}

void AppsIcon(QPainter& p, const QSize& s, const QColor& c)
{
    const qreal cell = (s.width() - 3) / 2.0;
    p.setPen(Qt::NoPen);
    p.setBrush(c);
    for (int i = 0; i < 4; ++i) {
        p.drawRoundedRect(QRectF(0.5 + (i % 2) * (cell + 2), 0.5 + (i / 2) * (cell + 2), cell, cell), 1.5, 1.5);
    }
}

// A speed dial: an open arc, its needle and hub.
void SpeedIcon(QPainter& p, const QSize& s, const QColor& c)
{
    const QRectF dial(2, 2, s.width() - 4, s.height() - 4);
    p.setPen(QPen(c, 2, Qt::SolidLine, Qt::RoundCap));
    p.drawArc(dial, -40 * 16, 260 * 16);
    const QPointF hub = dial.center();
    p.drawLine(hub, hub + QPointF(dial.width() * 0.26, -dial.height() * 0.26));
    p.setPen(Qt::NoPen);
    p.setBrush(c);
    p.drawEllipse(hub, 2, 2);
}

// The panel's work-mode button: a shield in the mode's colour with its
// mark (a tick for normal, a plus for enhanced, a lock for isolated).
enum class ModeMark { Tick, Plus, Lock };

void ModeBadge(QPainter& p, const QSize& s, const QColor& c, ModeMark mark)
{
    const QRectF r(1, 3, s.width() - 2, s.height() - 6);
    p.fillPath(ShieldPath(r), c);
    const QPointF m(r.center().x(), r.top() + r.height() * 0.42);
    p.setPen(QPen(Qt::white, 2, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
    p.setBrush(Qt::NoBrush);
    switch (mark) {
    case ModeMark::Tick:
        p.drawPolyline(QPolygonF({m + QPointF(-4, 0), m + QPointF(-1, 3), m + QPointF(4, -3)}));
        break;
    case ModeMark::Plus:
        p.drawLine(m + QPointF(-4, 0), m + QPointF(4, 0));
        p.drawLine(m + QPointF(0, -4), m + QPointF(0, 4));
        break;
    case ModeMark::Lock:
        p.drawArc(QRectF(m.x() - 2.5, m.y() - 5, 5, 6), 0, 180 * 16);
        p.setPen(Qt::NoPen);
        p.setBrush(Qt::white);
        p.drawRoundedRect(QRectF(m.x() - 4, m.y() - 1.5, 8, 6), 1, 1);
        break;
    }
}

// The application tiles: an application without its own icon (a window
// with its title strip and lines of content) and the favourites' add tile.
void AppWindowIcon(QPainter& p, const QSize& s)
{
    const QColor c(120, 140, 170);
    const QRectF frame(5.5, 1.5, s.width() - 11, s.height() - 3);
    p.setPen(QPen(c, 1.5));
    p.setBrush(Qt::NoBrush);
    p.drawRoundedRect(frame, 2, 2);
    p.fillRect(QRectF(frame.left(), frame.top(), frame.width(), 5), c);
    p.setPen(QPen(c, 1.5, Qt::SolidLine, Qt::RoundCap));
    for (int i = 0; i < 2; ++i) {
        const qreal y = frame.top() + 10 + i * 5;
        p.drawLine(QPointF(frame.left() + 4, y), QPointF(frame.right() - 4 - i * 6, y));
    }
}

void AddTile(QPainter& p, const QSize& s)
{
    const QColor c(151, 161, 171);
    const QPointF m(s.width() / 2.0, s.height() / 2.0);
    p.setPen(QPen(c, 1.5));
    p.setBrush(Qt::NoBrush);
    p.drawEllipse(m, s.height() / 2.0 - 1.5, s.height() / 2.0 - 1.5);
    p.setPen(QPen(c, 2, Qt::SolidLine, Qt::RoundCap));
    p.drawLine(m + QPointF(-5, 0), m + QPointF(5, 0));
    p.drawLine(m + QPointF(0, -5), m + QPointF(0, 5));
}

// Pictures computed pixel by pixel: each pixel's colour from its centre.
struct Rgba {
    int r, g, b, a;
};
using PixelFn = std::function<Rgba(double, double)>;
struct Rgb {
    int r, g, b;
    Rgba with(int a) const { return {r, g, b, a}; }
};
const Rgba kClear{0, 0, 0, 0};

QImage Pixels(int width, int height, const PixelFn& pixel)
{
    QImage image(width, height, QImage::Format_ARGB32);
    for (int y = 0; y < height; ++y) {
        for (int x = 0; x < width; ++x) {
            const Rgba c = pixel(x + 0.5, y + 0.5);
            image.setPixel(x, y, qRgba(c.r, c.g, c.b, c.a));
        }
    }
    return image;
}

double Clamp01(double v)
{
    return std::max(0.0, std::min(1.0, v));
}

QImage Cross(int size, Rgb colour, const Rgba* background = nullptr)
{
    const double c = size / 2.0;
    const double arm = size * 0.28;
    const double thick = std::max(1.2, size / 14.0);
    return Pixels(size, size, [=](double x, double y) {
        const double dx = x - c;
        const double dy = y - c;
        const double d = std::min(std::abs(dx - dy), std::abs(dx + dy)) / std::sqrt(2.0);
        const bool onArm = std::abs(dx) <= arm && std::abs(dy) <= arm;
        const double a = onArm ? Clamp01(thick - d) : 0.0;
        const Rgba base = background != nullptr && std::hypot(dx, dy) <= c - 0.5 ? *background : kClear;
        if (a <= 0) {
            return base;
        }
        if (base.a == 0) {
            return colour.with(int(255 * a));
        }
        return Rgba{int(base.r * (1 - a) + colour.r * a), int(base.g * (1 - a) + colour.g * a),
                    int(base.b * (1 - a) + colour.b * a), 255};
    });
}

QImage Disc(int size, Rgb colour)
{
    const double c = size / 2.0;
    return Pixels(size, size, [=](double x, double y) {
        const double d = std::hypot(x - c, y - c);
        const double a = Clamp01(c - 0.5 - d);
        if (a <= 0) {
            return kClear;
        }
        if (std::abs(x - c) < size / 14.0 && (y - c) > -c * 0.55 && std::abs(y - c - c * 0.25) > size / 14.0) {
            return Rgba{255, 255, 255, 255};
        }
        return colour.with(int(255 * a));
    });
}

QImage Arrow(int width, int height, Rgb colour)
{
    return Pixels(width, height, [=](double x, double y) {
        const bool inside = x >= 2 && std::abs(y - height / 2.0) <= (width - x) * height / (2.0 * width);
        return inside ? colour.with(255) : kClear;
    });
}

QImage ShieldPixels(int size, Rgb body = {46, 62, 89})
{
    const double c = size / 2.0;
    return Pixels(size, size, [=](double x, double y) {
        const double nx = (x - c) / c;
        const double ny = (y - c) / c;
        const bool inside = std::abs(nx) < 0.8 - std::max(0.0, ny) * 0.6 && -0.85 < ny && ny < 0.9;
        if (!inside) {
            return kClear;
        }
        if (std::abs(nx) < 0.12 || std::abs(ny + 0.1) < 0.1) {
            return Rgba{255, 255, 255, 255};
        }
        return body.with(255);
    });
}

QImage Gradient(int width, int height, Rgb top, Rgb bottom)
{
    return Pixels(width, height, [=](double, double y) {
        const double t = y / height;
        return Rgba{int(top.r * (1 - t) + bottom.r * t), int(top.g * (1 - t) + bottom.g * t),
                    int(top.b * (1 - t) + bottom.b * t), 255};
    });
}

QImage Ring(int size, Rgb colour, bool gap = true)
{
    const double c = size / 2.0;
    return Pixels(size, size, [=](double x, double y) {
        const double d = std::hypot(x - c, y - c);
        const double a = Clamp01(1.5 - std::abs(d - c * 0.8));
        if (gap && std::atan2(y - c, x - c) > 2.0) {
            return kClear;
        }
        return colour.with(int(255 * a));
    });
}

QImage Box(int size, Rgb colour, bool filled)
{
    return Pixels(size, size, [=](double x, double y) {
        const bool edge = x < 1.5 || y < 1.5 || x > size - 1.5 || y > size - 1.5;
        if (edge || (filled && 3 < x && x < size - 3 && 3 < y && y < size - 3)) {
            return colour.with(255);
        }
        return Rgba{255, 255, 255, 255};
    });
}

QImage Bar(int width, int height, Rgb colour)
{
    return Pixels(width, height, [=](double x, double y) {
        return std::abs(y - height / 2.0) < 1.2 && 4 < x && x < width - 4 ? colour.with(255) : kClear;
    });
}

// An icon file holding one PNG image.
QByteArray Ico(const QImage& image)
{
    QByteArray png;
    QBuffer buffer(&png);
    buffer.open(QIODevice::WriteOnly);
    image.save(&buffer, "PNG");
    QByteArray out;
    QDataStream s(&out, QIODevice::WriteOnly);
    s.setByteOrder(QDataStream::LittleEndian);
    s << quint16(0) << quint16(1) << quint16(1);
    s << quint8(image.width()) << quint8(image.height()) << quint8(0) << quint8(0) << quint16(1) << quint16(32)
      << quint32(png.size()) << quint32(6 + 16);
    out += png;
    return out;
}

QImage Painted(const QSize& size, const std::function<void(QPainter&, const QSize&)>& draw)
{
    QImage image(size, QImage::Format_ARGB32_Premultiplied);
    image.fill(Qt::transparent);
    QPainter painter(&image);
    painter.setRenderHint(QPainter::Antialiasing);
    draw(painter, size);
    painter.end();
    return image;
}

bool Save(const QString& path, const QImage& image)
{
    QDir().mkpath(QFileInfo(path).absolutePath());
    if (path.endsWith(QLatin1String(".ico"))) {
        QFile f(path);
        return f.open(QIODevice::WriteOnly) && f.write(Ico(image)) > 0;
    }
    return image.save(path, "PNG");
}

}  // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s GUI_SOURCE_DIR\n", argv[0]);
        return 2;
    }
    const Rgb orange{246, 131, 68};
    const Rgb grey{171, 171, 171};
    const Rgb slate{91, 109, 127};
    const Rgb navy{46, 62, 89};
    const Rgb steel{120, 140, 170};
    const Rgba hoverRed{232, 72, 72, 255};
    auto glyph = [](const QColor& colour) {
        return [colour](QPainter& p, const QSize& s) { MenuBars(p, s, colour); };
    };
    auto badge = [](const QColor& colour, ModeMark mark) {
        return [colour, mark](QPainter& p, const QSize& s) { ModeBadge(p, s, colour, mark); };
    };
    std::vector<std::pair<QString, QImage>> images = {
        {"res/icon.png", Painted(QSize(44, 40), Logo)},
        {"res/message.png", Painted(QSize(66, 44), Envelope)},
        {"res/img_chatu.png", Painted(QSize(240, 132), Download)},
        {"res/wlanLogo.png", Painted(QSize(210, 120), Wifi)},
        {"res/center_bg.png", Painted(QSize(651, 481), Background)},
        {"res/titlebar_min.png", Painted(QSize(25, 25), TitleMinimise)},
        {"res/titlebar_close.png", Painted(QSize(25, 25), TitleClose)},
        {"panel/res/close_white.png", Painted(QSize(25, 25), TitleClose)},
        {"panel/res/menu.png", Painted(QSize(25, 25), glyph(QColor(188, 196, 208)))},
        {"panel/res/menu_hover.png", Painted(QSize(25, 25), glyph(Qt::white))},
        // The dark title bars' emblem, at the size their title rows show it.
        {"res/conf.png", Painted(QSize(19, 22), TitleEmblem)},
        // The panel's work-mode button.
        {"panel/res/normal.png", Painted(QSize(20, 30), badge(QColor(80, 160, 110), ModeMark::Tick))},
        {"panel/res/enhance.png", Painted(QSize(20, 30), badge(QColor(253, 169, 77), ModeMark::Plus))},
        {"panel/res/seal.png", Painted(QSize(20, 30), badge(QColor(227, 69, 36), ModeMark::Lock))},
        // The application tiles' pictures, at the tiles' icon size.
        {"panel/res/defaultapp.png", Painted(QSize(35, 25), AppWindowIcon)},
        {"panel/res/more.png", Painted(QSize(35, 25), AddTile)},
        {"res/close.png", Cross(25, slate)},
        {"res/close_hover.png", Cross(25, {255, 255, 255}, &hoverRed)},
        {"res/desktop.ico", ShieldPixels(32)},
        {"res/info.png", Disc(40, {58, 125, 230})},
        {"res/warn.png", Disc(40, {250, 160, 0})},
        {"res/error.png", Disc(40, {225, 60, 60})},
        {"res/arrow_right.png", Arrow(12, 10, {250, 100, 0})},
        {"res/systray_online.ico", ShieldPixels(32, {30, 150, 90})},
        {"res/systray_offline.ico", ShieldPixels(32, {140, 140, 140})},
        {"res/login_background.png", Gradient(64, 96, {233, 240, 252}, {250, 252, 255})},
        {"res/logo.png", ShieldPixels(40)},
        {"res/back.png", Arrow(12, 10, {150, 150, 150})},
        {"res/rotate.png", Ring(50, orange)},
        {"res/rotate_centre.png", Disc(25, orange)},
        {"res/username.png", Disc(16, steel)},
        {"res/passwd.png", Disc(16, steel)},
        {"res/unusual.png", Disc(16, {225, 60, 60})},
        {"res/fingerprinttips.png", Disc(86, navy)},
        {"res/arrow_down.png", Disc(10, navy)},
        {"res/min.png", Bar(25, 25, slate)},
        {"res/min_hover.png", Bar(25, 25, navy)},
        {"res/setting_enable.png", Ring(25, slate, false)},
        {"res/setting_hover.png", Ring(25, navy, false)},
        {"res/setting_disable.png", Ring(25, {200, 200, 200}, false)},
        {"res/checked.png", Box(12, orange, true)},
        {"res/unchecked.png", Box(12, grey, false)},
        // The gateway editor's option arrows.
        {"res/Collapse.png", Arrow(12, 10, slate)},
        {"res/Expande.png", Disc(10, slate)},
        // Tools dialog: component rows, results, certificate cards.
        {"res/service.png", Disc(24, navy)},
        {"res/tnfe.png", Disc(24, slate)},
        {"res/vnic.png", Disc(24, steel)},
        {"res/diagnose_orange.png", Disc(24, orange)},
        {"res/problem.png", Disc(24, {225, 60, 60})},
        {"res/tool/signLogo.png", Disc(24, {253, 169, 77})},
        {"res/tool/encLogo.png", Disc(24, {253, 169, 77})},
        {"res/tool/tip.png", Disc(24, {151, 172, 214})},
        {"res/tool/document.png", Disc(24, steel)},
        {"res/tool/certempty.png", ShieldPixels(80, {200, 200, 200})},
        {"res/tool/certlookup.png", ShieldPixels(60, orange)},
        {"res/tool/search_logo.png", Ring(28, steel)},
        {"res/tool/collapse_zip.png", Arrow(14, 7, {252, 158, 90})},
        {"res/tool/expande_zip.png", Bar(14, 7, {252, 158, 90})},
    };
    for (const char* name : {"keytype", "pwdtype", "adtype", "fingerprinttype"}) {
        images.emplace_back(QStringLiteral("res/%1.png").arg(QLatin1String(name)), ShieldPixels(20, orange));
        images.emplace_back(QStringLiteral("res/%1_normal.png").arg(QLatin1String(name)), ShieldPixels(20, grey));
    }
    for (const char* name :
         {"diagnose_selected", "policy_selected", "localcert_selected", "trustcert_selected", "systemlog_selected"}) {
        images.emplace_back(QStringLiteral("res/tool/%1.png").arg(QLatin1String(name)), ShieldPixels(25, orange));
    }
    // The panel's page icons: grey, and white for the page shown.
    using IconFn = void (*)(QPainter&, const QSize&, const QColor&);
    const struct {
        const char* name;
        IconFn draw;
        QSize size;
    } pages[] = {{"home", HomeIcon, QSize(20, 15)}, {"app", AppsIcon, QSize(15, 15)}, {"test", SpeedIcon, QSize(22, 22)}};
    for (const auto& page : pages) {
        for (const bool white : {false, true}) {
            const QColor colour = white ? QColor(Qt::white) : QColor(188, 196, 208);
            images.emplace_back(QStringLiteral("panel/res/%1%2.png").arg(QLatin1String(page.name),
                                                                          QLatin1String(white ? "_white" : "")),
                                Painted(page.size, [&page, colour](QPainter& p, const QSize& s) {
                                    page.draw(p, s, colour);
                                }));
        }
    }
    for (const auto& i : images) {
        const QString path = QStringLiteral("%1/%2").arg(QString::fromLocal8Bit(argv[1]), i.first);
        if (!Save(path, i.second)) {
            std::fprintf(stderr, "cannot write %s\n", qPrintable(path));
            return 1;
        }
    }
    return 0;
}
