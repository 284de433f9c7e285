/* Description of a crypto engine, built by the service's engine selection
 * and read by the engine utility to load it. */
#ifndef QG_ENGUTIL_ENGINEINFO_H
#define QG_ENGUTIL_ENGINEINFO_H

typedef struct _st_qg_engne_info {
    char szEngineShowName[48];
    char szEngineID[48];
    char szEngineFile[256];
    char szSym[48];
    char szAsym[48];  /* object identifier text; RSA's means RSA, else SM2 */
    char szDegest[48];
    int nAgrithType;  /* 1 RSA with SHA1, anything else SM2 with SM3 */
} ENGINE_INFO;

#endif
