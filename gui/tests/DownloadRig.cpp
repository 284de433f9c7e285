/*
 * Builds the surroundings in which tests run the zero-configuration download, and reads back what
 * happened. Start gives the fake service its replies, then StartSettings writes the trusted
 * signing key and CA and shortens the model's limits; StartServer runs the Python server with the
 * matching private keys and points the model at it; RunAttempt drives one download to its end. The
 * keys and the server process are shared by all rigs of the run, while the destructor puts back
 * the model's content and limits.
 */
#include "DownloadRig.h"

#include <QCoreApplication>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>

#include "basefunc.h"
#include "configfile.h"
#include "qg_testing/TestPaths.h"

namespace guitest {

namespace {

QString ConfServerPath()
{
    return (QString::fromUtf8(QG_SOURCE_DIR) + QStringLiteral("/testing/confserver/confserver.py"));
}

// The text travels as an argument, not inside the script, so it needs no quoting there. An SM3
// digest is 32 bytes, hence 44 base64 characters before the line feed.
QString Sm3Base64Line(const QString& text)
{
    // Python's digest, ended by a line feed as a careless service might send it.
    return QString::fromUtf8(guitest::Run(
        QStringLiteral(QG_PYTHON),
        {QStringLiteral("-c"),
         QStringLiteral("import base64,hashlib,sys;"
                        "print(base64.b64encode(hashlib.new('sm3',sys.argv[1].encode()).digest()).decode())"),
         text}));
}

QJsonObject DigestReply()
{
    static const QString salt = ConfigFile::fixSalt();
    static const QString output = Sm3Base64Line(salt);
    return Rule(0, QJsonObject{{"Action", "TAC_UI_ALG"}, {"Output", output}, {"Length", salt.size()}});
}

}  // namespace

ConfPki& ConfServerPki()
{
    // Made on first use and kept, failed or not: after a failure every caller finds ok false and
    // nothing is tried again, so callers must check ok.
    static ConfPki* pki = nullptr;
    if (!pki) {
        pki = new ConfPki;
        pki->signKey = pki->dir.path() + QStringLiteral("/sign.key");
        int rc = -1;
        guitest::Run(QStringLiteral("openssl"),
                     {QStringLiteral("genpkey"), QStringLiteral("-algorithm"), QStringLiteral("RSA"),
                      QStringLiteral("-pkeyopt"), QStringLiteral("rsa_keygen_bits:1024"), QStringLiteral("-out"),
                      pki->signKey},
                     QByteArray(), &rc);
        const QByteArray modulus = guitest::Run(
            QStringLiteral("openssl"),
            {QStringLiteral("rsa"), QStringLiteral("-in"), pki->signKey, QStringLiteral("-noout"), QStringLiteral("-modulus")});
        pki->modulusHex = QString::fromLatin1(modulus.trimmed().mid(int(strlen("Modulus="))));
        // A 1024-bit modulus is 128 bytes, so 256 hex digits once the label is cut off; another
        // length means the key was not read. The TLS files are made only after this check.
        pki->ok = rc == 0 && pki->modulusHex.size() == 256 && guitest::MakeTestPki(pki->dir.path(), pki->tls);
    }
    return *pki;
}

QJsonObject Platform(const char* arch, const QJsonObject& extra)
{
    QJsonObject entry = extra;
    entry.insert(QStringLiteral("platform"), QLatin1String(arch));
    return entry;
}

QJsonObject GoodConfig()
{
    // StartSettings sets the model to aarch64, so the second entry is its own; e-x86 showing up
    // would mean the wrong platform was taken. Inside skfModuleConf the list is a single object,
    // not an array.
    return QJsonObject{
        {"tid", "T-9"},
        {"authtype", 2},
        {"engineconf",
         QJsonArray{Platform("x86_64", {{"defaultSelectEngine", "e-x86"}}),
                    Platform("aarch64", {{"defaultSelectEngine", "e-arm"},
                                         {"engineList", QJsonArray{QJsonObject{{"EngineID", "e-arm"},
                                                                               {"EngineShowName", "ARM引擎"}}}},
                                         {"skfModuleList", true},
                                         {"skfModuleConf", QJsonObject{{"defaultSelectID", "m1"},
                                                                       {"skfModuleList", QJsonObject{{"ModuleID", "m1"},
                                                                                                     {"ProductName", "Key1"}}}}}})}},
        {"svrconf", QJsonObject{{"defaultSelect", "z1"},
                                {"svrList", QJsonArray{QJsonObject{{"svr_id", "z1"}, {"alias", "零配置网关"},
                                                                   {"protocol", "SSL"}}}}}}};
}

// m_settings needs the folder's path, which works because m_dir is declared before it. The model
// is copied here, before Start, because starting the rig loads a configuration over it.
CDownloadRig::CDownloadRig() : m_settings(m_dir.path()), m_savedConf(*ConfigFile::instance()->m_conf) {}

CDownloadRig::~CDownloadRig()
{
    ConfigFile* conf = ConfigFile::instance();
    conf->m_confSvrIp.clear();
    conf->m_confSvrPort = 0;
    *conf->m_conf = m_savedConf;
    // -1 marks limits that StartSettings never touched; writing them back would put -1 into the
    // model.
    if (m_savedApplyPauseMs >= 0) {
        conf->m_applyPauseMs = m_savedApplyPauseMs;
        conf->m_refillPauseMs = m_savedRefillPauseMs;
        conf->m_downloadStallSeconds = m_savedStallSeconds;
        conf->m_downloadTotalSeconds = m_savedTotalSeconds;
    }
}

bool CDownloadRig::StartSettings(const QString& caBundle)
{
    ConfPki& pki = ConfServerPki();
    if (!pki.ok) {
        return false;
    }
    m_settings.Write(QStringLiteral("sign_modulus=%1\nsign_exponent=010001\nca_bundle=%2\n")
                         .arg(pki.modulusHex, caBundle.isEmpty() ? pki.tls.caCert : caBundle));
    ConfigFile* conf = ConfigFile::instance();
    // Saved once: a second call would otherwise store the shortened 0, 0, 1 and 3 as the values to
    // restore.
    if (m_savedApplyPauseMs < 0) {
        m_savedApplyPauseMs = conf->m_applyPauseMs;
        m_savedRefillPauseMs = conf->m_refillPauseMs;
        m_savedStallSeconds = conf->m_downloadStallSeconds;
        m_savedTotalSeconds = conf->m_downloadTotalSeconds;
    }
    conf->m_conf->arch = QStringLiteral("aarch64");
    conf->m_applyPauseMs = 0;
    conf->m_refillPauseMs = 0;
    // These two are in seconds, the pauses above in milliseconds. The total of 3 stays well below
    // the 15 seconds RunAttempt waits.
    conf->m_downloadStallSeconds = 1;
    conf->m_downloadTotalSeconds = 3;
    return true;
}

bool CDownloadRig::Start(const QJsonObject& replies, const QString& caBundle)
{
    QJsonObject all{{"99:TAC_UI_ALG", DigestReply()},
                    {"99:UIAddPassedNetRule", Rule(0, QJsonObject())},
                    {"3", Rule(0, QJsonObject())}};
    for (auto it = replies.begin(); it != replies.end(); ++it) {
        all[it.key()] = it.value();
    }
    // The rig's start loads its own configuration: the limits go on after.
    return rig.Start(all) && StartSettings(caBundle);
}

bool CDownloadRig::StartServer(const char* mode, const QJsonObject& served)
{
    ConfPki& pki = ConfServerPki();
    const QString modePath = pki.dir.path() + QStringLiteral("/mode");
    QFile::remove(RecordPath());
    QFile m(modePath);
    if (!m.open(QIODevice::WriteOnly)) {
        return false;
    }
    m.write(mode);
    m.close();
    static guitest::CServer* server = nullptr;
    // The server reads its configuration once: one that serves another
    // (an earlier case's) is started anew.
    static QJsonObject serving;
    if (server && served != serving) {
        delete server;
        // Set to null so that a failed write of served.json below leaves no dangling pointer for
        // the next call or the clean-up.
        server = nullptr;
    }
    if (!server) {
        serving = served;
        const QString confPath = pki.dir.path() + QStringLiteral("/served.json");
        QFile f(confPath);
        if (!f.open(QIODevice::WriteOnly)) {
            return false;
        }
        f.write(QJsonDocument(served).toJson());
        f.close();
        server = new guitest::CServer;
        if (!server->Start(QStringLiteral(QG_PYTHON),
                           {ConfServerPath(), QStringLiteral("--cert"), pki.tls.serverCert, QStringLiteral("--key"),
                            pki.tls.serverKey, QStringLiteral("--sign-key"), pki.signKey, QStringLiteral("--salt"),
                            ConfigFile::fixSalt(), QStringLiteral("--config"), confPath,
                            QStringLiteral("--mode-file"), modePath, QStringLiteral("--record"), RecordPath()})) {
            return false;
        }
        static bool cleanupAdded = false;
        if (!cleanupAdded) {
            // Runs when the Qt application object goes away and deletes whichever server is
            // current then, so a server that replaced another needs no routine of its own.
            qAddPostRoutine(+[] { delete server; });
            cleanupAdded = true;
        }
    }
    ConfigFile::instance()->m_confSvrIp = QStringLiteral("localhost");
    ConfigFile::instance()->m_confSvrPort = server->Port();
    return true;
}

bool CDownloadRig::RunAttempt()
{
    ConfigFile* conf = ConfigFile::instance();
    // A true result of RunAttempt says that the attempt ended and its passes were withdrawn, not
    // that the download succeeded.
    if (!conf->getQGConf(false)) {
        return false;
    }
    return guitest::WaitFor([conf] { return !conf->attemptRunning(); }, 15000) && WaitPassesWithdrawn();
}

bool CDownloadRig::WaitPassesWithdrawn() const
{
    // Passes are counted, not matched by address. No pass at all is even too, 0 = 0, so a case
    // that asked for none returns true.
    return guitest::WaitFor(
        [this] {
            const QList<bool> flags = PassFlags();
            return flags.count(true) == flags.count(false);
        },
        15000);
}

QList<bool> CDownloadRig::PassFlags() const
{
    QList<bool> out;
    for (const QJsonObject& body : rig.LoginBodies()) {
        if (body["action"].toString() == QLatin1String("UIAddPassedNetRule")) {
            out << body["passflag"].toBool();
            // Opened or withdrawn, a pass must name the current server. WaitPassesWithdrawn polls
            // this method, so one wrong address can be reported several times.
            EXPECT_EQ(ConfigFile::instance()->m_confSvrIp, body["addr"].toString());
            EXPECT_EQ(ConfigFile::instance()->m_confSvrPort, body["port"].toInt());
        }
    }
    return out;
}

QList<QJsonObject> CDownloadRig::ServerRecord() const
{
    QList<QJsonObject> out;
    for (const QByteArray& line : readFile(RecordPath()).toUtf8().split('\n')) {
        if (!line.isEmpty()) {
            out << QJsonDocument::fromJson(line).object();
        }
    }
    return out;
}

QString CDownloadRig::RecordPath()
{
    // In the shared key folder, not the rig's own, because a server started by an earlier rig
    // keeps writing to the path it was given.
    return ConfServerPki().dir.path() + QStringLiteral("/record.jsonl");
}

}  // namespace guitest
