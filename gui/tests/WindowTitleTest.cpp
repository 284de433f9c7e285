// The titles a window manager shows for the program's top-level windows,
// never a designer's default, and their buttons without text, never a blank
// square.
#include <gtest/gtest.h>

#include <string>

#include <QImage>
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
