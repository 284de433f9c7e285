/*
 * Notifies the user, frames the log entry with stars at the caller's level and leaves through
 * exit, so a caller must have sent its own answer before.
 */
#include "UIServiceRestart.h"

#include "AuthClientService.h"

#include <TvnLog.h>

#include <cstdlib>

namespace {

const char* const kRestartStars = "**************************************************************";

}  // namespace

void RestartServiceForConfig(int level)
{
    ShowMsgNotify("QuillGate服务已更新配置，服务将重新启动！");
    TvnWriteLog(level, "%s", kRestartStars);
    TvnWriteLog(level, "SaveConfigFileInfo need restart QuillGateService, Restart now!");
    TvnWriteLog(level, "%s", kRestartStars);
    exit(0);
}
