// Work mode: shown by asking the service, switched by writing the
// protected work-mode file through the work-mode library.
#include "qgconfigfile.h"
#include "qgrepair.h"

#include <CJsonObject.hpp>
#include <ModeHelper.h>
#include <TermInfo.h>

#include <cstdio>
#include <cstring>
#include <vector>

namespace {

const size_t kKeySize = 256;
const int kNoSuchMode = -2;
// The work-mode library keeps the enhanced mode in memory only: a switch
// made by this short-lived tool would not last.
const int kModeNotKept = -8;

const char kQueryWorkMode[] = R"({"action":"UIQueryWM"})";

// Sends the mode query: the service's status; *mode gets "data"."workmode"
// (-1 when the reply lacks it).
int QueryWorkMode(int* mode)
{
    std::vector<char> reply(QG_REPLY_ROOM, '\0');
    int status = SendAction(kQueryWorkMode, reply.data());
    *mode = -1;
    neb::CJsonObject body;
    neb::CJsonObject data;
    if (status == 0 && body.Parse(reply.data()) && body.Get("data", data)) data.Get("workmode", *mode);
    return status;
}

}  // namespace

const char* StrWorkMode(int mode)
{
    const char* const names[] = {"normal", "enhanced", "isolated"};
    return mode >= 0 && mode <= 2 ? names[mode] : "meet fatal error";
}

int StrToWorkMode(const char* name)
{
    for (int mode = 0; mode <= 2; ++mode)
        if (strcmp(name, StrWorkMode(mode)) == 0) return mode;
    return -1;
}

int GetHDiskUUID(char* buffer, size_t length)
{
    char id[QG_TERMINAL_ID_SIZE] = {0};
    TerminalID(id);
    snprintf(buffer, length, "%s", id);
    return 0;
}

int WorkModeInForce()
{
    char key[kKeySize] = {0};
    GetHDiskUUID(key, sizeof(key));
    return WM_GetModeInForce(key, sizeof(key));
}

int ShowQuillGateWorkMode(char* text, size_t length)
{
    int mode = -1;
    int status = QueryWorkMode(&mode);
    if (status != 0) {
        printf("Operation failed! err %d\n", status);
        return 0;
    }
    if (mode < 0) {
        printf("QuillGate Service get  work mode meet error\n");
        return 0;
    }
    char line[128];
    snprintf(line, sizeof(line), "QuillGate Service current work mode is : %s\n", StrWorkMode(mode));
    printf("%s", line);
    if (text != nullptr && length > 0) {
        memset(text, 0, length);
        strncpy(text, line, length - 1);
    }
    return 0;
}

int UpdateQuillGateMode(const char* name)
{
    printf("Update Quillgate Service work mode.\n");
    int mode = StrToWorkMode(name);
    if (mode < 0) {
        printf("mode %s  is invalid !\n", name);
        return kNoSuchMode;
    }
    int rc = mode == QG_WM_STRENGTHEN ? kModeNotKept : ResetQuillGateMode(mode);
    if (rc != 0) {
        printf("Operation failed! err %d\n", rc);
        return rc;
    }
    printf("Update Quillgate Service work mode finished！\n");
    return 0;
}

int ResetQuillGateMode(int mode)
{
    char key[kKeySize] = {0};
    GetHDiskUUID(key, sizeof(key));
    int stored = WM_GetWorkMode(key, sizeof(key));
    // A damaged file (wrong size, magic or digest) is left for the service.
    if (stored < -1) return stored;
    if ((stored == QG_WM_NORMAL || stored == QG_WM_STRENGTHEN) && mode == QG_WM_ISOLATION) {
        // Without a fresh hash the service would clear the gateway list.
        CConfigFile conf;
        int rc = conf.UpdateSvrConfSM3();
        if (rc != 0) return rc;
    }
    return WM_ChgAndSaveMode(mode, key, sizeof(key));
}

int getworkmode()
{
    int mode = -1;
    return QueryWorkMode(&mode) != 0 ? -1 : mode;
}
