// Whole upgrade runs against the Python update server and the fake service:
// index, versions, download with resume, checksum and signature, hand-over.
#include <gtest/gtest.h>

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QFileInfo>
#include <QMap>
#include <QTcpServer>
#include <QTemporaryDir>
#include <QThread>
#include <QApplication>

#include <memory>

#include <qg_testing/Watchdog.h>

#include "FakeService.h"
#include "GuiTestSupport.h"
#include "configfile.h"
#include "packagedownload.h"
#include "servicerequest.h"
#include "serviceports.h"
#include "updatehandle.h"
#include "upgradeui.h"

namespace {

// The same value goes to the publish script, into ConfigFile and into the request paths below. If
// they disagreed, the tool would meet an index for another platform, which EarlyOutcomes shows it
// refuses.
const char kPlatform[] = "x86_64-debian-12";

int ServiceRequestWait()
{
    return ServiceRequest::WAIT_MS;
}

// The user's side of a run: messages recorded, the offer answered, the
// download followed without a window.
class UpgradeFlowUi : public IUpgradeUi {
public:
    // Messages pile up until someone clears them. Run() does so before each run; a test that calls
    // start() on its own handle has to clear them itself.
    void tellUser(const QString& text) override { m_messages << text; }
    // Records the offer before answering, so a declined run can still be checked for the version
    // it offered.
    bool askUpgrade(const QString& version, const QString& notes) override
    {
        m_offered = version;
        m_notes = notes;
        return m_accept;
    }
    // Stands in for the progress window: starts the transfer and blocks until finished arrives or
    // 60 s pass.
    bool followDownload(PackageDownload& download, const QString&, const QString&) override
    {
        bool ended = false;
        // Connected before start(), so that even a transfer that ends at once is noticed. The
        // signal's success flag is ignored here.
        QObject::connect(&download, &PackageDownload::finished, [&ended](bool) { ended = true; });
        download.start();
        EXPECT_TRUE(guitest::WaitFor([&ended] { return ended; }, 60000)) << "package download did not end within 60 s";
        // True means the user did not break off, not that the package arrived. A missing package
        // therefore goes on to the checksum step, whose message PackageChecksRefuse expects.
        return true;
    }

    QStringList m_messages;
    QString m_offered;
    QString m_notes;
    bool m_accept = true;
};

// One update server, key and folder for the whole suite (each child
// process costs seconds on a loaded machine); a test publishes what it
// serves and sets the rules, which the server reads for every request.
class UpgradeFlow : public ::testing::Test {
protected:
    // m_settings is built from m_dir's path, which works because m_dir is declared before it and
    // members are constructed in declaration order.
    UpgradeFlow() : m_settings(m_dir.path()) {}

    // Creates the key, the served folder and the rules file before the server starts, as their
    // paths are fixed on its command line for the whole suite.
    static void SetUpTestSuite()
    {
        s_suiteDir = new QTemporaryDir;
        s_server = new guitest::CServer;
        const QString dir = s_suiteDir->path();
        s_key = dir + QStringLiteral("/sign.pem");
        // With the argument "key" the script writes the signing key to s_key and prints its
        // modulus; trimmed() drops the line end, which would otherwise break the length check in
        // SetUp and the settings line.
        s_modulus = QString::fromLatin1(Publisher({QStringLiteral("key"), s_key}).trimmed());
        QDir().mkpath(dir + QStringLiteral("/www"));
        WriteText(dir + QStringLiteral("/rules.json"), QByteArray());
        if (!s_server->Start(QStringLiteral(QG_PYTHON),
                             {UpdateServerPath(), QStringLiteral("serve"), QStringLiteral("--root"), dir + QStringLiteral("/www"),
                              QStringLiteral("--rules"), dir + QStringLiteral("/rules.json"), QStringLiteral("--record"),
                              dir + QStringLiteral("/requests.jsonl")})) {
            // A null pointer is the mark of a failed start: SetUp checks it, so every test of the
            // suite fails with a clear message instead of using a dead server.
            delete s_server;
            s_server = nullptr;
        }
    }
    // The fake services belong to the map and are deleted through it. The server goes before the
    // temporary folder it serves from and records into; deleting a null server after a failed
    // start does nothing.
    static void TearDownTestSuite()
    {
        qDeleteAll(s_services);
        s_services.clear();
        delete s_server;
        delete s_suiteDir;
    }

    // Brings the shared state back to a known point: settings, the ConfigFile singleton, rules,
    // request record and served files. A failed ASSERT here keeps the test body from running. The
    // fake services are kept, which is why their requests are counted from a mark.
    void SetUp() override
    {
        ASSERT_NE(nullptr, s_server) << "update server did not start";
        ASSERT_EQ(256, s_modulus.size());
        m_root = s_suiteDir->path() + QStringLiteral("/www");
        m_dataDir = m_dir.path() + QStringLiteral("/data");
        ASSERT_TRUE(QDir().mkpath(m_dataDir));
        // Kept in a member because HttpsIndexAndPackage writes the settings anew with a ca_bundle
        // line added, and the signature settings must survive that.
        m_settingsText = QStringLiteral("sign_modulus=%1\nsign_exponent=010001\n").arg(s_modulus);
        m_settings.Write(m_settingsText);
        // ConfigFile is one object for the whole process, so addresses set by an earlier test,
        // such as the gateway list, would still be there if they were not cleared.
        ConfigFile* conf = ConfigFile::instance();
        conf->m_platform = QString::fromLatin1(kPlatform);
        conf->m_upgradeAddr.clear();
        conf->m_serverAddrs.clear();
        SetRules({});
        // Without this, ServerRequests() would also return the requests of earlier tests and the
        // exact counts and range lists would not match.
        QFile::remove(s_suiteDir->path() + QStringLiteral("/requests.jsonl"));
        // Nothing is served after this point until the test calls Publish(), so no test can pass
        // on a package left by another.
        QDir(m_root).removeRecursively();
    }

    static QString UpdateServerPath() { return qEnvironmentVariable("QG_UPDATE_SERVER"); }
    // Runs publish.sh, looked for in the folder of the update server script, and returns what it
    // printed: the modulus for "key", the package path for a publication.
    static QByteArray Publisher(const QStringList& args)
    {
        const QString script = QFileInfo(UpdateServerPath()).dir().filePath(QStringLiteral("publish.sh"));
        return guitest::Run(QStringLiteral("sh"), QStringList{script} + args);
    }
    // Returns void because ASSERT_TRUE needs it. A failed open ends only this function; the caller
    // carries on with the failure recorded. The file is flushed and closed when f goes out of
    // scope.
    static void WriteText(const QString& path, const QByteArray& text)
    {
        QFile f(path);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
        f.write(text);
    }

    // Publishes a package; returns its path under the server's folder.
    QString Publish(const QString& version, const QString& indexVersion = QString(), const QString& signFor = QString(),
                    const QString& desc = QString())
    {
        return QString::fromUtf8(Publisher({m_root, QString::fromLatin1(kPlatform), version, s_key,
                                            indexVersion.isEmpty() ? version : indexVersion, signFor, desc})
                                     .trimmed());
    }
    // The index on disk, for tests that overwrite it. IndexRequestPath() is the same place as the
    // server sees it in a request, and the two must stay in step.
    QString IndexPath() const
    {
        return QStringLiteral("%1/upgrade/%2/velmar-update.json").arg(m_root, QString::fromLatin1(kPlatform));
    }
    static QString IndexRequestPath()
    {
        return QStringLiteral("/upgrade/%1/velmar-update.json").arg(QString::fromLatin1(kPlatform));
    }
    static QString PackageRequestPath(const QString& version)
    {
        return QStringLiteral("/upgrade/%1/velmar_%2_amd64.deb").arg(QString::fromLatin1(kPlatform), version);
    }
    // Replaces the whole rules file, so rules from an earlier call do not linger and SetRules({})
    // returns the server to plain serving.
    void SetRules(const QJsonObject& rules)
    {
        WriteText(s_suiteDir->path() + QStringLiteral("/rules.json"), QJsonDocument(rules).toJson());
    }
    // Reads the record with one JSON object per line, in file order. A file that does not exist
    // yet gives an empty list, which lets PackageDownloadEnds poll this while it waits for the
    // first request.
    QList<QJsonObject> ServerRequests() const
    {
        QList<QJsonObject> out;
        QFile file(s_suiteDir->path() + QStringLiteral("/requests.jsonl"));
        if (file.open(QIODevice::ReadOnly)) {
            for (const QByteArray& line : file.readAll().split('\n')) {
                // The line end after the last record leaves an empty piece in the split, which
                // would otherwise count as one more request.
                if (!line.trimmed().isEmpty()) {
                    out << QJsonDocument::fromJson(line).object();
                }
            }
        }
        return out;
    }

    // The service taking command 26 as the real one does: it copies the
    // package and its note into its own folder (here the suite's "staged"),
    // then closes the connection without a word.
    static QJsonObject StageAndClose()
    {
        return QJsonObject{{QStringLiteral("copy_to"), StagedPath(QString())}, {QStringLiteral("close"), true}};
    }
    static QString StagedPath(const QString& name)
    {
        return s_suiteDir->path() + QStringLiteral("/staged/") + name;
    }
    // The run folders the tool left in its data folder.
    QStringList RunFolders() const
    {
        // Hidden and system entries are asked for as well, because QDir leaves them out by default
        // and a leftover of that kind would go unseen.
        return QDir(m_dataDir).entryList({QStringLiteral("quillgate-upgrade-*")},
                                         QDir::AllEntries | QDir::Hidden | QDir::System);
    }

    // The service answering its version by the rule and taking command 26
    // by installRule; one fake per pair of rules for the suite, its requests
    // counted from here on.
    bool UseService(const QJsonObject& versionRule, const QJsonObject& installRule = StageAndClose())
    {
        // The compact text of both rules is the key. QJsonObject keeps its keys sorted, so equal
        // rules give equal text and find the fake that is already running.
        const QByteArray key = QJsonDocument(versionRule).toJson(QJsonDocument::Compact) +
                               QJsonDocument(installRule).toJson(QJsonDocument::Compact);
        // A reference into the map: operator[] adds a null entry for a new key, and the assignment
        // below stores the new fake there, where TearDownTestSuite finds it for deletion.
        guitest::CFakeService*& service = s_services[key];
        if (service == nullptr) {
            service = new guitest::CFakeService;
            if (!service->Start(QJsonObject{{QStringLiteral("22"), versionRule}, {QStringLiteral("26"), installRule}})) {
                return false;
            }
        }
        // Points the tool at this fake's port, so the last UseService() call decides which service
        // the next run talks to.
        setServicePorts(service->Port(), QG_DEFAULT_NOTIFY_PORT);
        m_service = service;
        // A fake may have served earlier tests or loop passes. Installs() starts at this mark, so
        // calling UseService() again also starts the count again.
        m_seenRequests = service->Requests().size();
        return true;
    }
    static QJsonObject Version(const QString& v)
    {
        return QJsonObject{{QStringLiteral("body"), QJsonObject{{QStringLiteral("version"), v}}}};
    }
    // Needs a successful UseService() first, since m_service is null until then. Version queries
    // are in the same request list and are left out by the command number.
    QList<QJsonObject> Installs() const
    {
        QList<QJsonObject> out;
        const QList<QJsonObject> all = m_service->Requests();
        for (int i = m_seenRequests; i < all.size(); i++) {
            if (all[i].value(QStringLiteral("cmd")).toInt() == UpdateHandle::INSTALL_CMD) {
                out << all[i];
            }
        }
        return out;
    }

    // One complete run against a local server; port 0 means the suite's own. Returns what start()
    // returns: 0 when the package was handed over, -1 for every other end the tests here provoke,
    // including "already up to date" and a declined offer.
    int Run(bool automatic, int port = 0, const QString& scheme = QStringLiteral("http"), int indexWaitMs = 3000)
    {
        ConfigFile::instance()->m_upgradeAddr =
            QStringLiteral("%1://localhost:%2").arg(scheme).arg(port != 0 ? port : s_server->Port());
        // Cleared so that the checks after a run see that run alone, as several tests call Run()
        // in a loop on the same fixture.
        m_ui.m_messages.clear();
        m_ui.m_offered.clear();
        UpdateHandle handle(ConfigFile::instance(), &m_ui);
        handle.setDataLocation(m_dataDir);
        handle.setIndexWait(indexWaitMs);
        // In seconds and short, so a stalled package transfer does not hold up the suite.
        handle.setStallTimeout(3);
        const int ret = handle.start(automatic);
        // Copied out before the handle is destroyed at the end of this function. It stays empty
        // when a run ended before any package was fetched.
        m_package = handle.packagePath();
        return ret;
    }

    static QTemporaryDir* s_suiteDir;
    static guitest::CServer* s_server;
    static QString s_key;
    static QString s_modulus;
    // Owns the fakes, keyed by the text of their rules; they live until the suite ends.
    static QMap<QByteArray, guitest::CFakeService*> s_services;
    QTemporaryDir m_dir;
    guitest::CSettingsFile m_settings;
    QString m_settingsText;
    QString m_root;
    QString m_dataDir;
    QString m_package;
    guitest::CFakeService* m_service = nullptr;
    // Number of requests the current fake had already received when UseService() chose it.
    int m_seenRequests = 0;
    UpgradeFlowUi m_ui;
};

QTemporaryDir* UpgradeFlow::s_suiteDir = nullptr;
guitest::CServer* UpgradeFlow::s_server = nullptr;
QString UpgradeFlow::s_key;
QString UpgradeFlow::s_modulus;
QMap<QByteArray, guitest::CFakeService*> UpgradeFlow::s_services;

TEST_F(UpgradeFlow, VerifiedPackageGoesToTheService)
{
    // The description carries markup on purpose, for the check of the notes below.
    const QString served = Publish(QStringLiteral("2.1.0.8"), QString(), QString(), QStringLiteral("<b>fix</b>"));
    ASSERT_TRUE(UseService(Version(QStringLiteral("2.1.0.7"))));
    ASSERT_EQ(0, Run(false));
    EXPECT_TRUE(m_ui.m_messages.isEmpty()) << m_ui.m_messages.join(QLatin1Char('|')).toStdString();
    EXPECT_EQ(QStringLiteral("2.1.0.8"), m_ui.m_offered);
    // The index's text reaches the user escaped, so <b> is shown as characters and not taken as
    // formatting; the <br> at the end is added by the tool.
    EXPECT_EQ(QStringLiteral("&lt;b&gt;fix&lt;/b&gt;<br>"), m_ui.m_notes);

    // The package lay in a folder of the run, with the index's checksum and
    // signature beside it, when its path went to the service; the service's
    // copy is the served package, and once the service had it the run's
    // folder went.
    ASSERT_FALSE(m_package.isEmpty());
    EXPECT_TRUE(m_package.startsWith(m_dataDir + QStringLiteral("/quillgate-upgrade-")));
    EXPECT_TRUE(m_package.endsWith(QStringLiteral("/velmar_2.1.0.8_amd64.deb")));
    // The comparison uses the service's copy because the run's own folder, and with it m_package,
    // is gone by now.
    QFile got(StagedPath(QStringLiteral("velmar_2.1.0.8_amd64.deb")));
    QFile want(served);
    ASSERT_TRUE(got.open(QIODevice::ReadOnly) && want.open(QIODevice::ReadOnly));
    EXPECT_TRUE(got.readAll() == want.readAll());
    EXPECT_TRUE(QFile::exists(StagedPath(QStringLiteral("velmar_2.1.0.8_amd64.deb.verify"))));
    const QList<QJsonObject> installs = Installs();
    ASSERT_EQ(1, installs.size());
    // The body of the install command is the bare package path as a string, and it must be the
    // very path the tool reports.
    EXPECT_EQ(m_package, installs.first().value(QStringLiteral("body")).toString());
    EXPECT_EQ(QStringList(), RunFolders());
}

// The run's folder goes once the service has ended the hand-over, however it
// ended it; a service still busy when the wait runs out may still be reading
// the package, which therefore stays.
TEST_F(UpgradeFlow, HandOverEndsTheRunFolder)
{
    Publish(QStringLiteral("2.1.0.8"));
    // The last case holds the reply 3 s longer than the tool's own wait, so the tool is certain to
    // give up first; the other three end the exchange within the wait.
    const struct {
        const char* name;
        QJsonObject installRule;
        bool kept;
    } cases[] = {
        {"copied, then closed", StageAndClose(), false},
        {"answered", QJsonObject{{QStringLiteral("status"), -1}}, false},
        {"closed at once", QJsonObject{{QStringLiteral("close"), true}}, false},
        {"busy past the wait", QJsonObject{{QStringLiteral("hold_ms"), UpdateHandle::INSTALL_WAIT_MS + 3000}}, true},
    };
    for (const auto& c : cases) {
        // Starts each case with an empty data folder, so a folder counted below can only come from
        // this case's run.
        QDir(m_dataDir).removeRecursively();
        QDir().mkpath(m_dataDir);
        ASSERT_TRUE(UseService(Version(QStringLiteral("2.1.0.7")), c.installRule)) << c.name;
        // The run counts as successful in all four cases, even when the service answers with
        // status -1: what is checked here is the hand-over, not the installation.
        ASSERT_EQ(0, Run(true)) << c.name;
        // Exactly one: a connection closed without an answer must not make the tool send the
        // command again.
        EXPECT_EQ(1, Installs().size()) << c.name;
        const QStringList left = RunFolders();
        if (c.kept) {
            ASSERT_EQ(1, left.size()) << c.name;
            // The folder alone would not do; the package must still lie at the path the service
            // was given.
            EXPECT_TRUE(QFile::exists(m_package)) << c.name;
        } else {
            EXPECT_EQ(QStringList(), left) << c.name;
        }
    }
}

// Early outcomes: a user-started run says why; an automatic run shows
// nothing; neither downloads nor installs.
TEST_F(UpgradeFlow, EarlyOutcomes)
{
    struct Case {
        const char* name;
        QString indexText;  // replaces the published index when not empty
        QJsonObject rules;
        QJsonObject versionRule;
        const char* message;
    };
    const QJsonObject current = Version(QStringLiteral("2.1.0.7"));
    const Case cases[] = {
        {"offered version not newer", QString(), {}, Version(QStringLiteral("2.1.0.8")), "当前版本已是最新版本！"},
        {"offered version older", QString(), {}, Version(QStringLiteral("3")), "当前版本已是最新版本！"},
        {"index without File", QStringLiteral(R"({"Platform":"%1","Version":"2.1.0.8","CheckSum":"a","FileVerify":"b"})").arg(QLatin1String(kPlatform)),
         {}, current, "服务器更新包配置文件格式错误"},
        {"index that is no JSON", QStringLiteral("<html>"), {}, current, "服务器更新包配置文件格式错误"},
        {"other platform", QStringLiteral(R"({"Platform":"aarch64","File":"p.deb","Version":"2.1.0.8","CheckSum":"a","FileVerify":"b"})"),
         {}, current, "服务器更新包配置文件格式错误"},
        {"index missing", QString(), {{IndexRequestPath(), QJsonObject{{QStringLiteral("status"), 404}}}}, current,
         "升级服务器无法访问，请检查网络配置"},
        {"index flood", QString(), {{IndexRequestPath(), QJsonObject{{QStringLiteral("flood"), 4 << 20}}}}, current,
         "升级服务器无法访问，请检查网络配置"},
        {"service without version", QString(), {}, QJsonObject{{QStringLiteral("body"), QStringLiteral("{}")}},
         "升级失败,升级程序与QuillGateService服务通信异常"},
    };
    Publish(QStringLiteral("2.1.0.8"));
    QFile published(IndexPath());
    ASSERT_TRUE(published.open(QIODevice::ReadOnly));
    // The cases overwrite the published index, so the good one is kept in memory and written back
    // wherever a case brings no text of its own.
    const QByteArray goodIndex = published.readAll();
    published.close();
    for (const Case& c : cases) {
        // Every case runs in both modes, and the index, rules and service are set again for each
        // run.
        for (bool automatic : {false, true}) {
            QFile index(IndexPath());
            ASSERT_TRUE(index.open(QIODevice::WriteOnly | QIODevice::Truncate));
            index.write(c.indexText.isEmpty() ? goodIndex : c.indexText.toUtf8());
            index.close();
            SetRules(c.rules);
            ASSERT_TRUE(UseService(c.versionRule)) << c.name;
            EXPECT_EQ(-1, Run(automatic)) << c.name;
            // An automatic run must leave the list empty, not merely show a different text.
            EXPECT_EQ(automatic ? QStringList() : QStringList{QString::fromUtf8(c.message)}, m_ui.m_messages)
                << c.name << (automatic ? " (automatic)" : " (user-started)");
            EXPECT_TRUE(m_ui.m_offered.isEmpty()) << c.name;
            // No package path means the run ended before the download step.
            EXPECT_TRUE(m_package.isEmpty()) << c.name;
        }
    }
}

// A server or a service that never answers ends the run with the message of
// its step once the wait is over, well before twice the limit.
TEST_F(UpgradeFlow, SilentPeersEndTheRun)
{
    Publish(QStringLiteral("2.1.0.8"));
    struct Case {
        const char* name;
        QJsonObject rules;
        QJsonObject versionRule;
        int limitMs;
        const char* message;
    };
    // Shorter than Run()'s default of 3000 ms, and far below the 30 s for which the server stalls,
    // so the tool's own limit is what ends the case.
    const int indexWait = 2000;
    const Case cases[] = {
        {"index stalls", {{IndexRequestPath(), QJsonObject{{QStringLiteral("stall"), 30}}}}, Version(QStringLiteral("2.1.0.7")),
         indexWait, "升级服务器无法访问，请检查网络配置"},
        {"service keeps the version", {}, QJsonObject{{QStringLiteral("hold_ms"), 30000}}, ServiceRequestWait(),
         "升级失败,升级程序与QuillGateService服务通信异常"},
    };
    for (const Case& c : cases) {
        // The second case sets no rules, so the index arrives normally and the run gets as far as
        // asking the service for its version.
        SetRules(c.rules);
        ASSERT_TRUE(UseService(c.versionRule)) << c.name;
        // The elapsed time can be checked only once Run() returns; if it never did, the watchdog
        // ends the process and names the case. For the index case it waits 4 * 2000 + 10000 =
        // 18000 ms, well beyond the 4000 ms allowed below.
        qg_testing::CWatchdog dog(4 * c.limitMs + 10000, qg_testing::FailAndExit(c.name, 4 * c.limitMs + 10000));
        QElapsedTimer timer;
        timer.start();
        EXPECT_EQ(-1, Run(false, 0, QStringLiteral("http"), indexWait)) << c.name;
        EXPECT_LT(timer.elapsed(), 2 * c.limitMs) << c.name << " did not end within twice its limit";
        EXPECT_EQ(QStringList{QString::fromUtf8(c.message)}, m_ui.m_messages) << c.name;
    }
}

// Failures after the download are told in both run modes; nothing reaches
// the service.
TEST_F(UpgradeFlow, PackageChecksRefuse)
{
    struct Case {
        const char* name;
        bool otherSignature;
        bool tamper;
        bool missing;
        bool md5;  // published in the older form, which no setting here allows
        const char* message;
    };
    // The first two cases fail at the checksum, the last two pass it and fail at the signature, so
    // each message shows which check stopped the run.
    const Case cases[] = {
        {"tampered package", false, true, false, false, "校验升级包校验和失败"},
        {"package missing", false, false, true, false, "校验升级包校验和失败"},
        {"signature of another package", true, false, false, false, "升级包验签失败"},
        {"signed over MD5", false, false, false, true, "升级包验签失败"},
    };
    const QString other = m_dir.path() + QStringLiteral("/other.bin");
    WriteText(other, "another package");
    // Chosen once for all cases, so Installs() covers every run so far and has to stay empty
    // throughout.
    ASSERT_TRUE(UseService(Version(QStringLiteral("2.1.0.7"))));
    for (const Case& c : cases) {
        if (c.md5) {
            // The publish script inherits this variable. It is removed right after Publish(), or
            // the later publications would use MD5 too.
            qputenv("DIGEST", "md5");
        }
        // Publishing anew for each case also undoes the damage or removal done by the case before.
        // With signFor set, the signature belongs to other.bin while the checksum still fits the
        // package.
        const QString served = Publish(QStringLiteral("2.1.0.8"), QString(), c.otherSignature ? other : QString());
        qunsetenv("DIGEST");
        if (c.tamper) {
            QFile f(served);
            ASSERT_TRUE(f.open(QIODevice::ReadWrite));
            // Overwrites four bytes inside the file, from ten before its end. The length stays the
            // same, so the size gives nothing away and only the checksum can tell.
            f.seek(f.size() - 10);
            f.write("XXXX");
            f.close();
        }
        if (c.missing) {
            QFile::remove(served);
        }
        for (bool automatic : {false, true}) {
            EXPECT_EQ(-1, Run(automatic)) << c.name;
            // Unlike the early outcomes, the same message is expected from an automatic run.
            EXPECT_EQ(QStringList{QString::fromUtf8(c.message)}, m_ui.m_messages) << c.name << " automatic " << automatic;
            EXPECT_TRUE(Installs().isEmpty()) << c.name;
            EXPECT_TRUE(QDir(m_dataDir).entryList(QDir::NoDotAndDotDot | QDir::AllEntries).isEmpty())
                << c.name << ": the run's folder is removed";
        }
    }
}

TEST_F(UpgradeFlow, CutTransferIsResumed)
{
    const QString served = Publish(QStringLiteral("2.1.0.8"));
    const QString path = PackageRequestPath(QStringLiteral("2.1.0.8"));
    // The connection is cut after 100000 bytes, twice. The first request starts at 0, the second
    // at 100000 and the third at 200000, and that one runs to the end.
    SetRules({{path, QJsonObject{{QStringLiteral("cut_after"), 100000}, {QStringLiteral("cut_times"), 2}}}});
    ASSERT_TRUE(UseService(Version(QStringLiteral("2.1.0.7"))));
    ASSERT_EQ(0, Run(true));
    QStringList ranges;
    for (const QJsonObject& r : ServerRequests()) {
        // The index request is in the same record and is left out here.
        if (r.value(QStringLiteral("path")).toString() == path) {
            ranges << r.value(QStringLiteral("range")).toString();
        }
    }
    EXPECT_EQ((QStringList{QStringLiteral("bytes=0-"), QStringLiteral("bytes=100000-"), QStringLiteral("bytes=200000-")}),
              ranges);
    EXPECT_EQ(QFileInfo(served).size(), QFileInfo(StagedPath(QStringLiteral("velmar_2.1.0.8_amd64.deb"))).size());
    EXPECT_EQ(1, Installs().size());
}

TEST_F(UpgradeFlow, DeclinedOfferDownloadsNothing)
{
    Publish(QStringLiteral("2.1.0.8"));
    ASSERT_TRUE(UseService(Version(QStringLiteral("2.1.0.7"))));
    // Holds for this test only, since each test gets a new fixture and with it a new m_ui.
    m_ui.m_accept = false;
    // Declining ends the run with -1 like a failure, but without a message.
    EXPECT_EQ(-1, Run(false));
    EXPECT_EQ(QStringLiteral("2.1.0.8"), m_ui.m_offered);
    EXPECT_TRUE(m_ui.m_messages.isEmpty());
    EXPECT_EQ(1, ServerRequests().size()) << "only the index was fetched";
    EXPECT_TRUE(Installs().isEmpty());
}

// HTTPS: index and package over a verified TLS 1.2+ link; a server whose
// certificate no trusted authority signed gives no index.
TEST_F(UpgradeFlow, HttpsIndexAndPackage)
{
    guitest::TestPki pki;
    ASSERT_TRUE(guitest::MakeTestPki(m_dir.path(), pki));
    Publish(QStringLiteral("2.1.0.8"));
    ASSERT_TRUE(UseService(Version(QStringLiteral("2.1.0.7"))));
    // A server of its own, as the suite's speaks plain HTTP. It serves the same folder, so what
    // Publish() wrote is available over TLS too.
    guitest::CServer tls;
    ASSERT_TRUE(tls.Start(QStringLiteral(QG_PYTHON), {UpdateServerPath(), QStringLiteral("serve"), QStringLiteral("--root"), m_root,
                                                      QStringLiteral("--tls"), pki.serverCert, pki.serverKey}));
    for (bool trusted : {true, false}) {
        // Writes the whole settings file again: the signature lines stay and only the authority
        // changes. The second pass names an authority that did not sign the server's certificate.
        m_settings.Write(m_settingsText + QStringLiteral("ca_bundle=%1\n").arg(trusted ? pki.caCert : pki.otherCaCert));
        EXPECT_EQ(trusted ? 0 : -1, Run(false, tls.Port(), QStringLiteral("https"))) << trusted;
        EXPECT_EQ(trusted ? QStringList() : QStringList{QStringLiteral("升级服务器无法访问，请检查网络配置")}, m_ui.m_messages);
    }
    // One install after two runs: the untrusted pass sent nothing to the service.
    EXPECT_EQ(1, Installs().size());
}

// Gateways serve the index on port 8090: in a network namespace of its own.
TEST_F(UpgradeFlow, NetSandboxGatewayAddresses)
{
    // Builds its own UpdateHandle instead of using Run(), which would put the suite server's
    // address into m_upgradeAddr and so leave the gateways untried.
    Publish(QStringLiteral("2.1.0.8"));
    guitest::CServer gateway;
    ASSERT_TRUE(gateway.Start(QStringLiteral(QG_PYTHON),
                              {UpdateServerPath(), QStringLiteral("serve"), QStringLiteral("--root"), m_root, QStringLiteral("--port"),
                               QStringLiteral("8090"), QStringLiteral("--rules"), s_suiteDir->path() + QStringLiteral("/rules.json")}));
    ASSERT_TRUE(UseService(Version(QStringLiteral("2.1.0.7"))));
    ConfigFile* conf = ConfigFile::instance();
    // The first gateway does not answer; the upgrade address is unreachable.
    conf->m_serverAddrs = QStringList{QStringLiteral("127.0.0.2"), QStringLiteral("127.0.0.1")};
    UpdateHandle handle(conf, &m_ui);
    handle.setDataLocation(m_dataDir);
    // A port picked as free, with no listener behind it, so connecting is refused and the gateways
    // have their turn.
    conf->m_upgradeAddr = QStringLiteral("http://127.0.0.1:%1/").arg(guitest::FreeTcpPort());
    QString url;
    // Asks for the address first, to show that the second gateway was chosen before a whole run
    // depends on it.
    ASSERT_EQ(0, handle.getJsonFileUrlAddr(false, url));
    EXPECT_EQ(QStringLiteral("http://127.0.0.1:8090/upgrade/%1/velmar-update.json").arg(QLatin1String(kPlatform)), url);
    EXPECT_EQ(0, handle.start(false));
    EXPECT_TRUE(handle.packagePath().endsWith(QStringLiteral("/velmar_2.1.0.8_amd64.deb")));

    // A gateway that answers but has no index is no update server.
    SetRules({{IndexRequestPath(), QJsonObject{{QStringLiteral("status"), 404}}}});
    // The handle is used again without Run(), so the list has to be emptied by hand before the
    // exact comparison.
    m_ui.m_messages.clear();
    EXPECT_EQ(-1, handle.start(false));
    EXPECT_EQ(QStringList{QStringLiteral("升级服务器无法访问，请检查网络配置")}, m_ui.m_messages);
}

// The package download by itself against the server's misbehaviours: each
// ends with its own status within its limits, the file holds only what the
// server really sent, and the window's thread hears every signal.
TEST_F(UpgradeFlow, PackageDownloadEnds)
{
    const QString served = Publish(QStringLiteral("2.1.0.8"));
    const QString path = PackageRequestPath(QStringLiteral("2.1.0.8"));
    const qint64 size = QFileInfo(served).size();
    // The case with three cuts resumes at byte 300000, so the package must be longer than that or
    // the last request would have nothing to fetch.
    ASSERT_GT(size, 300000);
    // Both tools print the digest first and the file name after it; 32 and 64 are the lengths of
    // an MD5 and a SHA-256 digest in hex.
    const QString md5 = QString::fromLatin1(guitest::Run(QStringLiteral("md5sum"), {served}).left(32));
    const QString sha = QString::fromLatin1(guitest::Run(QStringLiteral("sha256sum"), {served}).left(64));
    struct Case {
        const char* name;
        QJsonObject rule;
        // The cap on received bytes. Two cases lower it: 200000 against a flood, and 1000 so that
        // the announced length alone is too much.
        qulonglong maxBytes;
        int deadlineSeconds;
        // Cancels once the server has recorded the request, that is, in the middle of the stall.
        bool cancelAtOnce;
        int status;
        // Resumes made, so one less than the number of requests: the case cut three times has 3
        // resumes and four ranges.
        int resumes;
        QStringList ranges;
        // Has a default so that most cases can leave it out; the two MD5 cases give it last.
        PackageDigest digest = DIGEST_SHA256;
    };
    // Three resumes are the limit. Cut every 50000 bytes, the fourth request starts at 150000, is
    // cut as well, and the download ends as a network error. A server that answers a resume with
    // the whole file is refused with TRANSFER_REPLY, since appending that reply would repeat the
    // first 100000 bytes. A stall before any data is not resumed at all.
    const Case cases[] = {
        {"whole package",
         {},
         PackageDownload::MAX_PACKAGE_BYTES,
         60,
         false,
         TRANSFER_OK,
         0,
         {QStringLiteral("bytes=0-")}},
        {"whole package, MD5 named",
         {},
         PackageDownload::MAX_PACKAGE_BYTES,
         60,
         false,
         TRANSFER_OK,
         0,
         {QStringLiteral("bytes=0-")},
         DIGEST_MD5},
        {"cut three times and resumed",
         {{QStringLiteral("cut_after"), 100000}, {QStringLiteral("cut_times"), 3}},
         PackageDownload::MAX_PACKAGE_BYTES,
         60,
         false,
         TRANSFER_OK,
         3,
         {QStringLiteral("bytes=0-"), QStringLiteral("bytes=100000-"), QStringLiteral("bytes=200000-"),
          QStringLiteral("bytes=300000-")}},
        {"cut, resumed, MD5 named",
         {{QStringLiteral("cut_after"), 100000}, {QStringLiteral("cut_times"), 1}},
         PackageDownload::MAX_PACKAGE_BYTES,
         60,
         false,
         TRANSFER_OK,
         1,
         {QStringLiteral("bytes=0-"), QStringLiteral("bytes=100000-")},
         DIGEST_MD5},
        {"cut a fourth time",
         {{QStringLiteral("cut_after"), 50000}, {QStringLiteral("cut_times"), 4}},
         PackageDownload::MAX_PACKAGE_BYTES,
         60,
         false,
         TRANSFER_NETWORK,
         3,
         {QStringLiteral("bytes=0-"), QStringLiteral("bytes=50000-"), QStringLiteral("bytes=100000-"),
          QStringLiteral("bytes=150000-")}},
        {"whole file again instead of the rest",
         QJsonObject{{QStringLiteral("cut_after"), 100000}, {QStringLiteral("ignore_range"), true}},
         PackageDownload::MAX_PACKAGE_BYTES,
         60,
         false,
         TRANSFER_REPLY,
         1,
         {QStringLiteral("bytes=0-"), QStringLiteral("bytes=100000-")}},
        {"missing",
         {{QStringLiteral("status"), 404}},
         PackageDownload::MAX_PACKAGE_BYTES,
         60,
         false,
         TRANSFER_REPLY,
         0,
         {QStringLiteral("bytes=0-")}},
        {"stalls",
         {{QStringLiteral("stall"), 30}},
         PackageDownload::MAX_PACKAGE_BYTES,
         60,
         false,
         TRANSFER_NETWORK,
         0,
         {QStringLiteral("bytes=0-")}},
        {"floods past the cap",
         {{QStringLiteral("flood"), 4 << 20}},
         200000,
         60,
         false,
         TRANSFER_TOO_LARGE,
         0,
         {QStringLiteral("bytes=0-")}},
        {"length above the cap", {}, 1000, 60, false, TRANSFER_TOO_LARGE, 0, {QStringLiteral("bytes=0-")}},
        {"trickles past the deadline",
         {{QStringLiteral("trickle"), 0.2}},
         PackageDownload::MAX_PACKAGE_BYTES,
         2,
         false,
         TRANSFER_DEADLINE,
         0,
         {QStringLiteral("bytes=0-")}},
        {"cancelled while stalled",
         {{QStringLiteral("stall"), 30}},
         PackageDownload::MAX_PACKAGE_BYTES,
         60,
         true,
         TRANSFER_CANCELLED,
         0,
         {QStringLiteral("bytes=0-")}},
    };
    for (const Case& c : cases) {
        SetRules(QJsonObject{{path, c.rule}});
        // Cleared for each case, because the range list is compared whole and the cancel case
        // waits for the first entry to appear.
        QFile::remove(s_suiteDir->path() + QStringLiteral("/requests.jsonl"));
        const QString target = m_dir.path() + QStringLiteral("/package.download");
        // Removes what the previous case wrote, so the size checked at the end belongs to this
        // case.
        QFile::remove(target);
        QElapsedTimer timer;
        timer.start();
        // Declared outside the block below because the connected functions write to them and must
        // never outlive them; the download is destroyed first.
        bool ended = false;
        bool endedOk = false;
        bool offThread = false;
        qulonglong lastReceived = 0;
        bool progressBackwards = false;
        {
            PackageDownload download(QStringLiteral("http://localhost:%1%2").arg(s_server->Port()).arg(path), target);
            // The trickle's gaps are short, but a loaded machine can stretch
            // one past a second: only the deadline may end that case.
            download.setStallTimeout(c.status == TRANSFER_DEADLINE ? 30 : 1);
            download.setDeadline(c.deadlineSeconds);
            download.setMaxBytes(c.maxBytes);
            download.setDigest(c.digest);
            // Connected without a receiver object, so the function runs in whichever thread emits
            // the signal. That is what lets the thread check notice a signal sent straight from
            // the download's own thread.
            QObject::connect(&download, &PackageDownload::progress, [&](qulonglong received, qulonglong) {
                offThread = offThread || QThread::currentThread() != qApp->thread();
                // Equal values in a row are accepted; only a falling count is an error, as would
                // happen if a resume began counting from zero.
                progressBackwards = progressBackwards || received < lastReceived;
                lastReceived = received;
            });
            QObject::connect(&download, &PackageDownload::finished, [&](bool ok) {
                offThread = offThread || QThread::currentThread() != qApp->thread();
                ended = true;
                endedOk = ok;
            });
            download.start();
            if (c.cancelAtOnce) {
                // Cancelling before the request reached the server would leave no range in the
                // record, and this case expects one.
                ASSERT_TRUE(guitest::WaitFor([&] { return !ServerRequests().isEmpty(); }, 10000)) << c.name;
                download.cancel();
            }
            ASSERT_TRUE(guitest::WaitFor([&ended] { return ended; }, 30000)) << c.name;
            EXPECT_EQ(c.status, download.status()) << c.name;
            EXPECT_EQ(c.status == TRANSFER_OK, endedOk) << c.name;
            EXPECT_EQ(c.resumes, download.resumes()) << c.name;
            // A digest is given for a complete file only, otherwise the text is empty. After
            // resumes it must equal the digest of the whole package, not that of the last piece.
            EXPECT_EQ(c.status != TRANSFER_OK  ? QString()
                      : c.digest == DIGEST_MD5 ? md5
                                               : sha,
                      download.digestHex())
                << c.name;
        }
        // The download object is gone: its thread was joined well before
        // the server gave up on its stall.
        EXPECT_LT(timer.elapsed(), 20000) << c.name;
        EXPECT_FALSE(offThread) << c.name << ": signals reach the owner's thread";
        EXPECT_FALSE(progressBackwards) << c.name;
        QStringList ranges;
        // No filter by path is needed, as this test fetches nothing but the package.
        for (const QJsonObject& r : ServerRequests()) {
            ranges << r.value(QStringLiteral("range")).toString();
        }
        EXPECT_EQ(c.ranges, ranges) << c.name;
        // QFileInfo gives size 0 for a file that does not exist, so the checks for failed
        // transfers hold whether or not a partial file is left.
        const qint64 written = QFileInfo(target).size();
        if (c.status == TRANSFER_OK) {
            EXPECT_EQ(size, written) << c.name;
            // The last progress signal must report the full size, counting the bytes from before a
            // resume as well.
            EXPECT_EQ(qulonglong(size), lastReceived) << c.name;
        } else {
            // Never more than the cap, never the server's whole file appended
            // to what was already there.
            EXPECT_LE(qulonglong(written), c.maxBytes) << c.name;
            EXPECT_LT(written, size) << c.name;
        }
    }
}

// Uses no fixture, so nothing is prepared and the platform has to be set here.
TEST(UpgradeAddress, IndexAddressWithOrWithoutSlash)
{
    UpgradeFlowUi ui;
    ConfigFile* conf = ConfigFile::instance();
    conf->m_platform = QStringLiteral("x86_64");
    // Accepts connections at the socket level but never answers HTTP. The address must therefore
    // be settled without fetching the index.
    QTcpServer listening;
    ASSERT_TRUE(listening.listen(QHostAddress::LocalHost));
    for (const char* tail : {"", "/"}) {
        conf->m_upgradeAddr = QStringLiteral("http://127.0.0.1:%1%2").arg(listening.serverPort()).arg(QLatin1String(tail));
        UpdateHandle handle(conf, &ui);
        QString url;
        ASSERT_EQ(0, handle.getJsonFileUrlAddr(true, url)) << tail;
        EXPECT_EQ(QStringLiteral("http://127.0.0.1:%1/upgrade/x86_64/velmar-update.json").arg(listening.serverPort()), url);
    }
    // With no upgrade address there is nothing to build from, and the call reports -1.
    conf->m_upgradeAddr.clear();
    UpdateHandle handle(conf, &ui);
    QString url;
    EXPECT_EQ(-1, handle.getJsonFileUrlAddr(true, url));
}


}  // namespace
