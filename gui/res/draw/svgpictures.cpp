/*
 * Turns the picture list into entries, draws an entry's SVG into an image, and converts between
 * images and icon files. ReadPictureList supplies the entries that RenderSvgPicture draws;
 * IcoBytes writes the one-image icon layout that ReadRender takes apart again. Drawn and reread
 * images both end as ARGB32, so they can be compared pixel by pixel.
 */
#include "svgpictures.h"

#include <QBuffer>
#include <QDataStream>
#include <QFile>
#include <QPainter>
#include <QRegularExpression>
#include <QStringList>
#include <QSvgRenderer>
#include <QTextStream>

namespace {

// A list line: SOURCE RENDER WIDTHxHEIGHT [COLOUR]; "-" as the source for a
// picture painted in code.
constexpr int kMaxLines = 1000;
constexpr qint64 kMaxSource = 256 * 1024;

}  // namespace

// Appends to *out without clearing it, so entries read before a malformed line stay there when -2
// is returned.
int ReadPictureList(const QString& guiDir, std::vector<SvgPicture>* out, int* badLine)
{
    QFile file(guiDir + QStringLiteral("/res/draw/pictures.list"));
    if (!file.open(QIODevice::ReadOnly | QIODevice::Text)) {
        return -1;
    }
    const QRegularExpression size(QStringLiteral("^(\\d+)x(\\d+)$"));
    QTextStream in(&file);
    for (int number = 1; !in.atEnd() && number <= kMaxLines; ++number) {
        const QString line = in.readLine().trimmed();
        if (line.isEmpty() || line.startsWith(QLatin1Char('#'))) {
            continue;
        }
        const QStringList f = line.split(QRegularExpression(QStringLiteral("\\s+")));
        // Too few fields leave an empty match, so a short line and a bad size fail the same test
        // below. "a.svg b.png 32x16" passes with size 32 by 16 and no colour.
        const QRegularExpressionMatch m = f.size() >= 3 ? size.match(f[2]) : QRegularExpressionMatch();
        if (f.size() > 4 || !m.hasMatch()) {
            if (badLine != nullptr) {
                *badLine = number;
            }
            return -2;
        }
        SvgPicture p;
        p.source = f[0] == QLatin1String("-") ? QString() : f[0];
        p.render = f[1];
        p.size = QSize(m.captured(1).toInt(), m.captured(2).toInt());
        p.colour = f.size() == 4 ? f[3] : QString();
        out->push_back(p);
    }
    return 0;
}

QImage RenderSvgPicture(const QString& guiDir, const SvgPicture& picture)
{
    QFile file(guiDir + QLatin1Char('/') + picture.source);
    if (picture.source.isEmpty() || !file.open(QIODevice::ReadOnly) || file.size() > kMaxSource) {
        return QImage();
    }
    QByteArray svg = file.readAll();
    if (!picture.colour.isEmpty()) {
        // A plain text replacement in the source, so it must come before the renderer parses it.
        svg.replace("currentColor", picture.colour.toLatin1());
    }
    QSvgRenderer renderer(svg);
    if (!renderer.isValid()) {
        return QImage();
    }
    QImage image(picture.size, QImage::Format_ARGB32_Premultiplied);
    image.fill(Qt::transparent);
    QPainter painter(&image);
    painter.setRenderHint(QPainter::Antialiasing);
    renderer.render(&painter);
    painter.end();
    return image.convertToFormat(QImage::Format_ARGB32);
}

QImage ReadRender(const QString& path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly) || file.size() > 4 * 1024 * 1024) {
        return QImage();
    }
    QByteArray data = file.readAll();
    if (path.endsWith(QLatin1String(".ico"))) {
        // Header, one directory entry, then the PNG at the offset it gives.
        if (data.size() < 22) {
            return QImage();
        }
        QDataStream s(data);
        s.setByteOrder(QDataStream::LittleEndian);
        quint16 reserved = 0, type = 0, count = 0;
        s >> reserved >> type >> count;
        // Skips the entry's width, height, colour count, reserved byte, planes and bit depth:
        // 1+1+1+1+2+2 bytes.
        s.skipRawData(8);
        quint32 length = 0, offset = 0;
        s >> length >> offset;
        // Length is compared with what is left after the offset, because adding the two could wrap
        // around. With 100 bytes and offset 22, at most 78 are accepted.
        if (type != 1 || count != 1 || offset > quint32(data.size()) || length > quint32(data.size()) - offset) {
            return QImage();
        }
        data = data.mid(int(offset), int(length));
    }
    QImage image;
    image.loadFromData(data, "PNG");
    // Data that is not a PNG leaves the image null, and converting keeps it null.
    return image.convertToFormat(QImage::Format_ARGB32);
}

QByteArray IcoBytes(const QImage& image)
{
    QByteArray png;
    QBuffer buffer(&png);
    buffer.open(QIODevice::WriteOnly);
    image.save(&buffer, "PNG");
    QByteArray out;
    QDataStream s(&out, QIODevice::WriteOnly);
    s.setByteOrder(QDataStream::LittleEndian);
    s << quint16(0) << quint16(1) << quint16(1);
    // Each side is stored in one byte; 256 becomes 0, which the icon format reads as 256.
    s << quint8(image.width()) << quint8(image.height()) << quint8(0) << quint8(0) << quint16(1) << quint16(32)
      << quint32(png.size()) << quint32(6 + 16);
    // Appended directly, as streaming a QByteArray would put its length in front.
    out += png;
    return out;
}
