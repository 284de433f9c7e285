/*
 * Asks a gateway for its AD server list over a channel of its own. ReadADServiceAddrList runs Init
 * to open the channel and RecvResponse to read the answer, then closes it and drops the session
 * data kept for that address, whether or not these succeeded. The owner has to be set first. The
 * list goes to a file and, cut to size, to m_szADbuf; a refusal goes to m_szErr.
 */
#include "GetADServiceAddr.h"

#include <QGConfig.h>
#include <TvnLog.h>

#include <cstdio>
#include <vector>

#include "ChannelBase.h"
#include "CommFactory.h"
#include "GatewayReply.h"
#include "IAuthServer.h"
#include "SSLCTXMgr.h"
#include "SSLSessionMg.h"
#include "SessionMgr.h"

using namespace gwreply;

namespace {
// The list is stored whole; longer is refused rather than held.
const uint32_t kMaxList = 1024 * 1024;
}

CGetADServiceAddr::~CGetADServiceAddr()
{
    Close();
    TvnWriteLog(V4LOG_INFO, "CGetADServiceAddr Destruct!");
}

int CGetADServiceAddr::Close()
{
    if (m_pCommClient) m_pCommClient->Close();
    m_pCommClient.reset();
    return 0;
}

int CGetADServiceAddr::SaveADServerListxml(const char* xmlADAddr, int nXMLLen)
{
    if (xmlADAddr == nullptr || nXMLLen <= 0) return -1;
    char path[512];
    // No separator is added, so the folder path has to end with one.
    snprintf(path, sizeof(path), "%sADServerList.xml", GetCfgDirPath());
    FILE* f = fopen(path, "wb");
    if (f == nullptr) return -2;
    size_t n = fwrite(xmlADAddr, 1, (size_t)nXMLLen, f);
    // fwrite may only fill the stdio buffer, so a full disk can first show at fclose.
    int closed = fclose(f);
    return n == (size_t)nXMLLen && closed == 0 ? 0 : -2;
}

int CGetADServiceAddr::Init()
{
    if (m_pOwner == nullptr) {
        TvnWriteLog(V4LOG_ERROR, "CGetADServiceAddr::Init auth server is null!");
        return -1;
    }
    m_pCommClient.reset(CCommFactory::Instance()->Create(m_pOwner));
    if (!m_pCommClient) return -1;
    m_pOwner->SetAuthType(3);
    ServerAddrPTR addr = m_pOwner->GetCurServer();
    if (!addr) {
        TvnWriteLog(V4LOG_ERROR, "CGetADServiceAddr::Init server addr list is NULL!");
        return -2;
    }
    return m_pCommClient->Init(addr->szIp, addr->nPort, GetDomainType(), false);
}

int CGetADServiceAddr::RecvResponse()
{
    uint32_t status = 0;
    if (!ReadBe32(m_pCommClient.get(), status)) {
        TvnWriteLog(V4LOG_ERROR, "CGetADServiceAddr::Read Errcode Failed!");
        return -1;
    }
    // A refusal carries a 16-bit length and a text, a list a 32-bit length. Both return 0, so the
    // caller has to look at GetError to notice a refusal.
    if (status != 0) {
        unsigned len = 0;
        if (!ReadBe16(m_pCommClient.get(), len) || !ReadText(m_pCommClient.get(), len, m_szErr, sizeof(m_szErr))) {
            TvnWriteLog(V4LOG_ERROR, "CGetADServiceAddr::ReadErrBuffer Failed!");
            return -3;
        }
        return 0;
    }
    uint32_t len = 0;
    if (!ReadBe32(m_pCommClient.get(), len) || len > kMaxList) {
        TvnWriteLog(V4LOG_ERROR, "CGetADServiceAddr::Read AdLenth Failed!");
        return -2;
    }
    std::vector<char> list(len + 1, 0);
    if (len > 0 && m_pCommClient->ReadNData(list.data(), (int)len) != 1) {
        TvnWriteLog(V4LOG_ERROR, "CGetADServiceAddr::ReadAdBuffer Failed!");
        return -2;
    }
    // The file gets the whole list; the kept copy only what its field holds.
    CopyCut(std::string(list.data(), len), m_szADbuf, sizeof(m_szADbuf));
    // An empty list is turned down there with -1, which leaves an existing file as it was. The
    // result does not change the return value here.
    SaveADServerListxml(list.data(), (int)len);
    return 0;
}

int CGetADServiceAddr::ReadADServiceAddrList()
{
    if (m_pOwner == nullptr) {
        TvnWriteLog(V4LOG_ERROR, "CGetADServiceAddr::Init auth server is null!");
        TvnWriteLog(V4LOG_ERROR, "Get ADServiceAddr Failed!, ret = %d", -1);
        return -1;
    }
    ServerAddrPTR addr = m_pOwner->GetCurServer();
    if (!addr) return -1;
    // RecvResponse runs only after Init returned 0, and its -1, -2 and -3 all become -2.
    int ret = Init() != 0 ? -1 : (RecvResponse() != 0 ? -2 : 0);
    if (ret != 0) TvnWriteLog(V4LOG_ERROR, "Get ADServiceAddr Failed!, ret = %d", ret);
    Close();
    // With the id gone, GetSession answers -2 for this address until a new one is set.
    CSessionMgr::Instance()->DeleteSession(addr->szIp);
    CSSLSessionMg::Instance()->FreeSession(addr->szIp);
    CSSLCTXMgr::Instance()->ClearSSLCTX();
    return ret;
}
