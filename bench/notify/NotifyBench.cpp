// Bursts 10,000 notifications at the receiver and at a plain socket reader
// in the same run. Prints those delivered to the GUI thread's slot against
// those the reference reader got (aim: no loss the reference does not also
// see), and the worst lateness of a 10 ms GUI timer with and without the
// burst (aim: under 50 ms). Run as root: the sender uses a port below 1024.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <thread>

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QProcess>
#include <QThread>
#include <QTimer>

#include "serviceports.h"
#include "udpchannel.h"
#include "qg_testing/TestPaths.h"

namespace {

constexpr int kCount = 10000;
constexpr int kSenderPort = 998;
constexpr int kTickMs = 10;

int BoundUdp(int* port)
{
    const int fd = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr));
    socklen_t len = sizeof(addr);
    getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    *port = ntohs(addr.sin_port);
    return fd;
}

int FreeUdpPort()
{
    int port = 0;
    close(BoundUdp(&port));
    return port;
}

// Worst lateness of a 10 ms repeating timer while the loop runs for ms.
qint64 WorstLateness(int ms, const std::function<bool()>& done)
{
    QElapsedTimer clock;
    clock.start();
    qint64 last = 0;
    qint64 worst = 0;
    QTimer tick;
    QObject::connect(&tick, &QTimer::timeout, [&] {
        const qint64 now = clock.elapsed();
        worst = qMax(worst, now - last - kTickMs);
        last = now;
    });
    tick.start(kTickMs);
    while (clock.elapsed() < ms && !(done && done())) {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
    }
    return worst;
}

}  // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    const int receiverPort = FreeUdpPort();
    setServicePorts(0, receiverPort);

    auto* channel = new UdpChannel;
    int delivered = 0;
    QObject::connect(channel, &UdpChannel::serviceStateChange, &app,
                     [&delivered](const QString&, const Event&) { ++delivered; });
    QThread thread;
    QObject::connect(&thread, &QThread::started, channel, &UdpChannel::run);
    channel->moveToThread(&thread);
    thread.start();

    int refPort = 0;
    const int refFd = BoundUdp(&refPort);
    std::atomic<int> refGot{0};
    std::atomic<bool> refStop{false};
    std::thread reference([&] {
        char buf[4096];
        while (!refStop) {
            pollfd p{refFd, POLLIN, 0};
            if (poll(&p, 1, 100) > 0 && recv(refFd, buf, sizeof(buf), 0) > 0) {
                ++refGot;
            }
        }
    });

    const qint64 idle = WorstLateness(1000, nullptr);
    QProcess sender;
    sender.start(
        QStringLiteral("python3"),
        {QString::fromUtf8(QG_SOURCE_DIR) + QStringLiteral("/bench/notify/burst.py"), QString::number(kSenderPort),
         QString::number(kCount), QString::number(receiverPort), QString::number(refPort)});
    const qint64 busy = WorstLateness(30000, [&] {
        return sender.state() == QProcess::NotRunning && delivered >= refGot.load();
    });
    WorstLateness(500, nullptr);  // late queued deliveries

    channel->stop();
    thread.quit();
    thread.wait(5000);
    refStop = true;
    reference.join();
    close(refFd);
    printf("notifications sent: %d each\n", kCount);
    printf("delivered to the slot: %d, plain socket reader: %d\n", delivered, refGot.load());
    printf("GUI timer worst lateness: %lld ms under the burst, %lld ms idle (aim: under 50 ms)\n",
           static_cast<long long>(busy), static_cast<long long>(idle));
    printf("sender exit: %d\n", sender.exitCode());
    return 0;
}
