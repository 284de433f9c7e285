// The work-key commands of the RSA engines: a random key and IV, and a
// key and IV imported or exported in plain or under an RSA key. The
// buffers are malloc blocks the caller's record owns until the matching
// destroy command. Errors go to the "TvnSoftEngine" library.
#ifndef QG_ENGINE_COMMON_KEYWITHIVCMDS_H
#define QG_ENGINE_COMMON_KEYWITHIVCMDS_H

#include <engine/TseCmd.h>

int Cmd_GenKeyWithIV(gen_key_iv_st* rec);
int Cmd_ImportKeyWithIV(import_key_with_iv_st* rec);
int Cmd_ExportKeyWithIV(export_key_with_iv_st* rec);
int Cmd_DestroyKeyWithIV(gen_key_iv_st* rec);
int Cmd_DestroyKeyByImportKey(import_key_with_iv_st* rec);
int Cmd_DestroyKeyByKEK(export_key_with_iv_st* rec);

#endif
