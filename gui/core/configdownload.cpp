// Zero-configuration download: the configuration server's address, the pass
// rule around the attempt, the service's request digest, the HTTPS download
// and the checks of its signed reply.
#include <QCryptographicHash>
#include <QDialog>
#include <QFile>
#include <QJsonDocument>
#include <QThread>
#include <QUrl>

#include "LicSignVerify.h"
#include "basefunc.h"
#include "configfile.h"
#include "domainanalysistask.h"
#include "downloadthread.h"
#include "jsonhandler.h"
#include "passednetrule.h"
#include "quillgatelog.h"
#include "rootsettings.h"
#include "servicesession.h"
#include "uiroutes.h"

// Fetches a configuration in a chain of callbacks. getQGConf asks for the address, opens the pass
// rule and requests a digest; dealDigestResp builds the URL from it and starts the download;
// onDownLoadFinished has judgeDownload check the reply and then applies it. The steps share
// m_attempt, m_confSvrIp and m_confSvrPort, so one attempt runs at a time. Once the rule is open,
// a path that ends the attempt has to withdraw it and set m_attempt back to idle.
#define DLLOG(level, text) QGLOG(level, "configfile", text)

namespace {

// The salt the configuration servers were given; an administrator may set
// another one ("conf_salt") together with the server.
const char kDefaultSalt[] = "5D0A7C1E-3B9F-4E62-8A1D-C47F20B93E58";
// Sent as the request's Action and expected back in the reply, where dealDigestResp compares it.
const char kDigestAction[] = "TAC_UI_ALG";

void errorPopup(const QString& text) { trayNotifyInfo(nullptr, text, TIP_ERROR); }

// dealDigestResp clears this path and hands it to the download, and onDownLoadFinished reads it,
// so the three must agree.
QString downloadTarget()
{
    return QStringLiteral("%1/%2/qgconf_download").arg(getAppDataLocation(), QStringLiteral("./temp"));
}

}  // namespace

// An empty setting selects the built-in salt.
QString ConfigFile::fixSalt()
{
    const QString salt = RootSettings::value(QStringLiteral("conf_salt"));
    return salt.isEmpty() ? QLatin1String(kDefaultSalt) : salt;
}

// Line breaks are removed before encoding, or they would end up in the query as %0D%0A. The digest
// "ab+/=" followed by a line break becomes "ab%2B%2F%3D". The last arg call fills %3 and %4 in one
// pass, so a percent sign in the id is not taken for a place marker.
QString ConfigFile::downloadUrl(const QString& digest) const
{
    QString output = digest;
    output.remove(QLatin1Char('\r')).remove(QLatin1Char('\n'));
    const QString h1 = QString::fromLatin1(QUrl::toPercentEncoding(output));
    return QStringLiteral("https://%1:%2/api/clientAuth/cfg?tid=%3&h1=%4")
        .arg(m_confSvrIp)
        .arg(m_confSvrPort)
        .arg(m_tid, h1);
}

// An address or port already set wins over the state file, and the port has a built-in default as
// last resort. The resolver thread is created on the first call only.
void ConfigFile::initDonwloadConfig(bool requested)
{
    DLLOG(QG_LOG_DEBUG, QStringLiteral("====== ConfigFile::initDonwloadConfig ======"));
    const QString state = ConfigFile::stateFilePath();
    JsonHandler json;
    if (m_confSvrIp.isEmpty()) {
        m_confSvrIp = json.readStringFromJson(state, QStringLiteral("ConfSvrIp"), QString());
    }
    if (m_confSvrPort == 0) {
        m_confSvrPort = json.readIntFromJson(state, QStringLiteral("ConfSvrPort"), QString());
        if (m_confSvrPort == 0) {
            m_confSvrPort = DEFAULT_CONF_SVR_PORT;
        }
    }
    if (!m_domainThread) {
        m_domainThread = new QThread(this);
        // Created without a parent because moveToThread refuses an object that has one; the
        // finished signal therefore takes care of deleting it.
        auto* task = new DomainAnalysisTask;
        connect(m_domainThread, &QThread::started, task, &DomainAnalysisTask::startTask);
        connect(m_domainThread, &QThread::finished, task, &QObject::deleteLater);
        connect(task, &DomainAnalysisTask::domainAnalysisFinished, this, &ConfigFile::onAnalysisDomainFinished);
        task->moveToThread(m_domainThread);
        m_domainThread->start(QThread::InheritPriority);
    }
    // Without a request, the dialog opens only when no server is configured. getQGConf runs it
    // modally, so this call returns after the user has answered.
    if (requested || m_conf->svrList.isEmpty()) {
        getQGConf(true);
    }
}

void ConfigFile::onAnalysisDomainFinished() {}

// The running check has to come before the address is stored: the attempt under way still needs
// the old address and port to withdraw its pass rule.
void ConfigFile::onDownLoadConfig(QString addr, int port)
{
    DLLOG(QG_LOG_INFO, QStringLiteral("config download requested for %1:%2").arg(addr).arg(port));
    if (attemptRunning()) {
        // The shown dialog stays; this request is not queued behind it.
        DLLOG(QG_LOG_ERROR, QStringLiteral("config download already running, request for %1:%2 refused")
                                .arg(addr)
                                .arg(port));
        errorPopup(QStringLiteral("下载配置信息失败：正在下载配置信息，请稍后再试！"));
        return;
    }
    m_confSvrIp = addr;
    m_confSvrPort = port;
    if (trayLoggedIn()) {
        errorPopup(QStringLiteral("下载配置信息失败：已登录状态不可下载配置信息！"));
        return;
    }
    getQGConf(true);
}

// Starts an attempt and returns true once the digest has been requested; the result of the
// download arrives later through the callbacks. False means that another attempt is running or the
// dialog was not accepted, and no rule was opened.
bool ConfigFile::getQGConf(bool askAddr)
{
    DLLOG(QG_LOG_DEBUG, QStringLiteral("====== ConfigFile::getQGConf ======"));
    if (attemptRunning()) {
        DLLOG(QG_LOG_ERROR, QStringLiteral("config download already running"));
        errorPopup(QStringLiteral("下载配置信息失败：正在下载配置信息，请稍后再试！"));
        return false;
    }
    if (askAddr) {
        // Set before exec, whose nested event loop can deliver another download request while the
        // dialog is open.
        m_attempt = ATTEMPT_ASKING;
        m_addrDlg = newCenterAddressDialog();
        const int result = m_addrDlg->exec();
        delete m_addrDlg;
        m_addrDlg = nullptr;
        if (result != QDialog::Accepted) {
            m_attempt = ATTEMPT_IDLE;
            DLLOG(QG_LOG_DEBUG, QStringLiteral("====== ConfigFile::getQGConf not accepted======"));
            return false;
        }
    }
    m_attempt = ATTEMPT_RUNNING;
    // Opened after the dialog, and before anything that leads to the download.
    EditPassedNetRule(true);
    m_tid.clear();
    // The same m_tid goes into the digest input and into the URL, so it must not change between
    // here and downloadUrl.
    const QString input = fixSalt() + m_tid;
    QJsonObject body;
    body.insert(QStringLiteral("Action"), QLatin1String(kDigestAction));
    body.insert(QStringLiteral("Alg"), QStringLiteral("SM3"));
    body.insert(QStringLiteral("Input"), input);
    body.insert(QStringLiteral("Length"), input.size());
    ServiceSession::instance()->ask(this, ServiceCmd::JSON_ACTION, QString::fromUtf8(QJsonDocument(body).toJson()), 0,
                                    &ConfigFile::onRecvResponse);
    DLLOG(QG_LOG_DEBUG, QStringLiteral("====== ConfigFile::getQGConf end======"));
    return true;
}

// Uses the address and port as they are at the time of the call. Both must stay the same from the
// opening call to the closing one, or the closing call names another rule.
void ConfigFile::EditPassedNetRule(bool passflag)
{
    sendPassedNetRule(m_confSvrIp, m_confSvrPort, passflag);
}

// Common end for attempts that stop early; calling it withdraws the rule and allows the next
// attempt.
void ConfigFile::endAttempt()
{
    EditPassedNetRule(false);
    m_attempt = ATTEMPT_IDLE;
}

// Logs the technical reason, shows the user's text and ends the attempt, so callers only have to
// return.
void ConfigFile::failAttempt(const QString& log, const QString& popup)
{
    DLLOG(QG_LOG_ERROR, log);
    errorPopup(popup);
    endAttempt();
}

// Receives the answers to both requests this class sends with it as callback; whatever is not
// SAVE_CONFIG is handled as the digest's answer.
void ConfigFile::onRecvResponse(TcpResp resp)
{
    DLLOG(QG_LOG_DEBUG, QStringLiteral("====== ConfigFile::onRecvResponse ======"));
    if (resp.cmd == ServiceCmd::SAVE_CONFIG) {
        dealSaveResp(resp);
    } else {
        dealDigestResp(resp);
    }
}

void ConfigFile::dealDigestResp(TcpResp& resp)
{
    JsonHandler json;
    const QByteArray body = resp.buf.toUtf8();
    if (resp.err != 0) {
        const QString info = json.msgRespInfoParse(body, QString(), QStringLiteral("errInfo"));
        failAttempt(QStringLiteral("SM3 Calc Fail, ErrNo:%1, ErrInfo:%2").arg(resp.err).arg(info),
                    QStringLiteral("下载配置信息失败：SM3计算失败，请请检查算法引擎是否为国密引擎！"));
        return;
    }
    if (json.msgRespInfoParse(body, QString(), QStringLiteral("Action")) != QLatin1String(kDigestAction)) {
        // Not the digest's answer: the attempt cannot go on, so it ends here.
        DLLOG(QG_LOG_ERROR, QStringLiteral("digest reply of another action ignored"));
        endAttempt();
        return;
    }
    const QString url = downloadUrl(json.msgRespInfoParse(body, QString(), QStringLiteral("Output")));
    const QString target = downloadTarget();
    // A file left from an earlier attempt would otherwise be read by onDownLoadFinished in place
    // of the new reply.
    QFile::remove(target);
    auto* download = new DownLoadThread(url, target, this);
    download->setHostArriveParam(1, 1);
    download->setStallTimeout(m_downloadStallSeconds);
    download->setTotalTimeout(m_downloadTotalSeconds);
    // The same limit bounds the read in onDownLoadFinished; change both together.
    download->setBodyLimit(CONF_REPLY_MAX_BYTES);
    connect(download, &DownLoadThread::downLoadFinished, this, &ConfigFile::onDownLoadFinished);
    connect(download, &DownLoadThread::downLoadError, this, &ConfigFile::onDownLoadError);
    download->run();
}

// Checks the reply and puts the decoded configuration into conf. On false, failAttempt has already
// told the user and ended the attempt, so the caller must not end it again. On true, the rule is
// still open and m_attempt still set, and both are left to the caller.
bool ConfigFile::judgeDownload(const QByteArray& buf, QString& conf)
{
    JsonHandler json;
    if (buf.isEmpty()) {
        failAttempt(QStringLiteral("Recv QGConf File Is Null"), QStringLiteral("下载配置信息失败：数据为空！"));
        return false;
    }
    const int code = json.msgRespInfoParseInt(buf, QStringLiteral("ret_code"));
    if (code != 0) {
        const QString msg = json.msgRespInfoParse(buf, QString(), QStringLiteral("ret_msg"));
        // A nonzero code with a message shows the server's own words; without one, the reply is
        // reported as badly formatted.
        if (!msg.isEmpty()) {
            failAttempt(QStringLiteral("Recv QGConf Error, ErrCode:%1, ErrMsg:%2").arg(code).arg(msg),
                        QStringLiteral("%1").arg(msg));
        } else {
            failAttempt(QStringLiteral("Recv QGConf Error, not json format"),
                        QStringLiteral("下载配置信息失败：数据格式错误！"));
        }
        return false;
    }
    const QJsonObject data = json.GetObjJsonValue(buf, QStringLiteral("ret_data")).toObject();
    // Only replies without a certificate of their own go on to the signature check.
    if (!data.value(QStringLiteral("sign_cert")).toString().isEmpty()) {
        failAttempt(QStringLiteral("Not Support Use Cert Verify QGConf"),
                    QStringLiteral("下载配置信息失败：签名证书读取失败！"));
        return false;
    }
    const QByteArray sign = data.value(QStringLiteral("sign")).toString().toUtf8();
    const QByteArray qgConf = data.value(QStringLiteral("qg_conf")).toString().toUtf8();
    // The digest is taken over the Base64 text as received, not over the decoded configuration.
    // The signature is checked against its 32 hex characters, so decoding has to wait until after
    // the check.
    const QByteArray digest = QCryptographicHash::hash(qgConf, QCryptographicHash::Md5).toHex();
    const int ret = LicCertVerify(digest.constData(), digest.size(), sign.constData(), sign.size());
    if (ret != 0) {
        failAttempt(QStringLiteral("QGConf Verify Fail, nRet:%1").arg(ret),
                    QStringLiteral("下载配置信息失败：配置信息签名验签失败！"));
        return false;
    }
    conf = QString::fromUtf8(QByteArray::fromBase64(qgConf));
    // The configuration can carry addresses and credentials: only its
    // size and digest go into the log.
    DLLOG(QG_LOG_INFO, QStringLiteral("qg_conf:%1").arg(QStringLiteral("%1 bytes, md5 %2")
                                                          .arg(conf.toUtf8().size())
                                                          .arg(QString::fromLatin1(digest))));
    return true;
}

void ConfigFile::onDownLoadFinished()
{
    DLLOG(QG_LOG_DEBUG, QStringLiteral("====== ConfigFile::onDownLoadFinished ======"));
    auto* download = qobject_cast<DownLoadThread*>(sender());
    QByteArray buf;
    if (download) {
        buf = download->getDownLoadBuf();
        // The download is the sender of the signal being handled, so it is deleted later and not
        // at once.
        download->deleteLater();
    }
    // A body that went into the target file is read from there: the
    // download keeps only its latest chunk in memory. The download ended at
    // the limit, so the file is no longer than that.
    QFile written(downloadTarget());
    // If the file cannot be opened, the bytes taken from the download's memory are judged instead.
    if (written.open(QIODevice::ReadOnly)) {
        buf = written.read(CONF_REPLY_MAX_BYTES);
    }
    QString conf;
    if (!judgeDownload(buf, conf)) {
        return;
    }
    // The network is no longer needed from here on, so the rule is withdrawn before the pause and
    // the update.
    EditPassedNetRule(false);
    PauseInLoop(m_applyPauseMs);
    updateConfigFileByDownload(conf);
    // Set last, so the attempt still counts as running during the pause and the update. It is also
    // reached when the update stops at a JSON error.
    m_attempt = ATTEMPT_IDLE;
}

// Turns the download's error number into the user's text; an unlisted number gets the general one.
// failAttempt then withdraws the rule and frees the way for another attempt.
void ConfigFile::onDownLoadError(int errNo)
{
    if (auto* download = qobject_cast<DownLoadThread*>(sender())) {
        download->deleteLater();
    }
    QString text;
    switch (errNo) {
    case DOWNLOAD_INVALID_URL:
        text = QStringLiteral("下载配置信息失败：URL格式错误！");
        break;
    case DOWNLOAD_UNREACHABLE:
        text = QStringLiteral("下载配置信息失败：中心端连接失败！请检测网络是否畅通或网关是否支持零配置。");
        break;
    case DOWNLOAD_NO_RESPONSE:
        text = QStringLiteral("下载配置信息失败：中心端无响应！");
        break;
    default:
        text = QStringLiteral("下载配置信息失败：未知错误！");
        break;
    }
    failAttempt(QStringLiteral("config download error:%1").arg(errNo), text);
}
