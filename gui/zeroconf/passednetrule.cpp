#include "passednetrule.h"

#include <QJsonDocument>
#include <QJsonObject>

#include <deque>

#include "servicesession.h"

namespace {

// Each request goes on a connection of its own, and the service takes its
// connections on several loops at once: a stop sent right after a pass
// could be applied first and leave the pass in force. The requests go one
// after the other, each once the one before it was answered, failed or ran
// out of time.
class CPassedRuleQueue : public QObject {
public:
    void Push(const QString& body)
    {
        m_bodies.push_back(body);
        if (!m_busy) Next();
    }

    void heard(TcpResp /*resp*/) { Next(); }

private:
    void Next()
    {
        m_busy = !m_bodies.empty();
        if (!m_busy) return;
        const QString body = m_bodies.front();
        m_bodies.pop_front();
        ServiceSession::instance()->ask(this, ServiceCmd::JSON_ACTION, body, ServiceSession::requestDeadlineMs(),
                                        &CPassedRuleQueue::heard);
    }

    std::deque<QString> m_bodies;
    bool m_busy = false;
};

}  // namespace

void sendPassedNetRule(const QString& addr, int port, bool pass)
{
    // Lives as long as the program: the request on its way (its child) may
    // answer at any time.
    static CPassedRuleQueue* queue = new CPassedRuleQueue();
    QJsonObject body;
    body.insert(QStringLiteral("action"), QStringLiteral("UIAddPassedNetRule"));
    body.insert(QStringLiteral("addr"), addr);
    body.insert(QStringLiteral("port"), port);
    body.insert(QStringLiteral("passflag"), pass);
    queue->Push(QString::fromUtf8(QJsonDocument(body).toJson()));
}
