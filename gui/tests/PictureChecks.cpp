#include "PictureChecks.h"

#include <QAbstractButton>
#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QMap>
#include <QPoint>
#include <QRect>
#include <QSet>
#include <QWidget>

#include <algorithm>
#include <cmath>
#include <vector>

namespace guitest {

namespace {

// A pixel this far (in any channel) from the background is ink.
const int kInk = 60;
// Two pictures are one when at most this share of their pixels differs.
const double kSameShare = 0.02;
// ... and this share once one was stretched to the other's size.
const double kStretchedShare = 0.15;
// A glyph of one colour: this share of its ink is that colour or its blend
// with the background.
const double kOneColour = 0.85;
// A block is bare when this share of its ink is its colour.
const double kBareBlock = 0.97;
// Pixels a widget may lie over a label's edge without hiding text.
const int kOverlap = 3;

int Distance(QRgb a, QRgb b)
{
    return std::max({std::abs(qRed(a) - qRed(b)), std::abs(qGreen(a) - qGreen(b)), std::abs(qBlue(a) - qBlue(b))});
}

// Transparent pixels count as white: a picture file is seen on a light field.
QRgb Seen(const QImage& image, int x, int y)
{
    const QRgb p = image.pixel(x, y);
    const int a = qAlpha(p);
    auto mix = [a](int c) { return (c * a + 255 * (255 - a)) / 255; };
    return qRgb(mix(qRed(p)), mix(qGreen(p)), mix(qBlue(p)));
}

QRgb RimColour(const QImage& image)
{
    QMap<QRgb, int> counts;
    for (int x = 0; x < image.width(); ++x) {
        ++counts[Seen(image, x, 0)];
        ++counts[Seen(image, x, image.height() - 1)];
    }
    for (int y = 0; y < image.height(); ++y) {
        ++counts[Seen(image, 0, y)];
        ++counts[Seen(image, image.width() - 1, y)];
    }
    QRgb best = qRgb(255, 255, 255);
    int most = -1;
    for (auto it = counts.cbegin(); it != counts.cend(); ++it) {
        if (it.value() > most) {
            most = it.value();
            best = it.key();
        }
    }
    return best;
}

// One flag per pixel, row by row: ink against the rim's colour.
std::vector<char> Ink(const QImage& image)
{
    const QRgb back = RimColour(image);
    std::vector<char> ink(size_t(image.width()) * image.height(), 0);
    for (int y = 0; y < image.height(); ++y) {
        for (int x = 0; x < image.width(); ++x) {
            ink[size_t(y) * image.width() + x] = Distance(Seen(image, x, y), back) > kInk;
        }
    }
    return ink;
}

QRect InkBounds(const QImage& image, const std::vector<char>& ink)
{
    QRect bounds;
    for (int y = 0; y < image.height(); ++y) {
        for (int x = 0; x < image.width(); ++x) {
            if (ink[size_t(y) * image.width() + x]) {
                bounds |= QRect(x, y, 1, 1);
            }
        }
    }
    return bounds;
}

// The ink with the holes it encloses: what the rim cannot reach.
std::vector<char> Filled(const QImage& image, const std::vector<char>& ink)
{
    const int w = image.width();
    const int h = image.height();
    std::vector<char> outside(ink.size(), 0);
    std::vector<QPoint> todo;
    for (int x = 0; x < w; ++x) {
        todo.push_back({x, 0});
        todo.push_back({x, h - 1});
    }
    for (int y = 0; y < h; ++y) {
        todo.push_back({0, y});
        todo.push_back({w - 1, y});
    }
    while (!todo.empty()) {
        const QPoint p = todo.back();
        todo.pop_back();
        if (p.x() < 0 || p.y() < 0 || p.x() >= w || p.y() >= h) {
            continue;
        }
        const size_t i = size_t(p.y()) * w + p.x();
        if (outside[i] || ink[i]) {
            continue;
        }
        outside[i] = 1;
        todo.push_back({p.x() + 1, p.y()});
        todo.push_back({p.x() - 1, p.y()});
        todo.push_back({p.x(), p.y() + 1});
        todo.push_back({p.x(), p.y() - 1});
    }
    std::vector<char> filled(ink.size());
    for (size_t i = 0; i < ink.size(); ++i) {
        filled[i] = !outside[i];
    }
    return filled;
}

bool Squarish(const QRect& r)
{
    const double ratio = double(r.width()) / r.height();
    return ratio >= 0.85 && ratio <= 1.18;
}

// "block", "disc" or empty for a silhouette.
QString Shape(const QImage& image, const std::vector<char>& silhouette)
{
    const QRect r = InkBounds(image, silhouette);
    int count = 0;
    int mirrored = 0;
    const int w = image.width();
    for (int y = r.top(); y <= r.bottom(); ++y) {
        for (int x = r.left(); x <= r.right(); ++x) {
            if (!silhouette[size_t(y) * w + x]) {
                continue;
            }
            ++count;
            const int mx = r.left() + r.right() - x;
            const int my = r.top() + r.bottom() - y;
            mirrored += silhouette[size_t(y) * w + mx] && silhouette[size_t(my) * w + x];
        }
    }
    const double fill = double(count) / (r.width() * r.height());
    // A thin bar (the minimise glyph) is a line, not a block.
    if (fill >= 0.9 && std::min(r.width(), r.height()) >= 6) {
        return QStringLiteral("block");
    }
    if (fill >= 0.68 && fill <= 0.88 && Squarish(r) && mirrored >= 0.9 * count) {
        return QStringLiteral("disc");
    }
    return QString();
}

// Ink at one distance from its middle, all the way round but a quarter.
bool Ring(const QImage& image, const std::vector<char>& ink)
{
    const QRect r = InkBounds(image, ink);
    if (r.width() < 6 || !Squarish(r)) {
        return false;
    }
    const double cx = (r.left() + r.right()) / 2.0;
    const double cy = (r.top() + r.bottom()) / 2.0;
    std::vector<double> radii;
    QSet<int> sectors;
    for (int y = r.top(); y <= r.bottom(); ++y) {
        for (int x = r.left(); x <= r.right(); ++x) {
            if (ink[size_t(y) * image.width() + x]) {
                radii.push_back(std::hypot(x - cx, y - cy));
                sectors.insert(int((std::atan2(y - cy, x - cx) + M_PI) / (2 * M_PI) * 12) % 12);
            }
        }
    }
    double mean = 0;
    for (double d : radii) {
        mean += d;
    }
    mean /= radii.size();
    double spread = 0;
    for (double d : radii) {
        spread += (d - mean) * (d - mean);
    }
    spread = std::sqrt(spread / radii.size());
    return spread < 0.15 * mean && sectors.size() >= 9;
}

}  // namespace

bool SamePicture(const QImage& a, const QImage& b)
{
    const QRect ra = InkBounds(a, Ink(a));
    const QRect rb = InkBounds(b, Ink(b));
    if (ra.isEmpty() || rb.isEmpty()) {
        return false;
    }
    // One picture stretched to buttons of two widths is still one picture.
    const bool stretched = std::abs(ra.width() - rb.width()) > 1 || std::abs(ra.height() - rb.height()) > 1;
    auto near = [](int x, int y) { return x * 10 >= y * 6 && y * 10 >= x * 6; };
    if (stretched && !(near(ra.width(), rb.width()) && near(ra.height(), rb.height()))) {
        return false;
    }
    const QSize size(std::min(ra.width(), rb.width()), std::min(ra.height(), rb.height()));
    const QImage ca = a.copy(ra).scaled(size, Qt::IgnoreAspectRatio, Qt::SmoothTransformation);
    const QImage cb = b.copy(rb).scaled(size, Qt::IgnoreAspectRatio, Qt::SmoothTransformation);
    int differ = 0;
    for (int y = 0; y < size.height(); ++y) {
        for (int x = 0; x < size.width(); ++x) {
            differ += Distance(Seen(ca, x, y), Seen(cb, x, y)) > kInk;
        }
    }
    return differ <= (stretched ? kStretchedShare : kSameShare) * size.width() * size.height();
}

QString StandInKind(const QImage& image)
{
    if (image.width() < 3 || image.height() < 3) {
        return QString();
    }
    const std::vector<char> ink = Ink(image);
    const QRgb back = RimColour(image);
    const int w = image.width();
    // The glyph's colour: the commonest among its strongest pixels.
    int strongest = 0;
    int inked = 0;
    for (int y = 0; y < image.height(); ++y) {
        for (int x = 0; x < w; ++x) {
            if (ink[size_t(y) * w + x]) {
                ++inked;
                strongest = std::max(strongest, Distance(Seen(image, x, y), back));
            }
        }
    }
    if (inked < 12) {
        return QString();
    }
    QMap<QRgb, int> strong;
    for (int y = 0; y < image.height(); ++y) {
        for (int x = 0; x < w; ++x) {
            if (ink[size_t(y) * w + x] && Distance(Seen(image, x, y), back) * 5 >= strongest * 4) {
                ++strong[Seen(image, x, y)];
            }
        }
    }
    QRgb main = back;
    int most = -1;
    for (auto it = strong.cbegin(); it != strong.cend(); ++it) {
        if (it.value() > most) {
            most = it.value();
            main = it.key();
        }
    }
    // One colour: every ink pixel is that colour mixed with the background
    // (the edges), but for a small mark.
    const double dr = qRed(main) - qRed(back), dg = qGreen(main) - qGreen(back), db = qBlue(main) - qBlue(back);
    const double len = dr * dr + dg * dg + db * db;
    int blends = 0;
    for (int y = 0; y < image.height(); ++y) {
        for (int x = 0; x < w; ++x) {
            if (!ink[size_t(y) * w + x]) {
                continue;
            }
            const QRgb c = Seen(image, x, y);
            const double cr = qRed(c) - qRed(back), cg = qGreen(c) - qGreen(back), cb = qBlue(c) - qBlue(back);
            const double t = std::clamp((cr * dr + cg * dg + cb * db) / len, 0.0, 1.0);
            blends += std::max({std::abs(cr - t * dr), std::abs(cg - t * dg), std::abs(cb - t * db)}) <= 30;
        }
    }
    if (blends < kOneColour * inked) {
        return QString();
    }
    const std::vector<char> filled = Filled(image, ink);
    const QString shape = Shape(image, filled);
    if (shape.isEmpty()) {
        return Ring(image, ink) ? QStringLiteral("ring") : QString();
    }
    const int area = int(std::count(filled.begin(), filled.end(), 1));
    // A solid shape: a disc may carry the stand-in's mark, a block is plain
    // only bare (a card with a tick on it is a picture).
    if (inked >= 0.75 * area) {
        return shape == QLatin1String("disc") || blends >= kBareBlock * inked ? shape : QString();
    }
    // Hollow: plain when the ink is only its outline (a ring, a square's
    // frame), not when something is drawn inside (a clock's hands).
    const QRect r = InkBounds(image, filled);
    std::vector<char> inner = filled;
    const int h = image.height();
    for (int step = std::max(2, int(0.2 * std::min(r.width(), r.height()))); step > 0; --step) {
        std::vector<char> next(inner.size(), 0);
        for (int y = 1; y + 1 < h; ++y) {
            for (int x = 1; x + 1 < w; ++x) {
                const size_t i = size_t(y) * w + x;
                next[i] = inner[i] && inner[i - 1] && inner[i + 1] && inner[i - w] && inner[i + w];
            }
        }
        inner.swap(next);
    }
    int inside = 0;
    for (size_t i = 0; i < ink.size(); ++i) {
        inside += ink[i] && inner[i];
    }
    if (inside <= 0.05 * inked) {
        return shape == QLatin1String("disc") ? QStringLiteral("ring") : QStringLiteral("block");
    }
    return QString();
}

QStringList CoveredLabels(QWidget* window)
{
    // A label without text is a picture or a background laid under others.
    auto drawn = [](QWidget* w) {
        auto* label = qobject_cast<QLabel*>(w);
        return w->isVisible() && ((label && !label->text().trimmed().isEmpty()) || qobject_cast<QAbstractButton*>(w) ||
                                  qobject_cast<QLineEdit*>(w) || qobject_cast<QComboBox*>(w));
    };
    QStringList covered;
    // Its own widgets only: a popup it holds is a window of its own.
    QList<QWidget*> widgets = window->findChildren<QWidget*>();
    widgets.erase(
        std::remove_if(widgets.begin(), widgets.end(), [window](QWidget* w) { return w->window() != window; }),
        widgets.end());
    for (QWidget* w : widgets) {
        auto* label = qobject_cast<QLabel*>(w);
        if (!label || !label->isVisible() || label->text().trimmed().isEmpty()) {
            continue;
        }
        const QRect at(label->mapTo(window, QPoint(0, 0)), label->size());
        for (QWidget* other : widgets) {
            if (other == label || !drawn(other) || other->isAncestorOf(label) || label->isAncestorOf(other)) {
                continue;
            }
            const QRect over = at & QRect(other->mapTo(window, QPoint(0, 0)), other->size());
            if (over.width() >= kOverlap && over.height() >= kOverlap) {
                covered << QStringLiteral("%1 \"%2\" under %3 %4")
                               .arg(label->objectName(), label->text().left(30),
                                    QLatin1String(other->metaObject()->className()), other->objectName());
                break;
            }
        }
    }
    return covered;
}

}  // namespace guitest
