// The Wi-Fi portal guide against a Python hotspot on port 80 (a network
// namespace of its own): the probe, the fallback, the pass rules and what is
// opened in the desktop's handlers.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <utility>
#include <vector>

#include <QDesktopServices>
#include <QFile>
#include <QJsonDocument>
#include <QLabel>
#include <QPushButton>
#include <QUrl>

#include "LoginRig.h"
#include "basefunc.h"
#include "ui_wifiauthdlg.h"
#include "wifiauthdlg.h"
#include "qg_testing/TestPaths.h"

namespace {

using guitest::CLoginRig;

// Stands in for the desktop's browser and viewer.
class CUrlCatcher : public QObject {
    Q_OBJECT
public:
    CUrlCatcher()
    {
        // Qt keeps these handlers for the whole process. For these three schemes
        // QDesktopServices::openUrl calls the slot named "open" on this object instead of starting
        // a desktop program, so the slot must keep that name and stay visible to the meta-object
        // system.
        for (const char* scheme : {"http", "https", "file"}) {
            QDesktopServices::setUrlHandler(QLatin1String(scheme), this, "open");
        }
    }
    ~CUrlCatcher() override
    {
        for (const char* scheme : {"http", "https", "file"}) {
            QDesktopServices::unsetUrlHandler(QLatin1String(scheme));
        }
    }
    // In the order opened; the redirect test reads the page's address at index 0 and the text
    // file's at index 1.
    QList<QUrl> opened;

public slots:
    void open(const QUrl& url) { opened << url; }
};

struct PassRule {
    QString addr;
    int port;
    bool pass;
    bool operator==(const PassRule& o) const { return addr == o.addr && port == o.port && pass == o.pass; }
};

std::ostream& operator<<(std::ostream& os, const PassRule& r)
{
    return os << r.addr.toStdString() << ":" << r.port << (r.pass ? " pass" : " stop");
}

// Rebuilds the list from the rig's recorded bodies on each call, so it can be polled while
// requests still arrive. Other actions are skipped and the recorded order is kept, which the order
// checks rely on.
std::vector<PassRule> PassRules(const CLoginRig& rig)
{
    std::vector<PassRule> out;
    for (const QJsonObject& b : rig.LoginBodies()) {
        if (b["action"].toString() == QLatin1String("UIAddPassedNetRule")) {
            out.push_back({b["addr"].toString(), b["port"].toInt(), b["passflag"].toBool()});
        }
    }
    return out;
}

// Runs the hotspot script and steers it through a mode file, so a test can change the answers
// between two probes without restarting the server or losing its port.
class CPortal {
public:
    bool Start(const char* mode)
    {
        m_modePath = m_dir.path() + QStringLiteral("/mode");
        // The mode is written first, and the && keeps the server from starting if that fails, so
        // the script never runs without a mode to read.
        return SetMode(mode) &&
               m_server.Start(QStringLiteral(QG_PYTHON), {(QString::fromUtf8(QG_SOURCE_DIR) + QStringLiteral("/testing/portal/portal_peer.py")),
                                                          QStringLiteral("--probe-port"), QStringLiteral("80"),
                                                          QStringLiteral("--mode-file"), m_modePath});
    }
    bool SetMode(const char* mode)
    {
        // WriteOnly truncates, so going from "redirect" to the shorter "broken" leaves no old
        // tail. The file is flushed and closed when f goes out of scope, before the caller's next
        // probe.
        QFile f(m_modePath);
        return f.open(QIODevice::WriteOnly) && f.write(mode) > 0;
    }
    int PagePort() const { return m_server.Port(); }

private:
    // Declared before m_server and so destroyed after it: the mode file's directory outlasts the
    // server object.
    QTemporaryDir m_dir;
    QString m_modePath;
    guitest::CServer m_server;
};

// True means only that the probe is over, not that it found a portal; callers check authUrl() and
// pageText() for the outcome.
bool ProbeEnds(WifiAuthDlg& dlg)
{
    return guitest::WaitFor([&] { return !dlg.probing(); }, 15000);
}

TEST(NetSandbox, WifiPortalRedirected)
{
    CLoginRig rig;
    ASSERT_TRUE(rig.Start());
    CPortal portal;
    ASSERT_TRUE(portal.Start("redirect"));
    CUrlCatcher catcher;
    const QString page = QStringLiteral("http://127.0.0.1:%1/login?ap=1").arg(portal.PagePort());
    {
        WifiAuthDlg dlg(QStringLiteral("咖啡馆"), QStringLiteral("127.0.0.1"));
        dlg.show();
        EXPECT_EQ(QStringLiteral("咖啡馆"), dlg.form()->wlanNameLabel->text());
        EXPECT_TRUE(dlg.probing());
        EXPECT_FALSE(dlg.form()->searchButton->isEnabled());
        // Before the first probe ends: nothing to open, no closing.
        QMetaObject::invokeMethod(&dlg, "on_openAuthPageButton_clicked");
        QMetaObject::invokeMethod(&dlg, "on_closeButton_clicked");
        // The probe may end while the clicks are handled, and then neither refusal is certain, so
        // the tips are checked only if it is still running.
        if (dlg.probing()) {
            const QStringList tips = guitest::TipTexts();
            EXPECT_TRUE(tips.contains(QStringLiteral("当前地址为空，请等待探测完成..."))) << tips.join('|').toStdString();
            EXPECT_TRUE(tips.contains(QStringLiteral("请等待当前操作完成..."))) << tips.join('|').toStdString();
            EXPECT_TRUE(dlg.isVisible());
        }
        ASSERT_TRUE(ProbeEnds(dlg));
        guitest::SaveShot(&dlg, "wifiauthdlg");
        EXPECT_EQ(page, dlg.authUrl());
        EXPECT_EQ(QStringLiteral("PORTAL PAGE 1"), dlg.pageText());
        EXPECT_TRUE(dlg.form()->searchButton->isEnabled());

        // A second probe finds the portal but not its page: the first page stays.
        ASSERT_TRUE(portal.SetMode("broken"));
        QMetaObject::invokeMethod(&dlg, "on_searchButton_clicked");
        ASSERT_TRUE(ProbeEnds(dlg));
        // The address moves to the new target even though its page could not be fetched; only the
        // text is kept from the first probe.
        EXPECT_EQ(QStringLiteral("http://127.0.0.1:%1/gone").arg(portal.PagePort()), dlg.authUrl());
        EXPECT_EQ(QStringLiteral("PORTAL PAGE 1"), dlg.pageText());

        ASSERT_TRUE(portal.SetMode("redirect"));
        QMetaObject::invokeMethod(&dlg, "on_searchButton_clicked");
        ASSERT_TRUE(ProbeEnds(dlg));
        QMetaObject::invokeMethod(&dlg, "on_openAuthPageButton_clicked");
        QMetaObject::invokeMethod(&dlg, "on_responseButton_clicked");
        ASSERT_EQ(2, catcher.opened.size());
        EXPECT_EQ(QUrl(page), catcher.opened[0]);
        EXPECT_EQ(QUrl::fromLocalFile(WifiAuthDlg::pageTextPath()), catcher.opened[1]);
        // The number rises with each page served: the first probe got 1, the broken one got none,
        // the third got 2. The file must hold the latest text.
        EXPECT_EQ(QStringLiteral("PORTAL PAGE 2"), readFile(WifiAuthDlg::pageTextPath()));
        struct stat st {};
        ASSERT_EQ(0, stat(QFile::encodeName(WifiAuthDlg::pageTextPath()).constData(), &st));
        EXPECT_EQ(0600u, st.st_mode & 0777u) << "the page text is the user's alone";

        QMetaObject::invokeMethod(&dlg, "on_closeButton_clicked");
        EXPECT_FALSE(dlg.isVisible());
    }
    // The wait's result is not checked: if rules are missing, the comparison below fails and
    // prints those that did arrive.
    guitest::WaitFor([&] { return PassRules(rig).size() >= 4; }, 3000);
    // A pass for each address the probes found and a stop for each on
    // closing, reaching the service in the order sent: a stop taken before
    // its pass would leave the pass in force.
    const std::vector<PassRule> expected{{"127.0.0.1", 80, true},
                                         {"127.0.0.1", portal.PagePort(), true},
                                         {"127.0.0.1", 80, false},
                                         {"127.0.0.1", portal.PagePort(), false}};
    // Three probes ran, yet each address and port is passed once, so a repeated pass for a known
    // address would fail here.
    EXPECT_EQ(expected, PassRules(rig));
    guitest::CloseLoginTips();
}

TEST(NetSandbox, WifiPortalFallbackAndAddresses)
{
    CLoginRig rig;
    ASSERT_TRUE(rig.Start());
    CPortal portal;
    ASSERT_TRUE(portal.Start("plain"));
    CUrlCatcher catcher;
    {
        WifiAuthDlg dlg(QStringLiteral("hotspot"), QStringLiteral("127.0.0.1"));
        ASSERT_TRUE(ProbeEnds(dlg));
        // With no redirect to follow, the dialog falls back to the address given to its
        // constructor, on port 8090, and has no page text.
        EXPECT_EQ(QStringLiteral("http://127.0.0.1:8090"), dlg.authUrl());
        EXPECT_EQ(QString(), dlg.pageText());
        EXPECT_EQ(QStringLiteral("http://127.0.0.1:8090"), dlg.form()->authAddrLabel->text());
        // Closing before the portal was opened withdraws the probe's rule only.
        QMetaObject::invokeMethod(&dlg, "on_closeButton_clicked");
        guitest::WaitFor([&] { return PassRules(rig).size() >= 2; }, 3000);
        EXPECT_EQ((std::vector<PassRule>{{"127.0.0.1", 80, true}, {"127.0.0.1", 80, false}}), PassRules(rig));
    }
    const struct {
        const char* redirect;
        bool opened;
        PassRule rule;
    } cases[] = {
        {"https://portal.example/auth", true, {"portal.example", 80, true}},
        {"http://portal.example:8443/a", true, {"portal.example", 8443, true}},
        {"file:///etc/passwd", false, {}},
        {"javascript:alert(1)", false, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.redirect);
        // Each row needs an empty request record, or the second row would also see the first row's
        // portal rule.
        ASSERT_TRUE(rig.Start());
        catcher.opened.clear();
        WifiAuthDlg dlg(QStringLiteral("hotspot"), QStringLiteral("127.0.0.1"));
        ASSERT_TRUE(ProbeEnds(dlg));
        // Feeds the redirect in directly, so no such host has to exist. The dialog's own probe
        // must have ended first, or its late result could replace this address.
        dlg.on_redirectUrlFinished(QLatin1String(c.redirect), QString());
        QMetaObject::invokeMethod(&dlg, "on_openAuthPageButton_clicked");
        // Only the portal's rule names another host than the probe's.
        auto portalRules = [&rig] {
            std::vector<PassRule> out;
            for (const PassRule& r : PassRules(rig)) {
                if (r.addr != QLatin1String("127.0.0.1")) {
                    out.push_back(r);
                }
            }
            return out;
        };
        // A refused address can only be shown by nothing arriving, so those rows use up a short
        // 300 ms, while opened rows return as soon as the rule is seen.
        guitest::WaitFor([&] { return !portalRules().empty(); }, c.opened ? 3000 : 300);
        EXPECT_EQ(c.opened ? 1 : 0, catcher.opened.size());
        EXPECT_EQ(c.opened ? std::vector<PassRule>{c.rule} : std::vector<PassRule>{}, portalRules());
    }
}

}  // namespace

#include "WifiAuthTest.moc"
