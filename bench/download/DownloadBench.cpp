// Downloads a 200 MB file from lighttpd on loopback with DownLoadThread and
// with curl -o, and prints the ratio of the times (aim: at most 1.2) and the
// peak RSS growth of our download (aim: under 16 MB, the body goes to the file).
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QThread>
#include <QTimer>

#include "downloadthread.h"

namespace {

const qint64 kFileSize = 200LL * 1024 * 1024;
const int kRounds = 3;

// Binding with port 0 makes the kernel pick an unused port, which getsockname reads back. The
// socket is closed before returning because lighttpd has to bind the port itself.
int freePort()
{
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr));
    socklen_t len = sizeof(addr);
    getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    close(fd);
    return ntohs(addr.sin_port);
}

// Returns a kB figure from the process status, or -1 if the file can't be opened or has no such
// line. The field includes its colon: for "VmRSS:" and a line ending in "5120 kB", the rest is
// trimmed, split at the space and gives 5120.
long statusKb(const char* field)
{
    QFile status(QStringLiteral("/proc/self/status"));
    if (!status.open(QIODevice::ReadOnly)) {
        return -1;
    }
    for (const QByteArray& line : status.readAll().split('\n')) {
        if (line.startsWith(field)) {
            return line.mid(static_cast<int>(strlen(field))).trimmed().split(' ').first().toLong();
        }
    }
    return -1;
}

// A started process may not be listening yet, so this connects until it succeeds. Each of the 100
// tries waits up to 100 ms for the connection and sleeps 100 ms after a failure, about 20 s in
// all.
bool waitForPort(int port)
{
    for (int i = 0; i < 100; ++i) {
        QTcpSocket s;
        s.connectToHost(QStringLiteral("127.0.0.1"), static_cast<quint16>(port));
        if (s.waitForConnected(100)) {
            return true;
        }
        QThread::msleep(100);
    }
    return false;
}

}  // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    QTemporaryDir dir;
    const QString root = dir.path() + QStringLiteral("/root");
    QDir().mkpath(root);
    {
        // The inner scope closes the file, and so flushes it, before the server can read it.
        QFile big(root + QStringLiteral("/big.bin"));
        if (!big.open(QIODevice::WriteOnly)) {
            return 1;
        }
        // The block is 1 MiB, so 200 writes make exactly kFileSize; a size that isn't a multiple
        // of the block would overshoot and fail the size checks below. The bytes vary with their
        // position: index 9 holds 279 % 251 = 28.
        QByteArray block(1 << 20, '\0');
        for (int i = 0; i < block.size(); ++i) {
            block[i] = static_cast<char>(i * 31 % 251);
        }
        for (qint64 written = 0; written < kFileSize; written += block.size()) {
            big.write(block);
        }
    }
    const int port = freePort();
    QFile conf(dir.path() + QStringLiteral("/lighttpd.conf"));
    conf.open(QIODevice::WriteOnly);
    conf.write(QStringLiteral("server.document-root = \"%1\"\nserver.bind = \"127.0.0.1\"\nserver.port = %2\n"
                              "mimetype.assign = (\"\" => \"application/octet-stream\")\n")
                   .arg(root)
                   .arg(port)
                   .toUtf8());
    // Closing flushes the configuration to disk before lighttpd opens it.
    conf.close();
    QProcess server;
    // With -D lighttpd stays in the foreground, so the process held here is the server itself and
    // terminate() reaches it.
    server.start(QStringLiteral("lighttpd"), {QStringLiteral("-D"), QStringLiteral("-f"), conf.fileName()});
    if (!server.waitForStarted(10000) || !waitForPort(port)) {
        fprintf(stderr, "lighttpd did not start\n");
        return 1;
    }
    const QString url = QStringLiteral("http://127.0.0.1:%1/big.bin").arg(port);

    // Both sides in turn, best of each: a load change on a busy machine, or
    // the page cache's write-back of an earlier run, lands on both.
    double curlSeconds = 0;
    double ourSeconds = 0;
    double peakGrowthMb = 0;
    for (int round = 0; round < kRounds; ++round) {
        const QString curlTarget = dir.path() + QStringLiteral("/curl.bin");
        QElapsedTimer timer;
        timer.start();
        int rc = QProcess::execute(QStringLiteral("curl"), {QStringLiteral("-s"), QStringLiteral("-o"), curlTarget, url});
        const double curlRun = timer.elapsed() / 1000.0;
        // Without its fail option curl also exits with 0 on an HTTP error page, so the size is
        // checked too.
        if (rc != 0 || QFileInfo(curlTarget).size() != kFileSize) {
            fprintf(stderr, "curl failed\n");
            return 1;
        }
        QFile::remove(curlTarget);

        // VmHWM is a high-water mark: without the reset it would still hold the peak of earlier
        // rounds.
        QFile clearRefs(QStringLiteral("/proc/self/clear_refs"));
        if (clearRefs.open(QIODevice::WriteOnly)) {
            clearRefs.write("5");  // restarts the peak RSS count
            clearRefs.close();
        }
        const long rssBefore = statusKb("VmRSS:");
        const QString target = dir.path() + QStringLiteral("/ours.bin");
        bool done = false;
        int error = 0;
        timer.restart();
        {
            // The loop is declared after the download and so destroyed first, which drops the
            // connections that use it as context. The flags they write live outside this scope.
            DownLoadThread download(url, target);
            QEventLoop loop;
            QObject::connect(&download, &DownLoadThread::downLoadFinished, &loop, [&] { done = true; loop.quit(); });
            QObject::connect(&download, &DownLoadThread::downLoadError, &loop, [&](int code) { error = code; loop.quit(); });
            // Ends a download that never reports. done is then still false, so the round counts as
            // failed.
            QTimer::singleShot(300000, &loop, &QEventLoop::quit);
            // run() is called directly, so its body executes on this thread; the loop below then
            // waits for the outcome.
            download.run();
            loop.exec();
        }
        const double ourRun = timer.elapsed() / 1000.0;
        const long peak = statusKb("VmHWM:");
        if (!done || error != 0 || QFileInfo(target).size() != kFileSize) {
            fprintf(stderr, "DownLoadThread failed (error %d, %lld bytes)\n", error,
                    static_cast<long long>(QFileInfo(target).size()));
            return 1;
        }
        QFile::remove(target);
        // The first round sets the values outright, since a minimum against the initial 0 would
        // stay 0.
        curlSeconds = round == 0 ? curlRun : std::min(curlSeconds, curlRun);
        ourSeconds = round == 0 ? ourRun : std::min(ourSeconds, ourRun);
        // Times keep the best round, memory the worst. From kB to MB: a start of 30720 and a peak
        // of 36864 give 6.0.
        peakGrowthMb = std::max(peakGrowthMb, (peak - rssBefore) / 1024.0);
    }
    server.terminate();
    server.waitForFinished(5000);
    // This is 200.0, so a run of 0.5 s prints as 400 MB/s. In the time ratio, a value above 1
    // means curl was faster.
    const double mb = kFileSize / 1048576.0;
    printf("download 200 MB over HTTP into a file (best of %d in turn): DownLoadThread %.1f MB/s, curl -o %.1f MB/s, "
           "time ratio %.2f (aim <= 1.2)\n",
           kRounds, mb / ourSeconds, mb / curlSeconds, ourSeconds / curlSeconds);
    printf("peak RSS growth during a download: %.1f MB (aim < 16 MB)\n", peakGrowthMb);
    return 0;
}
