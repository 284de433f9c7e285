// Draws the program's pictures into the PNG (and ICO) renders kept beside
// the resources: each from its SVG source, at the size and in the colour
// pictures.list gives, and the two backgrounds (plain gradients) in code.
// Run after changing a source or the list, from the checkout:
//   qg_draw_images gui
#include "svgpictures.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QGuiApplication>
#include <QImage>
#include <QLinearGradient>
#include <QPainter>
#include <QString>

#include <cstdio>
#include <functional>
#include <map>

namespace {

const QColor kLightBlue(233, 240, 252);

// The settings centre's page: light blue fading to white, a thin frame.
void CentreBackground(QPainter& p, const QSize& s)
{
    QLinearGradient g(0, 0, 0, s.height());
    g.setColorAt(0, kLightBlue);
    g.setColorAt(1, Qt::white);
    p.fillRect(QRect(QPoint(0, 0), s), g);
    p.setPen(QPen(QColor(200, 210, 228), 1));
    p.setBrush(Qt::NoBrush);
    p.drawRect(QRect(0, 0, s.width() - 1, s.height() - 1));
}

// The login window's background, stretched to the window.
void LoginBackground(QPainter& p, const QSize& s)
{
    QLinearGradient g(0, 0, 0, s.height());
    g.setColorAt(0, kLightBlue);
    g.setColorAt(1, QColor(250, 252, 255));
    p.fillRect(QRect(QPoint(0, 0), s), g);
}

QImage Painted(const QSize& size, const std::function<void(QPainter&, const QSize&)>& draw)
{
    QImage image(size, QImage::Format_ARGB32_Premultiplied);
    image.fill(Qt::transparent);
    QPainter painter(&image);
    painter.setRenderHint(QPainter::Antialiasing);
    draw(painter, size);
    painter.end();
    return image.convertToFormat(QImage::Format_ARGB32);
}

bool Save(const QString& path, const QImage& image)
{
    QDir().mkpath(QFileInfo(path).absolutePath());
    if (path.endsWith(QLatin1String(".ico"))) {
        QFile f(path);
        return f.open(QIODevice::WriteOnly) && f.write(IcoBytes(image)) > 0;
    }
    return image.save(path, "PNG");
}

}  // namespace

int main(int argc, char** argv)
{
    // The badges' words are laid out with the machine's fonts: a GUI
    // application, with no display needed.
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) {
        qputenv("QT_QPA_PLATFORM", "offscreen");
    }
    QGuiApplication app(argc, argv);
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s GUI_SOURCE_DIR\n", argv[0]);
        return 2;
    }
    const QString gui = QString::fromLocal8Bit(argv[1]);
    const std::map<QString, std::function<void(QPainter&, const QSize&)>> painted = {
        {QStringLiteral("res/center_bg.png"), CentreBackground},
        {QStringLiteral("res/login_background.png"), LoginBackground},
    };
    std::vector<SvgPicture> pictures;
    int badLine = 0;
    if (ReadPictureList(gui, &pictures, &badLine) != 0) {
        std::fprintf(stderr, "cannot read %s/res/draw/pictures.list (line %d)\n", qPrintable(gui), badLine);
        return 1;
    }
    for (const SvgPicture& picture : pictures) {
        QImage image;
        if (picture.source.isEmpty()) {
            const auto draw = painted.find(picture.render);
            if (draw != painted.end()) {
                image = Painted(picture.size, draw->second);
            }
        } else {
            image = RenderSvgPicture(gui, picture);
        }
        const QString path = gui + QLatin1Char('/') + picture.render;
        if (image.isNull() || !Save(path, image)) {
            std::fprintf(stderr, "cannot draw %s\n", qPrintable(path));
            return 1;
        }
    }
    return 0;
}
