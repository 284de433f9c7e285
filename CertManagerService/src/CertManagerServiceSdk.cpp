#include "CertManagerServiceSdk.h"

#include <curl/curl.h>
#include <openssl/engine.h>
#include <openssl/err.h>
#include <openssl/evp.h>

#include <cstdlib>

#include "OnlineCertProvider.h"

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
    return OnlineCertProvider::Instance()->RequestHandle(pAuthParams, ppAuthResult);
}

int TvnCertManagerServiceSdkFree(void* ptr)
{
    if (ptr != nullptr) free(ptr);
    return 0;
}
