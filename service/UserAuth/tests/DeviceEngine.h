// Loads the SM2 device engine into the engine utility for a test.
#ifndef USERAUTH_TESTS_DEVICEENGINE_H
#define USERAUTH_TESTS_DEVICEENGINE_H

namespace devengine {

// 0, or the engine utility's code.
int LoadSm2();
void Release();

}  // namespace devengine

#endif
