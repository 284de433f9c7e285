/*
 * Opens a connection to a target through a SOCKS4 or SOCKS5 proxy. In both classes Connect resets
 * the state with Close, connects to the proxy named by its arguments and calls one treat method
 * until the exchange succeeds or fails; a step field tells that method what is due next. The
 * target must be set beforehand; its port and IPv4 address are kept in network byte order, ready
 * to be copied into the request.
 */
#include "ClientSocksConn.h"

#include <TcpUtils.h>
#include <TvnLog.h>
#include <arpa/inet.h>

#include <cstdio>
#include <cstring>

#include "v4_util.h"

namespace {

// The reply as printable text for the log.
std::string ReplyText(const char* buf, int n)
{
    // A negative count prints as nothing instead of turning into a huge size_t.
    return util::qg_bintohex(buf, n > 0 ? (size_t)n : 0);
}

bool IsDottedV4(const char* s)
{
    in_addr a;
    return inet_pton(AF_INET, s, &a) == 1;
}

}  // namespace

CClientSocks4Conn::~CClientSocks4Conn()
{
    CloseFd(m_fd);
    TvnWriteLog(20000, "Destruct CClientSocks4Conn!");
}

// The flag is cleared first, so a rejected call also withdraws an earlier valid target.
void CClientSocks4Conn::SetTreatAddrAndPort(unsigned char, const char* szIp, int nPort)
{
    // SOCKS4 carries only an IPv4 address: a host name is refused at Connect.
    m_bTargetOk = false;
    in_addr a;
    if (szIp != nullptr && nPort > 0 && nPort <= 65535 && inet_pton(AF_INET, szIp, &a) == 1) {
        m_nIP = a.s_addr;
        m_nPort = htons((uint16_t)nPort);
        m_bTargetOk = true;
    }
}

void CClientSocks4Conn::Close()
{
    m_nIsTreatSuceess = 0;
    m_enumSocks4Step = SOCKS4_INIT;
    CloseFd(m_fd);
}

int CClientSocks4Conn::Connect(const char* szIp, int port)
{
    Close();
    if (!m_bTargetOk) {
        TvnWriteLog(40000, "socks4 target is not an IPv4 address");
        return -1;
    }
    if (szIp == nullptr || port <= 0 || port > 65535 || !ConnectHost(&m_fd, szIp, (unsigned short)port, 1)) {
        m_fd = -1;
        return -1;
    }
    int r;
    // Two calls at most: the first sends the request and returns 0, the second reads the reply and
    // returns 1 or -1.
    while ((r = Socks4Treat()) == 0) {
    }
    if (r < 0) {
        Close();
        return -1;
    }
    return 0;
}

int CClientSocks4Conn::Socks4Treat()
{
    if (m_enumSocks4Step == SOCKS4_INIT) {
        // Version 4, command 1 (connect), port, address; the ninth byte stays zero and ends an
        // empty user id. Port 443 puts 01 BB in bytes 2 and 3.
        unsigned char req[9] = {0x04, 0x01};
        memcpy(req + 2, &m_nPort, 2);
        memcpy(req + 4, &m_nIP, 4);
        if (!SendN(m_fd, req, sizeof(req), kReplyWaitSec)) {
            return -1;
        }
        m_enumSocks4Step = SOCKS4_TREAT;
        return 0;
    }
    // The reply is 8 bytes; a short read waits for the rest.
    if (!RecvN(m_fd, m_szBuf, 8, kReplyWaitSec)) {
        TvnWriteLog(40000, "socks4 treat failed! errno is:%d", GetNetError());
        return -1;
    }
    // 0x5A means granted; every other code is a refusal.
    if ((unsigned char)m_szBuf[1] != 0x5A) {
        TvnWriteLog(40000, "socks4 treat failed! err is:%s", ReplyText(m_szBuf, 8).c_str());
        return -1;
    }
    m_nIsTreatSuceess = 1;
    return 1;
}

CClientSocks5Conn::~CClientSocks5Conn()
{
    CloseFd(m_fd);
    TvnWriteLog(20000, "Destruct CClientSocks5Conn!");
}

void CClientSocks5Conn::SetTreatAddrAndPort(unsigned char ipType, const char* szIp, int nPort)
{
    // Type 0 is one that Socks5TreatIp refuses, so a rejected call does not leave the earlier
    // target in use.
    m_ipType = 0;
    if (szIp == nullptr || nPort < 1 || nPort > 65535) {
        return;
    }
    m_nPort = htons((uint16_t)nPort);
    if (IsDottedV4(szIp)) {
        m_nIP = inet_addr(szIp);
        m_ipType = ipType;
        return;
    }
    size_t len = strlen(szIp);
    if (len == 0 || len >= sizeof(m_szIp)) {
        return;  // no room in the one-byte length: refused at Connect
    }
    memcpy(m_szIp, szIp, len + 1);
    m_ipType = 3;
}

void CClientSocks5Conn::SetTreatUserAndPwd(const char* szUser, const char* szPwd)
{
    if (szUser != nullptr && szPwd != nullptr) {
        // snprintf cuts at 255 characters and terminates, so each length later fits in one byte.
        snprintf(m_szUser, sizeof(m_szUser), "%s", szUser);
        snprintf(m_szPwd, sizeof(m_szPwd), "%s", szPwd);
    }
}

void CClientSocks5Conn::Close()
{
    m_nIsTreatSuceess = 0;
    m_enumSocks5Step = SOCKS5_INIT;
    // The count belongs to one attempt; without this reset a reused object would run out of
    // rounds.
    m_nRounds = 0;
    CloseFd(m_fd);
}

int CClientSocks5Conn::Connect(const char* szIp, int port)
{
    Close();
    if (szIp == nullptr || port <= 0 || port > 65535 || !ConnectHost(&m_fd, szIp, (unsigned short)port, 1)) {
        m_fd = -1;
        return -1;
    }
    // Each step receives at most once; a proxy that keeps answering with an
    // unknown method cannot hold the connection for ever.
    while (!m_nIsTreatSuceess && m_nRounds++ < 8) {
        // A full exchange takes three passes without a password and four with one, both under the
        // limit of 8.
        if (Socks5Treat() < 0) {
            Close();
            return -1;
        }
    }
    if (!m_nIsTreatSuceess) {
        Close();
        return -1;
    }
    return 0;
}

// Performs one step. Unlike Socks4Treat it returns 0 on final success as well; m_nIsTreatSuceess
// is what ends the loop in Connect.
int CClientSocks5Conn::Socks5Treat()
{
    switch (m_enumSocks5Step) {
    case SOCKS5_INIT: {
        // Version 5, then two offered methods: 0 for no authentication, 2 for user name and
        // password.
        static const unsigned char greet[4] = {0x05, 0x02, 0x00, 0x02};
        if (!SendN(m_fd, greet, sizeof(greet), kReplyWaitSec)) {
            return -1;
        }
        m_enumSocks5Step = SOCKS5_USER;
        return 0;
    }
    case SOCKS5_USER:
        return Socks5TreatUser();
    case SOCKS5_VERIFY:
        return Socks5TreatVerifyUser();
    case SOCKS5_FINISH:
        return Socks5TreatFinish();
    }
    return -1;
}

// Acts on the method the proxy chose: 0 sends the connect request at once, 2 sends the credentials
// and leaves the request to Socks5TreatVerifyUser.
int CClientSocks5Conn::Socks5TreatUser()
{
    // Method reply: two bytes.
    if (!RecvN(m_fd, m_szBuf, 2, kReplyWaitSec)) {
        TvnWriteLog(40000, "socks5 user failed! errno is:%d", GetNetError());
        return -1;
    }
    if (m_szBuf[0] != 5) {
        TvnWriteLog(40000, "socks5 user failed! err is:%s", ReplyText(m_szBuf, 2).c_str());
        return -1;
    }
    unsigned char method = (unsigned char)m_szBuf[1];
    if (method == 0) {
        return Socks5TreatIp();
    }
    if (method == 2) {
        size_t ul = strlen(m_szUser), pl = strlen(m_szPwd);
        // Holds version 1, length, name, length, password: "ab" and "xyz" give 01 02 61 62 03 78
        // 79 7A, 8 bytes.
        unsigned char msg[3 + 255 + 255];
        size_t n = 0;
        msg[n++] = 0x01;
        msg[n++] = (unsigned char)ul;
        memcpy(msg + n, m_szUser, ul);
        n += ul;
        msg[n++] = (unsigned char)pl;
        memcpy(msg + n, m_szPwd, pl);
        n += pl;
        if (!SendN(m_fd, msg, (int)n, kReplyWaitSec)) {
            return -1;
        }
        m_enumSocks5Step = SOCKS5_VERIFY;
        return 0;
    }
    // 0xFF: none of our methods is acceptable.
    TvnWriteLog(40000, "socks5 user failed! err is:%s", ReplyText(m_szBuf, 2).c_str());
    return -1;
}

int CClientSocks5Conn::Socks5TreatVerifyUser()
{
    if (!RecvN(m_fd, m_szBuf, 2, kReplyWaitSec)) {
        TvnWriteLog(40000, "socks5 verify failed! errno is:%d", GetNetError());
        return -1;
    }
    // The second byte is the verdict, 0 for accepted; the connect request goes out only after it.
    if (m_szBuf[1] != 0) {
        TvnWriteLog(40000, "socks5 verify failed! err is:%s", ReplyText(m_szBuf, 2).c_str());
        return -1;
    }
    return Socks5TreatIp();
}

int CClientSocks5Conn::Socks5TreatIp()
{
    // Largest case: four fixed bytes, a length byte, a 255-byte name and the port, 262 in all. The
    // name "abc" with port 443 gives 05 01 00 03 03 61 62 63 01 BB.
    unsigned char req[7 + 255];
    int n = 0;
    req[n++] = 0x05;
    req[n++] = 0x01;
    req[n++] = 0x00;
    if (m_ipType == 1) {
        req[n++] = 0x01;
        memcpy(req + n, &m_nIP, 4);
        n += 4;
    } else if (m_ipType == 3) {
        size_t len = strlen(m_szIp);
        req[n++] = 0x03;
        req[n++] = (unsigned char)len;
        memcpy(req + n, m_szIp, len);
        n += (int)len;
    } else {
        return -1;
    }
    memcpy(req + n, &m_nPort, 2);
    n += 2;
    if (!SendN(m_fd, req, n, kReplyWaitSec)) {
        return -1;
    }
    m_enumSocks5Step = SOCKS5_FINISH;
    return 0;
}

int CClientSocks5Conn::Socks5TreatFinish()
{
    // Version, reply, reserved, address type; then the bound address, which
    // must be consumed so the gateway's first byte is the next one read.
    if (!RecvN(m_fd, m_szBuf, 4, kReplyWaitSec)) {
        TvnWriteLog(40000, "socks5 treat failed! errno is:%d", GetNetError());
        return -1;
    }
    if (m_szBuf[0] != 0x05 || m_szBuf[1] != 0x00) {
        TvnWriteLog(40000, "socks5 treat failed! err is:%s", ReplyText(m_szBuf, 4).c_str());
        return -1;
    }
    // Address bytes plus 2 for the port: 6 for IPv4, 18 for IPv6. A name sends its length first,
    // so that byte must be read before the rest is known.
    int rest;
    unsigned char atyp = (unsigned char)m_szBuf[3];
    if (atyp == 1) {
        rest = 4 + 2;
    } else if (atyp == 4) {
        rest = 16 + 2;
    } else if (atyp == 3) {
        if (!RecvN(m_fd, m_szBuf + 4, 1, kReplyWaitSec)) {
            return -1;
        }
        rest = (unsigned char)m_szBuf[4] + 2;
    } else {
        TvnWriteLog(40000, "socks5 treat failed! err is:%s", ReplyText(m_szBuf, 4).c_str());
        return -1;
    }
    // Stored from index 5 in each case, as index 4 is for the length byte. The longest name ends
    // at 5 + 255 + 2 = 262, exactly the size of m_szBuf.
    if (!RecvN(m_fd, m_szBuf + 5, rest, kReplyWaitSec)) {
        TvnWriteLog(40000, "socks5 treat failed! errno is:%d", GetNetError());
        return -1;
    }
    m_nIsTreatSuceess = 1;
    return 0;
}
