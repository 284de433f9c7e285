// Modal boxes and dialogs whose owner is deleted while they are open (a
// logout or a session end from elsewhere): the box goes with its owner and
// the program goes on, without a double free.
#include <gtest/gtest.h>

#include <functional>

#include <QApplication>
#include <QDialog>
#include <QMetaObject>
#include <QPointer>
#include <QTableWidget>
#include <QTimer>
#include <QWidget>

#include "GuiTestSupport.h"
#include "LoginRig.h"
#include "SettingsRig.h"
#include "confpage.h"
#include "speedtestwindow.h"
#include "tooldialog.h"

namespace modalownertest {

// Once a modal dialog is open, deletes the owner's top window; records the
// dialog's class so that the case can tell that one was open at all.
class COwnerDeleter : public QObject {
public:
    explicit COwnerDeleter(QWidget* top) : m_top(top)
    {
        connect(&m_timer, &QTimer::timeout, this, [this] {
            QWidget* modal = QApplication::activeModalWidget();
            if (!modal || modal == m_top) {
                return;
            }
            m_timer.stop();
            opened = QLatin1String(modal->metaObject()->className());
            m_modal = modal;
            delete m_top.data();
        });
        m_timer.start(10);
    }
    QString opened;
    QPointer<QWidget> m_modal;

private:
    QPointer<QWidget> m_top;
    QTimer m_timer;
};

}  // namespace modalownertest

using namespace modalownertest;

TEST(ModalOwner, DeletingTheOwnerWhileItsDialogIsOpenEndsTheDialogOnly)
{
    guitest::CSettingsRig s;
    ASSERT_TRUE(s.Start());
    const struct {
        const char* name;
        std::function<QWidget*()> make;  // the owner's top window
        std::function<void(QWidget*)> open;
        const char* dialog;
    } cases[] = {
        {"speed-test error box", [] { return static_cast<QWidget*>(new SpeedTestWindow(nullptr)); },
         [](QWidget* w) { QMetaObject::invokeMethod(w, "onDownLoadError"); }, "MessageBoxDialog"},
        {"settings: add a gateway", [] { return static_cast<QWidget*>(new ConfPage(0, 0, nullptr)); },
         [](QWidget* w) { QMetaObject::invokeMethod(w, "on_clickedAddServer"); }, "GateWayConf"},
        {"settings: edit a gateway", [] { return static_cast<QWidget*>(new ConfPage(0, 0, nullptr)); },
         [](QWidget* w) {
             static_cast<ConfPage*>(w)->serverTable()->setCurrentCell(1, 1);
             QMetaObject::invokeMethod(w, "on_clickedEditServer");
         },
         "GateWayConf"},
        {"settings: add a protected network", [] { return static_cast<QWidget*>(new ConfPage(0, 0, nullptr)); },
         [](QWidget* w) { QMetaObject::invokeMethod(w, "on_ipsecNetAddBnt_clicked"); }, "IPSecNetConf"},
        {"tools: the key request's question", [] { return static_cast<QWidget*>(new ToolDialog(nullptr)); },
         [](QWidget* w) { QMetaObject::invokeMethod(w, "on_applyP10Button_clicked"); }, "MessageBoxDialog"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        s.LoadModel();
        QPointer<QWidget> owner = c.make();
        owner->show();
        COwnerDeleter deleter(owner);
        c.open(owner);
        EXPECT_EQ(QLatin1String(c.dialog), deleter.opened);
        EXPECT_TRUE(owner.isNull());
        EXPECT_TRUE(deleter.m_modal.isNull()) << "the dialog went with its owner";
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        guitest::CloseLoginTips();
    }
}
