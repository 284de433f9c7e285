/*
 * Fetches the session's identity token without holding m_tokenLock, which covers only the swap of
 * the pointer and the reads in GetToken.
 */
#include <TvnLog.h>

#include "ChannelBase.h"
#include "IdentityToken.h"
#include "PolicyDownloaders.h"

CGetTokenPolicy::CGetTokenPolicy(IAuthServer* ps) : CGetPolicy(ps), pToken(new CIdentityToken(ps)) {}

CGetTokenPolicy::~CGetTokenPolicy() = default;

int CGetTokenPolicy::GetPolicyInfo()
{
    TvnWriteLog(V4LOG_DEBUG, "CGetTokenPolicy begin");
    std::unique_ptr<CIdentityToken> fresh(new CIdentityToken(m_pAuthServer));
    int ret = fresh->GetIdentityToken();
    {
        std::lock_guard<std::mutex> g(m_tokenLock);
        // Runs after a failed fetch too, so GetToken no longer reads the former token.
        pToken.swap(fresh);
    }
    if (ret != 0) {
        TvnWriteLog(V4LOG_ERROR, "xml GetIdentityToken  failed!");
        return -1;
    }
    TvnWriteLog(V4LOG_DEBUG, "CGetTokenPolicy end");
    return 0;
}

int CGetTokenPolicy::GetToken(char* buf, int len)
{
    std::lock_guard<std::mutex> g(m_tokenLock);
    if (!pToken) return -1;
    // A negative length turned unsigned would become a huge one.
    return pToken->GetToken(buf, len < 0 ? 0 : (unsigned long)len);
}
