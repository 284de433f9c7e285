#include "CertManagerServiceSdk.h"

#include <curl/curl.h>
#include <openssl/engine.h>
#include <openssl/err.h>
#include <openssl/evp.h>

#include <cstdlib>

#include "CUrlUtil.h"
#include "OnlineCertProvider.h"

namespace {

// The certificate service answers within seconds: 5 s to connect and 10 s
// for the whole request, whatever the identity library allows its server.
[[maybe_unused]] const bool g_limitsSet = [] {
    CurlLimits().connectSeconds = 5;
    CurlLimits().totalSeconds = 10;
    return true;
}();

}  // namespace

int TvnCertManagerServiceSdkInit(void)
{
    OPENSSL_add_all_algorithms_noconf();
    ENGINE_load_builtin_engines();
    ERR_load_crypto_strings();
    curl_global_init(CURL_GLOBAL_ALL);
    OnlineCertProvider::Instance()->Init();
    return 0;
}

int TvnCertManagerServiceSdkRequest(const char* pAuthParams, char** ppAuthResult)
{
    // One deadline for the whole request, on the caller's thread.
    StartOperationDeadline();
    int rc = OnlineCertProvider::Instance()->RequestHandle(pAuthParams, ppAuthResult);
    ClearOperationDeadline();
    return rc;
}

void TvnCertManagerServiceSdkCancel(int cancelled) { SetTransfersCancelled(cancelled != 0); }

int TvnCertManagerServiceSdkFree(void* ptr)
{
    if (ptr != nullptr) free(ptr);
    return 0;
}
