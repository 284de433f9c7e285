// The task the zero-configuration start-up runs on its own thread before
// downloading a configuration; it only reports its end.
#ifndef DOMAINANALYSISTASK_H
#define DOMAINANALYSISTASK_H

#include <QObject>

class DomainAnalysisTask : public QObject {
    Q_OBJECT
public:
    explicit DomainAnalysisTask(QObject* parent = nullptr);

signals:
    void domainAnalysisFinished();

public slots:
    void startTask();
};

#endif
