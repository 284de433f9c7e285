// Requests to the service that get no answer or a refusal: each ends at its
// deadline and the user reads what failed, instead of a button that stays
// "断开中..." or a tools dialog that only writes its log.
#include <gtest/gtest.h>

#include <functional>
#include <memory>

#include <QJsonObject>
#include <QMetaObject>
#include <QPushButton>
#include <QScrollArea>

#include "FakeService.h"
#include "LoginRig.h"
#include "loginpage.h"
#include "PanelRig.h"
#include "gatewaywidget.h"
#include "gatewaywindow.h"
#include "menu.h"
#include "panelpage.h"
#include "serviceports.h"
#include "tcpchannel.h"
#include "tooldialog.h"

namespace requestdeadlinetest {

// Shortens the deadline of the requests for one test.
class CShortDeadline {
public:
    explicit CShortDeadline(int ms) : m_old(TcpChannel::s_requestDeadlineMs) { TcpChannel::s_requestDeadlineMs = ms; }
    ~CShortDeadline() { TcpChannel::s_requestDeadlineMs = m_old; }

private:
    int m_old;
};

// A window whose request is under test, kept until the case ends.
struct CUnderTest {
    std::unique_ptr<QObject> owner;
    std::function<bool()> settled = [] { return true; };
};

GatewayWidget* FirstCard(GatewayWindow* page)
{
    return page->m_scrollArea->widget()->findChild<GatewayWidget*>(QStringLiteral("widget0"));
}

CUnderTest DisconnectCard()
{
    auto* page = new GatewayWindow;
    GatewayWidget* card = FirstCard(page);
    card->m_ui->connectButton->click();
    EXPECT_EQ(QStringLiteral("断开中..."), card->m_ui->connectButton->text());
    CUnderTest t;
    t.owner.reset(page);
    t.settled = [card] {
        return card->m_ui->connectButton->text() == QStringLiteral("断开") && card->m_ui->connectButton->isEnabled();
    };
    return t;
}

template <class W>
CUnderTest Invoke(W* window, const char* slot)
{
    QMetaObject::invokeMethod(window, slot);
    CUnderTest t;
    t.owner.reset(window);
    return t;
}

}  // namespace requestdeadlinetest

using namespace requestdeadlinetest;

TEST(RequestDeadline, NoAnswerOrRefusalEndsWithAMessage)
{
    guitest::CPanelRig rig({QStringLiteral("g1")});
    // A silent service is given a short deadline; one that answers a long
    // one, so that a loaded machine's slow answer is not taken for silence.
    const QJsonObject silent{{"hold_ms", 30000}};
    const QJsonObject refused{{"status", -5}, {"body", "{\"errInfo\":\"服务拒绝\"}"}};
    const struct {
        const char* name;
        const char* key;
        QJsonObject rule;
        std::function<CUnderTest()> act;
        const char* tip;
    } cases[] = {
        {"gateway card: no answer", "99", silent, DisconnectCard, "断开连接失败"},
        {"gateway card: refused", "99", refused, DisconnectCard, "服务拒绝"},
        {"menu: logout, no answer", "99", silent, [] { return Invoke(new Menu(nullptr), "logoutActFunc"); },
         "退出登录失败"},
        {"menu: restart, refused", "6", refused, [] { return Invoke(new Menu(nullptr), "restartServiceFunc"); },
         "重启服务失败"},
        {"tools: restart, no answer", "6", silent,
         [] { return Invoke(new ToolDialog(nullptr), "on_restartServiceButton_clicked"); }, "重启服务失败"},
        {"tools: certificates, refused", "99:UIGetCertInfo", refused,
         [] { return Invoke(new ToolDialog(nullptr), "on_refreshButton_clicked"); }, "服务拒绝"},
        {"tools: certificates, no answer", "99:UIGetCertInfo", silent,
         [] { return Invoke(new ToolDialog(nullptr), "on_refreshButton_clicked"); }, "获取证书信息失败"},
        {"panel: applications, no answer", "14", silent,
         [] {
             auto* panel = new PanelPage;
             QString id = QStringLiteral("g1");
             panel->GetServerAppList(id, 1);
             CUnderTest t;
             t.owner.reset(panel);
             return t;
         },
         "获取应用列表失败"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        guitest::CFakeService fake;
        ASSERT_TRUE(fake.Start(QJsonObject{{QLatin1String(c.key), c.rule}}));
        CShortDeadline deadline(c.rule.contains(QLatin1String("hold_ms")) ? 1000 : 30000);
        guitest::CloseLoginTips();
        CUnderTest t = c.act();
        ASSERT_TRUE(guitest::WaitFor(
            [&] {
                const QStringList tips = guitest::TipTexts();
                return t.settled() && !tips.isEmpty();
            },
            10000))
            << guitest::TipTexts().join(QLatin1Char('|')).toStdString();
        EXPECT_TRUE(guitest::TipTexts().join(QLatin1Char('|')).contains(QString::fromUtf8(c.tip)))
            << guitest::TipTexts().join(QLatin1Char('|')).toStdString();
        guitest::CloseLoginTips();
    }
}

// The service is not running: the login button says so.
TEST(RequestDeadline, LoginWithoutTheServiceTellsTheUser)
{
    guitest::CLoginRig rig;
    ASSERT_TRUE(rig.Start());
    setServicePorts(guitest::FreeTcpPort(), 10315);
    guitest::CloseLoginTips();
    rig.page->show();
    rig.Invoke("on_pwdButton_clicked");
    rig.TypeCredentials(1, QStringLiteral("alice"), QStringLiteral("secret"));
    rig.Invoke("on_loginBtn_clicked");
    ASSERT_TRUE(guitest::WaitFor([] { return !guitest::TipTexts().isEmpty(); }, 10000));
    EXPECT_TRUE(guitest::TipTexts().join(QLatin1Char('|')).contains(QStringLiteral("服务")))
        << guitest::TipTexts().join(QLatin1Char('|')).toStdString();
    EXPECT_EQ(0, rig.page->clientStatus());
    guitest::CloseLoginTips();
    rig.page->hide();
}

// The deadline the program ships with (no test setting): a service that is
// slow, not silent, is still heard, and nothing tells the user it failed.
TEST(RequestDeadline, ASlowAnswerWithinTheShippedDeadlineIsHeard)
{
    guitest::CPanelRig rig({QStringLiteral("g1")});
    const struct {
        const char* name;
        std::function<CUnderTest()> act;
        const char* failure;
    } cases[] = {
        {"menu: restart", [] { return Invoke(new Menu(nullptr), "restartServiceFunc"); }, "重启服务失败"},
        {"tools: restart", [] { return Invoke(new ToolDialog(nullptr), "on_restartServiceButton_clicked"); },
         "重启服务失败"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        guitest::CFakeService fake;
        // Three of the five seconds: the rest leaves room for a loaded machine.
        ASSERT_TRUE(fake.Start(QJsonObject{{QLatin1String("6"), QJsonObject{{"delay_ms", 3000}}}}));
        guitest::CloseLoginTips();
        guitest::CLogSink log;
        CUnderTest t = c.act();
        EXPECT_TRUE(guitest::WaitFor([&] { return log.Count(QStringLiteral("recv restart response")) == 1; }, 10000))
            << log.Text().toStdString();
        EXPECT_FALSE(guitest::TipTexts().join(QLatin1Char('|')).contains(QString::fromUtf8(c.failure)))
            << guitest::TipTexts().join(QLatin1Char('|')).toStdString();
        guitest::CloseLoginTips();
    }
}
