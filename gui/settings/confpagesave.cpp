// The settings centre's close sequence: the pages compared with the
// configuration model, the changed sections sent to the service as one
// configuration text (command 3), and its reply.
#include <QCheckBox>
#include <QComboBox>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLineEdit>
#include <QTableWidget>

#include "configfile.h"
#include "confpage.h"
#include "confpageform.h"
#include "jsonhandler.h"
#include "quillgatelog.h"
#include "servermgr.h"
#include "servicesession.h"
#include "uiroutes.h"

#define CONFSAVELOG(level, text) QGLOG(level, "confpagesave.cpp", text)

namespace {

// Compares position by position, so the order of addresses counts: A, B against B, A is a
// difference. The size check comes first and keeps b.at(i) within range.
bool SameAddresses(const QList<NetAddr>& a, const QList<NetAddr>& b)
{
    if (a.size() != b.size()) {
        return false;
    }
    for (int i = 0; i < a.size(); ++i) {
        if (a.at(i).ip != b.at(i).ip || a.at(i).port != b.at(i).port) {
            return false;
        }
    }
    return true;
}

// Decides what counts as a changed gateway. A further field that users can edit has to be compared
// here too, or a change to that field alone would neither be sent nor marked as unsaved.
bool SameServer(const ServerItem& a, const ServerItem& b)
{
    return a.svr_id == b.svr_id && a.alias == b.alias && a.selIp == b.selIp && a.selPort == b.selPort &&
           a.protocol == b.protocol && a.flags == b.flags && SameAddresses(a.addrList, b.addrList);
}

// Looks for an equal entry at any position, so moving a gateway within the list is not a
// difference.
bool isSameInConfSvrList(const ServerItem& item, const QList<ServerItem>& model)
{
    for (const ServerItem& svr : model) {
        if (SameServer(item, svr)) {
            return true;
        }
    }
    return false;
}

// Writes the address list but not selIp and selPort, and unpacks the flag bits into one boolean
// each.
QJsonObject ServerObject(const ServerItem& item)
{
    QJsonArray addresses;
    for (const NetAddr& a : item.addrList) {
        addresses.append(QJsonObject{{"ip", a.ip}, {"port", int(a.port)}});
    }
    return QJsonObject{{"svr_id", item.svr_id},
                       {"alias", item.alias},
                       {"protocol", item.protocol},
                       {"onekeylogin", (item.flags & SVR_FLAG_ONEKEYLOGIN) != 0},
                       {"https", (item.flags & SVR_FLAG_HTTPS) != 0},
                       {"thirdauth", (item.flags & SVR_FLAG_THIRDAUTH) != 0},
                       {"subgw", (item.flags & SVR_FLAG_SUBGW) != 0},
                       {"addrList", addresses}};
}

// The section goes out whole even if a single field changed. ikeEncAlg and ikeVersion are the
// exception: when empty, their keys are left out instead of being sent as empty strings.
QJsonObject IpsecObject(const ConfigData& c)
{
    QJsonObject ipsec{{"modeConf", c.modeConf != 0}, {"enablePhysicalIP", c.enablePhysicalIP != 0}};
    if (!c.ikeEncAlg.isEmpty()) {
        ipsec.insert(QStringLiteral("ikeEncAlg"), c.ikeEncAlg);
    }
    if (!c.ikeVersion.isEmpty()) {
        ipsec.insert(QStringLiteral("ikeVersion"), c.ikeVersion);
    }
    const QJsonObject vnic{{"virtualIp", c.vnicIp}, {"mask", c.vnicMask}, {"dns", c.vnicDns}};
    ipsec.insert(QStringLiteral("ManualConf"),
                 QJsonObject{{"Vnic", vnic}, {"remote-net-list", QJsonArray::fromStringList(c.remoteNetList)}});
    ipsec.insert(QStringLiteral("ike-config"), QJsonObject());
    return ipsec;
}

// Takes a mark: true when it was set, and clears it.
template <class T>
bool Take(T& mark)
{
    // Read before clearing, since the caller needs the old state. Comparing with 0 lets the same
    // code serve both the bool and the integer marks.
    const bool set = mark != 0;
    mark = 0;
    return set;
}

}  // namespace

// Asks the live model, so the answer for an edited gateway changes once a confirmed update has
// replaced the model.
bool ConfPage::isSavedServer(const ServerItem& item)
{
    return isSameInConfSvrList(item, ConfigFile::instance()->m_conf->svrList);
}

// Equal sizes plus a match for each entry of a is enough as long as ids do not repeat within a.
// Order is ignored: G1, G2 and G2, G1 are the same list.
bool ConfPage::isSameServerList(const QList<ServerItem>& a, const QList<ServerItem>& b)
{
    bool same = a.size() == b.size();
    for (int i = 0; same && i < a.size(); ++i) {
        same = isSameInConfSvrList(a.at(i), b);
    }
    return same;
}

void ConfPage::on_closeWindowsButton_clicked()
{
    // Failed checks of the virtual adapter fields leave the window open with nothing touched.
    if (!checkVnicConf()) {
        return;
    }
    // The model keeps what the service holds until the service has taken the
    // update: the changes are stepped into it only to build the text.
    ConfigData& model = *ConfigFile::instance()->m_conf;
    // A full copy, marks included, from which the model is put back below.
    const ConfigData held = model;
    const bool changed = applyChangesToModel();
    // Must run while the changes are in the model, because it reads values and marks from there.
    // It also clears the marks, so the copy taken into m_unsent next carries none, and adopting it
    // later does not send the same sections again.
    const QString text = changed ? constructSendBuf() : QString();
    m_unsent = model;
    // Has to be worked out before the model is put back, as both lists would be equal afterwards.
    m_unsentServers = !isSameServerList(held.svrList, model.svrList);
    model = held;
    if (text.isEmpty()) {
        closeEx();
        return;
    }
    // The service reads at most this much: a longer text is refused whole,
    // never cut.
    if (text.toUtf8().size() > MAX_CONF_TEXT) {
        CONFSAVELOG(QG_LOG_ERROR, QStringLiteral("configuration text too long: %1").arg(text.toUtf8().size()));
        trayNotifyInfo(this,
                       QStringLiteral("配置内容过长（超过%1字节），无法保存，请减少网关服务器或保护子网后重试！")
                           .arg(MAX_CONF_TEXT),
                       TIP_ERROR);
        return;
    }
    // Done only when a text is about to go out; a close without changes or with too long a text
    // leaves the stored value alone.
    JsonHandler().saveValueToJson(ConfigFile::stateFilePath(), QStringLiteral("tid"), QString());
    ServiceSession::instance()->ask(this, ServiceCmd::SAVE_CONFIG, text, m_sendTimeoutMs, &ConfPage::onRecvResponse);
    // Hidden, not deleted: onRecvResponse still needs this object and its widgets, and either
    // closes it for good or shows it again.
    hide();
}

// Steps the pages' values into the model; true when something changed.
bool ConfPage::applyChangesToModel()
{
    ConfigFile* conf = ConfigFile::instance();
    ConfigData& c = *conf->m_conf;
    bool changed = false;
    const std::pair<QCheckBox*, const char*> switches[] = {
        {ui->autoRun, "AutoRun"}, {ui->openHome, "OpenMainPage"}, {ui->openPanel, "OpenPanel"}};
    for (const auto& s : switches) {
        // A switch missing from the map is created here with an empty value, which toInt reads as
        // 0. An unticked box then counts as unchanged, while a ticked one is stored as "1" and
        // marked.
        LableValue& entry = c.switchMap[QLatin1String(s.second)];
        const int state = s.first->isChecked() ? 1 : 0;
        if (state != entry.value.toInt()) {
            entry.changed = true;
            entry.value = QStringLiteral("%1").arg(state);
            changed = true;
        }
    }
    if (ui->socksProxy->isChecked() != c.socksProxy) {
        c.socksProxy = ui->socksProxy->isChecked();
        c.localProxyChanged = 1;
        changed = true;
    }
    if (ui->autoDetectSkfCheckBox->isChecked() != c.autoDetectSKFMiddleware) {
        c.autoDetectSKFMiddleware = ui->autoDetectSkfCheckBox->isChecked();
        c.moduleChanged = true;
        changed = true;
    }
    const bool listSame = isSameServerList(m_svrList, c.svrList);
    // One changed gateway replaces and marks the whole list, since the text carries the list as a
    // unit.
    if (!listSame) {
        c.svrList = m_svrList;
        c.svrConfChanged = 1;
        changed = true;
    }
    if (ui->openDebugLog->isChecked() != c.openDebugLog) {
        c.openDebugLog = ui->openDebugLog->isChecked();
        c.debugLogChanged = true;
        changed = true;
    }
    // The call stands on the left of || on purpose: the other way round it would be skipped
    // whenever an earlier section had changed, and the IPsec edits would be lost.
    changed = applyIpsecChanges() || changed;
    // The stored choice is the entry's user data, not its visible text. With no current entry this
    // is an empty string, which differs from any engine set in the model.
    const QString engine = ui->engineComboBox->currentData(Qt::UserRole).toString();
    if (engine != c.engineSelect) {
        c.engineSelect = engine;
        c.engineChanged = true;
        changed = true;
    }
    if (ui->upgradeCheckBox->isChecked() != c.checkNewVersion) {
        c.checkNewVersion = ui->upgradeCheckBox->isChecked();
        c.upgradeChanged = true;
        changed = true;
    }
    const QString module = ui->keyComboBox->currentData(Qt::UserRole).toString();
    if (module != c.skfSelect) {
        c.skfSelect = module;
        // Shares the engine's mark because constructSendBuf puts both choices into the one
        // engineConf object.
        c.engineChanged = true;
        changed = true;
    }
    return changed;
}

bool ConfPage::applyIpsecChanges()
{
    ConfigData& c = *ConfigFile::instance()->m_conf;
    // Reset first, so that the result tells only about the comparison made here.
    c.ipsecChanged = 0;
    const int modeConf = ui->openModeConfigFlag->isChecked() ? 1 : 0;
    const int physical = ui->enablePhysicalIpCheckBox->isChecked() ? 1 : 0;
    // Both sides are reduced to 0 or 1 before comparing; a stored 2 and a ticked box are therefore
    // the same.
    if (modeConf != (c.modeConf != 0 ? 1 : 0) || physical != (c.enablePhysicalIP != 0 ? 1 : 0)) {
        c.ipsecChanged = 1;
        c.modeConf = modeConf;
        c.enablePhysicalIP = physical;
    }
    if (ui->addrEdit->text() != c.vnicIp || ui->maskEdit->text() != c.vnicMask || ui->dnsEdit->text() != c.vnicDns) {
        c.ipsecChanged = 1;
        c.vnicIp = ui->addrEdit->text();
        c.vnicMask = ui->maskEdit->text();
        c.vnicDns = ui->dnsEdit->text();
    }
    // Row 0 of the table is the title, hence the extra 1: three networks make four rows, and the
    // loops start at row 1.
    bool netsSame = m_netTable->rowCount() == c.remoteNetList.size() + 1;
    for (int row = 1; netsSame && row < m_netTable->rowCount(); ++row) {
        // A named variable is needed because isSameNetItemConf takes a non-const reference, which
        // cannot bind to a temporary.
        QString network = ipsecNetGetItemStr(row);
        netsSame = isSameNetItemConf(network);
    }
    if (!netsSame) {
        c.ipsecChanged = 1;
        c.remoteNetList.clear();
        for (int row = 1; row < m_netTable->rowCount(); ++row) {
            c.remoteNetList.append(ipsecNetGetItemStr(row));
        }
    }
    return c.ipsecChanged != 0;
}

// Turns the marked sections of the model into JSON text and clears their marks on the way. A
// second call with no new marks returns an empty string, which the close sequence takes as nothing
// to send.
QString ConfPage::constructSendBuf()
{
    CONFSAVELOG(QG_LOG_DEBUG, QStringLiteral("====== ConfPage::constructSendBuf ======"));
    ConfigData& c = *ConfigFile::instance()->m_conf;
    QJsonObject root;
    bool any = false;
    for (auto it = c.switchMap.begin(); it != c.switchMap.end(); ++it) {
        if (Take(it->changed)) {
            // Switches are kept as the texts "0" and "1" but sent as booleans; any text other than
            // "1" goes out as false.
            root.insert(it.key(), it->value == QLatin1String("1"));
            any = true;
        }
    }
    if (Take(c.debugLogChanged)) {
        root.insert(QStringLiteral("OpenDebugLog"), c.openDebugLog);
        any = true;
    }
    if (Take(c.upgradeChanged)) {
        root.insert(QStringLiteral("Upgrade"),
                    QJsonObject{{"CheckNewVersion", c.checkNewVersion}, {"UpgradeAddr", c.upgradeAddr}});
        any = true;
    }
    if (Take(c.moduleChanged)) {
        root.insert(QStringLiteral("VelMarModule"), QJsonObject{{"autoDetectSKFMiddleware", c.autoDetectSKFMiddleware}});
        any = true;
    }
    if (Take(c.svrConfChanged)) {
        QJsonArray list;
        for (const ServerItem& item : c.svrList) {
            list.append(ServerObject(item));
        }
        root.insert(QStringLiteral("svrconf"),
                    QJsonObject{{"timeOut", c.timeOut}, {"defaultSelect", c.defaultSvrId}, {"svrList", list}});
        any = true;
    }
    if (Take(c.localProxyChanged)) {
        root.insert(QStringLiteral("localproxy"), QJsonObject{{"socksproxy", c.socksProxy}});
        any = true;
    }
    if (Take(c.ipsecChanged)) {
        root.insert(QStringLiteral("IPSecConf"), IpsecObject(c));
        any = true;
    }
    if (Take(c.engineChanged)) {
        root.insert(QStringLiteral("engineConf"),
                    QJsonObject{{"defaultSelect", c.engineSelect},
                                {"skfModuleConf", QJsonObject{{"defaultSelect", c.skfSelect}}}});
        any = true;
    }
    // Present in each text and therefore not counted in any; testing whether root is empty would
    // not show that nothing changed.
    root.insert(QStringLiteral("editorType"), 0);
    if (!any) {
        CONFSAVELOG(QG_LOG_INFO, QStringLiteral("no conf updated!"));
        return QString();
    }
    // The indentation counts towards the byte limit that on_closeWindowsButton_clicked checks.
    return QString::fromUtf8(QJsonDocument(root).toJson(QJsonDocument::Indented));
}

void ConfPage::onRecvResponse(TcpResp resp)
{
    if (resp.err == 0) {
        ConfigData& model = *ConfigFile::instance()->m_conf;
        // Only a confirmed update reaches the model. The assignment comes before init and the
        // signals below, so that they work with the new list.
        model = m_unsent;
        if (m_unsentServers) {
            ServerMgr::instance()->init(&model.svrList);
        }
    }
    if (resp.err == 0) {
        emit ConfigFile::instance()->gatewaysChanged();
        emit recvCmdResp(resp);
        // The new log level takes effect with the confirmation; after a failure the old one stays
        // in force.
        QuillGateLog::instance()->m_level = ui->openDebugLog->isChecked() ? QG_LOG_DEBUG : QG_LOG_INFO;
        closeEx();
        return;
    }
    // The service did not take the text (no link, no answer in time, or its
    // refusal): the window comes back with the user's values, still unsaved
    // against the model, so the next close sends them again. It comes back
    // before the failure is told: the popup then opens inside this modal
    // window and takes the pointer and its close button's click.
    CONFSAVELOG(QG_LOG_ERROR, QStringLiteral("configuration update failed, err:%1").arg(resp.err));
    show();
    emit recvCmdResp(resp);
}

void ConfPage::closeEx()
{
    hide();
    // Deletion waits for the event loop, because this runs inside the window's own slot or reply
    // handler, which still has to return.
    deleteLater();
}
