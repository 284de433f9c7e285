// Loads a device engine (SM2 or RSA) into the engine utility for a test.
#ifndef USERAUTH_TESTS_DEVICEENGINE_H
#define USERAUTH_TESTS_DEVICEENGINE_H

#include <string>

namespace devengine {

// 0, or the engine utility's code.
int LoadSm2();
int LoadRsa();
void Release();
// The device login with the PIN: 0, or the engine utility's code.
int Login(const char* pin);
bool IsLoaded();

// The device login as the engine utility holds it.
bool IsLoggedIn();
int LoginNoCheck(const std::string& pin);
void Logout();

}  // namespace devengine

#endif
