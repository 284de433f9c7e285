// The selected crypto engine (stand-in until engine and SKF-module
// selection is built: no engine is ever selected).
#ifndef BASE_ENGINEMANAGEMENT_H
#define BASE_ENGINEMANAGEMENT_H

#include <memory>

struct _st_qg_engne_info {
    char szEngineShowName[48];
    char szEngineID[48];
    char szEngineFile[256];
    char szSym[48];
    char szAsym[48];
    char szDegest[48];
    int nAgrithType;
};

class CEngineManagement {
public:
    static CEngineManagement* Instance();
    std::shared_ptr<_st_qg_engne_info> GetEngineInfo() { return m_CurEngine; }
    void SetEngineInfo(std::shared_ptr<_st_qg_engne_info> engine) { m_CurEngine = engine; }
    // Tries every configured SKF module; none is configured here.
    int AutoDetectSKFMiddleware() { return -1; }

private:
    CEngineManagement() = default;
    std::shared_ptr<_st_qg_engne_info> m_CurEngine;
};

#endif
