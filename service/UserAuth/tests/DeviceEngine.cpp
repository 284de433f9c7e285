// The device engines as the engine utility loads them.
#include "DeviceEngine.h"

#include <UtilityFixture.h>

#include <cstdio>
#include <cstring>
#include "qg_testing/TestPaths.h"

namespace devengine {

int LoadSm2()
{
    // The SM2 descriptor comes ready made from skftest, while LoadRsa fills its own field by
    // field.
    ENGINE_INFO info = skftest::Sm2EngineInfo();
    return CEngineTcUtility::Instance()->LoadEngine(&info, false);
}

int LoadRsa()
{
    ENGINE_INFO info;
    // Zeroed first, so every field not written below reaches the engine utility as zero or an
    // empty string.
    memset(&info, 0, sizeof(info));
    snprintf(info.szEngineShowName, sizeof(info.szEngineShowName), "RSA");
    snprintf(info.szEngineID, sizeof(info.szEngineID), "TvnRsaSKFEngine");
    snprintf(info.szEngineFile, sizeof(info.szEngineFile), "%s", QG_RSA_ENGINE_PATH);
    // This is the object identifier of RSA encryption. Like the other fields it is cut to fit its
    // buffer.
    snprintf(info.szAsym, sizeof(info.szAsym), "1.2.840.113549.1.1.1");
    snprintf(info.szDegest, sizeof(info.szDegest), "SHA256");
    return CEngineTcUtility::Instance()->LoadEngine(&info, false);
}

void Release() { CEngineTcUtility::Instance()->Release(); }

// The length comes from strlen, so pin must not be null and ends at its first zero byte.
int Login(const char* pin) { return CEngineTcUtility::Instance()->Login(pin, static_cast<int>(strlen(pin))); }

bool IsLoaded() { return CEngineTcUtility::Instance()->IsLoadEngine(); }

bool IsLoggedIn() { return CEngineTcUtility::Instance()->IsLogined(); }

int LoginNoCheck(const std::string& pin)
{
    // The length is the string's own size, so a zero byte inside the PIN still counts.
    return CEngineTcUtility::Instance()->LoginNoCheck(pin.c_str(), static_cast<int>(pin.size()));
}

void Logout() { CEngineTcUtility::Instance()->Logout(); }

}  // namespace devengine
