/*
 * Opens the TCP stream to a gateway, either directly or through the configured proxy.
 * CClientConnector picks the connection class from the proxy type, owns that object and forwards
 * GetFd and Close to it. A proxy's host name is resolved here, while the target is handed to the
 * proxy connection as given.
 */
#include "ClientConnector.h"

#include <TcpUtils.h>
#include <TvnLog.h>
#include <arpa/inet.h>
#include <netdb.h>
#include <poll.h>

#include <cstdio>
#include <cstring>
#include <new>

#include "ClientHttpConn.h"
#include "ClientSocksConn.h"
#include "SSLConfigStorage.h"

int CClientConn::Connect(const char* szIp, int port)
{
    if (szIp == nullptr || port <= 0 || port > 65535 || !ConnectHost(&m_fd, szIp, (unsigned short)port, 1)) {
        // Marks the socket as absent, so GetFd reports none and a later Close does nothing.
        m_fd = -1;
        TvnWriteLog(10000, "connect ip %s:%d failed!", szIp ? szIp : "", port);
        return -1;
    }
    return 0;
}

CClientConnector::~CClientConnector() { delete m_pAimConnBase; }

int CClientConnector::ParseDomainName(const char* pAddr, char* pIPAdrr, int outLen)
{
    if (pAddr == nullptr || pIPAdrr == nullptr || outLen < INET_ADDRSTRLEN) {
        return 0;
    }
    in_addr a;
    // Text that is already an IPv4 address is copied without asking the resolver.
    if (inet_pton(AF_INET, pAddr, &a) == 1) {
        snprintf(pIPAdrr, outLen, "%s", pAddr);
        return 1;
    }
    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* res = nullptr;
    if (getaddrinfo(pAddr, nullptr, &hints, &res) != 0 || res == nullptr) {
        return 0;
    }
    // The hints admit IPv4 results only, which makes the cast to sockaddr_in valid. The first
    // address in the list is taken.
    inet_ntop(AF_INET, &((sockaddr_in*)res->ai_addr)->sin_addr, pIPAdrr, outLen);
    freeaddrinfo(res);
    return 1;
}

int CClientConnector::Connect(const char* szIp, int port)
{
    // A repeated Connect drops the previous connection first. The pointer is cleared because the
    // early returns below would otherwise leave it dangling for GetFd, Close and the destructor.
    delete m_pAimConnBase;
    m_pAimConnBase = nullptr;
    // Working on one copy keeps type, address and credentials from the same moment, even if the
    // settings change meanwhile.
    _st_SecondProxyInfo proxy = CSSLConfigStorage::Instance()->SecondProxyInfoCopy();
    if (proxy.nType == 0) {
        m_pAimConnBase = new (std::nothrow) CClientConn();
        return m_pAimConnBase ? m_pAimConnBase->Connect(szIp, port) : -1;
    }
    if (proxy.nType < 0 || proxy.nType > 3) {
        // An unknown kind is refused: connecting directly would bypass the proxy the user set.
        TvnWriteLog(40000, "upstream proxy type %d not supported", proxy.nType);
        return -1;
    }
    char proxyAddr[INET_ADDRSTRLEN] = {0};
    if (!ParseDomainName(proxy.szIp, proxyAddr, sizeof(proxyAddr))) {
        TvnWriteLog(40000, "upstream proxy %s not resolved", proxy.szIp);
        return -1;
    }
    if (proxy.nType == 1) {
        m_pAimConnBase = new (std::nothrow) CClientSocks4Conn();
    } else if (proxy.nType == 2) {
        m_pAimConnBase = new (std::nothrow) CClientSocks5Conn();
    } else {
        m_pAimConnBase = new (std::nothrow) CClientHttpConn();
    }
    if (m_pAimConnBase == nullptr) {
        return -1;
    }
    // Target and credentials must be set before Connect, whose own arguments name the proxy and
    // not the target.
    m_pAimConnBase->SetTreatAddrAndPort(1, szIp, port);
    m_pAimConnBase->SetTreatUserAndPwd(proxy.szUserName, proxy.szPassword);
    return m_pAimConnBase->Connect(proxyAddr, proxy.nPort);
}

int CClientConnector::GetFd() { return m_pAimConnBase ? m_pAimConnBase->GetFd() : -1; }

void CClientConnector::Close()
{
    if (m_pAimConnBase != nullptr) {
        m_pAimConnBase->Close();
    }
}

int CClientConnector::IsTimeout()
{
    int fd = GetFd();
    if (fd < 0) {
        return 1;
    }
    pollfd p{fd, POLLIN, 0};
    // A hang-up or socket error also makes poll return above 0 and so counts as ready; the next
    // read then reports it. A time-out or a failed poll gives 1.
    return poll(&p, 1, 30000) > 0 ? 0 : 1;
}
