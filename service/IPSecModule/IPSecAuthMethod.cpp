/*
 * Starts the IKE negotiation for an IPSec server: DoAuth checks the server's type and keeps it in
 * mAuthServer, then StartIke hands it to IkeMgr and turns the outcome into a return code.
 */
#include "IPSecAuthMethod.h"

#include <TvnLog.h>

#include "IPSecAuthServer.h"
#include "IkeMgr.h"
#include "v4_error.h"

int IPSecAuthMethod::StartIke(IPSecAuthServer* ps, unsigned)
{
    if (ps == nullptr) {
        TvnWriteLog(V4LOG_ERROR, "IPSecAuthMethod::StartIke ps is null");
        return V4_E_PARAMETER_INVALID;
    }
    int ret = IkeMgr::Inst()->StartNegotiation(ps, false);
    if (ret != 0) {
        TvnWriteLog(V4LOG_ERROR, "StartIke fail, check ike.cfg!");
        return ret;
    }
    // Any state but IKE_SV_NONE is reported as would-block, which DoAuth logs as success, so its
    // callers must not take that code for a failure.
    return ps->m_ServerIkeState != IKE_SV_NONE ? V4_E_WOULD_BOLCK : m_ErrorNo;
}

int IPSecAuthMethod::DoAuth(IAuthServer* server)
{
    mAuthServer = dynamic_cast<IPSecAuthServer*>(server);
    if (mAuthServer == nullptr) {
        TvnWriteLog(V4LOG_ERROR, "IPSecAuthMethod DoAuth fail, server is not IPSecAuthServer!  svrid:%s",
                    server ? server->server_id().c_str() : "");
        return V4_E_IPSEC_NOT_IPSEC_SVR;
    }
    int ret = StartIke(mAuthServer, 0);
    if (ret == 0 || ret == V4_E_WOULD_BOLCK)
        TvnWriteLog(V4LOG_INFO, "%s IPSecAuthMethod DoAuth ok ", mAuthServer->tostring().c_str());
    else
        TvnWriteLog(V4LOG_ERROR, "%s IPSecAuthMethod StartIke fail!, nRet:%d ", mAuthServer->tostring().c_str(), ret);
    return ret;
}
