// The titles a window manager shows for the program's top-level windows,
// never a designer's default, and their buttons without text and pictures,
// never a blank square.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include <QIcon>
#include <QImage>
#include <QLabel>
#include <QPainter>
#include <QPixmap>
#include <QSizePolicy>
#include <QToolButton>
#include <QPushButton>
#include <QWidget>

#include "PanelRig.h"
#include "ProgramWindows.h"
#include "panelpage.h"

TEST(WindowTitles, TopLevelWindowsNameThemselves)
{
    guitest::ForEachProgramWindow([](const char* name, QWidget* w) {
        SCOPED_TRACE(name);
        EXPECT_TRUE(w->isWindow());
        const std::string title = w->windowTitle().toStdString();
        EXPECT_FALSE(title.empty());
        EXPECT_NE("Form", title);
        EXPECT_NE("Dialog", title);
    });
}

namespace {

// A button without text or icon drawn exactly as a nameless button of its
// size beside it: nothing but the default square.
bool DrawnBlank(QPushButton* button)
{
    QPushButton probe(button->parentWidget());
    probe.setGeometry(button->geometry());
    probe.setFocusPolicy(button->focusPolicy());
    probe.show();
    const bool blank = probe.grab().toImage() == button->grab().toImage();
    probe.hide();
    return blank;
}

void ExpectNoBlankButton(QWidget* window)
{
    int checked = 0;
    for (QPushButton* b : window->findChildren<QPushButton*>()) {
        if (b->isVisible() && b->text().isEmpty() && b->icon().isNull()) {
            ++checked;
            EXPECT_FALSE(DrawnBlank(b)) << b->objectName().toStdString();
        }
    }
    EXPECT_GT(checked, 0) << "a button without text was looked at";
}

}  // namespace

TEST(TitleBarButtons, NoButtonWithoutTextIsABlankSquare)
{
    guitest::ForEachProgramWindow([](const char* name, QWidget* window) {
        SCOPED_TRACE(name);
        ExpectNoBlankButton(window);
    });
}

namespace {

// Share of a button's pixels that stand out from the header colour behind it.
double GlyphShare(QWidget* button, QRgb header)
{
    // Taken from the window, so that the header behind the button shows.
    QWidget* window = button->window();
    const QImage image = window->grab(QRect(button->mapTo(window, QPoint(0, 0)), button->size())).toImage();
    int standOut = 0;
    for (int y = 0; y < image.height(); ++y) {
        for (int x = 0; x < image.width(); ++x) {
            const QRgb p = image.pixel(x, y);
            const int d = qAbs(qRed(p) - qRed(header)) + qAbs(qGreen(p) - qGreen(header)) + qAbs(qBlue(p) - qBlue(header));
            standOut += d > 90 ? 1 : 0;
        }
    }
    return image.isNull() ? 0.0 : double(standOut) / (image.width() * image.height());
}

}  // namespace

// The panel's header buttons show a glyph on the dark header: not a block
// of one colour filling the button (the menu's picture was a light square),
// not nothing (the close button's picture was the header's own colour).
TEST(TitleBarButtons, PanelHeaderButtonsShowAGlyph)
{
    guitest::CPanelRig rig;
    PanelPage panel;
    panel.init();
    panel.show();
    const QRgb header = qRgb(46, 62, 89);
    for (QWidget* button : {static_cast<QWidget*>(panel.m_ui->menuButton),
                            static_cast<QWidget*>(panel.m_ui->closeWindowsButton)}) {
        SCOPED_TRACE(button->objectName().toStdString());
        const double share = GlyphShare(button, header);
        EXPECT_GT(share, 0.04) << "nothing to see";
        EXPECT_LT(share, 0.5) << "a block, not a glyph";
    }
    panel.hide();
}

namespace {

// Share of the pixels of two pictures of one place that differ plainly.
double StandOutShare(const QImage& shown, const QImage& behind)
{
    if (shown.isNull() || shown.size() != behind.size()) {
        return 0.0;
    }
    int standOut = 0;
    for (int y = 0; y < shown.height(); ++y) {
        for (int x = 0; x < shown.width(); ++x) {
            const QRgb a = shown.pixel(x, y);
            const QRgb b = behind.pixel(x, y);
            standOut += qAbs(qRed(a) - qRed(b)) + qAbs(qGreen(a) - qGreen(b)) + qAbs(qBlue(a) - qBlue(b)) > 90;
        }
    }
    return double(standOut) / (shown.width() * shown.height());
}

// What a widget draws over what lies behind it: its window grabbed with the
// widget shown and hidden (keeping its room, so that nothing moves).
double DrawnShare(QWidget* widget)
{
    QWidget* window = widget->window();
    const QRect at(widget->mapTo(window, QPoint(0, 0)), widget->size());
    const QImage shown = window->grab(at).toImage();
    const QSizePolicy was = widget->sizePolicy();
    QSizePolicy kept = was;
    kept.setRetainSizeWhenHidden(true);
    widget->setSizePolicy(kept);
    widget->hide();
    const QImage behind = window->grab(at).toImage();
    widget->show();
    widget->setSizePolicy(was);
    return StandOutShare(shown, behind);
}

// A tool button's icon at the size it is drawn, over the colour behind the
// button.
double IconShare(QToolButton* button)
{
    QWidget* window = button->window();
    const QRgb back = window->grab(QRect(button->mapTo(window, QPoint(0, 0)), QSize(1, 1))).toImage().pixel(0, 0);
    QImage behind(button->iconSize(), QImage::Format_RGB32);
    behind.fill(back);
    QImage shown = behind;
    QPainter painter(&shown);
    button->icon().paint(&painter, shown.rect());
    painter.end();
    return StandOutShare(shown, behind);
}

// A picture at the size it is shown, over the colour behind it.
double PictureShare(const QString& path, const QSize& size, QRgb back)
{
    QImage behind(size, QImage::Format_RGB32);
    behind.fill(back);
    QImage shown = behind;
    QPainter painter(&shown);
    painter.drawPixmap(shown.rect(), QPixmap(path));
    painter.end();
    return StandOutShare(shown, behind);
}

void ExpectAPicture(const char* what, double share)
{
    EXPECT_GT(share, 0.04) << what << ": nothing drawn";
    EXPECT_LT(share, 0.85) << what << ": a plain block, not a picture";
}

}  // namespace

// The title pictures of the dark bars, the editors' close buttons, the
// panel's page icons, its work-mode button and the application tiles'
// pictures are pictures at the size they are shown: not a white square (two resource files named the same path,
// one of them a plain block), not a bare button face (a button without a
// style rule), not a block of one colour.
TEST(Pictures, TitleBarsPanelIconsAndModeButtonShowPictures)
{
    const std::map<std::string, std::vector<const char*>> partsOf = {
        {"settings", {"logoLabel"}},
        {"gateway editor", {"logoLabel", "serverCloseButton"}},
        {"IPsec network editor", {"logoLabel", "serverCloseButton"}},
        {"tools", {"logoLabel"}},
        {"favourites manager", {"logoLabel"}},
    };
    guitest::ForEachProgramWindow([&partsOf](const char* name, QWidget* window) {
        const auto parts = partsOf.find(name);
        if (parts == partsOf.end()) {
            return;
        }
        SCOPED_TRACE(name);
        for (const char* part : parts->second) {
            QWidget* widget = window->findChild<QWidget*>(QLatin1String(part));
            ASSERT_NE(nullptr, widget) << part;
            ExpectAPicture(part, DrawnShare(widget));
        }
    });

    guitest::CPanelRig rig;
    PanelPage panel;
    panel.init();
    panel.show();
    ExpectAPicture("panel logo", DrawnShare(panel.m_ui->logoLabel));
    ExpectAPicture("work-mode button", DrawnShare(panel.m_modeButton));
    // The current page's icon (white) and the others' (grey).
    for (int page = 0; page < 2; ++page) {
        for (QToolButton* b : {panel.m_ui->homeButton, panel.m_ui->appButton, panel.m_ui->testButton}) {
            ExpectAPicture(qPrintable(b->objectName()), IconShare(b));
        }
        panel.m_ui->appButton->click();
    }
    panel.hide();

    // The application tiles' pictures on their white cards: an application
    // without its own icon, the favourites' add tile.
    for (const char* tile : {":/res/defaultapp.png", ":/res/more.png"}) {
        ExpectAPicture(tile, PictureShare(QLatin1String(tile), QSize(35, 25), qRgb(255, 255, 255)));
    }
}
