// Shared helpers of the desktop program's tests: temporary folders, the log
// redirected into one, event-loop waits with a bound, outside tools and the
// HTTP peers run as child processes.
#ifndef GUITESTSUPPORT_H
#define GUITESTSUPPORT_H

#include <gtest/gtest.h>

#include <functional>

#include <QByteArray>
#include <QImage>
#include <QPointer>
#include <QProcess>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>

class QWidget;

namespace guitest {

// Runs the event loop until cond holds or ms have passed; true when it held.
bool WaitFor(const std::function<bool()>& cond, int ms);
// Waits until the object is gone, delivering deferred deletions meanwhile.
bool WaitGone(const QPointer<QObject>& object, int ms);

// Runs a program to its end (bounded); its standard output, or a failure.
QByteArray Run(const QString& program, const QStringList& args, const QByteArray& input = QByteArray(),
               int* exitCode = nullptr);

// The log of the process written into a fresh folder of its own.
class CLogSink {
public:
    CLogSink();
    ~CLogSink();
    QString Text() const;
    int Count(const QString& needle) const;
    QString Dir() const { return m_dir.path(); }

private:
    QTemporaryDir m_dir;
};

// The administrator's settings file, written root-owned for one test.
class CSettingsFile {
public:
    explicit CSettingsFile(const QString& dir);
    ~CSettingsFile();
    void Write(const QString& text, int mode = 0644);

private:
    QString m_path;
};

// The user's credential key file: its key and IV in hex, one after the
// other (64 characters), or empty when it is missing or malformed.
QByteArray ReadUserKey(const QString& path);

// A child process that the kernel kills when the test program dies (a
// sanitizer report runs no destructor): none is left holding its output.
class CPeerProcess : public QProcess {
protected:
    void setupChildProcess() override;
};

// A child server that prints "PORT <n>" first; stopped at destruction.
class CServer {
public:
    CServer() = default;
    ~CServer();
    bool Start(const QString& program, const QStringList& args);
    int Port() const { return m_port; }

private:
    CPeerProcess m_process;
    int m_port = 0;
};

// lighttpd serving a folder on a free loopback port; extra lines are added
// to its configuration. It logs every request as "<path> <status> <body
// bytes>"; its log is complete once it has stopped.
class CLighttpd {
public:
    struct Request {
        QString path;
        int status;
        qint64 bytes;
    };
    ~CLighttpd();
    bool Start(const QString& docRoot, const QString& extraConf = QString());
    void Stop();
    QString Url(const QString& path) const { return QStringLiteral("http://127.0.0.1:%1/%2").arg(m_port).arg(path); }
    int Port() const { return m_port; }
    QList<Request> Log() const;
    int Requests(const QString& path) const;

private:
    QTemporaryDir m_dir;
    CPeerProcess m_process;
    int m_port = 0;
};

// A test CA and a server certificate for "localhost" made by openssl.
struct TestPki {
    QString caCert;
    QString serverCert;
    QString serverKey;
    QString otherCaCert;
};
bool MakeTestPki(const QString& dir, TestPki& pki);

QString HttpPeerPath();
// Saves a picture of the widget into the build tree for review.
void SaveShot(QWidget* w, const char* name);
// The whole screen as the X server shows it (ImageMagick's import), saved
// as desktop-<name>.png beside the other pictures; null when that failed.
QImage DesktopShot(const QString& name);
// Share of the pixels of two pictures that differ plainly (1 for two sizes).
double DifferingShare(const QImage& a, const QImage& b);
// The pixels that differ plainly as a share of those that stand out from
// the first picture's commonest colour in either: a page mostly bare is
// compared by what is drawn on it (1 for two sizes).
double InkDiffering(const QImage& a, const QImage& b);
// Whether the screen shows what w draws now where w stands (a window
// mapped but not yet repainted shows its last picture, or nothing).
bool ScreenShows(const QImage& screen, QWidget* w);
int FreeTcpPort();

}  // namespace guitest

#endif
