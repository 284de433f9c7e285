// The settings centre's fixture: the service's configuration document
// served by the login rig's fake, and the model read from it.
#ifndef SETTINGSRIG_H
#define SETTINGSRIG_H

#include <QCoreApplication>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QList>
#include <QPointer>

#include "GuiTestSupport.h"
#include "LoginRig.h"
#include "configfile.h"
#include "confpage.h"

namespace guitest {

QJsonObject Gateway(const char* id, const char* alias, QJsonArray addrs, bool onekey = false);
QJsonObject Addr(const char* ip, int port);
QJsonObject Ipsec(const QString& mask, bool modeConf = false);
// The service's document: gateway g1 with two addresses, g2 with one.
QJsonObject Document(int port, const QJsonArray& gateways = QJsonArray());

// The login rig's fake answers command 1 with the document and command 3
// with the given rule.
class CSettingsRig {
public:
    // Command 1 answers the document first and later reloadReply when given.
    bool Start(const QJsonObject& reply3 = Rule(0, QJsonObject()), const QJsonArray& gateways = QJsonArray(),
               const QJsonObject& reloadReply = QJsonObject())
    {
        if (!rig.Start()) {
            return false;
        }
        const QJsonObject doc = Document(rig.fake.Port(), gateways);
        m_doc = doc;
        const QJsonObject first{{"body", QString::fromUtf8(QJsonDocument(doc).toJson(QJsonDocument::Compact))}};
        const QJsonValue reply1 = reloadReply.isEmpty() ? QJsonValue(first) : QJsonValue(QJsonArray{first, reloadReply});
        return rig.fake.Reload(QJsonObject{{"1", reply1}, {"3", reply3}});
    }
    // Reads the document as the window's construction does while logged in.
    void LoadModel() { ConfigFile::instance()->loadConfDocument(QJsonDocument(m_doc).toJson()); }
    QList<QJsonObject> Bodies(int cmd) const
    {
        QList<QJsonObject> out;
        for (const QJsonObject& r : rig.Requests(cmd)) {
            out << QJsonDocument::fromJson(r["body"].toString().toUtf8()).object();
        }
        return out;
    }
    static bool Gone(const QPointer<ConfPage>& page)
    {
        return guitest::WaitFor(
            [&] {
                QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
                return page.isNull();
            },
            5000);
    }

    CLoginRig rig;

private:
    QJsonObject m_doc;
};

}  // namespace guitest

#endif
