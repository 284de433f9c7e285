/*
 * Keeps the function tables of two SDKs behind atomic pointers that start at the built-in tables
 * and can be swapped at run time. Cancelling goes through whichever tables are current at that
 * moment and raises a flag that stays up.
 */
#include "ServerLibraries.h"

#include <CertManagerServiceSdk.h>
#include <TvnUasSdk.h>

#include <atomic>
#include <initializer_list>

namespace {

const SServerLibrary kUas = {TvnUasIdentifyAuth, TvnUasSdkFree, TvnUasSdkCancel};
const SServerLibrary kCertPair = {TvnCertManagerServiceSdkRequest, TvnCertManagerServiceSdkFree,
                                  TvnCertManagerServiceSdkCancel};
std::atomic<const SServerLibrary*> g_uas{&kUas};
std::atomic<const SServerLibrary*> g_certPair{&kCertPair};
std::atomic<bool> g_cancelled{false};

}  // namespace

const SServerLibrary* UasLibrary() { return g_uas; }
const SServerLibrary* CertPairLibrary() { return g_certPair; }
// Null brings the built-in table back. Only the pointer is kept, so a caller's table must outlive
// its use here.
void SetUasLibrary(const SServerLibrary* lib) { g_uas = lib != nullptr ? lib : &kUas; }
void SetCertPairLibrary(const SServerLibrary* lib) { g_certPair = lib != nullptr ? lib : &kCertPair; }

void CancelServerLibraries()
{
    // Raised before the cancel calls, so code that a cancel wakes up already finds the flag set.
    g_cancelled = true;
    for (const SServerLibrary* lib : {UasLibrary(), CertPairLibrary()}) {
        // A replacement table may leave cancel null.
        if (lib->cancel != nullptr) lib->cancel(1);
    }
}

bool ServerLibrariesCancelled() { return g_cancelled; }
