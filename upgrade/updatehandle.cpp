/*
 * Carries one upgrade from the search for an index to the command that gives the service the
 * package path. start drives the rest: the address from getJsonFileUrlAddr goes to
 * getJsonFileByUrl, and the text it returns becomes a ConfItem that feeds the version check, the
 * package address, the digest and the signature. The first step that fails ends the run.
 * ConfigFile must be loaded beforehand, since the platform and the server addresses are read from
 * it. The download lives in a folder owned by a local object of start, so leaving early also
 * clears it away.
 */
#include "updatehandle.h"

#include <QCoreApplication>
#include <QEventLoop>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QProcess>
#include <QTimer>
#include <QUrl>

#include <openssl/evp.h>
#include <openssl/rsa.h>

#include "LicSignVerify.h"
#include "basefunc.h"
#include "downloadthread.h"
#include "configfile.h"
#include "packagedownload.h"
#include "packagefiles.h"
#include "quillgatelog.h"
#include "rootsettings.h"
#include "servicerequest.h"
#include "upgradeui.h"

#define UPLOG(level, text) QGLOG(level, "updatehandle", text)

namespace {

// These texts are UTF-8 bytes and must be decoded with QString::fromUtf8 before they are shown;
// fromLatin1 would garble them.
const char kUnreachable[] = "升级服务器无法访问，请检查网络配置";
const char kLatest[] = "当前版本已是最新版本！";
const char kBadIndex[] = "服务器更新包配置文件格式错误";
const char kNoService[] = "升级失败,升级程序与QuillGateService服务通信异常";
const char kBadChecksum[] = "校验升级包校验和失败";
const char kBadSignature[] = "升级包验签失败";
const char kAcceptMd5Setting[] = "update_accept_md5";
// The length of the checksum text picks the digest: 16 bytes of MD5 make 32 hex digits, 32 bytes
// of SHA-256 make 64.
const int kMd5HexLength = 32;
const int kSha256HexLength = 64;

// A missing member and one that is not a string both give an empty text, so callers need only one
// test for emptiness.
QString StringMember(const QJsonObject& obj, const char* key)
{
    return obj.value(QLatin1String(key)).toString();
}

}  // namespace

// Both pointers are borrowed: they are not deleted here and must outlive this object.
UpdateHandle::UpdateHandle(ConfigFile* conf, IUpgradeUi* ui, QObject* parent)
    : QObject(parent), m_conf(conf), m_ui(ui), m_dataDir(getUpgradeDataLocation())
{
}

bool UpdateHandle::isAutomaticRun(const QStringList& args)
{
    return !(args.size() == 1 && args.first() == QLatin1String("0"));
}

// Returns -1 so that a caller can report and leave in one statement. With tell false the user sees
// nothing, which keeps an automatic run quiet.
int UpdateHandle::fail(bool tell, const QString& text)
{
    if (tell) {
        m_ui->tellUser(text);
    }
    return -1;
}

int UpdateHandle::getJsonFileUrlAddr(bool fromUpgradeAddr, QString& url)
{
    QStringList candidates;
    const QString platform = m_conf->m_platform;
    if (fromUpgradeAddr) {
        QString addr = m_conf->m_upgradeAddr;
        if (addr.isEmpty()) {
            return -1;
        }
        if (!addr.endsWith(QLatin1Char('/'))) {
            addr += QLatin1Char('/');
        }
        // Both values go into one arg call, which fills the places in a single pass. Chained calls
        // would also replace a percent sequence that came in with the address.
        candidates << QStringLiteral("%1upgrade/%2/velmar-update.json").arg(addr, platform);
    } else {
        for (const QString& ip : m_conf->m_serverAddrs) {
            candidates << QStringLiteral("http://%1:8090/upgrade/%2/velmar-update.json").arg(ip, platform);
        }
    }
    for (const QString& candidate : candidates) {
        UPLOG(QG_LOG_INFO, QStringLiteral("url:%1").arg(candidate));
        QUrl parsed(candidate);
        // QUrl accepts a relative path as valid, so an address without a scheme is only caught by
        // its empty host.
        if (!parsed.isValid() || parsed.host().isEmpty()) {
            UPLOG(QG_LOG_ERROR, QStringLiteral("url is invalid"));
            continue;
        }
        if (isHostArrive(candidate, 3, 3) == 0) {
            url = candidate;
            return 0;
        }
        UPLOG(QG_LOG_ERROR, QStringLiteral("url can't arrive"));
    }
    return -1;
}

// Turns the asynchronous request into a blocking call with a local event loop that ends on the
// finished reply, the deadline or too many bytes. Each failure gives an empty text, and so does an
// empty body; start treats them alike.
QString UpdateHandle::getJsonFileByUrl(const QString& url)
{
    QUrl parsed(url);
    if (!parsed.isValid()) {
        UPLOG(QG_LOG_ERROR, QStringLiteral("url is invalid"));
        return QString();
    }
    QNetworkRequest request(parsed);
    if (url.startsWith(QStringLiteral("https://"))) {
        request.setSslConfiguration(verifiedTlsConfiguration());
    }
    QNetworkAccessManager manager;
    QNetworkReply* reply = manager.get(request);
    QEventLoop loop;
    QTimer deadline;
    deadline.setSingleShot(true);
    bool tooLarge = false;
    connect(&deadline, &QTimer::timeout, &loop, &QEventLoop::quit);
    connect(reply, &QNetworkReply::finished, &loop, &QEventLoop::quit);
    // Stops an oversized transfer while it is still arriving instead of buffering all of it. The
    // handler refers to locals of this method, which holds because the reply is deleted before
    // they go.
    connect(reply, &QNetworkReply::downloadProgress, &loop, [&](qint64 received, qint64) {
        if (received > MAX_INDEX_BYTES) {
            tooLarge = true;
            loop.quit();
        }
    });
    deadline.start(m_indexWaitMs);
    // A reply that is already finished sends no further signal, so entering the loop would wait
    // out the whole deadline.
    if (!reply->isFinished()) {
        // Clicks and keys wait in the queue meanwhile, so the user cannot set off other actions
        // from inside this nested loop.
        loop.exec(QEventLoop::ExcludeUserInputEvents);
    }
    QString result;
    if (!reply->isFinished() || tooLarge) {
        UPLOG(QG_LOG_ERROR, tooLarge ? QStringLiteral("index at %1 larger than %2 bytes").arg(url).arg(MAX_INDEX_BYTES)
                                     : QStringLiteral("index at %1 not received within %2 ms").arg(url).arg(m_indexWaitMs));
        reply->abort();
    } else if (reply->error() != QNetworkReply::NoError) {
        UPLOG(QG_LOG_ERROR, QStringLiteral("get json file reply err:%1").arg(static_cast<int>(reply->error())));
    } else {
        // Reads one byte past the limit to tell a full index from one that is too long: 65536
        // bytes pass, 65537 do not. This check does not depend on a progress signal having come.
        QByteArray body = reply->read(MAX_INDEX_BYTES + 1);
        if (body.size() > MAX_INDEX_BYTES) {
            UPLOG(QG_LOG_ERROR, QStringLiteral("index at %1 larger than %2 bytes").arg(url).arg(MAX_INDEX_BYTES));
        } else {
            // The text ends at the first zero byte, and whatever follows is dropped before the
            // JSON is parsed.
            const int nul = body.indexOf('\0');
            result = QString::fromUtf8(nul >= 0 ? body.left(nul) : body);
        }
    }
    // The loop has returned and no signal handler of the reply is running, so it can be deleted
    // directly, while its manager still exists.
    delete reply;
    return result;
}

// Broken JSON or a document that is no object leaves every member empty, and start refuses that as
// a bad index. The platform is lowered here because start compares it exactly with the configured
// key.
ConfItem UpdateHandle::parseIndex(const QByteArray& text)
{
    ConfItem item;
    const QJsonObject obj = QJsonDocument::fromJson(text).object();
    item.Platform = StringMember(obj, "Platform").toLower();
    item.File = StringMember(obj, "File");
    item.Version = StringMember(obj, "Version");
    item.CheckSum = StringMember(obj, "CheckSum");
    item.FileVerify = StringMember(obj, "FileVerify");
    const QJsonValue desc = obj.value(QStringLiteral("Desc"));
    if (desc.isArray()) {
        for (const QJsonValue& line : desc.toArray()) {
            // Shown as rich text: the server's notes are text, never markup.
            item.Desc += line.toString().toHtmlEscaped() + QStringLiteral("<br>");
        }
    }
    return item;
}

// Gives 0 if offered is newer than current, and -1 if it is equal, older or malformed.
int UpdateHandle::checkVer(QString current, const QString& offered)
{
    current = current.trimmed();
    const int lineBreak = current.lastIndexOf(QLatin1Char('\n'));
    if (lineBreak >= 0) {
        current = current.mid(lineBreak + 1);
    }
    // One dotted version against a bare number is a malformed index, not an upgrade.
    if (current.contains(QLatin1Char('.')) != offered.contains(QLatin1Char('.'))) {
        UPLOG(QG_LOG_ERROR, QStringLiteral("版本信息错误! old：%1, new:%2").arg(current, offered));
        return -1;
    }
    const QStringList cur = current.split(QLatin1Char('.'));
    const QStringList off = offered.split(QLatin1Char('.'));
    // Components compared as numbers (no number reads as 0); with equal
    // leading components the offered version is newer only when it goes on.
    for (int i = 0; i < off.size(); i++) {
        // All parts so far were equal and the offered version has more: 2.1.0 against 2.1 gets
        // here at i = 2.
        if (i >= cur.size()) {
            return 0;
        }
        const qulonglong c = cur[i].toULongLong();
        const qulonglong n = off[i].toULongLong();
        if (n != c) {
            return n > c ? 0 : -1;
        }
    }
    // The offered parts ran out without a difference, so it is the same version or a shorter one,
    // such as 2.1 against 2.1.0.7.
    return -1;
}

// File is appended as it stands; start then has packageFileName decide whether the address ends in
// a usable name.
QString UpdateHandle::getSoftFileUrlAddr(const QString& indexUrl, const ConfItem& item)
{
    const int slash = indexUrl.lastIndexOf(QLatin1Char('/'));
    return slash < 0 ? QString() : indexUrl.left(slash + 1) + item.File;
}

// Only the exact text 1 allows MD5; every other value refuses it.
bool UpdateHandle::md5Allowed()
{
    return RootSettings::value(QString::fromLatin1(kAcceptMd5Setting)) == QLatin1String("1");
}

// An MD5 goes with its signature to LicCertVerify as hex text, while a SHA-256 is decoded and
// checked through OpenSSL here. This compares no file content: the caller must already have
// matched checkSum against the package.
int UpdateHandle::fileVerify(const QString& checkSum, const QString& signature)
{
    const QByteArray sum = checkSum.toUtf8();
    const QByteArray sig = signature.toUtf8();
    if (sum.size() == kMd5HexLength) {
        return md5Allowed() ? LicCertVerify(sum.constData(), sum.size(), sig.constData(), sig.size()) : -2;
    }
    const QByteArray digest = QByteArray::fromHex(sum);
    const QByteArray sigBytes = QByteArray::fromHex(sig);
    // fromHex skips characters that are not hex digits, so the decoded sizes are checked too. A
    // 64-character checksum with two stray characters gives 31 bytes and is refused.
    if (sum.size() != kSha256HexLength || digest.size() != kSha256HexLength / 2 || sigBytes.size() * 2 != sig.size()) {
        return -2;
    }
    // PKCS#1 v1.5 over the digest's DigestInfo, which OpenSSL compares whole.
    EVP_PKEY* key = nullptr;
    unsigned char sample[128] = {0};
    key9(&key, sample);
    // Without a key there is no context, and the chain below ends in -2. Its order matters:
    // padding and digest can be set only after the init and must be set before the verify. OpenSSL
    // reports failure as 0 or a negative number, hence the comparisons with 1.
    EVP_PKEY_CTX* ctx = key != nullptr ? EVP_PKEY_CTX_new(key, nullptr) : nullptr;
    const bool ok = ctx != nullptr && EVP_PKEY_verify_init(ctx) == 1
                    && EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_PKCS1_PADDING) == 1
                    && EVP_PKEY_CTX_set_signature_md(ctx, EVP_sha256()) == 1
                    && EVP_PKEY_verify(ctx, reinterpret_cast<const unsigned char*>(sigBytes.constData()),
                                       static_cast<size_t>(sigBytes.size()),
                                       reinterpret_cast<const unsigned char*>(digest.constData()),
                                       static_cast<size_t>(digest.size())) == 1;
    // Both free functions accept null, so the failure paths need no branch of their own.
    EVP_PKEY_CTX_free(ctx);
    EVP_PKEY_free(key);
    return ok ? 0 : -2;
}

// A failed request and a reply without a version text both give an empty string, which start
// reports as a service it cannot talk to.
QString UpdateHandle::currentVersion()
{
    UPLOG(QG_LOG_INFO, QStringLiteral("get current version"));
    TcpResp resp = ServiceRequest::send(VERSION_CMD, QString());
    if (resp.err != 0) {
        return QString();
    }
    return StringMember(QJsonDocument::fromJson(resp.buf.toUtf8()).object(), "version");
}

// The tool is started detached so that it can outlive this process. A failed start is only logged,
// and the hand-over to the service goes on.
void UpdateHandle::startUpdateTool()
{
    // Started where it is installed: a copy in a shared folder could be
    // someone else's program.
    const QString tool = QStringLiteral("%1/UpdateTool").arg(QCoreApplication::applicationDirPath());
    if (!QFileInfo(tool).isFile() || !QProcess::startDetached(tool, {QStringLiteral("10087"), QStringLiteral("-s")})) {
        UPLOG(QG_LOG_ERROR, QStringLiteral("UpdateTool not started, file path %1").arg(tool));
        return;
    }
    UPLOG(QG_LOG_INFO, QStringLiteral("start UpdateTool end, file path %1").arg(tool));
}

// Up to the question, a failure is shown only on a run the user asked for. After consent it is
// shown on every run. A refusal or a cancelled download returns -1 without a message, as the user
// already knows.
int UpdateHandle::start(bool automatic)
{
    const bool tell = !automatic;
    // Otherwise packagePath would still name the package of an earlier run if this one stops
    // early.
    m_packagePath.clear();
    QString indexUrl;
    QString text;
    if (getJsonFileUrlAddr(true, indexUrl) == 0) {
        text = getJsonFileByUrl(indexUrl);
    }
    // The gateways are asked only when the configured address gave no text. indexUrl is then
    // overwritten, so the package comes from the server that delivered the index.
    if (text.isEmpty()) {
        // A gateway that cannot serve the index is as unreachable as one
        // that does not answer at all.
        if (getJsonFileUrlAddr(false, indexUrl) == 0) {
            text = getJsonFileByUrl(indexUrl);
        }
        if (text.isEmpty()) {
            return fail(tell, QString::fromUtf8(kUnreachable));
        }
    }
    const ConfItem item = parseIndex(text.toUtf8());
    // Notes may be missing, so Desc is not required; the platform has its own check below.
    if (item.File.isEmpty() || item.Version.isEmpty() || item.CheckSum.isEmpty() || item.FileVerify.isEmpty()) {
        UPLOG(QG_LOG_ERROR, QStringLiteral("json file parse fail"));
        return fail(tell, QString::fromUtf8(kBadIndex));
    }
    UPLOG(QG_LOG_INFO, QStringLiteral("conf_platform:%1, json_platform:%2").arg(m_conf->m_platform, item.Platform));
    if (item.Platform != m_conf->m_platform) {
        return fail(tell, QString::fromUtf8(kBadIndex));
    }
    const QString current = currentVersion();
    if (current.isEmpty()) {
        UPLOG(QG_LOG_INFO, QStringLiteral("quillgate get current version fail"));
        return fail(tell, QString::fromUtf8(kNoService));
    }
    UPLOG(QG_LOG_INFO, QStringLiteral("check version, curVer:%1, newVer:%2").arg(current, item.Version));
    if (checkVer(current, item.Version) != 0) {
        return fail(tell, QString::fromUtf8(kLatest));
    }
    if (!m_ui->askUpgrade(item.Version, item.Desc)) {
        UPLOG(QG_LOG_ERROR, QStringLiteral("user choosed no"));
        return -1;
    }

    const QString packageUrl = getSoftFileUrlAddr(indexUrl, item);
    const QString name = packageFileName(packageUrl);
    PackageFolder folder;
    // The order counts: the folder is created only for a usable name, and it must exist before the
    // file can be made in it. createFile refuses a name that is already taken.
    if (name.isEmpty() || !folder.create(m_dataDir) || !folder.createFile(QStringLiteral("quillgatetmp.download"))) {
        UPLOG(QG_LOG_ERROR, QStringLiteral("no download target for %1").arg(packageUrl));
        return fail(true, QString::fromUtf8(kBadChecksum));
    }
    const QString target = QStringLiteral("%1/quillgatetmp.download").arg(folder.path());
    UPLOG(QG_LOG_INFO, QStringLiteral("download soft file begin"));
    UPLOG(QG_LOG_INFO, QStringLiteral("downloadFileName:%1").arg(target));
    PackageDownload download(packageUrl, target);
    download.setStallTimeout(m_stallSeconds);
    // Only the digest the index names is taken (MD5 is still refused below
    // unless allowed).
    download.setDigest(item.CheckSum.size() == kMd5HexLength ? DIGEST_MD5 : DIGEST_SHA256);
    // False stands for a cancel by the user. A transfer that broke off is caught later, by
    // succeeded.
    if (!m_ui->followDownload(download, packageUrl, item.Version)) {
        UPLOG(QG_LOG_ERROR, QStringLiteral("user canceled upgrade"));
        return -1;
    }
    UPLOG(QG_LOG_INFO, QStringLiteral("download soft file end"));
    const QString path = QStringLiteral("%1/%2").arg(folder.path(), name);
    UPLOG(QG_LOG_INFO, QStringLiteral("fileName:%1").arg(path));
    // The checksum was taken while the bytes arrived; the index gives it in
    // lower case.
    // The index's checksum names its digest: SHA-256, or an MD5 where the
    // administrator still allows one.
    if (item.CheckSum.size() != kSha256HexLength && !(item.CheckSum.size() == kMd5HexLength && md5Allowed())) {
        UPLOG(QG_LOG_ERROR, QStringLiteral("soft file checksum %1 is no SHA-256 (%2=1 allows MD5)")
                                .arg(item.CheckSum, QString::fromLatin1(kAcceptMd5Setting)));
        return fail(true, QString::fromUtf8(kBadSignature));
    }
    const QString got = download.digestHex();
    // The file gets its final name only after a complete download, and QFile::rename does not
    // replace an existing file. On a checksum mismatch the renamed file goes away with the folder.
    if (!download.succeeded() || !QFile::rename(target, path) || got != item.CheckSum) {
        UPLOG(QG_LOG_ERROR, QStringLiteral("soft file checksum fail, expected:%1; got:%2").arg(item.CheckSum, got));
        return fail(true, QString::fromUtf8(kBadChecksum));
    }
    // The downloaded bytes were just matched to CheckSum, so a valid signature over CheckSum
    // covers the package itself.
    int ret = fileVerify(item.CheckSum, item.FileVerify);
    if (ret != 0) {
        UPLOG(QG_LOG_ERROR, QStringLiteral("soft file verify sign fail, ret:%1").arg(ret));
        return fail(true, QString::fromUtf8(kBadSignature));
    }
    // The note has to lie beside the package before the install command goes out, because the
    // service reads it there.
    if (writeVerifyFile(path, item.CheckSum, item.FileVerify) != 0) {
        return fail(true, QString::fromUtf8(kBadSignature));
    }
    startUpdateTool();
    UPLOG(QG_LOG_INFO, QStringLiteral("send upgrade cmd to service begin"));
    UPLOG(QG_LOG_INFO, QStringLiteral("***** upgrade file %1").arg(path));
    // Set only after all checks passed, so a refused package leaves the path empty.
    m_packagePath = path;
    // The service answers nothing: it closes the connection once it has its
    // own copy, and the run's folder goes with this object. A service still
    // busy when the wait runs out may yet read the package, which then stays.
    const TcpResp resp = ServiceRequest::send(INSTALL_CMD, path, INSTALL_WAIT_MS);
    if (resp.err == -3) {
        UPLOG(QG_LOG_ERROR, QStringLiteral("service still busy with the package, %1 kept").arg(folder.path()));
        // This must happen before start returns, since the folder's destructor would otherwise
        // remove the package.
        folder.keep();
    }
    UPLOG(QG_LOG_INFO, QStringLiteral("send upgrade cmd to service end"));
    return 0;
}
