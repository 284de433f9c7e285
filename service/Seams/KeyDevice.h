// What the authentication core asks of the USB key through the engine
// utility: the device behind the engine it has loaded (none loaded: no key
// is present and a key login fails). Tests may put their own device in place.
#ifndef SEAMS_KEYDEVICE_H
#define SEAMS_KEYDEVICE_H

#include <string>

struct IKeyDevice {
    virtual ~IKeyDevice() = default;
    // 1 when a key is present.
    virtual int CheckKeyExist() = 0;
    // 0 logged in, else the engine's code.
    virtual int Login(const char* pin, int len) = 0;
    virtual void Logout() = 0;
    // The engine's description of its last error.
    virtual std::string GetErrorDesp() = 0;
};

// The device in use; never null.
IKeyDevice* KeyDevice();
// Puts dev in place (null restores the engine utility's); for tests.
void SetKeyDevice(IKeyDevice* dev);

#endif
