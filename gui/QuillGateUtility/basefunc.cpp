/*
 * Gathers helpers for the desktop program: folder paths, text fitting and size display, address
 * parsing and checks, and a reachability test. For that test, isHostArrive splits the URL with
 * urlToAddrPort, resolves the host with getAddrInfo, and passes each address with the port filled
 * in to addressAnswers until one connects. The test blocks the calling thread, whereas PauseInLoop
 * waits while events keep running. parseAddr relies on isIpAddr and isDomainName to accept a host.
 */
#include "basefunc.h"


#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <sys/select.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>

#include <QCoreApplication>
#include <QDir>
#include <QEventLoop>
#include <QFile>
#include <QFileInfo>
#include <QLabel>
#include <QRegularExpression>
#include <QTextStream>
#include <QTimer>

#include "quillgatelog.h"

#define LOGB(level, text) QGLOG(level, "basefunc", text)

QString getAppDataLocation()
{
    // The user's own folder: the program runs as the desktop user, and the
    // installation's data folder is root's and shared by every user.
    QString base = qEnvironmentVariable("XDG_DATA_HOME");
    // The base folder variable counts only as an absolute path; a relative one would depend on the
    // current directory.
    if (base.isEmpty() || !base.startsWith(QLatin1Char('/'))) {
        base = QDir::homePath() + QStringLiteral("/.local/share");
    }
    const QString dir = base + QStringLiteral("/velmar");
    if (!QFileInfo::exists(dir)) {
        QDir().mkpath(dir);
        // mkpath creates the folder with the process's default permissions, so they are narrowed
        // to the owner here. A folder that already exists keeps its mode.
        chmod(dir.toLocal8Bit().constData(), 0700);
    }
    return dir;
}

QString getAppConfLocation()
{
    // The result keeps the ".." part, and the application object must exist before this is called.
    return QStringLiteral("%1/../etc").arg(QCoreApplication::applicationDirPath());
}

int getErrorNo()
{
    // Later system or library calls may overwrite errno, so read it directly after the call that
    // failed.
    return errno;
}

// Bytes in the largest unit of 1024 that keeps the number at least 1 (KB
// below that), cut to one decimal; up to EB, so no count ever shows with an
// exponent.
QString flowInt2Str(quint64 bytes)
{
    static const char* const kUnits[] = {"KB", "MB", "GB", "TB", "PB", "EB"};
    int unit = 0;
    // The bound of 5 protects the unit table and also the shift: the largest tested is 60, while
    // 70 would be undefined for a 64-bit value.
    while (unit < 5 && bytes >= (1ULL << (10 * (unit + 2)))) {
        ++unit;
    }
    // Whole units and the tenth in integers: a double would round 2^64 - 1 up.
    const int shift = 10 * (unit + 1);
    const quint64 whole = bytes >> shift;
    // 1536 bytes leave 512 after the whole unit, and 5120 >> 10 is 5, so the text is "1.5KB". Even
    // for EB the remainder is below 2^60, so multiplying by 10 still fits in 64 bits.
    const quint64 tenth = ((bytes - (whole << shift)) * 10) >> shift;
    QString text = QString::number(whole);
    // A zero tenth is left out: 1048576 shows as "1MB", and 100 bytes as "0KB".
    if (tenth != 0) {
        text += QLatin1Char('.') + QString::number(tenth);
    }
    return text + QLatin1String(kUnits[unit]);
}

// Each line keeps one character less than the first prefix that reaches the
// width, but never less than one character, so every call ends.
QString SpliteText(const QFontMetrics& metrics, const QString& text, int width)
{
    QString result;
    QString rest = text;
    while (!rest.isEmpty() && metrics.horizontalAdvance(rest) > width) {
        int sum = 0;
        // If the single widths never add up to the limit although the whole text measured wider,
        // cut keeps this value and the loop ends below.
        int cut = rest.size();
        for (int i = 0; i < rest.size(); ++i) {
            sum += metrics.horizontalAdvance(rest.at(i));
            if (sum >= width) {
                // With characters 10 pixels wide and a width of 45, the sum reaches 50 at i = 4,
                // so cut is 3.
                cut = i - 1;
                break;
            }
        }
        if (cut < 1) {
            cut = 1;
        }
        if (cut >= rest.size()) {
            break;  // nothing would stay for the next line: keep the rest whole
        }
        result += rest.left(cut) + QStringLiteral("\n");
        rest = rest.mid(cut);
    }
    return result + rest;
}

void SetElideText(QLabel* label, const QString& text)
{
    QFontMetrics metrics(label->font());
    // The label's width is read once, so the text is not fitted again when the label is resized
    // later.
    int width = label->width();
    if (metrics.horizontalAdvance(text) > width) {
        label->setText(metrics.elidedText(text, Qt::ElideRight, width));
        label->setToolTip(text);
    } else {
        label->setText(text);
    }
}

QString readFile(const QString& path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) {
        LOGB(QG_LOG_ERROR, QStringLiteral("file open filed, path:%1").arg(path));
        // A file that cannot be opened gives the same empty text as an empty file; only the log
        // tells them apart.
        return QString();
    }
    QTextStream in(&file);
    // Without this the stream would decode by the system's locale.
    in.setCodec("utf-8");
    QString text = in.readAll();
    file.close();
    return text;
}

// Returns 0 with host and port set, or -1 with both untouched when the scheme is neither http nor
// https. The scheme's default port applies when the URL names none.
int urlToAddrPort(QString url, QString& host, int& port)
{
    QString rest;
    int defPort = 0;
    if (url.startsWith(QStringLiteral("http://"))) {
        rest = url.mid(7);
        defPort = 80;
    } else if (url.startsWith(QStringLiteral("https://"))) {
        rest = url.mid(8);
        defPort = 443;
    } else {
        LOGB(QG_LOG_ERROR, QStringLiteral("input url error, input:%1").arg(url));
        return -1;
    }
    port = defPort;
    int colon = rest.indexOf(QLatin1Char(':'));
    int slash = rest.indexOf(QLatin1Char('/'));
    if (colon >= 0) {
        host = rest.left(colon);
        // For "gate:8443/x" after the scheme, colon is 4 and slash is 9, so the 4 characters from
        // position 5 are the port.
        QString portText = slash >= 0 ? rest.mid(colon + 1, slash - colon - 1) : rest.mid(colon + 1);
        port = portText.toInt(nullptr, 10);
    } else {
        host = slash >= 0 ? rest.left(slash) : rest;
    }
    return 0;
}

int getAddrInfo(const QString& host, struct addrinfo& hints, struct addrinfo** result)
{
    // A zeroed family asks for IPv4 and IPv6 alike, and the stream type avoids one entry per
    // socket type for the same address. Whatever the caller put into hints is lost.
    memset(&hints, 0, sizeof(hints));
    hints.ai_socktype = SOCK_STREAM;
    // No service is given, so the returned addresses carry port 0 and the caller has to fill it
    // in. On success the caller also frees the list with freeaddrinfo.
    int ret = getaddrinfo(host.toUtf8().constData(), nullptr, &hints, result);
    if (ret == 0 && *result != nullptr) {
        return 0;
    }
    LOGB(QG_LOG_ERROR, QStringLiteral("getaddrinfo fail, ret:%1, error:%2").arg(ret).arg(getErrorNo()));
    return -1;
}

namespace {

QString addrText(const struct sockaddr* addr)
{
    // Starts zeroed, so a failed conversion gives empty text instead of stray bytes.
    char buf[INET6_ADDRSTRLEN] = {0};
    int port = 0;
    if (addr->sa_family == AF_INET6) {
        const sockaddr_in6* a6 = reinterpret_cast<const sockaddr_in6*>(addr);
        inet_ntop(AF_INET6, &a6->sin6_addr, buf, sizeof(buf));
        port = ntohs(a6->sin6_port);
    } else {
        const sockaddr_in* a4 = reinterpret_cast<const sockaddr_in*>(addr);
        inet_ntop(AF_INET, &a4->sin_addr, buf, sizeof(buf));
        port = ntohs(a4->sin_port);
    }
    return QStringLiteral("%1:%2").arg(QString::fromLatin1(buf)).arg(port);
}

// One reachability test of any address family. A connection counts only when
// the socket's pending error after select is 0: a refusal is not an answer.
bool addressAnswers(const struct sockaddr* addr, socklen_t len, int tries, int seconds)
{
    if (tries < 1) {
        return false;
    }
    QString text = addrText(addr);
    for (int attempt = 1; attempt <= tries; ++attempt) {
        // Every attempt uses a fresh socket, since one whose connect failed cannot be reused
        // portably.
        int fd = socket(addr->sa_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd < 0) {
            LOGB(QG_LOG_ERROR, QStringLiteral("creat socket fail, error:%1").arg(errno));
            continue;
        }
        // Non-blocking mode makes connect return at once, so select below sets the time limit
        // instead of the system's much longer one.
        fcntl(fd, F_SETFL, fcntl(fd, F_GETFL, 0) | O_NONBLOCK);
        if (connect(fd, addr, len) == 0) {
            CloseSocket(fd);
            return true;
        }
        // Saved at once, because building the log text may change errno.
        int err = errno;
        if (err != EINPROGRESS) {
            LOGB(QG_LOG_ERROR, QStringLiteral("connect %1 fail cnt:%2, error:%3").arg(text).arg(attempt).arg(err));
            CloseSocket(fd);
            continue;
        }
        // An fd_set has room only for descriptors below FD_SETSIZE; setting a higher one would
        // write outside it.
        if (fd >= FD_SETSIZE) {
            CloseSocket(fd);
            continue;
        }
        fd_set rset, wset, eset;
        FD_ZERO(&rset);
        FD_ZERO(&wset);
        FD_ZERO(&eset);
        FD_SET(fd, &rset);
        FD_SET(fd, &wset);
        FD_SET(fd, &eset);
        struct timeval tv;
        // Set again on every attempt, because select on Linux changes the structure to the time
        // left.
        tv.tv_sec = seconds;
        tv.tv_usec = 0;
        int ret = select(fd + 1, &rset, &wset, &eset, &tv);
        // 0 means the time ran out and -1 that select failed; both use up one attempt.
        if (ret <= 0) {
            LOGB(QG_LOG_ERROR, QStringLiteral("connect %1 select fail cnt:%2, nRet:%3, error:%4")
                                   .arg(text).arg(attempt).arg(ret).arg(errno));
            CloseSocket(fd);
            continue;
        }
        int soError = 0;
        socklen_t soLen = sizeof(soError);
        if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &soError, &soLen) != 0) {
            soError = errno;
        }
        // A refused connection also makes the socket readable and writable, so the sets alone
        // prove nothing without the error value.
        if (soError == 0 && (FD_ISSET(fd, &rset) || FD_ISSET(fd, &wset))) {
            LOGB(QG_LOG_INFO, QStringLiteral("connect %1 select success").arg(text));
            CloseSocket(fd);
            return true;
        }
        LOGB(QG_LOG_INFO, QStringLiteral("connect %1 select exception cnt:%2").arg(text).arg(attempt));
        LOGB(QG_LOG_ERROR, QStringLiteral("connect %1 fail cnt:%2, error:%3").arg(text).arg(attempt).arg(soError));
        CloseSocket(fd);
    }
    return false;
}

}  // namespace

bool isDestIPAndPortArrive(const struct sockaddr_in* addr, int tries, int seconds)
{
    return addressAnswers(reinterpret_cast<const sockaddr*>(addr), sizeof(*addr), tries, seconds);
}

// Every address the name resolves to is tried in the resolver's order, IPv6
// as well as IPv4, until one answers.
int isHostArrive(const QString& url, int tries, int seconds)
{
    QString host;
    int port = 0;
    if (urlToAddrPort(url, host, port) == -1) {
        LOGB(QG_LOG_INFO, QStringLiteral("get addr and port fail"));
        return -1;
    }
    struct addrinfo hints;
    struct addrinfo* list = nullptr;
    if (getAddrInfo(host, hints, &list) == -1) {
        LOGB(QG_LOG_INFO, QStringLiteral("getAddrInfo fail"));
        return -1;
    }
    bool reached = false;
    for (struct addrinfo* ai = list; ai != nullptr && !reached; ai = ai->ai_next) {
        if (ai->ai_family == AF_INET) {
            sockaddr_in a4;
            // The port is set in a copy, which leaves the resolver's list as it was.
            memcpy(&a4, ai->ai_addr, sizeof(a4));
            a4.sin_port = htons(static_cast<uint16_t>(port));
            reached = isDestIPAndPortArrive(&a4, tries, seconds);
        } else if (ai->ai_family == AF_INET6) {
            sockaddr_in6 a6;
            memcpy(&a6, ai->ai_addr, sizeof(a6));
            a6.sin6_port = htons(static_cast<uint16_t>(port));
            reached = addressAnswers(reinterpret_cast<sockaddr*>(&a6), sizeof(a6), tries, seconds);
        }
    }
    freeaddrinfo(list);
    return reached ? 0 : -1;
}

int CloseSocket(int fd)
{
    return close(fd);
}

namespace {

bool wholeMatch(const QString& pattern, const QString& text)
{
    // Anchoring makes the pattern cover the whole text. A plain "$" would also accept a line break
    // at the end.
    QRegularExpression re(QRegularExpression::anchoredPattern(pattern));
    return re.match(text).hasMatch();
}

}  // namespace

bool isIpAddr(const QString& text)
{
    // Each part is 0 to 255, with leading zeros allowed up to three digits: "007" passes, "256"
    // does not.
    return wholeMatch(QStringLiteral("((2[0-4]\\d|25[0-5]|[01]?\\d\\d?)\\.){3}(2[0-4]\\d|25[0-5]|[01]?\\d\\d?)"), text);
}

bool isDomainName(const QString& text)
{
    return wholeMatch(
        QStringLiteral("^(?=^.{3,255}$)[a-zA-Z][-a-zA-Z0-9]{0,62}(\\.[a-zA-Z0-9][-a-zA-Z0-9]{0,62})+$"), text);
}

// Changes ip and port only after every check has passed. The prefix is removed from url even if a
// later check fails, and text without the prefix changes nothing.
void parseAddr(QString& url, QString& ip, int& port)
{
    const QString prefix = QStringLiteral("quillgate://https://");
    if (!url.startsWith(prefix)) {
        return;
    }
    url.remove(0, prefix.size());
    // A browser may add a path or a slash after the port.
    const QString hostPort = url.section(QLatin1Char('/'), 0, 0);
    const int colon = hostPort.indexOf(QLatin1Char(':'));
    const QString host = colon < 0 ? hostPort : hostPort.left(colon);
    // A port of 0 tells the caller that the text named none; a written 0 is refused below.
    int number = 0;
    if (colon >= 0) {
        bool ok = false;
        const QString digits = hostPort.mid(colon + 1);
        number = digits.toInt(&ok, 10);
        // toInt accepts a leading sign, so "+443" would count as a number without the explicit
        // tests.
        if (!ok || digits.startsWith(QLatin1Char('-')) || digits.startsWith(QLatin1Char('+')) || number < 1
            || number > 65535) {
            return;
        }
    }
    if (!isIpAddr(host) && !isDomainName(host)) {
        return;
    }
    ip = host;
    port = number;
}

bool isValidMask(const QString& text)
{
    if (!wholeMatch(QStringLiteral("^\\d{1,3}\\.\\d{1,3}\\.\\d{1,3}\\.\\d{1,3}$"), text)) {
        return false;
    }
    static const int kAllowed[] = {0, 128, 192, 224, 240, 248, 252, 254, 255};
    QStringList parts = text.split(QLatin1Char('.'));
    // Starting at 255 lets the first field take any allowed value; after that no field may exceed
    // the one before it.
    int prev = 255;
    int edges = 0;
    int all255 = 0;
    int fields[4];
    for (int i = 0; i < 4; ++i) {
        fields[i] = parts.at(i).toInt(nullptr, 10);
        bool allowed = false;
        for (int a : kAllowed) {
            allowed = allowed || fields[i] == a;
        }
        if (!allowed || fields[i] > prev) {
            return false;
        }
        prev = fields[i];
        if (fields[i] == 0 || fields[i] == 255) {
            ++edges;
        }
        if (fields[i] == 255) {
            ++all255;
        }
    }
    // At least three fields must be 0 or 255, so at most one is partly filled: 255, 255, 240, 0
    // passes, but 255, 240, 128, 0 has only two such fields and fails. Masks of all zeros or all
    // 255 are refused as well.
    return edges >= 3 && fields[0] != 0 && all255 != 4;
}

// Waits about ms milliseconds while the thread's events are still handled. Other slots can
// therefore run before it returns, including the one that called it, so callers must allow for
// changed state.
void PauseInLoop(int ms)
{
    QEventLoop loop;
    // With loop as the timer's context, the call is dropped if loop is destroyed first.
    QTimer::singleShot(ms, Qt::PreciseTimer, &loop, &QEventLoop::quit);
    loop.exec();
}
