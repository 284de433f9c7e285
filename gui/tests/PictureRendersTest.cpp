// The pictures the program shows are the committed renders of their SVG
// sources: a source changed without running the drawer, a render edited by
// hand or a picture file that no source draws fails here.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <set>
#include <vector>

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QImage>
#include <QString>
#include <QTemporaryDir>

#include <QAction>
#include <QIcon>
#include <QMenu>
#include <QTableWidget>

#include "GuiTestSupport.h"
#include "menu.h"
#include "qg_testing/TestPaths.h"
#include "svgpictures.h"
#include "tooldialog.h"
#include "tooldialogform.h"

namespace {

QString GuiDir() { return QString::fromUtf8(QG_SOURCE_DIR) + QStringLiteral("/gui"); }

std::vector<SvgPicture> Pictures()
{
    std::vector<SvgPicture> pictures;
    int badLine = 0;
    EXPECT_EQ(0, ReadPictureList(GuiDir(), &pictures, &badLine)) << "pictures.list, line " << badLine;
    return pictures;
}

// How far two images of one size are apart: the share of pixels whose
// premultiplied channels differ by more than a rounding's worth.
double DifferingShare(const QImage& a, const QImage& b)
{
    const QImage x = a.convertToFormat(QImage::Format_ARGB32_Premultiplied);
    const QImage y = b.convertToFormat(QImage::Format_ARGB32_Premultiplied);
    int differing = 0;
    for (int row = 0; row < x.height(); ++row) {
        for (int col = 0; col < x.width(); ++col) {
            const QRgb p = x.pixel(col, row);
            const QRgb q = y.pixel(col, row);
            const int d = std::max({std::abs(qRed(p) - qRed(q)), std::abs(qGreen(p) - qGreen(q)),
                                    std::abs(qBlue(p) - qBlue(q)), std::abs(qAlpha(p) - qAlpha(q))});
            differing += d > 6 ? 1 : 0;
        }
    }
    return double(differing) / (x.width() * x.height());
}

}  // namespace

TEST(PictureRenders, EachRenderIsWhatItsSourceGives)
{
    const std::vector<SvgPicture> pictures = Pictures();
    ASSERT_FALSE(pictures.empty());
    for (const SvgPicture& p : pictures) {
        if (p.source.isEmpty()) {
            continue;
        }
        SCOPED_TRACE(p.render.toStdString());
        const QImage drawn = RenderSvgPicture(GuiDir(), p);
        ASSERT_FALSE(drawn.isNull()) << p.source.toStdString() << " is missing or not SVG";
        const QImage committed = ReadRender(GuiDir() + QLatin1Char('/') + p.render);
        ASSERT_EQ(p.size, committed.size()) << "run qg_draw_images gui";
        EXPECT_LT(DifferingShare(drawn, committed), 0.01) << "the render is not today's source: run qg_draw_images gui";
    }
}

// Every picture file beside the resources is a render the list names: none
// is left over from a plain-shape drawer, none drawn by hand.
TEST(PictureRenders, EveryPictureFileHasItsSource)
{
    std::set<QString> listed;
    for (const SvgPicture& p : Pictures()) {
        EXPECT_TRUE(listed.insert(p.render).second) << p.render.toStdString() << " is listed twice";
    }
    for (const char* folder : {"res", "panel/res"}) {
        QDirIterator it(GuiDir() + QLatin1Char('/') + QLatin1String(folder), {"*.png", "*.ico"}, QDir::Files,
                        QDirIterator::Subdirectories);
        while (it.hasNext()) {
            const QString render = QDir(GuiDir()).relativeFilePath(it.next());
            EXPECT_EQ(1u, listed.count(render)) << render.toStdString() << " has no source in pictures.list";
        }
    }
}

// The list's own reading: a line it cannot read is refused with its number.
TEST(PictureRenders, MalformedListLineIsRefused)
{
    QTemporaryDir tmp;
    ASSERT_TRUE(tmp.isValid());
    const QString dir = tmp.path();
    ASSERT_TRUE(QDir().mkpath(dir + QStringLiteral("/res/draw")));
    struct Case {
        const char* text;
        int status;
        int line;
    };
    const Case cases[] = {
        {"# comment\nres/svg/a.svg res/a.png 16x16\n", 0, 0},
        {"res/svg/a.svg res/a.png 16x16 #2e3e59\n- res/b.png 8x8\n", 0, 0},
        {"\nres/svg/a.svg res/a.png 16\n", -2, 2},
        {"res/svg/a.svg res/a.png 16x16 #fff extra\n", -2, 1},
        {"res/svg/a.svg\n", -2, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        QFile f(dir + QStringLiteral("/res/draw/pictures.list"));
        ASSERT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
        f.write(c.text);
        f.close();
        std::vector<SvgPicture> out;
        int line = 0;
        EXPECT_EQ(c.status, ReadPictureList(dir, &out, &line));
        EXPECT_EQ(c.line, line);
    }
}

namespace {

QImage IconImage(const QIcon& icon)
{
    return icon.pixmap(QSize(16, 16)).toImage().convertToFormat(QImage::Format_ARGB32);
}

}  // namespace

// Each entry of the menu (the tray's and the panel's) shows a picture, and
// no two entries the same one: quitting the program has its own.
TEST(PictureRoles, MenuEntriesShowTheirOwnPictures)
{
    Menu menu(nullptr);
    std::vector<std::pair<QString, QImage>> seen;
    for (QAction* action : menu.menu()->actions()) {
        if (action->isSeparator()) {
            continue;
        }
        SCOPED_TRACE(action->text().toStdString());
        const QImage image = IconImage(action->icon());
        ASSERT_FALSE(image.isNull()) << "an entry without a picture";
        for (const auto& other : seen) {
            EXPECT_NE(other.second, image) << "the same picture as " << other.first.toStdString();
        }
        seen.emplace_back(action->text(), image);
    }
    EXPECT_GE(seen.size(), 7u) << "the menu's entries were read";

    // As the menu draws them: ink left of each entry's words.
    QMenu* shown = menu.menu();
    shown->popup(QPoint(0, 0));
    ASSERT_TRUE(guitest::WaitFor([shown] { return shown->isVisible(); }, 5000));
    guitest::SaveShot(shown, "menu");
    const QImage drawn = shown->grab().toImage();
    const QRgb fill = drawn.pixel(2, drawn.height() / 2);
    for (QAction* action : shown->actions()) {
        if (action->isSeparator()) {
            continue;
        }
        const QRect row = shown->actionGeometry(action);
        int ink = 0;
        for (int y = row.top(); y <= row.bottom(); ++y) {
            for (int x = row.left(); x < row.left() + row.height(); ++x) {
                ink += drawn.pixel(x, y) != fill ? 1 : 0;
            }
        }
        EXPECT_GT(ink, 10) << action->text().toStdString() << ": no picture beside the entry";
    }
    shown->hide();
}

// The tools dialog's component rows: the service, the drivers and the
// browsers' components each show what they are; the browsers' components
// share the plug-in picture and only they do.
TEST(PictureRoles, ComponentRowsShowWhatTheyAre)
{
    ToolDialog dialog(nullptr);
    QTableWidget* table = dialog.form()->tableWidget;
    ASSERT_GE(table->rowCount(), 5);
    for (int a = 0; a < table->rowCount(); ++a) {
        for (int b = a + 1; b < table->rowCount(); ++b) {
            const QString nameA = table->item(a, 0)->text();
            const QString nameB = table->item(b, 0)->text();
            SCOPED_TRACE((nameA + QStringLiteral(" / ") + nameB).toStdString());
            const bool bothBrowser =
                nameA.contains(QStringLiteral("浏览器")) && nameB.contains(QStringLiteral("浏览器"));
            const QImage imageA = IconImage(table->item(a, 0)->icon());
            ASSERT_FALSE(imageA.isNull());
            EXPECT_EQ(bothBrowser, imageA == IconImage(table->item(b, 0)->icon()));
        }
    }
}
