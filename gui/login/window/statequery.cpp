// The login window's query of every gateway's state. The status action
// answers the whole list in its reply (one pushed datagram cannot hold a
// long list), with the service's notice of a configuration set aside.
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

#include "loginpage.h"
#include "quillgatelog.h"
#include "servicesession.h"
#include "setasidenotice.h"
#include "statebody.h"
#include "ui_loginpage.h"
#include "uiroutes.h"

namespace {

const char kStatusAction[] = "TAC_UI_QUERY_STATUS";
// The service builds the list at once; a long list under a loaded machine
// takes longer than an ordinary answer, never without end.
constexpr int kDeadlineFactor = 6;
// The gap between the logo and the form, and what is left of it while the
// set-aside line is shown.
constexpr int kGapAboveForm = 50;
constexpr int kGapWithNotice = 16;

}  // namespace

void LoginPage::askServiceState()
{
    const QJsonObject query{{QStringLiteral("action"), QString::fromLatin1(kStatusAction)}};
    ServiceReply* reply = ServiceSession::instance()->ask(
        this, ServiceCmd::JSON_ACTION, QString::fromUtf8(QJsonDocument(query).toJson(QJsonDocument::Compact)),
        ServiceSession::requestDeadlineMs() * kDeadlineFactor, ServiceSession::wideReplyCap());
    connect(reply, &ServiceReply::finished, this, &LoginPage::onStateReply);
}

void LoginPage::onStateReply(TcpResp resp)
{
    if (resp.err == -2) {
        // No service: the service watch tells the user, once.
        QGLOG(QG_LOG_ERROR, "loginpage", QStringLiteral("state query: %1").arg(resp.buf));
        return;
    }
    const QJsonObject reply = QJsonDocument::fromJson(resp.buf.toUtf8()).object();
    if (resp.err != 0 || reply.value(QStringLiteral("Action")).toString() != QLatin1String(kStatusAction)) {
        // The service's reason when it gave one, else the channel's text.
        QString why = reply.value(QStringLiteral("errInfo")).toString();
        if (why.isEmpty()) {
            why = reply.isEmpty() && !resp.buf.isEmpty() ? resp.buf : QStringLiteral("错误码 %1").arg(resp.err);
        }
        const QString text = QStringLiteral("查询网关状态失败：%1").arg(why.left(SetAsideNotice::MAX_REASON_CHARS));
        QGLOG(QG_LOG_ERROR, "loginpage", QStringLiteral("%1 (status %2)").arg(text).arg(resp.err));
        notify(text, TIP_ERROR);
        return;
    }
    if (!m_setAsideNotice) {
        m_setAsideNotice = new SetAsideNotice(this);
        m_setAsideNotice->setFixedWidth(width() - 20);
        ui->totallayout->insertWidget(ui->totallayout->indexOf(ui->horizontalLayout_3) + 1, m_setAsideNotice);
    }
    m_setAsideNotice->takeReply(reply);
    // The line's room comes from the gap above the form: the window keeps its
    // size, and the form's fields must keep their height.
    const bool noticeShown = m_setAsideNotice->isVisibleTo(this);
    ui->vGap_14->changeSize(20, noticeShown ? kGapWithNotice : kGapAboveForm, QSizePolicy::Minimum, QSizePolicy::Fixed);
    ui->totallayout->invalidate();
    const QJsonObject data = reply.value(QStringLiteral("data")).toObject();
    QGLOG(QG_LOG_INFO, "loginpage",
          QStringLiteral("state query answered: %1 gateways")
              .arg(data.value(QStringLiteral("svrlist")).toArray().size()));
    if (data.contains(QStringLiteral("workMode"))) {
        onRecvServiceWorkMode(data.value(QStringLiteral("workMode")).toInt());
    }
    ServiceSession* session = ServiceSession::instance();
    ReadStateObject(data, [session](const QString& uid, const Event& event) { session->reportState(uid, event); });
}
