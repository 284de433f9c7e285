// Loads a device engine (SM2 or RSA) into the engine utility for a test.
#ifndef USERAUTH_TESTS_DEVICEENGINE_H
#define USERAUTH_TESTS_DEVICEENGINE_H

namespace devengine {

// 0, or the engine utility's code.
int LoadSm2();
int LoadRsa();
void Release();
// The device login with the PIN: 0, or the engine utility's code.
int Login(const char* pin);
bool IsLoaded();

}  // namespace devengine

#endif
