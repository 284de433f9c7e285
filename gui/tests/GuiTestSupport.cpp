/*
 * Gives GUI tests bounded waits on the event loop, child processes for tools and servers, a
 * redirected log and settings path, throwaway certificates and picture comparison. The log and
 * settings helpers change state of the whole process when constructed and put fixed defaults back
 * when destroyed, so nested ones do not restore the outer one. Servers are started first and asked
 * for their port afterwards. ScreenShows draws a widget afresh and leaves the judgement to
 * InkDiffering, which measures against drawn content, not the whole area.
 */
#include "GuiTestSupport.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QImage>
#include <QMap>
#include <QPixmap>
#include <QRect>
#include <QTcpSocket>
#include <QThread>
#include <QWidget>

#include "quillgatelog.h"
#include "rootsettings.h"
#include "qg_testing/TestPaths.h"
#include "qg_testing/TimeFactor.h"

namespace guitest {

// The condition is tested before the clock, so one that already holds succeeds even with a limit
// of 0. The limit is checked only between rounds: a condition that blocks can overrun it.
bool WaitFor(const std::function<bool()>& cond, int ms)
{
    QElapsedTimer timer;
    timer.start();
    while (!cond()) {
        if (timer.elapsed() > qg_testing::Scaled(ms)) {
            return false;
        }
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
        // With nothing pending processEvents returns at once; the short sleep keeps the loop from
        // taking a whole core.
        QThread::msleep(5);
    }
    return true;
}

bool WaitGone(const QPointer<QObject>& object, int ms)
{
    return WaitFor(
        [&object] {
            // processEvents leaves out deletions that deleteLater posted from the test body
            // itself, as those wait for control to return to an outer loop. Sent by hand, they
            // happen here.
            QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
            return object.isNull();
        },
        ms);
}

QByteArray Run(const QString& program, const QStringList& args, const QByteArray& input, int* exitCode)
{
    QProcess process;
    process.start(program, args);
    if (!process.waitForStarted(10000)) {
        ADD_FAILURE() << program.toStdString() << " did not start";
        return QByteArray();
    }
    process.write(input);
    // A program that reads its input to the end would wait forever without this.
    process.closeWriteChannel();
    if (!process.waitForFinished(60000)) {
        process.kill();
        process.waitForFinished(5000);
        ADD_FAILURE() << program.toStdString() << " did not end within 60 s";
        return QByteArray();
    }
    // After either failure above the caller's variable keeps its value, so callers that care set
    // it to -1 beforehand.
    if (exitCode != nullptr) {
        *exitCode = process.exitCode();
    }
    return process.readAllStandardOutput();
}

CLogSink::CLogSink()
{
    QuillGateLog::instance()->setLogDir(m_dir.path());
    // The name registered here and the file name read in Text() belong together: change both or
    // neither.
    QuillGateLog::instance()->regLog(QStringLiteral("test"), 3);
    QuillGateLog::instance()->m_level = QG_LOG_DEBUG;
}

CLogSink::~CLogSink()
{
    // Done while the temporary folder still exists, so that the log does not point into a removed
    // one.
    QuillGateLog::instance()->setLogDir(QDir::tempPath());
    QuillGateLog::instance()->m_level = QG_LOG_INFO;
}

QString CLogSink::Text() const
{
    QFile file(m_dir.path() + QStringLiteral("/test.txt"));
    // A log not yet written reads as empty text, and Count() then gives 0.
    if (!file.open(QIODevice::ReadOnly)) {
        return QString();
    }
    return QString::fromUtf8(file.readAll());
}

int CLogSink::Count(const QString& needle) const
{
    return Text().count(needle);
}

CSettingsFile::CSettingsFile(const QString& dir) : m_path(dir + QStringLiteral("/QuillGateClient.conf"))
{
    RootSettings::setPath(m_path);
}

CSettingsFile::~CSettingsFile()
{
    RootSettings::setPath(QString());
}

void CSettingsFile::Write(const QString& text, int mode)
{
    // A file left by an earlier call may have a mode that forbids writing; a fresh one does not
    // inherit it.
    QFile::remove(m_path);
    QFile file(m_path);
    // A failed ASSERT leaves only this method; the calling test goes on unless it checks for the
    // failure.
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write(text.toUtf8());
    file.close();
    // Set after the writing, so the umask has no say and a read-only mode does not hinder the
    // write.
    ASSERT_EQ(0, chmod(m_path.toLocal8Bit().constData(), static_cast<mode_t>(mode)));
}

QByteArray ReadUserKey(const QString& path)
{
    QFile f(path);
    if (!f.open(QIODevice::ReadOnly)) {
        return QByteArray();
    }
    QByteArray key;
    QByteArray iv;
    // Only the first 4096 bytes count, and of repeated lines the last one wins. The offsets 15 and
    // 14 below are the lengths of the two prefixes.
    for (const QByteArray& line : f.read(4096).split('\n')) {
        if (line.startsWith("credential_key=")) {
            key = line.mid(15).trimmed();
        } else if (line.startsWith("credential_iv=")) {
            iv = line.mid(14).trimmed();
        }
    }
    // Both parts must have 32 characters, giving 64 together; with one missing or of another
    // length the result is empty. The characters themselves are not checked.
    return key.size() == 32 && iv.size() == 32 ? key + iv : QByteArray();
}

CServer::~CServer()
{
    // Asks the child to end and kills it only after five seconds; the last wait collects it before
    // the QProcess is destroyed.
    if (m_process.state() != QProcess::NotRunning) {
        m_process.terminate();
        if (!m_process.waitForFinished(5000)) {
            m_process.kill();
            m_process.waitForFinished(5000);
        }
    }
}

void CPeerProcess::setupChildProcess()
{
    // Runs in the child between fork and exec, and the setting outlasts the exec. The kernel ties
    // it to the thread that started the child, so start servers from a thread that outlives them.
    prctl(PR_SET_PDEATHSIG, SIGKILL);
}

bool CServer::Start(const QString& program, const QStringList& args)
{
    // Errors go straight to the test's own output, leaving standard output for the port line
    // alone.
    m_process.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    m_process.start(program, args);
    if (!m_process.waitForStarted(10000)) {
        return false;
    }
    QElapsedTimer timer;
    timer.start();
    while (timer.elapsed() < 15000) {
        // A line that came in pieces is read once it is whole.
        if (m_process.canReadLine()) {
            QByteArray line = m_process.readLine().trimmed();
            // "PORT 8123" gives 8123; text that is no number gives 0 and so a failed start. Other
            // lines before it are skipped.
            if (line.startsWith("PORT ")) {
                m_port = line.mid(5).toInt();
                return m_port > 0;
            }
            continue;
        }
        // Reached only when no whole line is waiting, so what a child printed before it ended is
        // still read first.
        if (m_process.state() == QProcess::NotRunning) {
            return false;
        }
        // Waits at most 200 ms at a time, so that the end of the child and the 15 s limit are both
        // noticed.
        m_process.waitForReadyRead(200);
    }
    // The child may still be running here; the destructor stops it.
    return false;
}

CLighttpd::~CLighttpd()
{
    Stop();
}

bool CLighttpd::Start(const QString& docRoot, const QString& extraConf)
{
    m_port = FreeTcpPort();
    const QString conf = m_dir.path() + QStringLiteral("/lighttpd.conf");
    QFile file(conf);
    if (!file.open(QIODevice::WriteOnly)) {
        return false;
    }
    // Log() relies on the three space-separated fields of accesslog.format. QString::arg replaces
    // only a % followed by a digit, so %U, %s and %b reach lighttpd unchanged, while both places
    // of %3 get the folder.
    file.write(QStringLiteral("server.document-root = \"%1\"\nserver.bind = \"127.0.0.1\"\nserver.port = %2\n"
                              "server.errorlog = \"%3/error.log\"\n"
                              "server.modules = (\"mod_accesslog\")\n"
                              "accesslog.filename = \"%3/access.log\"\n"
                              "accesslog.format = \"%U %s %b\"\n"
                              "mimetype.assign = (\"\" => \"application/octet-stream\")\n")
                   .arg(docRoot)
                   .arg(m_port)
                   .arg(m_dir.path())
                   .toUtf8());
    file.write(extraConf.toUtf8());
    file.close();
    m_process.setProcessChannelMode(QProcess::ForwardedChannels);
    // With -D lighttpd stays in the foreground, so m_process is the server itself and Stop()
    // reaches it.
    m_process.start(QStringLiteral("lighttpd"), {QStringLiteral("-D"), QStringLiteral("-f"), conf});
    if (!m_process.waitForStarted(10000)) {
        return false;
    }
    // Ready means that a connection is accepted. A server that ends at once, say over a bad extra
    // line, shows only as this wait running out.
    return WaitFor(
        [this] {
            QTcpSocket probe;
            probe.connectToHost(QStringLiteral("127.0.0.1"), static_cast<quint16>(m_port));
            return probe.waitForConnected(200);
        },
        15000);
}

void CLighttpd::Stop()
{
    // Makes a second call, such as the destructor's after a test's own Stop(), do nothing.
    if (m_process.state() != QProcess::NotRunning) {
        m_process.terminate();
        if (!m_process.waitForFinished(10000)) {
            m_process.kill();
            m_process.waitForFinished(5000);
        }
    }
}

QList<CLighttpd::Request> CLighttpd::Log() const
{
    QList<Request> out;
    QFile file(m_dir.path() + QStringLiteral("/access.log"));
    if (!file.open(QIODevice::ReadOnly)) {
        return out;
    }
    for (const QByteArray& line : file.readAll().split('\n')) {
        const QList<QByteArray> f = line.split(' ');
        // Skips the empty piece after the last newline. "/empty.bin 200 -" becomes status 200 with
        // 0 bytes, since lighttpd writes a dash for an empty body.
        if (f.size() == 3) {
            out << Request{QString::fromLatin1(f[0]), f[1].toInt(), f[2] == "-" ? 0 : f[2].toLongLong()};
        }
    }
    return out;
}

int CLighttpd::Requests(const QString& path) const
{
    int n = 0;
    for (const Request& r : Log()) {
        // Paths compare whole and with their leading slash: a file fetched through Url("big.bin")
        // is counted as "/big.bin".
        n += r.path == path ? 1 : 0;
    }
    return n;
}

// Makes two unrelated CAs and signs the server certificate with the first, so a test can also
// trust the wrong one. The paths in pki are filled in even when a step fails.
bool MakeTestPki(const QString& dir, TestPki& pki)
{
    pki.caCert = dir + QStringLiteral("/ca.pem");
    pki.serverCert = dir + QStringLiteral("/server.pem");
    pki.serverKey = dir + QStringLiteral("/server.key");
    pki.otherCaCert = dir + QStringLiteral("/other-ca.pem");
    const QString ext = dir + QStringLiteral("/ext.cnf");
    QFile extFile(ext);
    if (!extFile.open(QIODevice::WriteOnly)) {
        return false;
    }
    extFile.write("subjectAltName=DNS:localhost\nbasicConstraints=CA:FALSE\n");
    extFile.close();
    const QString o = QStringLiteral("openssl");
    int rc = 0;
    auto step = [&](const QStringList& args) {
        int code = -1;
        Run(o, args, QByteArray(), &code);
        // Any exit code but 0 leaves rc nonzero for good, and so does the -1 kept when openssl did
        // not start. Later steps still run.
        rc |= code;
    };
    // Comes first because the signing below needs ca.pem and ca.key. With -nodes the keys have no
    // passphrase, so openssl does not stop to ask for one.
    for (const QString& name : {QStringLiteral("ca"), QStringLiteral("other-ca")}) {
        step({QStringLiteral("req"), QStringLiteral("-x509"), QStringLiteral("-newkey"), QStringLiteral("rsa:2048"),
              QStringLiteral("-nodes"), QStringLiteral("-keyout"), dir + QStringLiteral("/%1.key").arg(name),
              QStringLiteral("-out"), dir + QStringLiteral("/%1.pem").arg(name), QStringLiteral("-days"),
              QStringLiteral("2"), QStringLiteral("-subj"), QStringLiteral("/CN=Test %1").arg(name)});
    }
    step({QStringLiteral("req"), QStringLiteral("-newkey"), QStringLiteral("rsa:2048"), QStringLiteral("-nodes"),
          QStringLiteral("-keyout"), pki.serverKey, QStringLiteral("-out"), dir + QStringLiteral("/server.csr"),
          QStringLiteral("-subj"), QStringLiteral("/CN=localhost")});
    // The alternative name is given through the extension file, as the request made above does not
    // carry it.
    step({QStringLiteral("x509"), QStringLiteral("-req"), QStringLiteral("-in"), dir + QStringLiteral("/server.csr"),
          QStringLiteral("-CA"), pki.caCert, QStringLiteral("-CAkey"), dir + QStringLiteral("/ca.key"),
          QStringLiteral("-CAcreateserial"), QStringLiteral("-out"), pki.serverCert, QStringLiteral("-days"),
          QStringLiteral("2"), QStringLiteral("-extfile"), ext});
    return rc == 0;
}

void SaveShot(QWidget* w, const char* name)
{
    const QString dir = (QString::fromUtf8(QG_BINARY_DIR) + QStringLiteral("/gui-screenshots"));
    QDir().mkpath(dir);
    // Laid out as the user would see it: a text set just before would
    // otherwise show in the old text's room.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::LayoutRequest);
    w->grab().save(dir + QStringLiteral("/%1.png").arg(QLatin1String(name)));
}

QImage DesktopShot(const QString& name)
{
    const QString dir = (QString::fromUtf8(QG_BINARY_DIR) + QStringLiteral("/gui-screenshots"));
    QDir().mkpath(dir);
    const QString path = dir + QStringLiteral("/desktop-%1.png").arg(name);
    int code = -1;
    Run(QStringLiteral("import"), {QStringLiteral("-window"), QStringLiteral("root"), path}, QByteArray(), &code);
    // The exit code decides, not the file: a picture of an earlier run may still stand under this
    // name.
    return code == 0 ? QImage(path).convertToFormat(QImage::Format_RGB32) : QImage();
}

double DifferingShare(const QImage& a, const QImage& b)
{
    // Equal sizes keep b.pixel() within range, and a picture that is not null keeps the divisor
    // below from being 0. A null b has another size and ends here too.
    if (a.isNull() || a.size() != b.size()) {
        return 1.0;
    }
    int differ = 0;
    for (int y = 0; y < a.height(); ++y) {
        for (int x = 0; x < a.width(); ++x) {
            const QRgb p = a.pixel(x, y);
            const QRgb q = b.pixel(x, y);
            // Adds 1 when the three channel differences sum to more than 90: 30+30+30 does not
            // count, 31+30+30 does.
            differ += qAbs(qRed(p) - qRed(q)) + qAbs(qGreen(p) - qGreen(q)) + qAbs(qBlue(p) - qBlue(q)) > 90;
        }
    }
    return double(differ) / (a.width() * a.height());
}

double InkDiffering(const QImage& a, const QImage& b)
{
    // First finds the commonest colour of a as the background, then counts the pixels that stand
    // out from it in either picture. With 20 such pixels among 1,000 and 5 that differ, the result
    // is 0.25, where DifferingShare gives 0.005.
    if (a.isNull() || a.size() != b.size()) {
        return 1.0;
    }
    auto plain = [](QRgb p, QRgb q) {
        return qAbs(qRed(p) - qRed(q)) + qAbs(qGreen(p) - qGreen(q)) + qAbs(qBlue(p) - qBlue(q)) > 90;
    };
    QMap<QRgb, int> counts;
    for (int y = 0; y < a.height(); ++y) {
        for (int x = 0; x < a.width(); ++x) {
            ++counts[a.pixel(x, y)];
        }
    }
    QRgb back = 0;
    int most = -1;
    for (auto it = counts.cbegin(); it != counts.cend(); ++it) {
        // On a tie the lowest colour value stays, as QMap runs through its keys in order.
        if (it.value() > most) {
            most = it.value();
            back = it.key();
        }
    }
    int ink = 0;
    int differ = 0;
    for (int y = 0; y < a.height(); ++y) {
        for (int x = 0; x < a.width(); ++x) {
            const QRgb p = a.pixel(x, y);
            const QRgb q = b.pixel(x, y);
            ink += plain(p, back) || plain(q, back);
            differ += plain(p, q);
        }
    }
    // Without any ink there is nothing to divide by, and the pictures count as alike.
    return ink == 0 ? 0.0 : double(differ) / ink;
}

// Takes screen to hold the whole desktop, one pixel for each unit of global coordinates. With 200
// ink pixels, 29 differing ones (0.145) still pass and 30 (0.15) do not. A null screen gives
// false, since InkDiffering returns 1 for it.
bool ScreenShows(const QImage& screen, QWidget* w)
{
    QWidget* window = w->window();
    const QRect inWindow(w->mapTo(window, QPoint(0, 0)), w->size());
    // Grabbed through the window, so that backgrounds painted by the widget's parents are
    // included; ARGB32 keeps the alpha needed below.
    QImage drawn = window->grab(inWindow).toImage().convertToFormat(QImage::Format_ARGB32);
    const QImage shown = screen.copy(QRect(w->mapToGlobal(QPoint(0, 0)), w->size()));
    // On a scaled display the grab has more pixels than the widget has units; both must match in
    // size to be compared.
    drawn = drawn.scaled(shown.size());
    // A translucent window's clear parts show what lies behind it: only the
    // parts it paints whole are compared.
    QImage opaque = shown.convertToFormat(QImage::Format_RGB32);
    for (int y = 0; y < drawn.height(); ++y) {
        for (int x = 0; x < drawn.width(); ++x) {
            // The other pixels keep the screen's own colour in opaque and so can never differ.
            if (qAlpha(drawn.pixel(x, y)) == 255) {
                opaque.setPixel(x, y, drawn.pixel(x, y));
            }
        }
    }
    // A little room for what changes between the two looks (a caret, a
    // clock's second).
    return InkDiffering(opaque, shown.convertToFormat(QImage::Format_RGB32)) < 0.15;
}

QString HttpPeerPath()
{
    return (QString::fromUtf8(QG_SOURCE_DIR) + QStringLiteral("/testing/http_peer/http_peer.py"));
}

int FreeTcpPort()
{
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // The port in addr is 0, which lets the kernel choose a free one; getsockname then reads it
    // back. The socket never listens, so until someone else takes the port a connection to it is
    // refused.
    bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr));
    socklen_t len = sizeof(addr);
    getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    close(fd);
    return ntohs(addr.sin_port);
}

}  // namespace guitest
