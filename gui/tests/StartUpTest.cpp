// The program's start: the icons a past run downloaded served from its index,
// the upgrade tool run at start and by the daily timer, and the refusal to
// start beside another user's running program.
#include <gtest/gtest.h>


#include <QDir>
#include <QFile>
#include <QImage>
#include <QJsonValue>
#include <QProcess>
#include <QProcessEnvironment>
#include <QTemporaryDir>
#include <QTimer>

#include "GuiTestSupport.h"
#include "PanelRig.h"
#include "app.h"
#include "appitem.h"
#include "iconcache.h"
#include "instancecheck.h"
#include "jsonhandler.h"
#include "serviceports.h"
#include "uimanager.h"
#include "qg_testing/TestPaths.h"

namespace startuptest {

// What a past run left: one icon downloaded and indexed; then entries whose
// file went missing, whose file is no picture, or whose picture is larger
// than a download may bring. At start the good one is served from memory
// (its file may go afterwards), the others are left out and the start goes on.
TEST(PanelIcons, CacheFilledAtStartFromThePastRunsIcons)
{
    guitest::CPanelRig rig;
    ASSERT_TRUE(rig.StartIcons());
    const QString good = rig.IconUrl("good.png");
    QImage downloaded;
    QString goodFile;
    {
        App* app = new App(guitest::MakeApp(QStringLiteral("past"), QString()));
        app->iconUrl = good;
        AppItem item(app, nullptr);
        ASSERT_TRUE(guitest::WaitFor([&] { return item.m_iconLoaded; }, 15000));
        ASSERT_NE(nullptr, item.m_pixmap);
        downloaded = item.m_pixmap->toImage();
        goodFile = iconcache::filePath(item.m_iconName);
    }
    qDeleteAll(g_imageMap);  // the past run ended
    g_imageMap.clear();

    JsonHandler json;
    const struct {
        const char* url;
        const char* base;
        QByteArray content;
    } entries[] = {
        {"http://icons.test/gone.png", "gone-file", QByteArray()},
        {"http://icons.test/text.png", "text-file", "not a picture"},
        {"http://icons.test/large.png", "large-file", QByteArray()},
    };
    for (const auto& e : entries) {
        json.saveValueToJson(iconcache::indexPath(), QLatin1String(e.url), QJsonValue(QLatin1String(e.base)));
        if (!e.content.isEmpty()) {
            QFile f(iconcache::filePath(QLatin1String(e.base)));
            ASSERT_TRUE(f.open(QIODevice::WriteOnly));
            f.write(e.content);
        }
    }
    QImage large(iconcache::MAX_SIDE + 1, 8, QImage::Format_RGB32);
    large.fill(Qt::red);
    ASSERT_TRUE(large.save(iconcache::filePath(QStringLiteral("large-file")), "PNG"));

    iconcache::loadIndex();
    EXPECT_EQ(QStringList{good}, g_imageMap.keys());
    ASSERT_TRUE(g_imageMap.value(good));
    EXPECT_EQ(downloaded, g_imageMap.value(good)->toImage());

    // Served without reading the file again and without a download.
    ASSERT_TRUE(QFile::remove(goodFile));
    App* later = new App(guitest::MakeApp(QStringLiteral("later"), QString()));
    later->iconUrl = good;
    AppItem item(later, nullptr);
    EXPECT_TRUE(item.m_iconLoaded);
    EXPECT_TRUE(item.m_iconName.isEmpty()) << "a download was started";
    EXPECT_EQ(g_imageMap.value(good), item.m_pixmap);
}

// A stand-in upgrade tool that records each run's arguments and ends.
class CUpgradeStandIn {
public:
    CUpgradeStandIn()
    {
        QFile tool(m_dir.path() + QStringLiteral("/QuillGateUpgrade"));
        tool.open(QIODevice::WriteOnly);
        tool.write(QStringLiteral("#!/bin/sh\necho \"$*\" >> '%1/runs'\n").arg(m_dir.path()).toUtf8());
        tool.close();
        tool.setPermissions(QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    }
    QString Dir() const { return m_dir.path(); }
    QString Runs() const
    {
        QFile f(m_dir.path() + QStringLiteral("/runs"));
        return f.open(QIODevice::ReadOnly) ? QString::fromUtf8(f.readAll()) : QString();
    }

private:
    QTemporaryDir m_dir;
};

// The upgrade tool runs once at start when the configuration asks for it,
// and the timer runs it again every 24 hours in either case, with the same
// argument. Runs in a PID namespace of its own: a running tool is stopped
// by name first.
TEST(PidSandbox, UpgradeRunAtStartAndEveryDay)
{
    for (bool checkNow : {true, false}) {
        SCOPED_TRACE(checkNow);
        CUpgradeStandIn tool;
        UiManager manager;
        manager.m_programDir = tool.Dir();
        manager.startUpgradeChecks(checkNow);
        // The run at start has ended when the call returns.
        EXPECT_EQ(checkNow ? QStringLiteral("1\n") : QString(), tool.Runs());
        QTimer* timer = manager.upgradeTimer();
        EXPECT_TRUE(timer->isActive());
        EXPECT_FALSE(timer->isSingleShot());
        EXPECT_EQ(24 * 3600 * 1000, timer->interval());
        const QString before = tool.Runs();
        ASSERT_TRUE(QMetaObject::invokeMethod(timer, "timeout", Qt::DirectConnection));
        EXPECT_EQ(before + QStringLiteral("1\n"), tool.Runs()) << "one run per firing";
    }
}

// /proc/net/udp as the kernel writes it (addresses as the native reading of
// the network-order word, ports in hex); uid 1000 asks.
TEST(InstanceCheck, NotificationPortOfAnotherUser)
{
    const QByteArray header =
        "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout inode ref "
        "pointer drops\n";
    auto line = [](const char* local, int uid) {
        return QByteArray("  812: ") + local + " 00000000:0000 07 00000000:00000000 00:00000000 00000000 " +
               QByteArray::number(uid) + "        0 42 2 0000000000000000 0\n";
    };
    const struct {
        const char* name;
        QByteArray text;
        bool held;
    } cases[] = {
        {"another user on the loopback", header + line("0100007F:284B", 0), true},
        {"another user on any address", header + line("00000000:284B", 65534), true},
        {"this user", header + line("0100007F:284B", 1000), false},
        {"another address", header + line("0A00000A:284B", 0), false},
        {"another port", header + line("0100007F:284C", 0), false},
        {"after other sockets", header + line("0100007F:0035", 0) + line("0100007F:284B", 1000) +
                                    line("0100007F:284B", 33), true},
        {"cut short", header + "  812: 0100007F:284B 00000000:0000 07\n", false},
        {"no numbers", header + line("zz00007F:28qB", 0), false},
        {"only the header", header, false},
        {"nothing", QByteArray(), false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.held, portHeldByOtherUser(c.text, 0x284B, 1000));
    }
}

// The real program started while the notification port is held: by another
// user's program it warns and ends; held by this user's own socket, or free,
// it starts; beside this user's running program it hands over without the
// warning. Its own network namespace: the port is the default one.
TEST(NetSandbox, StartBesideAnotherUsersProgram)
{
    ASSERT_EQ(QByteArray("1"), qgetenv("QG_NS_NET")) << "needs a network namespace";
    const QString program = QString::fromUtf8(QG_BINARY_DIR) + QStringLiteral("/gui/QuillGateClient");
    ASSERT_TRUE(QFile::exists(program));
    const QString holdPort = QStringLiteral(
        "import socket,sys\ns=socket.socket(socket.AF_INET,socket.SOCK_DGRAM)\ns.bind(('127.0.0.1',%1))\n"
        "print('bound',flush=True)\nsys.stdin.read()\n").arg(QG_DEFAULT_NOTIFY_PORT);
    const struct {
        const char* name;
        QStringList holder;  // the command that binds the port, or none
        bool warns;
    } cases[] = {
        {"port held by another user",
         {QStringLiteral("setpriv"), QStringLiteral("--reuid=nobody"), QStringLiteral("--regid=nogroup"),
          QStringLiteral("--clear-groups"), QStringLiteral(QG_PYTHON), QStringLiteral("-c"), holdPort},
         true},
        {"port held by this user", {QStringLiteral(QG_PYTHON), QStringLiteral("-c"), holdPort}, false},
        {"port free", {}, false},
    };
    const QString warning = QStringLiteral("quillgate is already running for another user!");
    // The program with its own data folder, its output in the test's.
    auto startClient = [&](guitest::CPeerProcess& client, const QString& dataDir) {
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(QStringLiteral("XDG_DATA_HOME"), dataDir);
        env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
        env.insert(QStringLiteral("ASAN_OPTIONS"), QStringLiteral("detect_leaks=0"));
        client.setProcessEnvironment(env);
        client.setProcessChannelMode(QProcess::ForwardedChannels);
        client.start(program, {QStringLiteral("-t")});
        return client.waitForStarted(10000);
    };
    auto logOf = [](const QString& dataDir) {
        QFile f(dataDir + QStringLiteral("/velmar/VelMarClientRunLog.txt"));
        return f.open(QIODevice::ReadOnly) ? QString::fromUtf8(f.readAll()) : QString();
    };
    // The icon index is read once the instance is past its checks.
    const QString started = QStringLiteral("json size:");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        guitest::CPeerProcess holder;
        if (!c.holder.isEmpty()) {
            holder.start(c.holder.first(), c.holder.mid(1));
            ASSERT_TRUE(holder.waitForReadyRead(20000)) << "the port was not bound";
        }
        QTemporaryDir data;
        guitest::CPeerProcess client;
        ASSERT_TRUE(startClient(client, data.path()));
        auto log = [&] { return logOf(data.path()); };
        if (c.warns) {
            EXPECT_TRUE(client.waitForFinished(60000)) << "the program went on beside the other user's";
            EXPECT_EQ(QProcess::NormalExit, client.exitStatus());
            EXPECT_EQ(0, client.exitCode());
            EXPECT_TRUE(log().contains(warning)) << log().toStdString();
            EXPECT_FALSE(log().contains(started)) << "the instance's start-up ran";
        } else {
            EXPECT_TRUE(guitest::WaitFor([&] { return log().contains(started); }, 60000)) << log().toStdString();
            EXPECT_EQ(QProcess::Running, client.state());
            EXPECT_FALSE(log().contains(warning));
        }
        client.kill();
        client.waitForFinished(10000);
        holder.closeWriteChannel();
        holder.waitForFinished(10000);
    }
    {
        // This user's own program holds the port: a second start hands its
        // request over and ends, without the other user's warning.
        SCOPED_TRACE("second start of this user");
        QTemporaryDir data;
        guitest::CPeerProcess first;
        ASSERT_TRUE(startClient(first, data.path()));
        ASSERT_TRUE(guitest::WaitFor([&] { return logOf(data.path()).contains(started); }, 60000));
        guitest::CPeerProcess second;
        ASSERT_TRUE(startClient(second, data.path()));
        EXPECT_TRUE(second.waitForFinished(60000));
        EXPECT_EQ(0, second.exitCode());
        EXPECT_TRUE(logOf(data.path()).contains(QStringLiteral("quillgate is already running!")));
        EXPECT_FALSE(logOf(data.path()).contains(warning));
        EXPECT_EQ(QProcess::Running, first.state());
        first.kill();
        first.waitForFinished(10000);
    }
}

}  // namespace startuptest
