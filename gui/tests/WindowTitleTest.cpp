// The titles a window manager shows for the program's top-level windows:
// never a designer's default.
#include <gtest/gtest.h>

#include <functional>
#include <memory>

#include <QWidget>

#include "LoginRig.h"
#include "PanelRig.h"
#include "appmanage.h"
#include "loginpage.h"
#include "newswidget.h"
#include "panelpage.h"
#include "tooldialog.h"

TEST(WindowTitles, TopLevelWindowsNameThemselves)
{
    guitest::CLoginRig rig;
    ASSERT_TRUE(rig.Start());
    guitest::CPanelRig panel;
    const struct {
        const char* name;
        std::function<QWidget*()> make;
        bool owned;  // deleted by the case
    } cases[] = {
        {"login window", [] { return static_cast<QWidget*>(LoginPage::instance()); }, false},
        {"news popup", [] { return static_cast<QWidget*>(new NewsWidget(nullptr)); }, true},
        {"favourites manager", [] { return static_cast<QWidget*>(new AppManage(nullptr)); }, true},
        {"panel", [] { return static_cast<QWidget*>(new PanelPage); }, true},
        {"tools", [] { return static_cast<QWidget*>(new ToolDialog(nullptr)); }, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        QWidget* w = c.make();
        std::unique_ptr<QWidget> owner(c.owned ? w : nullptr);
        EXPECT_TRUE(w->isWindow());
        const QString title = w->windowTitle();
        EXPECT_FALSE(title.isEmpty());
        EXPECT_NE(QStringLiteral("Form"), title);
        EXPECT_NE(QStringLiteral("Dialog"), title);
    }
}
