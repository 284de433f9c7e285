// Probes one URL on a thread of its own: where its answer redirects to, and
// the text of that page.
#ifndef REDIRECTURLTASK_H
#define REDIRECTURLTASK_H

#include <QObject>
#include <QString>

class RedirectUrlTask : public QObject {
    Q_OBJECT
public:
    // Each of the two requests ends after this long, whatever the peer does.
    static constexpr int REQUEST_SECONDS = 10;
    static constexpr int CONNECT_SECONDS = 5;
    // A portal page longer than this is not kept.
    static constexpr int PAGE_MAX_BYTES = 1 << 20;

    explicit RedirectUrlTask(const QString& url, QObject* parent = nullptr);

signals:
    void redirectUrlFinished(QString redirectUrl, QString downloadData);

public slots:
    void startTask();

private:
    QString m_url;
};

#endif
