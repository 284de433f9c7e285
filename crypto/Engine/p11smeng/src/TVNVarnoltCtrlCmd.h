// Control commands of the token engine (numbers shared with the SKF engines).
#ifndef QG_P11SMENG_CTRLCMD_H
#define QG_P11SMENG_CTRLCMD_H

#include <engine/TseCmd.h>

#include <openssl/engine.h>

int engine_ctrl(ENGINE* e, int cmd, long i, void* p, void (*f)(void));

int Cmd_Login(login_st* rec);
int Cmd_Logout();
int Cmd_GetCert(get_cert_st* rec);
int Cmd_GetBasicKey(basickey_st* rec);
int Cmd_CheckKeyEvent(unsigned* type);
// The token form of the import: a sealed key opens with the encryption key.
int P11ImportKeyWithIV(import_key_with_iv_st* rec);

#endif
