#include "KeyDevice.h"

#include <atomic>

#include "EngineTcUtility.h"

namespace {

// The service error of an engine that is not loaded.
const int kEngineNotLoaded = -112;

class CEngineKeyDevice : public IKeyDevice {
public:
    int CheckKeyExist() override { return CEngineTcUtility::Instance()->CheckKeyExist(); }
    int Login(const char*, int) override { return kEngineNotLoaded; }
    void Logout() override { CEngineTcUtility::Instance()->Logout(); }
    std::string GetErrorDesp() override { return "engine not loaded"; }
};

CEngineKeyDevice g_engineDevice;
std::atomic<IKeyDevice*> g_device{&g_engineDevice};

}  // namespace

IKeyDevice* KeyDevice() { return g_device; }

void SetKeyDevice(IKeyDevice* dev) { g_device = dev != nullptr ? dev : &g_engineDevice; }
