/*
 * Obtains the session's virtual network address from the gateway and keeps it in m_VNICInfo under
 * m_vnicLock. GetPolicyInfo runs Fetch, which sends the held hash, reads the answer's header and,
 * when a document follows, passes it to UpdatePolicy for parsing and caching. A refusal clears the
 * record. GetPolicyInfo closes the channel after Fetch whatever its result and reports a failure
 * as one error number.
 */
#include <TvnLog.h>

#include "IAuthServer.h"
#include "PolicyDownloaders.h"
#include "VNICCfgPolicy.h"
#include "v4_error.h"

namespace {
// The gateway's address pool is used up.
const int kPoolUsedUp = (int)0xEEDDCC01;
}

int CGetVNICPolicy::Fetch()
{
    int ret = Init();
    if (ret != 0) {
        TvnWriteLog(V4LOG_ERROR, "GetVNICPolicy::GetPolicyInfo init failed");
        return ret;
    }
    // The kept hash is sent only while this session holds an address: after
    // a restart (the hash comes back from policyhash.xml, the address does
    // not) an "unchanged" answer would leave the session without one.
    unsigned char held[POLICY_HASH_LEN] = {0};
    if (GetVnicInfo().Ip[0] != '\0') CVNICCfgPolicy::Instance()->GetHash(held);
    if (SendData(m_nPolicyType, held) != 0) {
        TvnWriteLog(V4LOG_ERROR, "GetVNICPolicy::GetPolicyInfo send data  failed");
        return -2;
    }
    RecvPolicyHeader header;
    if (ReadPolicyHeader(&header) != 0) {
        TvnWriteLog(V4LOG_ERROR, "GetVNICPolicy::GetPolicyInfo read policy header failed");
        return -3;
    }
    if (header.nErrno != 0) {
        // Without the former address GetVnicInfo returns an empty record, and the next Fetch sends
        // a zeroed hash.
        ClearVnicInfo();
        if (header.nErrno == kPoolUsedUp) {
            TvnWriteLog(V4LOG_ERROR, "CGetVNICPolicy::GetPolicyInfo dhcp addr used up");
            return -5;
        }
        if (header.nPolicyLen < 1) return -5;
        // The length comes from the gateway, so it is checked before memory is taken for it.
        if (OverLimit(header.nPolicyLen)) return -4;
        std::string doc(header.nPolicyLen, '\0');
        if (ReadData(header.nPolicyLen, &doc[0]) != 0) return -4;
        DealErrInfo(doc.data(), header.nPolicyLen);
        return -5;
    }
    TvnWriteLog(V4LOG_DEBUG, "GetVNICPolicy::GetPolicyInfo nPolicyLen =%d", header.nPolicyLen);
    // An answer without a body leaves the record and the stored hash as they are.
    if (header.nPolicyLen <= 0) return 0;
    if (OverLimit(header.nPolicyLen)) return -6;
    std::string doc(header.nPolicyLen, '\0');
    if (ReadData(header.nPolicyLen, &doc[0]) != 0) return -6;
    // The hash is stored only once its document has been applied; otherwise a later request could
    // name a document this session does not hold.
    if (UpdatePolicy(doc.c_str(), header.nPolicyLen, true) == 0) CVNICCfgPolicy::Instance()->SetHash(header.Hash, true);
    return 0;
}

int CGetVNICPolicy::GetPolicyInfo()
{
    TvnWriteLog(V4LOG_DEBUG, "CGetVNICPolicy begin");
    int ret = Fetch();
    TvnWriteLog(V4LOG_DEBUG, "CGetVNICPolicy end");
    Close();
    if (ret == 0) return 0;
    TvnWriteLog(V4LOG_ERROR, "GetVNICPolicy::GetPolicyInfo Get VNIC Net Info Failed! ret = %d", V4_E_GET_VNC_POLICY);
    DealPolicyError(V4_E_GET_VNC_POLICY);
    return V4_E_GET_VNC_POLICY;
}

int CGetVNICPolicy::UpdatePolicy(const char* doc, int len, bool save)
{
    // Parsed into a local record first, so a document that fails leaves the held address unchanged
    // and the lock covers only the assignment.
    VirtualNetInterfaceCardInfo vnic;
    int ret = m_pAuthServer == nullptr || doc == nullptr || len < 1 ? V4_E_PARAMETER_INVALID
                                                                     : ParseVnicDocument(doc, len, &vnic);
    if (ret != 0) {
        TvnWriteLog(V4LOG_ERROR, "%s Parse VNIC Info Failed!", m_pAuthServer ? m_pAuthServer->server_name().c_str() : "");
        return ret;
    }
    {
        std::lock_guard<std::mutex> g(m_vnicLock);
        m_VNICInfo = vnic;
    }
    if (save) CVNICCfgPolicy::Instance()->SaveVNICCfgPolicy(doc, len);
    return 0;
}

void CGetVNICPolicy::ClearVnicInfo()
{
    std::lock_guard<std::mutex> g(m_vnicLock);
    m_VNICInfo = VirtualNetInterfaceCardInfo();
}

VirtualNetInterfaceCardInfo CGetVNICPolicy::GetVnicInfo()
{
    std::lock_guard<std::mutex> g(m_vnicLock);
    return m_VNICInfo;
}
