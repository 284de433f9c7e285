// Stand-in of the zero-configuration download: it only records the request.
// A request from a notification leads to the address dialog, never straight
// to a download.
#include "configfile.h"
#include "quillgatelog.h"

void ConfigFile::initDonwloadConfig(bool requested)
{
    QGLOG(QG_LOG_INFO, "configfile", QStringLiteral("config download at start: %1").arg(requested ? 1 : 0));
}

void ConfigFile::onDownLoadConfig(QString addr, int port)
{
    QGLOG(QG_LOG_INFO, "configfile", QStringLiteral("config download requested for %1:%2").arg(addr).arg(port));
}
