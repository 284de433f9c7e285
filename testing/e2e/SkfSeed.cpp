// Preloaded into the installed service by the end-to-end run: puts the
// simulated gateway's SM2 user pairs into the software device before the
// service opens it. QG_E2E_SKF_SEED names the gateway's SM2 folder (its
// client_sign/client_enc key and certificate files), QG_E2E_SKF_PASS the
// key files' password (empty: plain PEM keys) and QG_E2E_SKF_PIN the
// device's user PIN.
#include <SoftSkfSeed.h>

#include <cstdlib>

namespace {

__attribute__((constructor)) void Seed()
{
    const char* dir = getenv("QG_E2E_SKF_SEED");
    const char* pass = getenv("QG_E2E_SKF_PASS");
    const char* pin = getenv("QG_E2E_SKF_PIN");
    if (dir == nullptr || pass == nullptr || pin == nullptr) return;
    // The service's own load of the device library finds this one, which
    // this library links.
    SoftSkfSeedPairs(RTLD_DEFAULT, dir, pass, pin);
}

}  // namespace
