// The engine utility the service loads its crypto engine through (stand-in
// until the engine utility library is built: no engine is ever loaded, so
// the device is never logged in and nothing signs through it).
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
    int Signature(const unsigned char*, unsigned, unsigned char*, int*) { return -1; }
    int Verify(const unsigned char*, unsigned, const unsigned char*, unsigned, const char*) { return -1; }
    void Logout() {}
    // A certificate from the key (2 root chain, 1 signing, 0 encryption); 0 on success. No key here.
    int GetCert(int, char*, int*) { return -1; }

private:
    CEngineTcUtility() = default;
};

#endif
