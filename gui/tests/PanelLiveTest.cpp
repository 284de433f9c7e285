// The speed-test page against a real web server (lighttpd) serving files of
// known size, and the menu's check for updates with a stand-in upgrade tool
// in the test program's folder.
#include <gtest/gtest.h>

#include <QAction>
#include <QApplication>
#include <QDialog>
#include <QFile>
#include <QLabel>
#include <QProcess>
#include <QPushButton>
#include <QTemporaryDir>
#include <QTimer>

#include "GuiTestSupport.h"
#include "menu.h"
#include "qg_testing/Watchdog.h"
#include "rateround.h"
#include "speedtestwindow.h"

namespace panellivetest {

// Byte counts of the files the web server offers.
constexpr int kDirectFileBytes = 1 << 20;
constexpr int kTunnelFileBytes = 16 << 20;

bool WriteFileOfSize(const QString& path, int bytes)
{
    QFile file(path);
    return file.open(QIODevice::WriteOnly) && file.write(QByteArray(bytes, 'q')) == bytes;
}

// Connections of this network namespace to the port still established
// (state 01 in /proc/net/tcp, remote port in hexadecimal).
int EstablishedTo(int port)
{
    QFile tcp(QStringLiteral("/proc/net/tcp"));
    if (!tcp.open(QIODevice::ReadOnly)) {
        return -1;
    }
    const QByteArray remote = QByteArray::number(port, 16).toUpper().rightJustified(4, '0');
    int count = 0;
    for (const QByteArray& line : tcp.readAll().split('\n')) {
        const QList<QByteArray> f = line.simplified().split(' ');
        if (f.size() > 3 && f[2].endsWith(":" + remote) && f[3] == "01") {
            ++count;
        }
    }
    return count;
}

// "244.1 KB/s" or "1.1 MB/s" in bytes a second; -1 when it is neither.
double RateBytes(const QString& text)
{
    const QStringList parts = text.split(QLatin1Char(' '));
    if (parts.size() != 2) {
        return -1;
    }
    const double value = parts[0].toDouble();
    return parts[1] == QLatin1String("KB/s") ? value * 1024 : parts[1] == QLatin1String("MB/s") ? value * 1024 * 1024 : -1;
}

// The gauge's readings of one phase: each value with the ticks it covers.
struct GaugeTrace {
    QList<QPair<float, int>> windows;
    int lastTick = 0;
    // Bytes the readings stand for, at 100 ms a tick, in KB of 1024.
    double Bytes() const
    {
        double sum = 0;
        for (const auto& w : windows) {
            sum += static_cast<double>(w.first) * 1024 * w.second * SpeedTestWindow::TICK_MS / 1000.0;
        }
        return sum;
    }
};

}  // namespace panellivetest

using namespace panellivetest;

// Both phases against the server: each result, and the gauge over its
// phase, stand for no more bytes than the server sent for that phase; the
// tunnel transfer running when the test ends is closed and no message follows.
TEST(SpeedTestServer, PhasesAgainstLighttpd)
{
    // "/direct.bin" as fast as it goes, "/tunnel.bin" at 300 KB/s, so that
    // its transfer is still running when the phase ends.
    QTemporaryDir root;
    ASSERT_TRUE(WriteFileOfSize(root.path() + QStringLiteral("/direct.bin"), kDirectFileBytes));
    ASSERT_TRUE(WriteFileOfSize(root.path() + QStringLiteral("/tunnel.bin"), kTunnelFileBytes));
    guitest::CLighttpd server;
    ASSERT_TRUE(server.Start(root.path(),
                             QStringLiteral("$HTTP[\"url\"] =~ \"^/tunnel\" { connection.kbytes-per-second = 300 }\n")));
    SpeedTestWindow page;
    QString direct = server.Url(QStringLiteral("direct.bin"));
    QString tunnel = server.Url(QStringLiteral("tunnel.bin"));
    page.setSpeedTestUrl(1, direct, tunnel);

    QStringList boxes;
    QTimer boxCloser;
    QObject::connect(&boxCloser, &QTimer::timeout, [&boxes] {
        for (QWidget* w : QApplication::topLevelWidgets()) {
            if (w->isVisible() && w->objectName() == QLatin1String("MessageBox")) {
                boxes << w->findChild<QLabel*>(QStringLiteral("contentLabel"))->text();
                static_cast<QDialog*>(w)->reject();
            }
        }
    });
    boxCloser.start(10);

    // The phases run a quarter of their length in real time: the figures
    // count ticks, so they stay what ten seconds would give.
    GaugeTrace gauges[2];
    QTimer sampler;
    QObject::connect(&sampler, &QTimer::timeout, [&] {
        GaugeTrace& g = gauges[page.m_isDirectTest ? 0 : 1];
        if (page.m_lastTick > g.lastTick) {
            g.windows << qMakePair(page.m_rateRound->m_curRate, page.m_lastTick - g.lastTick);
            g.lastTick = page.m_lastTick;
        }
    });
    sampler.start(1);
    page.m_ui->startTestButton->click();
    page.m_testTimer->setInterval(SpeedTestWindow::TICK_MS / 4);
    EXPECT_FALSE(page.m_ui->startTestButton->isEnabled());
    ASSERT_TRUE(guitest::WaitFor([&] { return !page.m_isDirectTest; }, 60000)) << "the tunnel phase never began";
    ASSERT_TRUE(guitest::WaitFor([&] { return page.m_ui->startTestButton->isEnabled(); }, 60000));
    sampler.stop();
    EXPECT_TRUE(guitest::WaitFor([&] { return EstablishedTo(server.Port()) == 0; }, 20000))
        << "the tunnel transfer still runs after the test";

    qint64 sent[2] = {0, 0};
    int completeDirect = 0;
    int tunnelRequests = 0;
    // The server logs the cut-off request once a throttled write finds the
    // connection closed.
    EXPECT_TRUE(guitest::WaitFor([&] { return server.Requests(QStringLiteral("/tunnel.bin")) > 0; }, 30000));
    server.Stop();
    for (const auto& r : server.Log()) {
        const bool isDirect = r.path == QLatin1String("/direct.bin");
        sent[isDirect ? 0 : 1] += r.bytes;
        completeDirect += isDirect && r.bytes == kDirectFileBytes ? 1 : 0;
        tunnelRequests += isDirect ? 0 : 1;
        EXPECT_EQ(200, r.status) << r.path.toStdString();
    }
    EXPECT_GE(completeDirect, 2) << "the direct phase fetches the file again and again";
    ASSERT_EQ(1, tunnelRequests);
    EXPECT_LT(sent[1], kTunnelFileBytes) << "the tunnel file was not cut off";

    const QLabel* results[2] = {page.m_ui->externalSpeed, page.m_ui->intranetSpeed};
    for (int phase = 0; phase < 2; ++phase) {
        SCOPED_TRACE(phase == 0 ? "direct" : "tunnel");
        const double rate = RateBytes(results[phase]->text());
        EXPECT_GT(rate, 0) << results[phase]->text().toStdString();
        EXPECT_LE(rate * 10, static_cast<double>(sent[phase])) << results[phase]->text().toStdString();
        EXPECT_FALSE(gauges[phase].windows.isEmpty());
        EXPECT_LE(gauges[phase].Bytes(), static_cast<double>(sent[phase]));
    }
    QCoreApplication::processEvents();
    EXPECT_TRUE(boxes.isEmpty()) << boxes.join(QLatin1Char('|')).toStdString();
}

// "检查更新" kills the upgrade tool that runs and starts it again with the
// argument "0", waiting in a local loop: a 10 ms timer keeps firing, and the
// stand-in only ends once that timer has fired five times. Its exit status
// (3) is not a failure. Runs in a PID namespace of its own: the kill goes by
// name.
TEST(PidSandbox, CheckForUpdatesRestartsTheUpgradeTool)
{
    const QString tool = QCoreApplication::applicationDirPath() + QStringLiteral("/QuillGateUpgrade");
    ASSERT_TRUE(QFile::exists(tool)) << "the stand-in belongs in the test program's folder";
    QTemporaryDir dir;
    qputenv("QG_UPGRADE_STUB_DIR", dir.path().toLocal8Bit());
    QProcess running;
    running.start(tool, {QStringLiteral("hold")});
    ASSERT_TRUE(running.waitForStarted(10000));
    ASSERT_TRUE(guitest::WaitFor([&] { return QFile::exists(dir.path() + QStringLiteral("/holding")); }, 15000));

    Menu menu(nullptr);
    int ticks = 0;
    QTimer tick;
    tick.setInterval(10);
    QObject::connect(&tick, &QTimer::timeout, [&] {
        if (++ticks == 5) {
            QFile release(dir.path() + QStringLiteral("/release"));
            release.open(QIODevice::WriteOnly);
        }
    });
    tick.start();
    qg_testing::CWatchdog dog(60000, qg_testing::FailAndExit("check for updates", 60000));
    menu.m_checkVerAct->trigger();
    tick.stop();

    QFile args(dir.path() + QStringLiteral("/args"));
    ASSERT_TRUE(args.open(QIODevice::ReadOnly)) << "the upgrade tool was not started";
    EXPECT_EQ(QByteArray("[0]"), args.readAll());
    EXPECT_GE(ticks, 5) << "the timer stood still while the tool ran";
    EXPECT_FALSE(QFile::exists(dir.path() + QStringLiteral("/timed-out")));
    EXPECT_TRUE(running.state() == QProcess::NotRunning || running.waitForFinished(10000));
    EXPECT_EQ(QProcess::CrashExit, running.exitStatus()) << "the running copy was not killed";
    qunsetenv("QG_UPGRADE_STUB_DIR");
}
