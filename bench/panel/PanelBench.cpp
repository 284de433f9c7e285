// Runs the home window's once-a-second traffic poll against the fake service
// for QG_BENCH_SECONDS (default 60), then the whole main panel shown and
// idle for as long (its home page polling, the gauges repainting) and, in
// the same run, an idle application beside the same fake; prints the CPU
// time and RSS of each and the CPU added as a share of one core (aim: under
// 1 %). Then fills a portal with 500 applications whose icons come from the
// icon server and prints the RSS it adds over an empty portal (aim: under
// 64 MB). Last, one ten-second phase of the speed test against a local web
// server and curl's own speed on the same file and server, before and after
// the phase (aim: at least 0.9 of curl's).
#include <sys/resource.h>

#include <cstdio>

#include <QApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QFile>
#include <QLabel>
#include <QProcess>
#include <QTemporaryDir>
#include <QTimer>

#include "app.h"
#include "appitem.h"
#include "appmgr.h"
#include "homewindow.h"
#include "panelpage.h"
#include "portalwindow.h"
#include "serviceports.h"
#include "speedtestwindow.h"
#include "qg_testing/TestPaths.h"

namespace {

double cpuSeconds()
{
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return usage.ru_utime.tv_sec + usage.ru_stime.tv_sec + (usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

long rssKb()
{
    QFile status(QStringLiteral("/proc/self/status"));
    if (!status.open(QIODevice::ReadOnly)) {
        return -1;
    }
    for (const QByteArray& line : status.readAll().split('\n')) {
        if (line.startsWith("VmRSS:")) {
            return line.mid(6).trimmed().split(' ').first().toLong();
        }
    }
    return -1;
}

// The event loop for ms, sleeping while there is nothing to do.
void runFor(int ms)
{
    QEventLoop loop;
    QTimer::singleShot(ms, &loop, &QEventLoop::quit);
    loop.exec();
}

// A Python peer that prints "PORT <n>" once it listens; 0 when it did not
// start within 60 s (a loaded machine can take long to start Python).
int startPeer(QProcess& peer, const QStringList& args)
{
    peer.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    peer.start(QStringLiteral("python3"), args);
    QElapsedTimer clock;
    clock.start();
    while (clock.elapsed() < 60000 && peer.state() != QProcess::NotRunning) {
        // A line that came in pieces is read once it is whole.
        if (!peer.canReadLine()) {
            peer.waitForReadyRead(500);
            continue;
        }
        const QByteArray line = peer.readLine().trimmed();
        if (line.startsWith("PORT ")) {
            return line.mid(5).toInt();
        }
    }
    std::fprintf(stderr, "peer %s: no port after %lld ms (state %d, exit %d)\n", qPrintable(args.value(0).left(60)),
                 static_cast<long long>(clock.elapsed()), static_cast<int>(peer.state()), peer.exitCode());
    return 0;
}

struct Sample {
    double cpu;
    long rss;
};

Sample measure(int ms)
{
    const double before = cpuSeconds();
    runFor(ms);
    return {cpuSeconds() - before, rssKb()};
}

void printPoll(const char* what, int seconds, const Sample& busy, const Sample& idle)
{
    const double added = (busy.cpu - idle.cpu) / seconds * 100;
    std::printf("%s, %d s: cpu %.3f s (idle reference %.3f s), added %.3f %% of one core (aim < 1 %%), "
                "rss %ld kB (reference %ld kB)\n",
                what, seconds, busy.cpu, idle.cpu, added, busy.rss, idle.rss);
}

// "244.1 KB/s" or "1.1 MB/s" in bytes a second.
double speedTestBytes(const QString& text)
{
    const QStringList parts = text.split(QLatin1Char(' '));
    const double value = parts.value(0).toDouble();
    return parts.value(1) == QLatin1String("MB/s") ? value * 1024 * 1024 : value * 1024;
}

struct CurlFigures {
    double bytes = 0;
    double seconds = 0;
};

// curl over as long as a phase (one transfer of the file is over in a
// fraction of a second, too short to compare): bytes and transfer time.
CurlFigures curlOverTenSeconds(const QString& url)
{
    CurlFigures figures;
    QElapsedTimer clock;
    clock.start();
    for (int run = 0; run < 200 && clock.elapsed() < 10000; ++run) {
        QProcess curl;
        curl.start(QStringLiteral("curl"), {QStringLiteral("-sf"), QStringLiteral("-o"), QStringLiteral("/dev/null"),
                                            QStringLiteral("-w"), QStringLiteral("%{size_download} %{time_total}"),
                                            url});
        curl.waitForFinished(60000);
        const QList<QByteArray> values = curl.readAllStandardOutput().split(' ');
        figures.bytes += values.value(0).toDouble();
        figures.seconds += values.value(1).toDouble();
    }
    return figures;
}

// The speed test's direct phase and curl on one 64 MB file served by
// Python's web server from dir.
void benchSpeedTest(const QString& dir)
{
    QFile blob(dir + QStringLiteral("/blob.bin"));
    if (!blob.open(QIODevice::WriteOnly) || blob.write(QByteArray(64 << 20, 'b')) != (64 << 20)) {
        std::printf("speed test: could not write the file\n");
        return;
    }
    blob.close();
    // A threading web server that prints "PORT <n>" once it listens.
    QProcess web;
    const int port = startPeer(
        web, {QStringLiteral("-c"),
              QStringLiteral("import functools, http.server, sys\n"
                             "class Quiet(http.server.SimpleHTTPRequestHandler):\n"
                             "    def log_message(self, *args): pass\n"
                             "h = functools.partial(Quiet, directory=sys.argv[1])\n"
                             "s = http.server.ThreadingHTTPServer(('127.0.0.1', 0), h)\n"
                             "s.handle_error = lambda *args: None  # transfers cut off at the phase's end\n"
                             "print('PORT', s.server_port, flush=True)\n"
                             "s.serve_forever()\n"),
              dir});
    if (port == 0) {
        std::printf("speed test: the web server did not start\n");
        return;
    }
    QString url = QStringLiteral("http://127.0.0.1:%1/blob.bin").arg(port);
    // curl runs as long as the phase before it and again after it, so that a
    // change of the machine's load during the run weighs on both sides.
    CurlFigures curl = curlOverTenSeconds(url);
    QElapsedTimer clock;
    double panel = 0;
    {
        SpeedTestWindow page;
        page.setSpeedTestUrl(1, url, url);
        QMetaObject::invokeMethod(&page, "on_startTestButton_clicked");
        clock.start();
        while (page.m_isDirectTest && clock.elapsed() < 60000) {
            runFor(100);
        }
        panel = speedTestBytes(page.m_ui->externalSpeed->text());
    }
    const double phaseSeconds = clock.elapsed() / 1000.0;
    const CurlFigures after = curlOverTenSeconds(url);
    curl.bytes += after.bytes;
    curl.seconds += after.seconds;
    if (curl.bytes <= 0 || curl.seconds <= 0) {
        std::printf("speed test: curl got nothing\n");
    } else {
        const double reference = curl.bytes / curl.seconds;
        std::printf("speed test direct phase: %.1f MB/s (the phase's 100 ticks took %.2f s), curl on the same file "
                    "over 10 s before and after %.1f MB/s, ratio %.3f (aim at least 0.9)\n",
                    panel / 1048576, phaseSeconds, reference / 1048576, panel / reference);
    }
    web.kill();
    web.waitForFinished();
}

}  // namespace

int main(int argc, char** argv)
{
    setvbuf(stdout, nullptr, _IOLBF, 0);
    if (!qEnvironmentVariableIsSet("QT_QPA_PLATFORM")) {
        qputenv("QT_QPA_PLATFORM", "offscreen");
    }
    QTemporaryDir dir;
    qputenv("XDG_DATA_HOME", dir.path().toUtf8());
    QDir().mkpath(dir.path() + QStringLiteral("/velmar/temp"));
    QApplication app(argc, argv);
    const int seconds = qEnvironmentVariableIntValue("QG_BENCH_SECONDS") > 0 ? qEnvironmentVariableIntValue("QG_BENCH_SECONDS") : 60;

    const QString scenario = dir.path() + QStringLiteral("/scenario.json");
    QFile file(scenario);
    file.open(QIODevice::WriteOnly);
    file.write(R"({"18": {"totals": ["1048576", "2097152", "4096", "8192"]}})");
    file.close();
    QProcess fake;
    const int port =
        startPeer(fake, {QString::fromUtf8(QG_SOURCE_DIR) + QStringLiteral("/testing/fakeservice/fakeservice.py"),
                         QStringLiteral("--scenario"), scenario});
    if (port == 0) {
        std::printf("fake service did not start\n");
        return 1;
    }
    setServicePorts(port, 0);

    const Sample idle = measure(seconds * 1000);
    Sample polling{};
    {
        HomeWindow home;
        polling = measure(seconds * 1000);
    }
    printPoll("home window poll", seconds, polling, idle);
    Sample panelIdle{};
    {
        PanelPage panel;
        panel.init();
        panel.show();
        panelIdle = measure(seconds * 1000);
    }
    printPoll("logged-in panel shown and idle", seconds, panelIdle, idle);

    QProcess icons;
    const int iconPort =
        startPeer(icons, {QString::fromUtf8(QG_SOURCE_DIR) + QStringLiteral("/testing/iconserver/iconserver.py")});
    if (iconPort == 0) {
        std::printf("icon server did not start\n");
        return 1;
    }
    QString serverId = QStringLiteral("bench");
    PortalWindow portal;
    portal.addAppByServerId(serverId);
    runFor(500);
    const long emptyRss = rssKb();
    QString empty = serverId;
    portal.rmDesktopListByServer(empty);
    QList<AppItem*>* list = AppMgr::instance()->getAppList(serverId);
    for (int i = 0; i < 500; ++i) {
        auto* record = new App;
        record->serverId = serverId;
        record->name = QStringLiteral("app%1").arg(i);
        record->desktopId = QString::number(i);
        record->url = QStringLiteral("http://example.invalid/%1").arg(i);
        record->iconUrl = QStringLiteral("http://127.0.0.1:%1/good.png?%2").arg(iconPort).arg(i);
        list->append(new AppItem(record, nullptr));
    }
    QElapsedTimer clock;
    clock.start();
    auto settled = [list]() {
        for (AppItem* item : *list) {
            if (!item->m_iconLoaded) {
                return false;
            }
        }
        return true;
    };
    while (!settled() && clock.elapsed() < 120000) {
        runFor(200);
    }
    portal.addAppByServerId(serverId);
    runFor(500);
    const long fullRss = rssKb();
    std::printf("portal of 500 applications with icons: rss added %.1f MB over an empty portal (aim < 64 MB)%s\n",
                (fullRss - emptyRss) / 1024.0, settled() ? "" : ", some icons unsettled");
    portal.rmDesktopListByServer(serverId);
    AppMgr::instance()->clearAppListByServerId(serverId);
    icons.kill();
    fake.kill();
    icons.waitForFinished();
    fake.waitForFinished();
    benchSpeedTest(dir.path());
    return 0;
}
