/*
 * Emits the finished signal as soon as it is started.
 */
#include "domainanalysistask.h"

DomainAnalysisTask::DomainAnalysisTask(QObject* parent) : QObject(parent) {}

void DomainAnalysisTask::startTask()
{
    emit domainAnalysisFinished();
}
