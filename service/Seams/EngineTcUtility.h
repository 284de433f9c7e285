// The engine utility the service loads its crypto engine through (stand-in:
// no engine library exists yet, so no engine is ever loaded).
#ifndef SEAMS_ENGINETCUTILITY_H
#define SEAMS_ENGINETCUTILITY_H

#include <openssl/engine.h>

struct _st_qg_engne_info;

enum {
    V4_E_ENGINE_PARAM = -180,
    V4_E_ENGINE_LOAD = -314,
    V4_E_ENGINE_INIT = -315,
    V4_E_ENGINE_LOAD_SKF_ERROR = -316
};

class CEngineTcUtility {
public:
    static CEngineTcUtility* Instance();

    ENGINE* m_pEngine = nullptr;

    int LoadEngine(const _st_qg_engne_info* engine, bool reload);
    int CheckKeyExist() { return 0; }
    int CheckKeyEvent() { return -1; }
    bool IsLogined() { return false; }
    void Logout() {}

private:
    CEngineTcUtility() = default;
};

#endif
