// The engine's control commands: dispatch and the device-state handlers.
#ifndef QG_SKFSMENG_CTRLCMD_H
#define QG_SKFSMENG_CTRLCMD_H

#include "TVNVarnoltEngine.h"

#include <engine/TseCmd.h>

int engine_ctrl(ENGINE* e, int cmd, long i, void* p, void (*f)(void));

extern "C" {
QG_EXPORT int Cmd_Login(SKFAPI_CTX* ctx, login_st* p);
QG_EXPORT int Cmd_Logout(SKFAPI_CTX* ctx);
QG_EXPORT int Cmd_GetPassword(void* p);
QG_EXPORT int Cmd_ChangePassword(SKFAPI_CTX* ctx, change_password_st* p);
QG_EXPORT int Cmd_UnblockPin(SKFAPI_CTX* ctx, key_unblock_parameter* p);
QG_EXPORT int Cmd_GetCert(SKFAPI_CTX* ctx, get_cert_st* p);
QG_EXPORT int Cmd_KeyIsExist(SKFAPI_CTX* ctx);
QG_EXPORT int Cmd_CheckKeyEvent(SKFAPI_CTX* ctx, UINT32* pulType);
QG_EXPORT int Cmd_GetErrorInfo(get_error_info_st* p);
QG_EXPORT int Cmd_IsLogined(SKFAPI_CTX* ctx);
QG_EXPORT int Cmd_ResetSKF(SKFAPI_CTX* ctx);
QG_EXPORT int Cmd_CreateAppAndContainer(SKFAPI_CTX* ctx);
}

int IsEngineCertModeSingle(SKFAPI_CTX* ctx);

// The PIN result table: which PIN call the code came from.
enum EPinCall { kPinLogin, kPinChange, kPinUnblockAdmin, kPinUnblock };
int MapPinResult(ULONG code, ULONG retries, EPinCall call);

// The text of an SKF result code, or null.
const char* SkfErrorText(ULONG code);

#endif
