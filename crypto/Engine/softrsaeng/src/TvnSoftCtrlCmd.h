// The soft engine's control commands.
#ifndef QG_SOFTRSAENG_CTRLCMD_H
#define QG_SOFTRSAENG_CTRLCMD_H

#include <engine/TseCmd.h>
#include <openssl/engine.h>

int tvn_softengine_ctrl(ENGINE* e, int cmd, long i, void* p, void (*f)(void));

int Cmd_SynKey(synkey_st* rec);
int Cmd_SetPassword();

// Largest PKCS#12 file the engine reads.
#define SOFT_P12_MAX_SIZE (64 * 1024)

#endif
