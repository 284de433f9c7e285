/*
 * Forwards key calls to whichever device is installed. The pointer starts at an adapter over the
 * engine utility's singleton, and SetKeyDevice can swap it while other threads call KeyDevice.
 */
#include "KeyDevice.h"

#include <atomic>

#include "EngineTcUtility.h"

namespace {

// The device behind the engine the utility has loaded.
class CEngineKeyDevice : public IKeyDevice {
public:
    int CheckKeyExist() override { return CEngineTcUtility::Instance()->CheckKeyExist(); }
    int Login(const char* pin, int len) override { return CEngineTcUtility::Instance()->Login(pin, len); }
    void Logout() override { CEngineTcUtility::Instance()->Logout(); }
    std::string GetErrorDesp() override
    {
        char text[256] = {0};
        CEngineTcUtility::Instance()->GetErrorDesp(text, sizeof(text));
        return text;
    }
};

CEngineKeyDevice g_engineDevice;
std::atomic<IKeyDevice*> g_device{&g_engineDevice};

}  // namespace

IKeyDevice* KeyDevice() { return g_device; }

// Ownership of dev stays with the caller, so it must outlive its time in place.
void SetKeyDevice(IKeyDevice* dev) { g_device = dev != nullptr ? dev : &g_engineDevice; }
