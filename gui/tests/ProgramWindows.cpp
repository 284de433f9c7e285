/*
 * Walks a table of window makers and hands each window, already shown, to the caller's check under
 * a readable name. Both rigs are set up before the first window opens and stay alive until the
 * walk ends. A maker runs only when its turn comes, so a new window is gone before the next one is
 * made. The single instances are merely hidden, and whatever a check changes in them is still
 * there in a later walk.
 */
#include "ProgramWindows.h"

#include <gtest/gtest.h>

#include <memory>

#include <QCoreApplication>
#include <QString>
#include <QWidget>

#include "LoginRig.h"
#include "PanelRig.h"
#include "aboutdlg.h"
#include "favouritesdialog.h"
#include "certrequestdialog.h"
#include "confpage.h"
#include "gatewayconf.h"
#include "inputcenteraddrdlg.h"
#include "ipsecnetconf.h"
#include "loginpage.h"
#include "mdfpwddialog.h"
#include "messageauthdialog.h"
#include "newswidget.h"
#include "panelpage.h"
#include "pininputdlg.h"
#include "tooldialog.h"
#include "unistverifydlg.h"

namespace guitest {

void ForEachProgramWindow(const std::function<void(const char* name, QWidget* window)>& check)
{
    CLoginRig login;
    // A failed start returns from this function with a fatal failure, before any window is opened
    // or checked.
    ASSERT_TRUE(login.Start());
    CPanelRig panel;
    const struct {
        const char* name;
        std::function<QWidget*()> open;
        bool single;  // one of the program's single instances, not deleted here
    } windows[] = {
        {"panel", [] { return static_cast<QWidget*>(new PanelPage); }, false},
        {"tools", [] { return static_cast<QWidget*>(new ToolDialog(nullptr)); }, false},
        {"settings", [] { return static_cast<QWidget*>(new ConfPage(0, 0, nullptr)); }, false},
        // the editors with the header texts the settings centre gives them
        {"gateway editor",
         [] {
             auto* editor = new GateWayConf(QStringLiteral("网关一"), QStringLiteral("192.0.2.10"), 443,
                                            QStringLiteral("SSL"), false, QStringLiteral("0"), QStringLiteral("0"),
                                            QStringLiteral("0"), nullptr);
             editor->setTittle(QStringLiteral("编辑认证服务器"));
             return static_cast<QWidget*>(editor);
         },
         false},
        {"IPsec network editor",
         [] {
             auto* editor = new IPSecNetConf(QStringLiteral("10.1.0.0/16"), nullptr);
             editor->setTittle(QStringLiteral("修改对端保护子网"));
             return static_cast<QWidget*>(editor);
         },
         false},
        {"favourites manager", [] { return static_cast<QWidget*>(new FavouritesDialog(nullptr)); }, false},
        {"about", [] { return static_cast<QWidget*>(new AboutDlg(nullptr)); }, false},
        {"certificate request", [] { return static_cast<QWidget*>(new CertRequestDialog(nullptr)); }, false},
        {"password change", [] { return static_cast<QWidget*>(new MdfPwdDialog(nullptr)); }, false},
        {"configuration address", [] { return static_cast<QWidget*>(new InputCenterAddrDlg(nullptr)); }, false},
        {"uninstall verification", [] { return static_cast<QWidget*>(new UnistVerifyDlg(nullptr)); }, false},
        {"PIN input", [] { return static_cast<QWidget*>(new PinInputDlg(nullptr)); }, false},
        {"news popup", [] { return static_cast<QWidget*>(new NewsWidget(nullptr)); }, false},
        {"login window", [] { return static_cast<QWidget*>(LoginPage::instance()); }, true},
        {"SMS dialog", [] { return static_cast<QWidget*>(MessageAuthDialog::instance()); }, true},
    };
    for (const auto& w : windows) {
        QWidget* window = w.open();
        // Stays empty for a single instance, so leaving the loop body deletes only the windows
        // made for this walk, even when a check has ended early.
        std::unique_ptr<QWidget> owned;
        if (!w.single) {
            owned.reset(window);
            // A check that closed the window would otherwise have Qt delete it as well, and the
            // pointer held here would be deleted a second time.
            owned->setAttribute(Qt::WA_DeleteOnClose, false);  // deleted here only
        }
        window->show();
        // Showing only queues part of the work; this lets layout and paint events run, so that the
        // check measures and grabs a finished window.
        QCoreApplication::processEvents();
        // The pointer is good only during this call for the windows made here, so a check must not
        // keep it.
        check(w.name, window);
        window->hide();
    }
}

}  // namespace guitest
