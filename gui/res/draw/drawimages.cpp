// Draws the program's own pictures that are plain shapes: the verification
// dialog's logo, the SMS dialog's envelope, the initial-configuration and
// WiFi pictures, the background of those dialogs and the white minimise and
// close glyphs of the dark title bars. Their PNG renders are
// kept beside the other resources; run after changing a drawing:
//   qg_draw_images gui/res
#include <QCoreApplication>
#include <QImage>
#include <QLinearGradient>
#include <QPainter>
#include <QPainterPath>
#include <QString>

#include <cstdio>
#include <functional>

namespace {

const QColor kNavy(46, 62, 89);
const QColor kBlue(46, 124, 246);
const QColor kLightBlue(233, 240, 252);
const QColor kOrange(247, 133, 60);

// The product's shield: a rounded shield with a key slot.
void Shield(QPainter& p, const QRectF& r, const QColor& fill)
{
    QPainterPath path;
    const qreal w = r.width();
    const qreal h = r.height();
    path.moveTo(r.left() + w / 2, r.top());
    path.lineTo(r.right(), r.top() + h * 0.18);
    path.cubicTo(r.right(), r.top() + h * 0.62, r.left() + w * 0.78, r.top() + h * 0.86, r.left() + w / 2, r.bottom());
    path.cubicTo(r.left() + w * 0.22, r.top() + h * 0.86, r.left(), r.top() + h * 0.62, r.left(), r.top() + h * 0.18);
    path.closeSubpath();
    p.fillPath(path, fill);
    p.setPen(Qt::NoPen);
    p.setBrush(Qt::white);
    p.drawEllipse(QPointF(r.left() + w / 2, r.top() + h * 0.40), w * 0.13, w * 0.13);
    p.drawRect(QRectF(r.left() + w * 0.45, r.top() + h * 0.40, w * 0.10, h * 0.30));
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

}  // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s OUTPUT_DIR\n", argv[0]);
        return 2;
    }
    const struct {
        const char* name;
        QSize size;
        std::function<void(QPainter&, const QSize&)> draw;
    } images[] = {
        {"icon.png", QSize(44, 40), Logo},        {"message.png", QSize(66, 44), Envelope},
        {"img_chatu.png", QSize(240, 132), Download}, {"wlanLogo.png", QSize(210, 120), Wifi},
        {"center_bg.png", QSize(651, 481), Background},
        {"titlebar_min.png", QSize(25, 25), TitleMinimise},  {"titlebar_close.png", QSize(25, 25), TitleClose},
    };
    for (const auto& i : images) {
        QImage image(i.size, QImage::Format_ARGB32_Premultiplied);
        image.fill(Qt::transparent);
        QPainter painter(&image);
        painter.setRenderHint(QPainter::Antialiasing);
        i.draw(painter, i.size);
        painter.end();
        const QString path = QStringLiteral("%1/%2").arg(QString::fromLocal8Bit(argv[1]), QLatin1String(i.name));
        if (!image.save(path, "PNG")) {
            std::fprintf(stderr, "cannot write %s\n", qPrintable(path));
            return 1;
        }
    }
    return 0;
}
