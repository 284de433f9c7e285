// Records shared by the service, this library, the engine utility and the
// SKF engines. The field order and widths are part of the binary interface.
#ifndef QG_SKFMODULECONF_H
#define QG_SKFMODULECONF_H

#include <stdint.h>

// One SKF module.
typedef struct _st_qg_skfmodule_conf {
    int bFlags;  // non-zero when the record holds settings
    char strModuleID[32];
    char strProductName[64];
    char strSKFFileName[256];  // SKF library file
    char strDevName[256];      // device rule
    char strAppName[64];
    char strContainerName[64];
    char strIssuerName[64];
    unsigned long ulCipherBlockLen;  // 0 keeps the engine's default
    int nCertMode;                   // 0 double, 1 single certificate
    int nUseHardAlog;
    int nPelkLogLevel;
    char szPelkWorkDir[260];
    char szPelkLogDir[260];
    char szPelkDevPath[260];
    char szPelkDevClass[260];
    char szCspProvider[256];
    char szCspContainerName[64];
} QG_SKFModuleInfo;

// Soft-card module init record: opaque here and copied whole. A stored
// record has a non-zero first word.
typedef struct _SCMInitInfo {
    uint64_t u64Tag;
    unsigned char abBody[1016];
} SCMInitInfo;

#endif
