// Preloaded into the installed service by the end-to-end run: puts the
// simulated gateway's SM2 user pairs into the software device before the
// service opens it. QG_E2E_SKF_SEED names the gateway's SM2 folder (its
// client_sign/client_enc key and certificate files), QG_E2E_SKF_PASS the
// key files' password (empty: plain PEM keys) and QG_E2E_SKF_PIN the
// device's user PIN.
#include <SoftSkfSeed.h>

#include <limits.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

namespace {

// The system's own programs never open the device: one that starts a
// program of the suite (a wrapper) neither seeds nor drops the preload, so
// that the program it starts is still seeded.
bool SystemProgram()
{
    char exe[PATH_MAX];
    ssize_t n = readlink("/proc/self/exe", exe, sizeof(exe) - 1);
    if (n <= 0) return false;
    exe[n] = '\0';
    return strncmp(exe, "/usr/", 5) == 0;
}

__attribute__((constructor)) void Seed()
{
    const char* dir = getenv("QG_E2E_SKF_SEED");
    const char* pass = getenv("QG_E2E_SKF_PASS");
    const char* pin = getenv("QG_E2E_SKF_PIN");
    if (dir == nullptr || pass == nullptr || pin == nullptr || SystemProgram()) return;
    // The service's own load of the device library finds this one, which
    // this library links.
    SoftSkfSeedPairs(RTLD_DEFAULT, dir, pass, pin);
    // The commands this program starts (iptables, ip, sh) open no device
    // and need no sanitizer runtime (a sanitized program links its own):
    // with the preload each unsealed the key files again, an iptables call
    // 250 ms of CPU instead of 7.
    unsetenv("LD_PRELOAD");
}

}  // namespace
