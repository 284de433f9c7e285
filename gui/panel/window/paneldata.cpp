// The panel's side of each gateway login: the user's list key, the gateway's
// application list (command 14 or the IPsec resource list) and its work
// information (command 21).
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QPushButton>
#include <QUuid>

#include "appmgr.h"
#include "basefunc.h"
#include "configfile.h"
#include "downloadthread.h"
#include "gatewaylists.h"
#include "gatewaywindow.h"
#include "homewindow.h"
#include "jsonhandler.h"
#include "panelpage.h"
#include "panelplace.h"
#include "portalwindow.h"
#include "quillgatelog.h"
#include "servermgr.h"
#include "servicesession.h"
#include "speedtestwindow.h"
#include "uiroutes.h"
#include "workmodewindow.h"

// Logs under the same "panelpage" tag as panelpage.cpp, since both files implement PanelPage.
#define PDLOG(level, text) QGLOG(level, "panelpage", text)

namespace {

// Seconds a gateway's web service gets to answer the resource list.
constexpr int kResourceListSeconds = 10;

// A kind that is absent or no object becomes an empty object before the direction is read from it.
quint64 trafficOf(const QJsonObject& gw, const char* kind, const char* dir)
{
    JsonHandler json;
    return json.GetObjValueLong(gw.value(QLatin1String(kind)).toObject(), QLatin1String(dir));
}

}  // namespace

// Sends the body as JSON text and returns at once. The answer comes to onRecvResponse, which sorts
// by command number, so a new command sent from here needs its own branch there.
void PanelPage::sendCommand(int cmd, const QJsonObject& body)
{
    ServiceSession::instance()->ask(this, cmd, QString::fromUtf8(QJsonDocument(body).toJson()),
                                    ServiceSession::requestDeadlineMs(), &PanelPage::onRecvResponse);
}

// Both ways end in takeLogin: at once when the user is known, otherwise after the service has
// answered, which is after this method has returned.
void PanelPage::dealServerLoginSuccess(QString& userName, QString& serverId, int serverType)
{
    if (!userName.isEmpty()) {
        takeLogin(userName, serverId, serverType);
        return;
    }
    // A login this program did not make (started after it, or the tool's):
    // the service names the user.
    const QJsonObject ask{{QStringLiteral("action"), QStringLiteral("UIGetUserInfo")}};
    ServiceReply* reply =
        ServiceSession::instance()->ask(this, ServiceCmd::JSON_ACTION, QString::fromUtf8(QJsonDocument(ask).toJson()),
                                        ServiceSession::requestDeadlineMs());
    // Copied because serverId refers to the caller's variable, which may be gone when the answer
    // arrives. In panelGatewayLoggedIn it is a local.
    const QString id = serverId;
    // With this panel as context object, Qt drops the connection if the panel is destroyed before
    // the answer comes.
    connect(reply, &ServiceReply::finished, this, [this, id, serverType](TcpResp resp) {
        // The name is empty when the service reports an error or no login; takeLogin runs all the
        // same.
        QString name = loggedInUserOf(resp);
        QString svrId = id;
        takeLogin(name, svrId, serverType);
    });
}

QString PanelPage::loggedInUserOf(const TcpResp& resp)
{
    if (resp.err != 0) {
        PDLOG(QG_LOG_ERROR, QStringLiteral("user info not given, err:%1").arg(resp.err));
        return QString();
    }
    const QJsonObject data =
        QJsonDocument::fromJson(resp.buf.toUtf8()).object().value(QStringLiteral("data")).toObject();
    // A missing field, or a reply that is no JSON, reads as 0 and so counts as not logged in.
    if (data.value(QStringLiteral("authresult")).toInt() != 1) {
        return QString();
    }
    // The certificate's user name is used only when the plain one is empty.
    const QString name = data.value(QStringLiteral("username")).toString();
    return name.isEmpty() ? data.value(QStringLiteral("certusername")).toString() : name;
}

// Finds or creates the key under which this user's applications are kept, hands it to the pages,
// then asks for the gateway's list and work information. Those answers arrive later and are merged
// under m_userKey, so the key has to be set before the requests go out.
void PanelPage::takeLogin(QString& userName, QString& serverId, int serverType)
{
    PDLOG(QG_LOG_INFO, QStringLiteral("login success, serverId:%1, userName:%2").arg(serverId, userName));
    JsonHandler json;
    const QString state = panelStateFile();
    QString key = json.readStringFromJson(state, QStringLiteral("UserInfo"), userName);
    // The key is made on the first login of a user name and saved, so later logins of the same
    // name find the same one. Id128 writes the UUID as 32 hex digits without braces or dashes.
    if (key.isEmpty()) {
        key = QUuid::createUuid().toString(QUuid::Id128);
        json.saveValueToJson(state, QStringLiteral("UserInfo"), userName, key);
    }
    m_userKey = key;
    AppMgr::instance()->readAppList(m_userKey, serverId);
    m_homeWindow->dealServerSuccess(userName, m_userKey, serverId);
    m_portalWindow->setUserInfo(userName, m_userKey);
    // Type 3 has no list request: GetServerAppList knows only 1 and 2 and would log an error. Work
    // information is asked for whatever the type.
    if (serverType != 3) {
        GetServerAppList(serverId, serverType);
    }
    sendCommand(ServiceCmd::WORK_INFO, QJsonObject{{QStringLiteral("svrid"), serverId}});
}

// Type 1 asks the service, and the answer reaches dealDesktopList through onRecvResponse. Type 2
// downloads from the gateway itself, and the answer reaches dealGetResourceListIPSec.
void PanelPage::GetServerAppList(QString& serverId, int serverType)
{
    if (serverType == 1) {
        sendCommand(ServiceCmd::DESKTOP_LIST,
                    QJsonObject{{QStringLiteral("action"), QStringLiteral("TAC_UI_GET_DESKTOP_LIST")},
                                {QStringLiteral("svrid"), serverId}});
    } else if (serverType == 2) {
        ipsecRemoteResRequest(serverId);
    } else {
        PDLOG(QG_LOG_ERROR, QStringLiteral("Get AppItem List Server Type Is Error:%1").arg(serverType));
    }
}

void PanelPage::ipsecRemoteResRequest(QString& serverId)
{
    const QString addr = ConfigFile::instance()->getIpAddrByServerUid(serverId);
    if (addr.isEmpty()) {
        return;
    }
    // The panel is the parent, so a download still open when the panel is destroyed goes with it.
    // Otherwise the finished or error slot deletes it.
    auto* download = new DownLoadThread(resourceListUrl(addr), QString(), this);
    download->setHostArriveParam(1, kResourceListSeconds);
    download->setStallTimeout(kResourceListSeconds);
    // A list this long is no list: the transfer ends at the limit.
    download->setBodyLimit(MAX_RESOURCE_LIST);
    // Connected before run(), so that a result reported early is not missed.
    connect(download, &DownLoadThread::downLoadFinished, this, &PanelPage::dealGetResourceListIPSec);
    connect(download, &DownLoadThread::downLoadError, this, &PanelPage::dealGetResourceListError);
    download->run();
}

// The slot is told only the address, so the download is found through sender() and the gateway's
// id is worked back from the host in hostUrl. Called other than by a signal, it does nothing.
void PanelPage::dealGetResourceListIPSec(QString hostUrl)
{
    auto* download = qobject_cast<DownLoadThread*>(sender());
    if (download == nullptr) {
        return;
    }
    const QByteArray body = download->getDownLoadBuf();
    download->deleteLater();
    if (body.isEmpty()) {
        PDLOG(QG_LOG_ERROR, QStringLiteral("ipsec resource download buffer is null"));
        return;
    }
    // A body of exactly MAX_RESOURCE_LIST bytes is still accepted. A longer one is refused whole
    // instead of being parsed in part.
    if (body.size() > MAX_RESOURCE_LIST) {
        PDLOG(QG_LOG_ERROR, QStringLiteral("ipsec resource list refused, over %1 bytes").arg(MAX_RESOURCE_LIST));
        return;
    }
    QString addr;
    int port = 0;
    if (urlToAddrPort(hostUrl, addr, port) != 0) {
        PDLOG(QG_LOG_ERROR, QStringLiteral("ipsec get resource url to ip and port fail"));
        return;
    }
    QString serverId = ConfigFile::instance()->getServerUidByIp(addr);
    const QList<App> apps = parseResourceList(body, addr, serverId);
    // An unusable list leaves the gateway's applications as they were:
    // marking them expired would let a click delete them.
    if (apps.isEmpty() || serverId.isEmpty()) {
        PDLOG(QG_LOG_ERROR, QStringLiteral("ipsec resource list of %1 holds no application").arg(addr));
        return;
    }
    // The two pages are passed only the gateway's id, not the list, so the merge comes before
    // them.
    AppMgr::instance()->mergeAppList(m_userKey, serverId, apps, false);
    m_portalWindow->addAppByServerId(serverId);
    m_homeWindow->updateUserApp(serverId);
}

// The stored applications stay as they were, and the failure goes to the log without a notice to
// the user.
void PanelPage::dealGetResourceListError()
{
    if (QObject* download = sender()) {
        download->deleteLater();
    }
    PDLOG(QG_LOG_ERROR, QStringLiteral("ipsec resource download error"));
}

void PanelPage::onRecvResponse(TcpResp resp)
{
    // Errors from -99 to -2 end here, and only a failed list request is shown to the user. Other
    // codes go on to the command's handler: -50 for a desktop list is notified here, -1 by
    // dealDesktopList.
    if (resp.err >= -99 && resp.err <= -2) {
        PDLOG(QG_LOG_ERROR, QStringLiteral("QuillGateClient inner error, errno:%1").arg(resp.err));
        if (resp.cmd == ServiceCmd::DESKTOP_LIST) {
            trayNotifyInfo(this, RequestFailureText(QStringLiteral("获取应用列表"), resp), TIP_ERROR);
        }
        return;
    }
    if (resp.cmd == ServiceCmd::WORK_INFO) {
        dealWorkInfo(resp);
    } else if (resp.cmd == ServiceCmd::DESKTOP_LIST) {
        dealDesktopList(resp);
    }
}

void PanelPage::dealDesktopList(TcpResp& resp)
{
    if (resp.err != 0) {
        trayNotifyInfo(this, RequestFailureText(QStringLiteral("获取应用列表"), resp), TIP_ERROR);
        return;
    }
    QString serverId;
    QList<App> apps;
    auto hostOf = [](const QString& id) {
        QString uid = id;
        return ConfigFile::instance()->getIpAddrByServerUid(uid);
    };
    // The address lookup runs inside the parser, once the id has been read from the document. Text
    // that cannot be parsed leaves the stored applications alone.
    if (!parseDesktopList(resp.buf, hostOf, serverId, apps)) {
        PDLOG(QG_LOG_ERROR, QStringLiteral("desktop list is no XML document"));
        return;
    }
    PDLOG(QG_LOG_ERROR, QStringLiteral("recv  %1 desktop list").arg(serverId));
    // A readable list without items is merged as an empty list, while the IPsec path returns early
    // and keeps the old entries.
    AppMgr::instance()->mergeAppList(m_userKey, serverId, apps, true);
    m_portalWindow->addAppByServerId(serverId);
    m_homeWindow->updateUserApp(serverId);
}

void PanelPage::dealWorkInfo(TcpResp& resp)
{
    const QJsonDocument doc = QJsonDocument::fromJson(resp.buf.toUtf8());
    const QJsonObject top = doc.object();
    const QJsonValue mode = top.value(QStringLiteral("work_mode"));
    // Text that is no JSON object gives -1, an object without a numeric work_mode gives 0, and a
    // number gives itself: "{}" is 0 and {"work_mode":2} is 2.
    m_workMode = !doc.isObject() ? -1 : (mode.isDouble() ? mode.toInt() : 0);
    m_workModeWindow->setWorkMode(m_workMode);
    static const char* const kModeImages[] = {"normal", "enhance", "seal"};
    // The range check keeps the index inside kModeImages: mode 2 shows ":/res/seal.png". With any
    // other value the button keeps its last picture, though the mode page has already been given
    // the number.
    if (m_workMode >= 0 && m_workMode <= 2) {
        m_modeButton->setStyleSheet(QStringLiteral("border-image: url(:/res/%1.png),0,0,0,rounded; border:none;")
                                        .arg(QLatin1String(kModeImages[m_workMode])));
    } else {
        PDLOG(QG_LOG_ERROR, QStringLiteral("recv work mode error, mode:%1").arg(m_workMode));
    }
    const QJsonValue list = top.value(QStringLiteral("gw_list"));
    // A reply that is no JSON object also leaves here, since its top object is empty.
    if (!list.isArray()) {
        return;
    }
    JsonHandler json;
    for (const QJsonValue& item : list.toArray()) {
        const QJsonObject gw = item.toObject();
        QString svrId = json.GetObjValueStr(gw, QString(), QStringLiteral("svrid"));
        QString direct = json.GetObjValueStr(gw, QString(), QStringLiteral("speed_test_direct"));
        QString tunnel = json.GetObjValueStr(gw, QString(), QStringLiteral("speed_test_tunnel"));
        ServerInfo info;
        info.svrIp = json.GetObjValueStr(gw, QString(), QStringLiteral("gw_ip"));
        info.vnicIp = json.GetObjValueStr(gw, QString(), QStringLiteral("virtual_ip"));
        info.loginTime = json.GetObjValueLong(gw, QStringLiteral("login_time"));
        // Tunnel and proxy traffic are added for each direction: 300 sent through the tunnel and
        // 50 through the proxy are passed on as 350 sent.
        ServerMgr::instance()->UpdateServerFlow(
            svrId, trafficOf(gw, "tunnel_traffic", "send") + trafficOf(gw, "proxy_traffic", "send"),
            trafficOf(gw, "tunnel_traffic", "recv") + trafficOf(gw, "proxy_traffic", "recv"));
        m_speedTestWindow->setSpeedTestUrl(ConfigFile::instance()->getServerTypeByUid(svrId), direct, tunnel);
        // Stored before the gateway page is refreshed, because that call carries only the id.
        ServerMgr::instance()->UpdateServerInfo(svrId, info);
        m_gatewayWindow->UpdateGatewayInfo(svrId);
        PDLOG(QG_LOG_INFO, QStringLiteral("PanelPage::dealGetWorkInfo svrId: %1, svrIp: %2, vnicIp: %3")
                               .arg(svrId, info.svrIp, info.vnicIp));
    }
}

// Called on logout through panelGatewayLoggedOut. AppMgr's list is cleared after the portal and
// home pages have been told, so it is still there while they handle the logout.
void PanelPage::rmDesktopListByServer(QString& serverId)
{
    m_portalWindow->rmDesktopListByServer(serverId);
    m_homeWindow->dealServerIdle(serverId);
    AppMgr::instance()->clearAppListByServerId(serverId);
    m_gatewayWindow->UpdateGatewayInfo(serverId);
}
