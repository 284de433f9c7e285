// The libcurl wrapper against a Python HTTPS server with a test CA, and the
// download thread against lighttpd and that server.
#include <gtest/gtest.h>

#include <functional>

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QElapsedTimer>
#include <QTcpServer>
#include <QSet>
#include <QTcpSocket>
#include <QThread>
#include <QTemporaryDir>

#include "EasyLibcurl.h"
#include "GuiTestSupport.h"
#include "downloadthread.h"
#include "qg_testing/Sandbox.h"
#include "qg_testing/Watchdog.h"

namespace {

class HttpsPeer : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        s_dir = new QTemporaryDir();
        s_pki = new guitest::TestPki();
        ASSERT_TRUE(guitest::MakeTestPki(s_dir->path(), *s_pki));
        s_tls = new guitest::CServer();
        ASSERT_TRUE(s_tls->Start(QStringLiteral(QG_PYTHON), {guitest::HttpPeerPath(), QStringLiteral("--cert"),
                                                              s_pki->serverCert, QStringLiteral("--key"),
                                                              s_pki->serverKey}));
        s_plain = new guitest::CServer();
        ASSERT_TRUE(s_plain->Start(QStringLiteral(QG_PYTHON), {guitest::HttpPeerPath()}));
    }
    static void TearDownTestSuite()
    {
        delete s_tls;
        delete s_plain;
        delete s_pki;
        delete s_dir;
    }
    HttpsPeer() : m_settings(m_dir.path()) {}
    void SetUp() override { TrustCa(s_pki->caCert); }
    void TrustCa(const QString& bundle) { m_settings.Write(QStringLiteral("ca_bundle=%1\n").arg(bundle)); }
    static std::string Https(const char* path, const char* host = "localhost")
    {
        return QStringLiteral("https://%1:%2%3").arg(QLatin1String(host)).arg(s_tls->Port()).arg(QLatin1String(path)).toStdString();
    }
    static std::string Http(const char* path)
    {
        return QStringLiteral("http://127.0.0.1:%1%2").arg(s_plain->Port()).arg(QLatin1String(path)).toStdString();
    }

    static QTemporaryDir* s_dir;
    static guitest::TestPki* s_pki;
    static guitest::CServer* s_tls;
    static guitest::CServer* s_plain;
    QTemporaryDir m_dir;
    guitest::CSettingsFile m_settings;
};

QTemporaryDir* HttpsPeer::s_dir = nullptr;
guitest::TestPki* HttpsPeer::s_pki = nullptr;
guitest::CServer* HttpsPeer::s_tls = nullptr;
guitest::CServer* HttpsPeer::s_plain = nullptr;

TEST_F(HttpsPeer, GetVerifiesTheServer)
{
    qg_testing::CWatchdog dog(60000, qg_testing::FailAndExit("HTTPS gets", 60000));
    struct Case {
        const char* name;
        std::string url;
        bool trustTestCa;
        bool ok;
        const char* body;
    };
    const Case cases[] = {
        {"trusted CA and name", Https("/body"), true, true, "hello from the peer"},
        {"302 followed", Https("/redirect"), true, true, "hello from the peer"},
        {"wrong CA", Https("/body"), false, false, ""},
        {"name not in the certificate", Https("/body", "127.0.0.1"), true, false, ""},
    };
    for (const Case& c : cases) {
        TrustCa(c.trustTestCa ? s_pki->caCert : s_pki->otherCaCert);
        CEasyLibcurl curl;
        EXPECT_EQ(c.ok, curl.Get(c.url.c_str())) << c.name << ": " << curl.GetError();
        EXPECT_EQ(std::string(c.body), curl.GetResponse()) << c.name;
    }
}

TEST_F(HttpsPeer, ResponseHeadAndPost)
{
    CEasyLibcurl curl;
    ASSERT_TRUE(curl.Get(Https("/dup").c_str())) << curl.GetError();
    EXPECT_STREQ("first", curl.GetResponseHeader().GetHeader("X-Dup"));
    EXPECT_EQ(nullptr, curl.GetResponseHeader().GetHeader("x-dup")) << "names compare with their case";

    ASSERT_TRUE(curl.Get(Https("/missing").c_str()));
    EXPECT_STREQ("HTTP/1.1", curl.GetResponseHeader().GetVersion());
    EXPECT_STREQ("404", curl.GetResponseHeader().GetStatusCode());
    EXPECT_STREQ("Not Found", curl.GetResponseHeader().GetReason());
    EXPECT_EQ(0, curl.GetResponseHeader().GetHeaderData(nullptr, 10));

    const char data[] = "a=1&b=2";
    CEasyLibcurl post;
    ASSERT_TRUE(post.Post(Https("/echo").c_str(), data, sizeof(data) - 1)) << post.GetError();
    EXPECT_EQ(std::string(data), post.GetResponse());
    EXPECT_FALSE(post.Post(Https("/echo").c_str(), data, 0));
    CEasyLibcurl plainPost;
    ASSERT_TRUE(plainPost.Post(Http("/echo").c_str(), data));
    EXPECT_EQ(std::string(data), plainPost.GetResponsPtr());
}

TEST_F(HttpsPeer, SettersRedirectsAndFileDownload)
{
    CEasyLibcurl curl;
    EXPECT_TRUE(curl.SetCurlPort(80));
    EXPECT_FALSE(curl.SetTimeout(-1));
    EXPECT_FALSE(curl.SetConnectTimeout(-1));
    EXPECT_FALSE(curl.SetResumeFrom(-1));
    EXPECT_FALSE(curl.SetResumeFromLarge(-1));
    EXPECT_FALSE(curl.SetUserAgent(""));
    EXPECT_FALSE(curl.AddHeader("X-Key", ""));
    EXPECT_TRUE(curl.SetTimeout(20));
    EXPECT_TRUE(curl.SetUserAgent("QuillGate"));
    EXPECT_TRUE(curl.AddHeader("X-Key", "v"));

    CEasyLibcurl redirects;
    EXPECT_EQ(std::string(), redirects.GetRedirectUrl(Http("/body").c_str()));
    CEasyLibcurl redirected;
    EXPECT_EQ(Http("/body"), redirected.GetRedirectUrl(Http("/redirect").c_str()));

    struct Recorder : CLibcurlCallback {
        void Progress(void* param, double total, double now, double, double) override
        {
            last = now;
            seen = param;
        }
        double last = 0;
        void* seen = nullptr;
    } progress;
    const QString file = m_dir.path() + QStringLiteral("/body.bin");
    CEasyLibcurl download;
    download.SetCallback(&progress, &progress);
    ASSERT_TRUE(download.DownloadToFile(Http("/body").c_str(), file.toLocal8Bit().constData()))
        << download.GetError();
    QFile saved(file);
    ASSERT_TRUE(saved.open(QIODevice::ReadOnly));
    EXPECT_EQ(QByteArray("hello from the peer"), saved.readAll());
    EXPECT_EQ(19.0, progress.last);
    EXPECT_EQ(&progress, progress.seen);
}

// One download run to its end on its own thread; the signals it gave.
struct DownloadResult {
    bool finished = false;
    int error = 0;
    QByteArray buffer;
    qulonglong progress = 0;
};

DownloadResult RunDownload(const QString& url, const QString& file, bool resume, int ms = 30000, int stall = 0,
                           const std::function<void(DownLoadThread&)>& setup = nullptr)
{
    DownloadResult result;
    DownLoadThread thread(url, file);
    thread.setHostArriveParam(1, 2);
    if (stall > 0) {
        thread.setStallTimeout(stall);
    }
    thread.setSupportBreakPoint(resume);
    if (setup) {
        setup(thread);
    }
    QObject::connect(&thread, &DownLoadThread::downLoadFinished, [&result](QString) { result.finished = true; });
    QObject::connect(&thread, &DownLoadThread::downLoadError, [&result](int code) { result.error = code; });
    QObject::connect(&thread, &DownLoadThread::downloadProgress,
                     [&result](qulonglong received, qulonglong) { result.progress = received; });
    thread.run();
    bool ended = guitest::WaitFor([&result] { return result.finished || result.error != 0; }, ms);
    EXPECT_TRUE(ended) << "download of " << url.toStdString() << " did not end within " << ms << " ms";
    result.buffer = thread.getDownLoadBuf();
    return result;
}

TEST_F(HttpsPeer, DownloadCodesAndBuffers)
{
    struct Case {
        const char* name;
        QString url;
        bool finished;
        int error;
        QByteArray buffer;
    };
    const Case cases[] = {
        {"invalid URL", QStringLiteral("http://[bad"), false, DOWNLOAD_INVALID_URL, QByteArray()},
        {"refused port", QStringLiteral("http://127.0.0.1:%1/body").arg(guitest::FreeTcpPort()), false,
         DOWNLOAD_UNREACHABLE, QByteArray()},
        {"plain HTTP into the buffer", QString::fromStdString(Http("/body")), true, 0, "hello from the peer"},
        {"HTTPS into the buffer", QString::fromStdString(Https("/body")), true, 0, "hello from the peer"},
        {"HTTPS with an untrusted name", QString::fromStdString(Https("/body", "127.0.0.1")), false,
         DOWNLOAD_NO_RESPONSE, QByteArray()},
        {"HTTP 404", QString::fromStdString(Http("/missing")), false, QNetworkReply::ContentNotFoundError,
         QByteArray()},
    };
    for (const Case& c : cases) {
        DownloadResult r = RunDownload(c.url, QString(), false);
        EXPECT_EQ(c.finished, r.finished) << c.name;
        EXPECT_EQ(c.error, r.error) << c.name;
        EXPECT_EQ(c.buffer, r.buffer) << c.name;
    }

    // Into a file HTTPS writes the file as HTTP does, over a verified link.
    const QString file = m_dir.path() + QStringLiteral("/https.bin");
    DownloadResult r = RunDownload(QString::fromStdString(Https("/body")), file, false);
    EXPECT_TRUE(r.finished);
    QFile written(file);
    ASSERT_TRUE(written.open(QIODevice::ReadOnly));
    EXPECT_EQ(QByteArray("hello from the peer"), written.readAll());
    written.remove();
    r = RunDownload(QString::fromStdString(Https("/body", "127.0.0.1")), file, false);
    EXPECT_FALSE(r.finished) << "a name the certificate does not carry";
    EXPECT_FALSE(QFile::exists(file));
}

// A peer that sends without end: every kept body stops at its limit (the
// default one too), with nothing of it left in a file; a counted-only body
// keeps nothing and still counts every byte.
TEST_F(HttpsPeer, FloodingPeerEndsAtTheBodyLimit)
{
    const int limit = 256 << 10;
    const QString file = m_dir.path() + QStringLiteral("/flood.bin");
    const struct {
        const char* name;
        std::string url;
        bool intoFile;
        int limit;  // 0: the default one
        int error;
    } cases[] = {
        {"HTTP into memory", Http("/flood"), false, limit, DOWNLOAD_TOO_LARGE},
        {"HTTP into memory, default limit", Http("/flood"), false, 0, DOWNLOAD_TOO_LARGE},
        {"HTTP into a file", Http("/flood"), true, limit, DOWNLOAD_TOO_LARGE},
        {"HTTPS into a file", Https("/flood"), true, limit, DOWNLOAD_TOO_LARGE},
        {"HTTPS into memory", Https("/flood"), false, limit, DOWNLOAD_NO_RESPONSE},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const int kept = c.limit > 0 ? c.limit : DownLoadWorker::kDefaultBodyLimit;
        DownloadResult r = RunDownload(QString::fromStdString(c.url), c.intoFile ? file : QString(), false, 30000, 0,
                                       [&c](DownLoadThread& t) {
                                           if (c.limit > 0) {
                                               t.setBodyLimit(c.limit);
                                           }
                                       });
        EXPECT_FALSE(r.finished);
        EXPECT_EQ(c.error, r.error);
        EXPECT_LE(r.buffer.size(), kept);
        EXPECT_FALSE(QFile::exists(file));
    }

    DownloadResult counted = RunDownload(QString::fromStdString(Http("/body")), QString(), false, 30000, 0,
                                         [](DownLoadThread& t) { t.setDiscardBody(true); });
    EXPECT_TRUE(counted.finished);
    EXPECT_TRUE(counted.buffer.isEmpty());
    EXPECT_EQ(19u, counted.progress);
}

// A counted-only body over either scheme: the TLS peer is verified, a
// redirect is followed, an error status is a failure, and nothing is kept.
TEST_F(HttpsPeer, CountedBodiesFollowTheRulesOfKeptOnes)
{
    const struct {
        const char* name;
        std::string url;
        bool finished;
        int error;
        qulonglong counted;
    } cases[] = {
        {"HTTPS", Https("/body"), true, 0, 19},
        {"HTTP redirect", Http("/redirect"), true, 0, 19},
        {"HTTPS with an untrusted name", Https("/body", "127.0.0.1"), false, DOWNLOAD_NO_RESPONSE, 0},
        {"HTTP 404", Http("/missing"), false, DOWNLOAD_NO_RESPONSE, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        DownloadResult r = RunDownload(QString::fromStdString(c.url), QString(), false, 30000, 0,
                                       [](DownLoadThread& t) { t.setDiscardBody(true); });
        EXPECT_EQ(c.finished, r.finished);
        EXPECT_EQ(c.error, r.error);
        EXPECT_EQ(c.counted, r.progress);
        EXPECT_TRUE(r.buffer.isEmpty());
    }
}

// A counted transfer of a body that goes on for ten seconds ends as soon as
// its download object is destroyed, with no signal: the speed test drops
// the running transfer at the end of a phase without waiting for it.
TEST_F(HttpsPeer, CountedTransferEndsWithItsDownloadObject)
{
    qulonglong counted = 0;
    bool ended = false;
    {
        auto* thread = new DownLoadThread(QString::fromStdString(Http("/flood")), QString());
        thread->setDiscardBody(true);
        QObject::connect(thread, &DownLoadThread::downloadProgress,
                         [&counted](qulonglong received, qulonglong) { counted = received; });
        QObject::connect(thread, &DownLoadThread::downLoadFinished, [&ended](QString) { ended = true; });
        QObject::connect(thread, &DownLoadThread::downLoadError, [&ended](int) { ended = true; });
        thread->run();
        ASSERT_TRUE(guitest::WaitFor([&counted] { return counted > 0; }, 30000));
        qg_testing::CWatchdog dog(5000, qg_testing::FailAndExit("destroying a counted transfer", 5000));
        delete thread;
    }
    QCoreApplication::processEvents();
    EXPECT_FALSE(ended);
}

// A server that takes the connection and never says a word: every path ends
// with an error after its stall time-out.
TEST(DownloadStall, SilentServerEndsWithinTheTimeOut)
{
    QTcpServer silent;
    ASSERT_TRUE(silent.listen(QHostAddress::LocalHost));
    const int stall = 1;
    qg_testing::CWatchdog dog(20000, qg_testing::FailAndExit("downloads from a silent server", 20000));
    const struct {
        const char* scheme;
        bool counted;
    } runs[] = {{"http", false}, {"https", false}, {"http", true}};
    for (const auto& run : runs) {
        SCOPED_TRACE(run.counted ? "counted only" : "kept");
        QElapsedTimer timer;
        timer.start();
        DownloadResult r = RunDownload(
            QStringLiteral("%1://127.0.0.1:%2/x").arg(QLatin1String(run.scheme)).arg(silent.serverPort()), QString(),
            false, 2 * stall * 1000 + 3000, stall, [&run](DownLoadThread& t) { t.setDiscardBody(run.counted); });
        EXPECT_FALSE(r.finished) << run.scheme;
        EXPECT_NE(0, r.error) << run.scheme;
        EXPECT_GE(timer.elapsed(), stall * 1000 - 100) << run.scheme;
    }
}

// The ids of this process's threads that run an unnamed QThread (Qt names
// such a thread after its class; its own threads have names of their own).
QSet<QString> PlainQThreads()
{
    const QString tasks = QStringLiteral("/proc/self/task/");
    QSet<QString> out;
    for (const QString& tid : QDir(tasks).entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
        QFile comm(tasks + tid + QStringLiteral("/comm"));
        if (comm.open(QIODevice::ReadOnly) && comm.readAll().trimmed() == "QThread") {
            out.insert(tid);
        }
    }
    return out;
}

// In a network namespace of its own: iptables drops the SYNs to the
// server's port, so the download's reachability check blocks for its whole
// time-out. Destroying the download does not wait for it; the thread ends
// by itself afterwards and goes without a trace.
TEST(NetSandbox, DestroyingADownloadInItsReachabilityCheckIsBounded)
{
    QG_REQUIRE_NET_SANDBOX();
    guitest::CLogSink log;
    QTcpServer server;
    ASSERT_TRUE(server.listen(QHostAddress::LocalHost));
    int code = -1;
    guitest::Run(QStringLiteral("iptables"),
                 {QStringLiteral("-A"), QStringLiteral("INPUT"), QStringLiteral("-p"), QStringLiteral("tcp"),
                  QStringLiteral("--dport"), QString::number(server.serverPort()), QStringLiteral("-j"),
                  QStringLiteral("DROP")},
                 QByteArray(), &code);
    ASSERT_EQ(0, code);
    const int checkSeconds = 20;
    const QSet<QString> plainBefore = PlainQThreads();
    auto* thread = new DownLoadThread(QStringLiteral("http://127.0.0.1:%1/x").arg(server.serverPort()), QString());
    thread->setHostArriveParam(1, checkSeconds);
    bool ended = false;
    QObject::connect(thread, &DownLoadThread::downLoadError, [&ended](int) { ended = true; });
    thread->run();
    // The download's own thread: the one unnamed QThread that came with it.
    QString own;
    ASSERT_TRUE(guitest::WaitFor(
        [&] {
            const QSet<QString> added = PlainQThreads() - plainBefore;
            own = added.size() == 1 ? *added.begin() : QString();
            return !own.isEmpty();
        },
        10000));
    // A thread of someone else that starts meanwhile and stays, as Qt's
    // D-Bus and bearer threads do.
    QThread bystander;
    bystander.setObjectName(QStringLiteral("bystander"));
    bystander.start();
    {
        qg_testing::CWatchdog dog(DownLoadThread::kStopWaitMs + 10000,
                                  qg_testing::FailAndExit("destroying a download in its reachability check", 10000));
        delete thread;
    }
    EXPECT_EQ(1, log.Count(QStringLiteral("download thread still busy")));
    // The check ends with its time-out, the thread with it; its error
    // reaches no one, and the deletion it left behind runs once.
    ASSERT_TRUE(guitest::WaitFor([&own] { return !QFileInfo::exists(QStringLiteral("/proc/self/task/") + own); },
                                 3 * checkSeconds * 1000));
    EXPECT_EQ(1, log.Count(QStringLiteral("can't arrive")));
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    EXPECT_FALSE(ended);
    bystander.quit();
    bystander.wait();
}

// A file longer than the memory cap streams through into the target file,
// byte for byte, while the memory buffer never holds the body; with resume
// the rest of such a file is appended the same way.
TEST(DownloadFromLighttpd, BodiesPastTheMemoryCapStreamToTheFile)
{
    QTemporaryDir root;
    QTemporaryDir out;
    const qint64 size = DownLoadWorker::kDefaultBodyLimit + (3 << 20) + 123;
    QByteArray content(static_cast<int>(size), '\0');
    for (int i = 0; i < content.size(); ++i) {
        content[i] = static_cast<char>(i * 31 % 251);
    }
    QFile served(root.path() + QStringLiteral("/big.bin"));
    ASSERT_TRUE(served.open(QIODevice::WriteOnly));
    served.write(content);
    served.close();
    guitest::CLighttpd server;
    ASSERT_TRUE(server.Start(root.path()));

    const struct {
        const char* name;
        qint64 already;  // bytes in the target file before a resumed download
        bool resume;
    } cases[] = {{"whole file", 0, false}, {"resumed after 5 MiB", 5 << 20, true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const QString target = out.path() + QStringLiteral("/big.download");
        QFile::remove(target);
        if (c.already > 0) {
            QFile partial(target);
            ASSERT_TRUE(partial.open(QIODevice::WriteOnly));
            partial.write(content.left(static_cast<int>(c.already)));
        }
        DownloadResult r = RunDownload(server.Url(QStringLiteral("big.bin")), target, c.resume, 120000);
        EXPECT_TRUE(r.finished);
        EXPECT_EQ(0, r.error);
        EXPECT_LT(r.buffer.size(), size - c.already) << "the body went through memory whole";
        QFile written(target);
        ASSERT_TRUE(written.open(QIODevice::ReadOnly));
        EXPECT_EQ(size, written.size());
        EXPECT_TRUE(written.readAll() == content) << "the file differs from the served one";
    }
}

// A server that takes the connection and never answers: destroying the
// download does not wait for its stall time-out, whichever path runs
// (HTTPS into memory blocks in one transfer; HTTP into a file runs in
// Qt's network access).
TEST(DownloadStall, DestroyingAStalledDownloadIsBounded)
{
    QTcpServer silent;
    ASSERT_TRUE(silent.listen(QHostAddress::LocalHost));
    QList<QTcpSocket*> held;  // kept open and silent until the end
    QObject::connect(&silent, &QTcpServer::newConnection, [&] {
        while (QTcpSocket* s = silent.nextPendingConnection()) {
            held << s;
        }
    });
    QTemporaryDir out;
    const struct {
        const char* scheme;
        bool intoFile;
    } runs[] = {{"https", false}, {"http", true}};
    for (const auto& run : runs) {
        SCOPED_TRACE(run.scheme);
        const int before = held.size();
        auto* thread = new DownLoadThread(
            QStringLiteral("%1://127.0.0.1:%2/x").arg(QLatin1String(run.scheme)).arg(silent.serverPort()),
            run.intoFile ? out.path() + QStringLiteral("/x.bin") : QString());
        thread->setHostArriveParam(1, 2);
        thread->setStallTimeout(300);
        bool ended = false;
        QObject::connect(thread, &DownLoadThread::downLoadFinished, [&ended](QString) { ended = true; });
        QObject::connect(thread, &DownLoadThread::downLoadError, [&ended](int) { ended = true; });
        thread->run();
        // The reachability check's connection, then the transfer's own.
        ASSERT_TRUE(guitest::WaitFor([&] { return held.size() >= before + 2; }, 30000));
        qg_testing::CWatchdog dog(DownLoadThread::kStopWaitMs + 20000,
                                  qg_testing::FailAndExit("destroying a stalled download", 20000));
        delete thread;
        QCoreApplication::processEvents();
        EXPECT_FALSE(ended);
    }
    qDeleteAll(held);
}

TEST(DownloadFromLighttpd, ResumeErrorsAndEmptyBodies)
{
    QTemporaryDir root;
    QTemporaryDir out;
    QByteArray content;
    for (int i = 0; i < 5000; ++i) {
        content.append(static_cast<char>(i * 7 % 251));
    }
    QFile served(root.path() + QStringLiteral("/pkg.bin"));
    ASSERT_TRUE(served.open(QIODevice::WriteOnly));
    served.write(content);
    served.close();
    QFile emptyFile(root.path() + QStringLiteral("/empty.bin"));
    ASSERT_TRUE(emptyFile.open(QIODevice::WriteOnly));
    emptyFile.close();
    guitest::CLighttpd server;
    ASSERT_TRUE(server.Start(root.path()));

    // Resume after 1,000 bytes: the rest is appended.
    const QString part = out.path() + QStringLiteral("/quillgatetmp.download");
    QFile partial(part);
    ASSERT_TRUE(partial.open(QIODevice::WriteOnly));
    partial.write(content.left(1000));
    partial.close();
    DownloadResult r = RunDownload(server.Url(QStringLiteral("pkg.bin")), part, true);
    EXPECT_TRUE(r.finished);
    QFile result(part);
    ASSERT_TRUE(result.open(QIODevice::ReadOnly));
    EXPECT_EQ(content, result.readAll());
    result.close();

    // Resume with no file yet: from 0, the whole body.
    const QString fresh = out.path() + QStringLiteral("/fresh.download");
    r = RunDownload(server.Url(QStringLiteral("pkg.bin")), fresh, true);
    EXPECT_TRUE(r.finished);
    EXPECT_EQ(content.size(), QFileInfo(fresh).size());

    const QString missing = out.path() + QStringLiteral("/missing.download");
    r = RunDownload(server.Url(QStringLiteral("nope.bin")), missing, false);
    EXPECT_FALSE(r.finished) << "a 404 is no finished download";
    EXPECT_EQ(QNetworkReply::ContentNotFoundError, r.error);
    EXPECT_FALSE(QFile::exists(missing));

    const QString empty = out.path() + QStringLiteral("/empty.download");
    r = RunDownload(server.Url(QStringLiteral("empty.bin")), empty, false);
    EXPECT_TRUE(r.finished);
    EXPECT_FALSE(QFile::exists(empty)) << "an empty body leaves no file";
}

}  // namespace
