/*
 * Accepts a certificate found in the saved list or, failing that, the temporary one; null or empty
 * input is refused before either is asked.
 */
#include "ServerCertPins.h"

#include "TempTrustedSvrCertList.h"
#include "TrustedCertList.h"

bool IsPinnedServerCert(const char* der, int len)
{
    return der != nullptr && len > 0 &&
           (CTrustedCertList::Instance()->IsExistCert(der, len, CA_KIND_TVN_MSCK) == 1 ||
            CTempTrustedSvrCertList::Instance()->IsExistCert(der, len));
}

extern "C" int IdAuthHostIsPinnedCert(const unsigned char* der, int len)
{
    return IsPinnedServerCert(reinterpret_cast<const char*>(der), len) ? 1 : 0;
}
