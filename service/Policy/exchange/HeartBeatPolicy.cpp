/*
 * Keeps a gateway session alive by running a policy exchange without hash or body and counting
 * failures in a row. CVPNServerKeepAlive and GetPolicyInfo both lead to HeartBeat, and skip
 * sessions that are not SSLAuthServer.
 */
#include "HeartBeatPolicy.h"

#include <TvnLog.h>

#include "IAuthServer.h"
#include "SSLAuthServer.h"

CGetHeartBeatPolicy::CGetHeartBeatPolicy(IAuthServer* server) : CGetPolicy(server)
{
    SetPolicyType(CPolicyCMD::HEART_BEAT);
    SetMaxErrorThreshold(MAX_HEARTBEAT_COUNT);
}

int CGetHeartBeatPolicy::GetPolicyInfo()
{
    SSLAuthServer* ps = dynamic_cast<SSLAuthServer*>(m_pAuthServer);
    if (ps != nullptr) HeartBeat(ps);
    return 0;
}

int CGetHeartBeatPolicy::HeartBeat(SSLAuthServer* ps)
{
    int ret = Init();
    if (ret == 0) {
        RecvPolicyHeader header;
        bool gatewayError = false;
        ret = Exchange(nullptr, &header, nullptr, &gatewayError);
        // A gateway that answers with an error (with or without its text)
        // did not keep the session alive.
        if (ret == 0 && gatewayError) ret = -5;
    }
    if (ret == 0) {
        ResetCount();
    } else {
        TvnWriteLog(V4LOG_ERROR, "%s get server heartbeat policy failed, ret = %d!!!\n", ps->server_name().c_str(), ret);
        // Counted before DealPolicyError, which compares the count with the maximum: with 3
        // allowed, the fourth failure in a row ends the session, and one success starts again from
        // zero.
        IncreaseErrorCount();
        DealPolicyError(ret);
    }
    Close();
    return ret;
}

void CVPNServerKeepAlive::operator()(IAuthServer* ps)
{
    SSLAuthServer* ssl = dynamic_cast<SSLAuthServer*>(ps);
    if (ssl != nullptr && p_ != nullptr) p_->HeartBeat(ssl);
}
