// Downloads a 200 MiB package from the test update server with the upgrade
// tool's download (HTTP, then HTTPS) and with curl -o in the same run, in
// rounds that alternate which goes first (the machine is shared); prints the
// median throughput ratio (aim: at least 0.9), the processor time each
// spends per MiB (less at the mercy of a busy machine than the rates), and
// the process's peak resident memory (aim: under 64 MiB, the body goes to
// the file).
#include <sys/resource.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <vector>

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QTemporaryDir>
#include <QTimer>

#include "packagedownload.h"
#include "rootsettings.h"
#include "qg_testing/TestPaths.h"

namespace {

// 209,715,200 bytes. The same number sizes the served package and is checked against the
// downloaded file in timedTool, so a short body counts as a failed download.
const qint64 kFileSize = 200LL * 1024 * 1024;
const int kLimitMs = 600000;
// Odd, so the sorted ratios have one middle value: 5 / 2 = 2 is the third of five. Curl goes first
// in rounds 0, 2 and 4.
const int kRounds = 5;

// The kernel's high-water mark of resident memory, in kB, or -1 when it cannot be read. "VmHWM:
// 51200 kB" loses its six-character label, is trimmed and cut at the space, which gives 51200,
// printed as 50.0 MiB. The mark covers the whole life of the process, so both schemes share it.
long peakRssKb()
{
    QFile status(QStringLiteral("/proc/self/status"));
    if (!status.open(QIODevice::ReadOnly)) {
        return -1;
    }
    for (const QByteArray& line : status.readAll().split('\n')) {
        if (line.startsWith("VmHWM:")) {
            return line.mid(6).trimmed().split(' ').first().toLong();
        }
    }
    return -1;
}

// Processor seconds of this process, or of its waited-for children.
double cpuSeconds(int who)
{
    rusage u{};
    getrusage(who, &u);
    // User plus system time; the microseconds are added before the division, so 1 s with 600000
    // and 700000 us gives 2.3.
    return u.ru_utime.tv_sec + u.ru_stime.tv_sec + (u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

// Blocks until the program ends. A program that cannot start or crashes gives a negative code and
// so false. Because the child is waited for, its processor time is then in RUSAGE_CHILDREN.
bool run(const QString& program, const QStringList& args)
{
    return QProcess::execute(program, args) == 0;
}

// The update server on a free port; its port, or 0.
int startServer(QProcess& server, const QStringList& args)
{
    server.start(QStringLiteral("python3"),
                 QStringList{QString::fromUtf8(QG_SOURCE_DIR) + QStringLiteral("/testing/updatesrv/update_server.py"),
                             QStringLiteral("serve")} +
                     args);
    if (!server.waitForStarted(10000)) {
        return 0;
    }
    // The first line once it is whole, within 30 s in all.
    QElapsedTimer clock;
    clock.start();
    // The line may arrive in pieces, so bytes alone do not end the wait. The short waits let the
    // clock be looked at again, and a server that exits early ends the loop without using up the
    // 30 s.
    while (!server.canReadLine() && clock.elapsed() < 30000 && server.state() != QProcess::NotRunning) {
        server.waitForReadyRead(500);
    }
    if (!server.canReadLine()) {
        return 0;
    }
    const QByteArray line = server.readLine().trimmed();
    // "PORT 8080" gives 8080; text that is not a number gives 0, the same failure value as above.
    return line.startsWith("PORT ") ? line.mid(5).toInt() : 0;
}

// Seconds for one curl run, process start included, or -1. With -f an HTTP error makes curl exit
// non-zero, so an error page is not timed as a download.
double timedCurl(const QStringList& args)
{
    QElapsedTimer timer;
    timer.start();
    return run(QStringLiteral("curl"), QStringList{QStringLiteral("-s"), QStringLiteral("-f")} + args) ? timer.elapsed() / 1000.0
                                                                                                      : -1;
}

double timedTool(const QString& url, const QString& target)
{
    // Each round starts from an empty file, so nothing left by an earlier round can satisfy the
    // size check at the end. This is done before the timer starts.
    QFile::remove(target);
    QFile(target).open(QIODevice::WriteOnly);
    PackageDownload download(url, target);
    QEventLoop loop;
    bool ok = false;
    QObject::connect(&download, &PackageDownload::finished, &loop, [&](bool good) {
        ok = good;
        loop.quit();
    });
    // If finished does not arrive in ten minutes the loop ends with ok still false, and the result
    // is -1.
    QTimer::singleShot(kLimitMs, &loop, &QEventLoop::quit);
    QElapsedTimer timer;
    timer.start();
    download.start();
    loop.exec();
    return ok && QFileInfo(target).size() == kFileSize ? timer.elapsed() / 1000.0 : -1;
}

}  // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    QTemporaryDir dir;
    const QString d = dir.path();
    // The certificate is self-signed, so one file serves as the server's certificate and as the CA
    // for both clients. Its subjectAltName must match the host in the URL below, localhost.
    if (!run(QStringLiteral("sh"), {QStringLiteral("-c"),
                                    QStringLiteral("mkdir -p %1/www && head -c %2 /dev/urandom > %1/www/big.deb && "
                                                   "openssl req -x509 -newkey rsa:2048 -nodes -keyout %1/key.pem -out %1/cert.pem "
                                                   "-days 1 -subj /CN=localhost -addext subjectAltName=DNS:localhost 2>/dev/null")
                                        .arg(d)
                                        .arg(kFileSize)})) {
        fprintf(stderr, "set-up failed\n");
        return 1;
    }
    // The settings must be written and closed before the first download is made; ca_bundle names
    // the test certificate. The chmod fixes the mode whatever the umask is.
    QFile settings(d + QStringLiteral("/QuillGateClient.conf"));
    settings.open(QIODevice::WriteOnly);
    settings.write(QStringLiteral("ca_bundle=%1/cert.pem\n").arg(d).toUtf8());
    settings.close();
    chmod(settings.fileName().toLocal8Bit().constData(), 0644);
    RootSettings::setPath(settings.fileName());

    const double mb = kFileSize / 1048576.0;
    int failures = 0;
    for (const char* scheme : {"http", "https"}) {
        const bool tls = QByteArray(scheme) == "https";
        QProcess server;
        const int port = startServer(server, tls ? QStringList{QStringLiteral("--root"), d + QStringLiteral("/www"),
                                                               QStringLiteral("--tls"), d + QStringLiteral("/cert.pem"),
                                                               d + QStringLiteral("/key.pem")}
                                                 : QStringList{QStringLiteral("--root"), d + QStringLiteral("/www")});
        if (port == 0) {
            fprintf(stderr, "update server did not start\n");
            return 1;
        }
        const QString url = QStringLiteral("%1://localhost:%2/big.deb").arg(QLatin1String(scheme)).arg(port);
        QStringList curlArgs{QStringLiteral("-o"), d + QStringLiteral("/curl.bin"), url};
        if (tls) {
            curlArgs << QStringLiteral("--cacert") << d + QStringLiteral("/cert.pem");
        }
        std::vector<double> ratios;
        double curlSum = 0;
        double oursSum = 0;
        double curlCpu = 0;
        double oursCpu = 0;
        for (int round = 0; round < kRounds; round++) {
            double curl = 0;
            double ours = 0;
            // Curl's work shows up in the children's total and the tool's in this process's own,
            // so one pair of readings around both downloads separates them in either order.
            const double children = cpuSeconds(RUSAGE_CHILDREN);
            const double self = cpuSeconds(RUSAGE_SELF);
            if (round % 2 == 0) {
                curl = timedCurl(curlArgs);
                ours = timedTool(url, d + QStringLiteral("/ours.bin"));
            } else {
                ours = timedTool(url, d + QStringLiteral("/ours.bin"));
                curl = timedCurl(curlArgs);
            }
            // The server is a child too, but it is not waited for until the rounds are over, so
            // its time stays out of curl's difference.
            curlCpu += cpuSeconds(RUSAGE_CHILDREN) - children;
            oursCpu += cpuSeconds(RUSAGE_SELF) - self;
            // A failure ends this scheme's rounds and leaves ratios short, which skips its report
            // below; the other scheme still gets its turn.
            if (curl <= 0 || ours <= 0) {
                fprintf(stderr, "%s download failed (curl %.1f s, tool %.1f s)\n", scheme, curl, ours);
                failures++;
                break;
            }
            // Both move the same number of bytes, so the inverse ratio of times is the ratio of
            // rates: curl 2.0 s and tool 2.5 s give 0.8.
            ratios.push_back(curl / ours);
            curlSum += curl;
            oursSum += ours;
        }
        server.kill();
        server.waitForFinished(5000);
        if (ratios.size() != static_cast<size_t>(kRounds)) {
            continue;
        }
        std::sort(ratios.begin(), ratios.end());
        // The rates are totals over all rounds, 1000 MiB over the summed seconds, so 10 s gives
        // 100 MB/s. They need not agree exactly with the median ratio, which is taken round by
        // round.
        printf(
            "package 200 MiB over %s, %d rounds: tool %.1f MB/s, curl -o %.1f MB/s, ratio median %.2f (min %.2f, max "
            "%.2f; "
            "aim >= 0.9)\n",
            scheme, kRounds, mb * kRounds / oursSum, mb * kRounds / curlSum, ratios[kRounds / 2], ratios.front(),
            ratios.back());
        // 2.5 processor seconds over 1000 MiB print as 2.50 ms.
        printf("processor time per MiB over %s: tool %.2f ms, curl -o %.2f ms\n", scheme,
               oursCpu * 1000 / (mb * kRounds), curlCpu * 1000 / (mb * kRounds));
    }
    printf("peak resident memory of the tool's downloads: %.1f MiB (aim < 64 MiB)\n", peakRssKb() / 1024.0);
    return failures == 0 ? 0 : 1;
}
