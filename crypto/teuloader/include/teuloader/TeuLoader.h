/* The engine loader: makes the engines listed in the installation's
 * platform.ini known to OpenSSL. */
#ifndef QG_TEULOADER_H
#define QG_TEULOADER_H

#define TEU_API __attribute__((visibility("default")))

#ifdef __cplusplus
extern "C" {
#endif

typedef struct engine_st ENGINE;

typedef struct TEU_AlgorithmConfig {
    char szSymmetry[64];
    char szAsymmetry[64];
    char szSignMD[64];
    char szEngineID[1024];
    char szEnginePath[1024];
} TEU_AlgorithmConfig;

TEU_API int TEU_GetAlgorithmConfig(TEU_AlgorithmConfig* dst);
TEU_API ENGINE* TEU_LoadEngineEx(void);
TEU_API int TEU_LoadEngine(void);
TEU_API int TEU_UnloadEngine(void);
TEU_API int TEU_LoadAllEngine(void);

#ifdef __cplusplus
}
#endif

#endif
