// The RSA engine's control commands.
#ifndef QG_RSASKFENG_CTRLCMD_H
#define QG_RSASKFENG_CTRLCMD_H

#include "TvnSoftDefine.h"

#include <engine/TseCmd.h>

// The ENGINE_ctrl callback; cmd decides which struct p has to point to.
int engine_ctrl(ENGINE* e, int cmd, long i, void* p, void (*f)(void));

int Cmd_Logout(SKFAPI_CTX* ctx);
int Cmd_SetPassword();

#endif
