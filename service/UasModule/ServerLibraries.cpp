#include "ServerLibraries.h"

#include <CertManagerServiceSdk.h>
#include <TvnUasSdk.h>

#include <atomic>

namespace {

const SServerLibrary kUas = {TvnUasIdentifyAuth, TvnUasSdkFree};
const SServerLibrary kCertPair = {TvnCertManagerServiceSdkRequest, TvnCertManagerServiceSdkFree};
std::atomic<const SServerLibrary*> g_uas{&kUas};
std::atomic<const SServerLibrary*> g_certPair{&kCertPair};

}  // namespace

const SServerLibrary* UasLibrary() { return g_uas; }
const SServerLibrary* CertPairLibrary() { return g_certPair; }
void SetUasLibrary(const SServerLibrary* lib) { g_uas = lib != nullptr ? lib : &kUas; }
void SetCertPairLibrary(const SServerLibrary* lib) { g_certPair = lib != nullptr ? lib : &kCertPair; }
